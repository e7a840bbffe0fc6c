/*
 * Answers the control requests of a SCSI scanner handle: it checks the caller's record, translates
 * it into a ScsiCommand, runs that on the target and turns the ScsiOutcome back into the form the
 * request uses. Control clears the returned count and picks the method. The pass-through and
 * class-command paths differ in where data, sense and status travel, but share the handle's
 * time-out and its cached transfer limit. Records are copied into locals before they are checked,
 * so the values tested are the values used. The free functions at the end parse and compare device
 * paths.
 */
#include "platform/classes/scsi_scanner.h"

#include <algorithm>
#include <cstring>

#include "platform/classes/result.h"

namespace scn::platform {

namespace {

constexpr uint8_t kScsiGood = 0x00;
constexpr uint8_t kScsiCheckCondition = 0x02;
constexpr uint8_t kScsiBusy = 0x08;
constexpr uint8_t kScsiTaskSetFull = 0x28;

class ScsiScannerHandle final : public DeviceHandle {
 public:
  // The target must not be null: it is called at once to learn whether it takes pass-through
  // requests.
  explicit ScsiScannerHandle(std::unique_ptr<ScsiTarget> target)
      : target_(std::move(target)), passThrough_(target_->TakesPassThrough()) {}

  [[gnu::hot]] bool Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize,
                            DWORD &returned, DWORD &error) override {
    returned = 0;
    switch (code) {
      case IOCTL_SCSISCAN_GET_INFO:
        return GetInfo(out, outSize, returned, error);
      case IOCTL_SCSI_GET_CAPABILITIES:
        return GetCapabilities(out, outSize, returned, error);
      case IOCTL_SCSISCAN_SET_TIMEOUT:
        return SetTimeout(in, inSize, out, outSize, returned, error);
      case IOCTL_SCSI_PASS_THROUGH_DIRECT:
        return PassThrough(in, inSize, out, outSize, returned, error);
      case IOCTL_SCSISCAN_CMD:
        return ClassCommand(in, inSize, out, outSize, returned, error);
      default:
        return Fail(ERROR_INVALID_FUNCTION, error);
    }
  }

  // The class device moves data only through its command requests.
  bool Read(void *, DWORD, DWORD &transferred, DWORD &error) override {
    transferred = 0;
    return Fail(ERROR_INVALID_FUNCTION, error);
  }
  bool Write(const void *, DWORD, DWORD &transferred, DWORD &error) override {
    transferred = 0;
    return Fail(ERROR_INVALID_FUNCTION, error);
  }

 private:
  // The requests other than commands, apart from the command road.
  [[gnu::noinline]] bool GetInfo(void *out, DWORD outSize, DWORD &returned, DWORD &error) {
    if (out == nullptr || outSize < sizeof(SCSISCAN_INFO))
      return Fail(ERROR_INSUFFICIENT_BUFFER, error);
    SCSISCAN_INFO info;
    // Clears padding as well as fields, since the whole struct is copied to the caller. The target
    // fills this local, so the caller's buffer stays untouched when Address fails.
    std::memset(&info, 0, sizeof info);
    info.Size = sizeof info;
    if (!target_->Address(info, error)) return false;
    std::memcpy(out, &info, sizeof info);
    returned = sizeof info;
    return true;
  }

  [[gnu::noinline]] bool GetCapabilities(void *out, DWORD outSize, DWORD &returned, DWORD &error) {
    if (out == nullptr || outSize < sizeof(IO_SCSI_CAPABILITIES))
      return Fail(ERROR_INSUFFICIENT_BUFFER, error);
    IO_SCSI_CAPABILITIES capabilities;
    // As in GetInfo, the zeroed local keeps stray stack bytes out of the answer and leaves the
    // output alone on failure.
    std::memset(&capabilities, 0, sizeof capabilities);
    capabilities.Length = sizeof capabilities;
    if (!target_->Capabilities(capabilities, error)) return false;
    std::memcpy(out, &capabilities, sizeof capabilities);
    returned = sizeof capabilities;
    return true;
  }

  [[gnu::noinline]] bool SetTimeout(void *in, DWORD inSize, void *out, DWORD outSize,
                                    DWORD &returned, DWORD &error) {
    if (in == nullptr || inSize < sizeof(DWORD)) return Fail(ERROR_INVALID_PARAMETER, error);
    // Saved before the new value is read, and written out only after it, so one buffer can serve
    // as both input and output.
    const DWORD previous = timeoutSeconds_;
    std::memcpy(&timeoutSeconds_, in, sizeof(DWORD));
    // Missing room for the old value is no error: the time-out is still set, and returned stays 0.
    if (out != nullptr && outSize >= sizeof(DWORD)) {
      std::memcpy(out, &previous, sizeof previous);
      returned = sizeof previous;
    }
    return true;
  }

