#include "platform/linux/translate.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <span>

#include "platform/linux/os_errors.h"

namespace scn::platform {

namespace {

// Data of either direction or none, as the device decides (the C library's
// header predates it).
constexpr int kDxferUnknown = -5;

constexpr uint16_t kDidTimeOut = 0x03;

constexpr uint8_t kSrbStatusAborted = 0x02;
constexpr uint8_t kSrbStatusTimeout = 0x09;
constexpr uint8_t kSrbStatusSelectionTimeout = 0x0A;
constexpr uint8_t kSrbStatusBusReset = 0x0E;
constexpr uint8_t kSrbStatusParityError = 0x13;

// A status byte of an sg answer that means the request failed: the Win32 code
// it fails with, and the SRB status a scanner class driver reports for it.
struct StatusMapping {
  uint16_t status;
  DWORD win32;
  uint8_t srbStatus;
};

// The host byte (the adapter's verdict, DID_* in the kernel).
constexpr StatusMapping kHostTable[] = {
    {0x01, ERROR_DEVICE_NOT_CONNECTED, kSrbStatusSelectionTimeout},  // DID_NO_CONNECT
    {0x02, ERROR_BUSY, SRB_STATUS_BUSY},                             // DID_BUS_BUSY
    {kDidTimeOut, ERROR_SEM_TIMEOUT, kSrbStatusTimeout},             // DID_TIME_OUT
    {0x04, ERROR_DEVICE_NOT_CONNECTED, SRB_STATUS_NO_DEVICE},        // DID_BAD_TARGET
    {0x05, ERROR_OPERATION_ABORTED, kSrbStatusAborted},              // DID_ABORT
    {0x06, ERROR_CRC, kSrbStatusParityError},                        // DID_PARITY
    {0x07, ERROR_IO_DEVICE, SRB_STATUS_ERROR},                       // DID_ERROR
    {0x08, ERROR_BUS_RESET, kSrbStatusBusReset},                     // DID_RESET
    {0x09, ERROR_IO_DEVICE, SRB_STATUS_ERROR},                       // DID_BAD_INTR
    {0x0B, ERROR_BUSY, SRB_STATUS_BUSY},                             // DID_SOFT_ERROR
    {0x0C, ERROR_BUSY, SRB_STATUS_BUSY},                             // DID_IMM_RETRY
    {0x0D, ERROR_BUSY, SRB_STATUS_BUSY},                             // DID_REQUEUE
    {0x0E, ERROR_DEVICE_NOT_CONNECTED, SRB_STATUS_NO_DEVICE},        // DID_TRANSPORT_DISRUPTED
    {0x0F, ERROR_DEVICE_NOT_CONNECTED, SRB_STATUS_NO_DEVICE},        // DID_TRANSPORT_FAILFAST
    {0x10, ERROR_GEN_FAILURE, SRB_STATUS_ERROR},                     // DID_TARGET_FAILURE
    {0x11, ERROR_GEN_FAILURE, SRB_STATUS_ERROR},                     // DID_NEXUS_FAILURE
    {0x12, ERROR_NOT_ENOUGH_MEMORY, SRB_STATUS_ERROR},               // DID_ALLOC_FAILURE
    {0x13, ERROR_CRC, SRB_STATUS_ERROR},                             // DID_MEDIUM_ERROR
    {0x14, ERROR_DEVICE_NOT_CONNECTED, SRB_STATUS_NO_DEVICE},        // DID_TRANSPORT_MARGINAL
};

// The driver byte (DRIVER_* in the kernel, low four bits); DRIVER_SENSE only
// says that sense data came with the answer.
constexpr uint16_t kDriverSense = 0x08;
constexpr StatusMapping kDriverTable[] = {
    {0x01, ERROR_BUSY, SRB_STATUS_BUSY},                // DRIVER_BUSY
    {0x02, ERROR_IO_DEVICE, SRB_STATUS_ERROR},          // DRIVER_SOFT
    {0x03, ERROR_CRC, SRB_STATUS_ERROR},                // DRIVER_MEDIA
    {0x04, ERROR_IO_DEVICE, SRB_STATUS_ERROR},          // DRIVER_ERROR
    {0x05, ERROR_INVALID_PARAMETER, SRB_STATUS_ERROR},  // DRIVER_INVALID
    {0x06, ERROR_SEM_TIMEOUT, kSrbStatusTimeout},       // DRIVER_TIMEOUT
    {0x07, ERROR_IO_DEVICE, SRB_STATUS_ERROR},          // DRIVER_HARD
};

constexpr OsErrorMapping kLibusbTable[] = {
    {-1, ERROR_IO_DEVICE},             // LIBUSB_ERROR_IO
    {-2, ERROR_INVALID_PARAMETER},     // LIBUSB_ERROR_INVALID_PARAM
    {-3, ERROR_ACCESS_DENIED},         // LIBUSB_ERROR_ACCESS
    {-4, ERROR_DEVICE_NOT_CONNECTED},  // LIBUSB_ERROR_NO_DEVICE
    {-5, ERROR_FILE_NOT_FOUND},        // LIBUSB_ERROR_NOT_FOUND
    {-6, ERROR_BUSY},                  // LIBUSB_ERROR_BUSY
    {-7, ERROR_SEM_TIMEOUT},           // LIBUSB_ERROR_TIMEOUT
    {-8, ERROR_INSUFFICIENT_BUFFER},   // LIBUSB_ERROR_OVERFLOW
    {-9, ERROR_GEN_FAILURE},           // LIBUSB_ERROR_PIPE: the endpoint stalled
    {-10, ERROR_OPERATION_ABORTED},    // LIBUSB_ERROR_INTERRUPTED
    {-11, ERROR_NOT_ENOUGH_MEMORY},    // LIBUSB_ERROR_NO_MEM
    {-12, ERROR_NOT_SUPPORTED},        // LIBUSB_ERROR_NOT_SUPPORTED
};

}  // namespace

unsigned SgTimeoutMilliseconds(uint32_t seconds) {
  return seconds >= UINT_MAX / 1000 ? UINT_MAX : seconds * 1000;
}

bool WholePages(const void *data, uint32_t length) {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(data);
  return page > 0 && start % page == 0 && length % page == 0;
}

sg_io_hdr_t SgRequest(const ScsiCommand &command) {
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
      header.dxfer_direction = kDxferUnknown;
      break;
  }
  return header;
}

