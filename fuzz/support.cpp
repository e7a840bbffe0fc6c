/*
 * Checks that abort the process on the first broken rule, so a caller that gets control back knows
 * its rule held. Descriptor checks go through two field readers: one takes the first NUL as the
 * end of the text, the other the last nonzero byte. Loaded libraries stay in a table that outlives
 * each input, while the check for leaks reads the platform's counters afresh.
 */
#include "support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "logformat/logformat.h"
#include "platform/instrument/instrument.h"

namespace scn::fuzz {

void Broken(const std::string &what) {
  std::fprintf(stderr, "broken: %s\n", what.c_str());
  std::abort();
}

namespace {

// Two digits and a space per byte, so 0x4A gives "4a ". Reading through uint8_t keeps bytes from
// 0x80 up from becoming negative indexes.
std::string Hex(const void *data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<const uint8_t *>(data)[i];
    out += digits[b >> 4];
    out += digits[b & 15];
    out += ' ';
  }
  return out;
}

bool Alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The length of a text field, which must end inside its 32 bytes; with
// zeroBehind, the bytes after its NUL must be zero too.
size_t Field(const char (&field)[32], bool zeroBehind, const char *name) {
  // The search is bounded by the array, as strlen would run past a field that has no NUL.
  const void *end = std::memchr(field, 0, sizeof field);
  if (end == nullptr) Broken(std::string(name) + " is not terminated");
  const size_t length = static_cast<const char *>(end) - field;
  if (zeroBehind)
    for (size_t i = length; i < sizeof field; ++i)
      if (field[i] != 0)
        Broken(std::string(name) + " has bytes behind its end: " + Hex(field, sizeof field));
  return length;
}

// A TrimCopy result: the bytes from the first alphanumeric byte of the
// device's field through its last one, those between kept whatever they are
// (a NUL among them too), then zeros.
void Trimmed(const char (&field)[32], size_t limit, const char *name) {
  // Counts back from the end because a NUL may stand inside the text: 'A', 0, 'B' and then zeros
  // gives 3, where strlen would give 1.
  size_t copied = sizeof field;
  while (copied > 0 && field[copied - 1] == 0) --copied;
  if (copied > limit) Broken(std::string(name) + " is too long: " + Hex(field, sizeof field));
  // An empty field passes, and testing for it first keeps field[copied - 1] inside the array.
  if (copied != 0 && (!Alphanumeric(field[0]) || !Alphanumeric(field[copied - 1])))
    Broken(std::string(name) + " is not trimmed: " + Hex(field, sizeof field));
}

}  // namespace

void CheckDescriptor(const Dev_Desc_t &d) {
  Trimmed(d.vendor, 8, "vendor");
  Trimmed(d.product, 16, "product");
  Trimmed(d.revision, 4, "revision");
  const size_t model = Field(d.model, true, "model");
  Require(model <= 25, "model is too long");
  for (size_t i = 0; i < model; ++i)
    Require(Alphanumeric(d.model[i]) || d.model[i] == '_', "model holds another byte");
  Require(Field(d.deviceName, false, "deviceName") <= 31, "deviceName is too long");
  for (uint8_t b : d.reserved) Require(b == 0, "bytes behind maxTransfer");
}

void SCN_CALL FormatLog(int, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string line = tools::FormatLogLine(format, ap);
  va_end(ap);
  Require(!line.empty(), "an empty log line");
}

const tools::Driver &Library(const char *name) {
  static std::map<std::string, tools::Driver> loaded;
  // The first use of a name inserts an entry whose null module marks it as not loaded. Later
  // insertions into a std::map don't move its elements, so references already returned stay valid.
  tools::Driver &driver = loaded[name];
  if (driver.module == nullptr) {
    std::string error;
    if (!tools::LoadDriver(std::string(SCN_LIBRARY_DIR) + "/lib" + name + ".so", driver, error))
      Broken("cannot load " + std::string(name) + ": " + error);
  }
  return driver;
}

// Compares with zero, not with an earlier snapshot, so callers must close their instances first.
void CheckNothingHeld() {
  const instrument::Counters counters = instrument::Snapshot();
  Require(counters.openHandles == 0, "a handle left open");
  Require(counters.memoryBlocks == 0, "a memory block kept");
  Require(counters.liveInterfaces == 0, "an interface kept");
}

}  // namespace scn::fuzz
