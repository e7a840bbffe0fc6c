#include "scanner.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <thread>

#include "debug.h"
#include "scanner/feeder.h"
#include "status.h"

namespace scn::sane {

namespace {

// A scanner warming up answers NOT READY for a while: waited out for about
// seven seconds (the pause grows by 100 ms a try).
constexpr int kReadyTries = 12;
// A device that went away between listing and opening is looked for afresh
// this many times.
constexpr int kOpenTries = 3;
constexpr std::chrono::milliseconds kReadyPause{100};

const char *StatusName(SANE_Status status) {
  static const char *const names[] = {"GOOD",       "UNSUPPORTED", "CANCELLED", "DEVICE_BUSY",
                                      "INVAL",      "EOF",         "JAMMED",    "NO_DOCS",
                                      "COVER_OPEN", "IO_ERROR",    "NO_MEM",    "ACCESS_DENIED"};
  const auto i = static_cast<size_t>(status);
  return i < sizeof names / sizeof names[0] ? names[i] : "?";
}

}  // namespace

Scanner::Scanner(const tools::Driver &driver, const std::string &library, const Dev_Desc_t &record,
                 tools::FeederKind feeder)
    : driver_(driver),
      library_(library),
      record_(record),
      identity_(tools::ExactFilter(record)),
      feeder_(feeder),
      options_(record.vendor, record.product, record.revision, feeder) {}

Scanner::~Scanner() {
  Cancel();
  EndCancelled();
  if (instance_ != nullptr) {
    driver_.CloseDevices(instance_);
    release_(instance_);
  }
}

SANE_Status Scanner::Open(void *instance, std::function<void(void *)> release) {
  instance_ = instance;
  release_ = std::move(release);
  // The device as listed; if it went away since, it is looked for afresh.
  Dev_Desc_t record = identity_;
  open_ = driver_.OpenDevice(instance_, &record) == SCN_OK;
  if (open_) record_.maxTransfer = record.maxTransfer;
  // Which sides its feeder scans (or, not ready when listed, whether it has
  // one), asked now that this host holds the device.
  if (open_ && feeder_ != tools::FeederKind::None) {
    const tools::FeederKind found = tools::ProbeFeeder(driver_, instance_, true);
    if (found != tools::FeederKind::Unknown) options_.OfferSources(found);
  }
  for (int again = 0; !open_ && again < kOpenTries; ++again) {
    if (again != 0) std::this_thread::sleep_for(kReadyPause);
    open_ = Reopen();
  }
  return open_ ? SANE_STATUS_GOOD : SANE_STATUS_IO_ERROR;
}

// As the libraries find a lost device again: a fresh scan of the devices,
// then this device by its identity (it may come back behind another path).
bool Scanner::Reopen() {
  driver_.CloseDevices(instance_);
  Dev_Desc_t any{};
  any.size = sizeof any;
  driver_.GetNextDevice(instance_, 1, &any);
  Dev_Desc_t again = identity_;
  const int result = driver_.OpenDevice(instance_, &again);
  if (result != SCN_OK) {
    Debug(1, "%s:%.32s: opening the device failed: %s", library_.c_str(), record_.deviceName,
          tools::ResultName(result).c_str());
    return false;
  }
  record_.maxTransfer = again.maxTransfer;
  return true;
}

SANE_Status Scanner::GetParameters(SANE_Parameters &p) const {
  const tools::WindowSpec w = scanning_ ? window_ : options_.Window();
  p.format = w.composition == tools::kColour ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
  p.last_frame = SANE_TRUE;
  p.bytes_per_line = static_cast<SANE_Int>(w.BytesPerLine());
  p.pixels_per_line = static_cast<SANE_Int>(w.PixelsPerLine());
  p.lines = static_cast<SANE_Int>(w.Lines());
  p.depth = w.composition == tools::kColour ? w.bitsPerPixel / 3 : w.bitsPerPixel;
  return SANE_STATUS_GOOD;
}

SANE_Status Scanner::Fail(int result, const uint8_t *sense, const char *step) {
  const SANE_Status status = StatusFor(result, sense);
  Debug(1, "%s:%.32s: %s failed: %s -> %s", library_.c_str(), record_.deviceName, step,
        tools::ResultName(result).c_str(), StatusName(status));
  return status;
}

void Scanner::EndOnDevice() {
  // As a host ends a scan it gives up: OBJECT POSITION, unload.
  if (deviceActive_) {
    Command_t stop = tools::ObjectPositionCommand(false);
    const int result = driver_.Cmd(instance_, &stop);
    Debug(3, "%s:%.32s: scan ended on the device: %s", library_.c_str(), record_.deviceName,
          tools::ResultName(result).c_str());
    // Unload also ejects a feeder's sheet, a jammed one too.
    sheetInPath_ = false;
    sidesLeft_ = 0;
  }
  deviceActive_ = false;
  scanning_ = false;
  buffer_.clear();
  buffer_.shrink_to_fit();
}

void Scanner::EndCancelled() {
  if (!cancelled_.exchange(false, std::memory_order_relaxed)) return;
  if (scanning_) EndOnDevice();
  if (sheetInPath_) EjectSheet();
}

void Scanner::EjectSheet() {
  Command_t c{};
  const int result = tools::EjectSheet(driver_, instance_, c);
  Debug(3, "%s:%.32s: the sheet ejected: %s", library_.c_str(), record_.deviceName,
        tools::ResultName(result).c_str());
  sheetInPath_ = false;
  sidesLeft_ = 0;
}

// OBJECT POSITION load: the feeder's next sheet to the scan head (the one
// before goes out). A jam or double feed on the way is ejected, so that the
// next sane_start goes on with the sheet after it.
SANE_Status Scanner::LoadSheet(uint8_t source) {
  Command_t c{};
  const int result = tools::LoadSheet(driver_, instance_, c);
  if (result != SCN_OK) {
    sheetInPath_ = false;
    sidesLeft_ = 0;
    const SANE_Status status = Fail(result, c.sense, "OBJECT POSITION (load)");
    if (status != SANE_STATUS_NO_DOCS && result == SCN_E_CHECK_CONDITION) EjectSheet();
    return status;
  }
  sheetInPath_ = true;
  sidesLeft_ = source == tools::kSourceDuplex ? 2 : 1;
  sheetSource_ = source;
  return SANE_STATUS_GOOD;
}

SANE_Status Scanner::Start() {
  EndCancelled();
  if (scanning_) {
    // The frame before was read to its end, or is given up now.
    if (delivered_ < window_.ImageBytes()) return SANE_STATUS_DEVICE_BUSY;
    EndOnDevice();
  }
  const tools::WindowSpec window = options_.Window();
  if (window.PixelsPerLine() == 0 || window.Lines() == 0) {
    Debug(1, "the scan area holds no pixel at %u dpi", window.resolution);
    return SANE_STATUS_INVAL;
  }
  tools::ScanFailure failure;
  const auto reopen = [this] { return open_ = Reopen(); };
  const auto note = [this](const std::string &why) {
    Debug(3, "%s:%.32s: %s", library_.c_str(), record_.deviceName, why.c_str());
  };
  if (!open_ && !reopen()) return SANE_STATUS_IO_ERROR;
  if (!tools::WaitUntilReady(driver_, instance_, kReadyTries, kReadyPause, reopen, note, failure,
                             tools::kWarmUpLimit))
    return Fail(failure.result, failure.sense, failure.step.c_str());
  if (!tools::SetScanWindow(driver_, instance_, window, failure))
    return Fail(failure.result, failure.sense, failure.step.c_str());
  // From the feeder, each sane_start scans the next side: the back of the
  // sheet at the scan head in duplex, else the next sheet's front.
  const bool feeder = window.source != tools::kSourceFlatbed;
  if (feeder && (sidesLeft_ == 0 || sheetSource_ != window.source)) {
    if (const SANE_Status status = LoadSheet(window.source); status != SANE_STATUS_GOOD)
      return status;
  }
  if (!tools::SendScan(driver_, instance_, failure)) {
    if (feeder && sheetInPath_) EjectSheet();
    return Fail(failure.result, failure.sense, failure.step.c_str());
  }
  if (feeder) --sidesLeft_;
  window_ = window;
  scanning_ = deviceActive_ = true;
  ended_ = false;
  received_ = delivered_ = 0;
  begin_ = ready_ = end_ = 0;
  swap16_ = std::endian::native == std::endian::little &&
            (window.bitsPerPixel == 16 || window.bitsPerPixel == 48);
  const uint32_t limit = tools::ReadLimit(record_.maxTransfer) & ~1u;  // whole samples
  buffer_.resize(std::min<uint64_t>(limit, window.ImageBytes()));
  Debug(3, "%s:%.32s: scanning %u x %u at %u dpi, %u bits a pixel", library_.c_str(),
        record_.deviceName, window.PixelsPerLine(), window.Lines(), window.resolution,
        window.bitsPerPixel);
  return SANE_STATUS_GOOD;
}

// One READ into the buffer, after what waits there.
SANE_Status Scanner::Fill() {
  if (begin_ != 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    ready_ -= begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  const uint64_t left = window_.ImageBytes() - received_;
  const auto ask = static_cast<uint32_t>(std::min<uint64_t>(buffer_.size() - end_, left));
  uint32_t got = 0;
  Command_t c{};
  const int result =
      tools::ReadImagePiece(driver_, instance_, buffer_.data() + end_, ask, got, ended_, c);
  if (result != SCN_OK) {
    EndOnDevice();
    if (result != SCN_E_CHECK_CONDITION && result != SCN_E_BUSY) open_ = false;
    return Fail(result, c.sense, "READ");
  }
  received_ += got;
  end_ += got;
  if (received_ == window_.ImageBytes()) ended_ = true;
  if (ended_) deviceActive_ = false;
  if (swap16_) {
    // SANE gives 16-bit samples in the host's byte order; the device sends
    // them big-endian. An odd byte waits for its pair.
    for (; ready_ + 1 < end_; ready_ += 2) std::swap(buffer_[ready_], buffer_[ready_ + 1]);
  } else {
    ready_ = end_;
  }
  return SANE_STATUS_GOOD;
}

SANE_Status Scanner::Read(SANE_Byte *data, SANE_Int length, SANE_Int &got) {
  got = 0;
  if (cancelled_.load(std::memory_order_relaxed)) {
    EndCancelled();
    return SANE_STATUS_CANCELLED;
  }
  if (!scanning_) return SANE_STATUS_EOF;
  if (length <= 0) return SANE_STATUS_GOOD;
  while (begin_ == ready_) {
    if (ended_) {
      const uint64_t total = window_.ImageBytes();
      if (delivered_ < total) {
        Debug(1, "%s:%.32s: the device ended the image after %llu of %llu bytes", library_.c_str(),
              record_.deviceName, static_cast<unsigned long long>(delivered_),
              static_cast<unsigned long long>(total));
        EndOnDevice();
        return SANE_STATUS_IO_ERROR;
      }
      EndOnDevice();
      return SANE_STATUS_EOF;
    }
    if (const SANE_Status status = Fill(); status != SANE_STATUS_GOOD) return status;
  }
  const size_t n = std::min<size_t>(ready_ - begin_, static_cast<size_t>(length));
  std::memcpy(data, buffer_.data() + begin_, n);
  begin_ += n;
  delivered_ += n;
  got = static_cast<SANE_Int>(n);
  return SANE_STATUS_GOOD;
}

}  // namespace scn::sane