namespace {

// The failed request that a status byte stands for, by its table; one the
// table lacks is logged and reported as ERROR_GEN_FAILURE.
ScsiOutcome Failed(std::span<const StatusMapping> table, uint16_t status, const std::string &node,
                   const char *what) {
  ScsiOutcome outcome;
  outcome.srbStatus = SRB_STATUS_ERROR;
  for (const StatusMapping &row : table) {
    if (row.status == status) {
      outcome.error = row.win32;
      outcome.srbStatus = row.srbStatus;
      return outcome;
    }
  }
  outcome.error = MapOsError({}, status, "SG_IO on " + node, what);
  return outcome;
}

}  // namespace

ScsiOutcome SgOutcome(const sg_io_hdr_t &header, const std::string &node) {
  if (header.host_status != 0) return Failed(kHostTable, header.host_status, node, "host status");
  const uint16_t driver = header.driver_status & 0x0F;
  if (driver != 0 && driver != kDriverSense)
    return Failed(kDriverTable, driver, node, "driver status");
  ScsiOutcome outcome;
  outcome.status = header.status;
  outcome.senseLength = header.sb_len_wr;
  outcome.transferred =
      header.resid <= 0
          ? header.dxfer_len
          : header.dxfer_len - std::min(header.dxfer_len, static_cast<unsigned>(header.resid));
  return outcome;
}

ScsiOutcome SgTimedOut(const std::string &node) {
  return Failed(kHostTable, kDidTimeOut, node, "host status");
}

DWORD UsbError(int code, const std::string &what, const char *name) {
  return MapOsError(kLibusbTable, code, what, name);
}

}  // namespace scn::platform
