// One open scanner: its own driver instance of the library that reaches it,
// its options, and the scan under way, read as the frontend asks for it.
#pragma once

#include <sane/sane.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "options.h"
#include "scanner/driver.h"
#include "scanner/scanning.h"

namespace scn::sane {

class Scanner {
 public:
  // record: the device as the library listed it; feeder: what it was found to have.
  Scanner(const tools::Driver &driver, const std::string &library, const Dev_Desc_t &record,
          tools::FeederKind feeder);
  ~Scanner();
  Scanner(const Scanner &) = delete;
  Scanner &operator=(const Scanner &) = delete;

  // Opens the device into slot 0 of instance, a driver instance of the
  // library; release hands the instance back when the scanner is closed.
  SANE_Status Open(void *instance, std::function<void(void *)> release);

  Options &Settings() { return options_; }
  bool Scanning() const { return scanning_; }

  SANE_Status GetParameters(SANE_Parameters &parameters) const;
  SANE_Status Start();
  SANE_Status Read(SANE_Byte *data, SANE_Int length, SANE_Int &got);
  // Safe in a signal handler: only marks the scan (or a feeder's batch) to be
  // ended; the device hears of it at the next call from the frontend.
  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  // Ends a scan that was cancelled or given up, on the device too; a
  // feeder's sheet still in its path is ejected.
  void EndCancelled();

 private:
  bool Reopen();
  SANE_Status Fail(int result, const uint8_t *sense, const char *step);
  void EndOnDevice();
  void EjectSheet();
  SANE_Status LoadSheet(uint8_t source);
  SANE_Status Fill();

  const tools::Driver &driver_;
  std::string library_;
  Dev_Desc_t record_;
  Dev_Desc_t identity_;  // the filter that opens this device again
  void *instance_ = nullptr;
  std::function<void(void *)> release_;
  bool open_ = false;
  tools::FeederKind feeder_;  // as listed
  Options options_;

  // The scan under way.
  std::atomic<bool> cancelled_{false};
  bool scanning_ = false;
  bool deviceActive_ = false;  // SCAN given, the image not read to its end
  bool ended_ = false;         // the device reported the image's end
  tools::WindowSpec window_;
  uint64_t received_ = 0;   // bytes the device sent
  uint64_t delivered_ = 0;  // bytes the frontend got
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0, ready_ = 0, end_ = 0;  // [begin, ready) can be given, [ready, end) waits
  bool swap16_ = false;                     // 16-bit samples turned into host order

  // The feeder's sheet in its path, and the sides of it not yet scanned.
  bool sheetInPath_ = false;
  uint32_t sidesLeft_ = 0;
  uint8_t sheetSource_ = tools::kSourceFlatbed;
};

static_assert(std::atomic<bool>::is_always_lock_free, "cancelling from a signal handler");

}  // namespace scn::sane