  // The adapter's largest transfer, asked once per handle: 0 when it does not
  // say (no limit is checked then).
  uint32_t MaxTransfer() {
    // An empty optional means not asked yet, while 0 means no limit is known. A failed query is
    // stored as 0 too, so it is not repeated, and its error is dropped because it says nothing
    // about the command in hand.
    if (!maxTransfer_) {
      IO_SCSI_CAPABILITIES capabilities;
      std::memset(&capabilities, 0, sizeof capabilities);
      capabilities.Length = sizeof capabilities;
      DWORD ignored = ERROR_SUCCESS;
      maxTransfer_ =
          target_->Capabilities(capabilities, ignored) ? capabilities.MaximumTransferLength : 0;
    }
    return *maxTransfer_;
  }

  bool TooLong(uint32_t length) {
    // A command without data never triggers the capabilities query. A length equal to the limit
    // passes: with a limit of 65536, 65536 bytes are accepted and 65537 are not.
    const uint32_t limit = length == 0 ? 0 : MaxTransfer();
    return limit != 0 && length > limit;
  }

  bool PassThrough(void *in, DWORD inSize, void *out, DWORD outSize, DWORD &returned,
                   DWORD &error) {
    if (!passThrough_) return Fail(ERROR_NOT_SUPPORTED, error);
    // The port's checks: the record whole, in and out, its own size in Length,
    // a CDB that fits, a sense area inside the output buffer and clear of the
    // record, a buffer for the data and no more data than the adapter takes.
    SCSI_PASS_THROUGH_DIRECT request;
    constexpr DWORD size = sizeof request;
    if (in == nullptr || out == nullptr || inSize < size || outSize < size)
      return Fail(ERROR_INVALID_PARAMETER, error);
    std::memcpy(&request, in, size);
    const bool hasData = request.DataTransferLength != 0;
    // The sense end is summed in 64 bits: offset 0xFFFFFFF0 plus 32 would wrap to 16 in 32 bits
    // and look as if it fitted. TooLong stands last, so a record that fails an earlier test causes
    // no query to the target.
    if (request.Length != size || request.CdbLength == 0 || request.CdbLength > 16 ||
        request.DataIn > SCSI_IOCTL_DATA_UNSPECIFIED ||
        (hasData && request.DataBuffer == nullptr) ||
        (request.SenseInfoLength != 0 &&
         (request.SenseInfoOffset < size ||
          uint64_t{request.SenseInfoOffset} + request.SenseInfoLength > outSize)) ||
        TooLong(request.DataTransferLength))
      return Fail(ERROR_INVALID_PARAMETER, error);

    ScsiCommand command;
    command.cdb = request.Cdb;
    command.cdbLength = request.CdbLength;
    // Without data the command keeps its defaults: direction None, a null pointer and length 0,
    // whatever DataIn and DataBuffer hold.
    if (hasData) {
      command.direction = request.DataIn == SCSI_IOCTL_DATA_IN    ? ScsiDirection::In
                          : request.DataIn == SCSI_IOCTL_DATA_OUT ? ScsiDirection::Out
                                                                  : ScsiDirection::Unspecified;
      command.data = static_cast<uint8_t *>(request.DataBuffer);
      command.length = request.DataTransferLength;
    }
    command.sense = static_cast<uint8_t *>(out) + request.SenseInfoOffset;
    command.senseRoom = request.SenseInfoLength;
    // A zero in the record falls back to the handle's time-out, which SetTimeout changes.
    command.timeoutSeconds = request.TimeOutValue != 0 ? request.TimeOutValue : timeoutSeconds_;
    // The sense offset is checked only when there is a sense length, so without one the pointer
    // made from it must not reach the target.
    if (command.senseRoom == 0) command.sense = nullptr;

    const ScsiOutcome outcome = target_->Execute(command);
    if (outcome.error != ERROR_SUCCESS) return Fail(outcome.error, error);
    // The top two bits are flags (autosense valid, queue frozen) and not part of the code: 0x84 is
    // compared as 0x04.
    const uint8_t srb = outcome.srbStatus & 0x3F;
    // DATA_OVERRUN passes as success because the record itself tells the caller how many bytes
    // moved. A SCSI status such as CHECK CONDITION does not fail the request either; it goes back
    // in ScsiStatus.
    if (srb != SRB_STATUS_SUCCESS && srb != SRB_STATUS_DATA_OVERRUN)
      return Fail(ERROR_IO_DEVICE, error);
    // The answer goes back into the caller's record, in place.
    request.ScsiStatus = outcome.status;
    // Both counts are clamped to what the caller offered, so a target that reports more cannot
    // make the record claim bytes beyond its buffers.
    request.DataTransferLength = hasData ? std::min(outcome.transferred, command.length) : 0;
    request.SenseInfoLength = std::min(outcome.senseLength, command.senseRoom);
    std::memcpy(out, &request, size);
    returned = std::max<DWORD>(size, request.SenseInfoOffset + request.SenseInfoLength);
    return true;
  }

