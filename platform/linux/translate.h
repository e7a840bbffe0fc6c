// The translations of the machine's device backend, as plain functions so
// that they are tested without devices: a SCSI command to an sg_io_hdr, the
// sg driver's answer (SCSI status, host and driver status, residue) to what
// the SCSI scanner class reports, and libusb's error codes to Win32 codes.
#pragma once

#include <scsi/sg.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "platform/classes/scsi_scanner.h"

namespace scn::platform {

// Seconds as SG_IO's milliseconds, held below overflow.
inline unsigned SgTimeoutMilliseconds(uint32_t seconds) {
  return seconds >= UINT_MAX / 1000 ? UINT_MAX : seconds * 1000;
}

// Whether a buffer starts and ends on a page boundary.
bool WholePages(const void *data, uint32_t length);

// Data of either direction or none, as the device decides (the C library's
// header predates it).
constexpr int kSgDxferUnknown = -5;

// The sg request for one command: the data straight between the device and
// the command's buffer (direct I/O for data going out, and for data coming in
// to a buffer of whole pages, which can be taken out of the process's reach if
// the command is abandoned), the sense into the command's sense area. Inline,
// as the answer's reading below: a command's road makes as few calls as it can.
inline sg_io_hdr_t SgRequest(const ScsiCommand &command) {
  sg_io_hdr_t header{};
  header.interface_id = 'S';
  header.cmd_len = command.cdbLength;
  header.cmdp = const_cast<unsigned char *>(command.cdb);
  header.mx_sb_len = command.sense != nullptr ? command.senseRoom : 0;
  header.sbp = command.sense;
  header.timeout = SgTimeoutMilliseconds(command.timeoutSeconds);
  if (command.direction == ScsiDirection::None || command.length == 0) {
    header.dxfer_direction = SG_DXFER_NONE;
    return header;
  }
  header.dxfer_len = command.length;
  header.dxferp = command.data;
  switch (command.direction) {
    case ScsiDirection::In:
      header.dxfer_direction = SG_DXFER_FROM_DEV;
      if (WholePages(command.data, command.length)) header.flags = SG_FLAG_DIRECT_IO;
      break;
    case ScsiDirection::Out:
      header.dxfer_direction = SG_DXFER_TO_DEV;
      header.flags = SG_FLAG_DIRECT_IO;
      break;
    default:
      header.dxfer_direction = kSgDxferUnknown;
      break;
  }
  return header;
}

// The failed request that a host status (the adapter's verdict, DID_* in the
// kernel) or a driver status (DRIVER_*, low four bits) stands for: its Win32
// code and the SRB status a class driver reports for it; one the tables lack
// is logged and reported as ERROR_GEN_FAILURE.
[[gnu::cold]] ScsiOutcome SgHostFailed(uint16_t status, const std::string &node);
[[gnu::cold]] ScsiOutcome SgDriverFailed(uint16_t status, const std::string &node);

// What an answered SG_IO (on the device node, for messages) stands for: a host
// or driver status is a request that failed, with its Win32 code and the SRB
// status a class driver reports for it; otherwise the SCSI status, the sense
// bytes written and the bytes moved (the residue taken off). DRIVER_SENSE only
// says that sense data came with the answer.
inline ScsiOutcome SgOutcome(const sg_io_hdr_t &header, const std::string &node) {
  constexpr uint16_t kDriverSense = 0x08;
  if (header.host_status != 0) return SgHostFailed(header.host_status, node);
  const uint16_t driver = header.driver_status & 0x0F;
  if (driver != 0 && driver != kDriverSense) return SgDriverFailed(driver, node);
  ScsiOutcome outcome;
  outcome.status = header.status;
  outcome.senseLength = header.sb_len_wr;
  outcome.transferred =
      header.resid <= 0
          ? header.dxfer_len
          : header.dxfer_len - std::min(header.dxfer_len, static_cast<unsigned>(header.resid));
  return outcome;
}

// What a command that ran out of time reports: the adapter's time-out, as the
// sg driver answers a command that the kernel timed out (DID_TIME_OUT).
ScsiOutcome SgTimedOut(const std::string &node);

// The Win32 code of a libusb error code (name is libusb's name for it); an
// unknown code is logged and reported as ERROR_GEN_FAILURE.
DWORD UsbError(int code, const std::string &what, const char *name);

}  // namespace scn::platform
