// The SCSI scanner class device ("\\.\SCANNER<n>"), written once for every
// backend: the requests of the scanner class driver and of the SCSI port
// below it, checked and answered as Windows answers them.
//
//   IOCTL_SCSISCAN_GET_INFO       the device's SCSI address and adapter name
//   IOCTL_SCSI_GET_CAPABILITIES   the adapter's transfer limits
//   IOCTL_SCSISCAN_SET_TIMEOUT    the handle's time-out for class commands, in
//                                 seconds (20 until set); the previous one goes
//                                 to the output buffer when it has room
//   IOCTL_SCSI_PASS_THROUGH_DIRECT   one command from a SCSI_PASS_THROUGH_DIRECT
//                                 record, its sense area behind the record in
//                                 the output buffer, the data straight from and
//                                 to the caller's DataBuffer
//   IOCTL_SCSISCAN_CMD            one command from a SCSISCAN_CMD record, the
//                                 data phase in the output buffer, the SRB
//                                 status and sense through the record's pointers
//   other codes                   ERROR_INVALID_FUNCTION; reads and writes too
//
// A record that does not hold together (sizes, a CDB of 0 or more than 16
// bytes, a data phase without a buffer, a sense length without a sense area,
// a data phase longer than the adapter takes) fails with
// ERROR_INVALID_PARAMETER before anything reaches the device. Both direction
// flags of a class command (SRB_FLAGS_UNSPECIFIED_DIRECTION) and DataIn
// SCSI_IOCTL_DATA_UNSPECIFIED leave the direction to the device.
//
// What the device says comes back as the class driver reports it: on the
// pass-through path the SCSI status, the bytes moved and the sense bytes in
// the record; on the class-command path the SRB status: SUCCESS for GOOD,
// DATA_OVERRUN (0x12, the port's word for an underrun too) when fewer bytes
// moved than asked, BUSY (0x05) for BUSY and TASK SET FULL, ERROR (0x04) for
// every other status, with AUTOSENSE_VALID when sense came back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/backend.h"

namespace scn::platform {

enum class ScsiDirection : uint8_t { None, In, Out, Unspecified };

// One command as it goes to the device. The buffers are the caller's.
struct ScsiCommand {
  const uint8_t *cdb = nullptr;
  uint8_t cdbLength = 0;
  ScsiDirection direction = ScsiDirection::None;
  uint8_t *data = nullptr;  // null exactly when length is 0
  uint32_t length = 0;
  uint8_t *sense = nullptr;  // where sense goes, room for senseRoom bytes
  uint8_t senseRoom = 0;
  uint32_t timeoutSeconds = 0;
};

// What the device and its adapter made of a command. A request the adapter
// could not carry out fails with error (not ERROR_SUCCESS) and the SRB status
// that stands for it; an adapter may also complete a request with an SRB
// status of its own (srbStatus other than SUCCESS) and no error.
struct ScsiOutcome {
  DWORD error = ERROR_SUCCESS;
  uint8_t srbStatus = SRB_STATUS_SUCCESS;
  uint8_t status = 0;        // the SCSI status
  uint32_t transferred = 0;  // data bytes moved
  uint8_t senseLength = 0;   // sense bytes written to ScsiCommand::sense
};

// The scanner behind one open handle, as a backend reaches it: it moves the
// command and its bytes and leaves every check of the records to the class.
class ScsiTarget {
 public:
  virtual ~ScsiTarget() = default;
  // The SCSI address and the adapter's name, filled into info (which comes
  // zeroed, with Size set); false with error.
  virtual bool Address(SCSISCAN_INFO &info, DWORD &error) = 0;
  // The adapter's limits, filled into capabilities (zeroed, Length set);
  // false with error for an adapter that does not say.
  virtual bool Capabilities(IO_SCSI_CAPABILITIES &capabilities, DWORD &error) = 0;
  // False for a port that takes no pass-through requests: they fail with
  // ERROR_NOT_SUPPORTED. Asked once, when the handle is made.
  virtual bool TakesPassThrough() const { return true; }
  virtual ScsiOutcome Execute(const ScsiCommand &command) = 0;
};

// The class's time-out of a fresh handle, in seconds.
inline constexpr DWORD kScsiScannerDefaultTimeout = 20;

// A handle that serves the class's requests on target.
std::unique_ptr<DeviceHandle> MakeScsiScannerHandle(std::unique_ptr<ScsiTarget> target);

// The n of a "\\.\SCANNER<n>" path (the prefix without regard to case, as
// Windows compares device names); none for any other path.
std::optional<unsigned> ScsiScannerNumber(std::string_view path);

// The number behind a device path's prefix, the prefix compared without
// regard to case; none when the path has another prefix, or anything but one
// to four digits after it.
std::optional<unsigned> DeviceNumber(std::string_view path, std::string_view prefix);

// True when two device paths name the same device (case does not count).
bool SamePath(std::string_view a, std::string_view b);

}  // namespace scn::platform