  [[gnu::hot, gnu::noinline]] bool ClassCommand(void *in, DWORD inSize, void *out, DWORD outSize,
                                                DWORD &returned, DWORD &error) {
    // The class driver's checks: the record whole with its own size, a CDB
    // that fits, a status byte to fill, a sense buffer for a sense length, and
    // an output buffer that holds the data phase.
    SCSISCAN_CMD request;
    if (in == nullptr || inSize < sizeof request) return Fail(ERROR_INVALID_PARAMETER, error);
    std::memcpy(&request, in, sizeof request);
    // Only the two direction bits matter here; other SRB flags are ignored.
    const DWORD flags = request.SrbFlags & (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT);
    // A transfer length without a direction flag counts as no data phase, so the output buffer is
    // then neither required nor passed on.
    const bool hasData = flags != 0 && request.TransferLength != 0;
    // pSrbStatus is required because it is written after every Execute, failed or not. A record
    // refused here leaves it untouched.
    if (request.Size != sizeof request || request.CdbLength == 0 || request.CdbLength > 16 ||
        request.pSrbStatus == nullptr ||
        (request.SenseLength != 0 && request.pSenseBuffer == nullptr) ||
        (hasData && (out == nullptr || outSize < request.TransferLength)) ||
        (hasData && TooLong(request.TransferLength)))
      return Fail(ERROR_INVALID_PARAMETER, error);

    ScsiCommand command;
    command.cdb = request.Cdb;
    command.cdbLength = request.CdbLength;
    if (hasData) {
      // With both flags set neither comparison matches, and the direction is left to the device.
      command.direction = flags == SRB_FLAGS_DATA_IN    ? ScsiDirection::In
                          : flags == SRB_FLAGS_DATA_OUT ? ScsiDirection::Out
                                                        : ScsiDirection::Unspecified;
      command.data = static_cast<uint8_t *>(out);
      command.length = request.TransferLength;
    }
    command.sense = request.SenseLength != 0 ? request.pSenseBuffer : nullptr;
    command.senseRoom = request.SenseLength;
    command.timeoutSeconds = timeoutSeconds_;

    const ScsiOutcome outcome = target_->Execute(command);
    // The caller gets the SRB status even though the request fails, so it can tell what the
    // adapter made of the command.
    if (outcome.error != ERROR_SUCCESS) {
      *request.pSrbStatus = outcome.srbStatus;
      return Fail(outcome.error, error);
    }
    const uint32_t moved = std::min(outcome.transferred, command.length);
    uint8_t srb = outcome.srbStatus;
    // Only a plain SUCCESS is refined by the SCSI status; a status the adapter set itself goes
    // back unchanged. For example, GOOD with 500 of 512 bytes moved becomes DATA_OVERRUN, with 500
    // in returned.
    if (srb == SRB_STATUS_SUCCESS) {
      if (outcome.status == kScsiGood) {
        if (moved < command.length) srb = SRB_STATUS_DATA_OVERRUN;
      } else if (outcome.status == kScsiBusy || outcome.status == kScsiTaskSetFull) {
        srb = SRB_STATUS_BUSY;
      } else {
        srb = SRB_STATUS_ERROR;
        // CHECK CONDITION with sense gives 0x04 | 0x80 = 0x84. Without sense bytes the flag stays
        // off, so the caller does not read an unfilled buffer.
        if (outcome.status == kScsiCheckCondition && outcome.senseLength != 0)
          srb |= SRB_STATUS_AUTOSENSE_VALID;
      }
    }
    *request.pSrbStatus = srb;
    returned = moved;
    return true;
  }

  // Must stay declared before passThrough_, whose initialiser calls through it; members are
  // initialised in declaration order.
  std::unique_ptr<ScsiTarget> target_;
  const bool passThrough_;  // whether the target takes pass-through requests, asked once
  DWORD timeoutSeconds_ = kScsiScannerDefaultTimeout;
  std::optional<uint32_t> maxTransfer_;
};

}  // namespace

// The handle takes ownership, so the target lives until the handle is destroyed.
std::unique_ptr<DeviceHandle> MakeScsiScannerHandle(std::unique_ptr<ScsiTarget> target) {
  return std::make_unique<ScsiScannerHandle>(std::move(target));
}

std::optional<unsigned> DeviceNumber(std::string_view path, std::string_view prefix) {
  // Leaves one to four characters after the prefix, so the substr calls stay in range and n cannot
  // exceed 9999.
  if (path.size() <= prefix.size() || path.size() > prefix.size() + 4) return std::nullopt;
  if (!SamePath(path.substr(0, prefix.size()), prefix)) return std::nullopt;
  unsigned n = 0;
  for (char c : path.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "12", n goes 0, 1, 12. Leading zeros are accepted, so "0012" gives 12 as well.
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

std::optional<unsigned> ScsiScannerNumber(std::string_view path) {
  return DeviceNumber(path, R"(\\.\SCANNER)");
}

bool SamePath(std::string_view a, std::string_view b) {
  // Letters are told apart from their case as the system's object names are,
  // by their ASCII case alone, whatever locale the host set.
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return upper(x) == upper(y); });
}

}  // namespace scn::platform
