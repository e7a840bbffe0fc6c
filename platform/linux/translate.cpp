#include "platform/linux/translate.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <span>

#include "platform/linux/os_errors.h"

namespace scn::platform {

namespace {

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

// The driver byte (DRIVER_* in the kernel, low four bits).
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

bool WholePages(const void *data, uint32_t length) {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(data);
  return page > 0 && start % page == 0 && length % page == 0;
}

namespace {

// The failed request that a status byte stands for, by its table; one the
// table lacks is logged and reported as ERROR_GEN_FAILURE.
[[gnu::cold]] ScsiOutcome Failed(std::span<const StatusMapping> table, uint16_t status,
                                 const std::string &node, const char *what) {
  ScsiOutcome outcome;
  outcome.srbStatus = SRB_STATUS_ERROR;
  for (const StatusMapping &row : table) {
    if (row.status == status) {
      outcome.error = row.win32;
      outcome.srbStatus = row.srbStatus;
      return outcome;
    }
  }
  outcome.error = MapOsError({}, status, "SCSI command on " + node, what);
  return outcome;
}

}  // namespace

ScsiOutcome SgHostFailed(uint16_t status, const std::string &node) {
  return Failed(kHostTable, status, node, "host status");
}

ScsiOutcome SgDriverFailed(uint16_t status, const std::string &node) {
  return Failed(kDriverTable, status, node, "driver status");
}

ScsiOutcome SgTimedOut(const std::string &node) {
  return Failed(kHostTable, kDidTimeOut, node, "host status");
}

DWORD UsbError(int code, const std::string &what, const char *name) {
  return MapOsError(kLibusbTable, code, what, name);
}

}  // namespace scn::platform
