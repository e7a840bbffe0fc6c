// What the fuzz targets share: a reader of the fuzzed bytes, a failure that
// the fuzzer records as a crash, the checks every returned descriptor must
// pass, a log callback that formats each line as a host does, and the scanner
// libraries loaded once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scanner/driver.h"
#include "scn/scn.h"

namespace scn::fuzz {

// Reads the fuzzed bytes front to back; past their end every read gives 0.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() {
    const uint16_t low = Byte();
    return static_cast<uint16_t>(low | Byte() << 8);
  }
  uint32_t Dword() {
    const uint32_t low = Word();
    return low | uint32_t{Word()} << 16;
  }
  bool Empty() const { return at_ >= size_; }
  // Up to n bytes (fewer at the end).
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> out;
    while (n-- > 0 && !Empty()) out.push_back(Byte());
    return out;
  }
  // A text of up to limit bytes, its length from the input.
  std::string Text(size_t limit) {
    const size_t n = Byte() % (limit + 1);
    std::string out;
    for (size_t i = 0; i < n && !Empty(); ++i) out += static_cast<char>(Byte());
    return out;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

// Reports a broken rule and aborts, which the fuzzer records as a crash.
[[noreturn]] void Broken(const std::string &what);
inline void Require(bool holds, const char *what) {
  if (!holds) Broken(what);
}

// A descriptor the walk or an open returned: vendor, product and revision
// trimmed to their alphanumeric ends and cut to 8, 16 and 4 bytes (a NUL the
// device put between two alphanumeric bytes stays, as TrimCopy keeps every
// byte between them), zeros behind them; a model of letters, digits and '_'
// with zeros behind it; a terminated deviceName; nothing behind maxTransfer.
void CheckDescriptor(const Dev_Desc_t &d);

// The log callback of the targets: every line is formatted as the host tool
// formats it (which reads every argument the format names).
void SCN_CALL FormatLog(int level, const char *format, ...);

// A built library, loaded on first use and kept for the process.
const tools::Driver &Library(const char *name);

// The platform library's live counts must be back where they were.
void CheckNothingHeld();

}  // namespace scn::fuzz
