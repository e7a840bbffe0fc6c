// SCSI scanners on Linux: the SCSI generic driver (sg). "\\.\SCANNER%d" is the
// n-th sg device whose peripheral device type is scanner or processor, counted
// in the order of the sg numbers. The scanner class and SCSI port requests are
// carried by SG_IO, whose data phase goes straight between the device and the
// caller's buffer (direct I/O where the kernel allows it, see README).
#include <dirent.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/instrument/instrument.h"
#include "platform/linux/machine.h"
#include "platform/linux/os_errors.h"
#include "platform/win32.h"
// The device records need the Win32 types first.
#include "platform/devices.h"

namespace scn::platform {

namespace {

// Data of either direction or none, as the device decides (the C library's
// header predates it).
constexpr int kDxferUnknown = -5;

constexpr int kTypeProcessor = 3;
constexpr int kTypeScanner = 6;
// A fresh handle's time-out for scanner class commands: twice the 10 s that
// the libraries assume a device starts with.
constexpr DWORD kDefaultTimeoutSeconds = 20;

constexpr uint8_t kSrbStatusAborted = 0x02;
constexpr uint8_t kSrbStatusBusy = 0x05;
constexpr uint8_t kSrbStatusTimeout = 0x09;
constexpr uint8_t kSrbStatusSelectionTimeout = 0x0A;
constexpr uint8_t kSrbStatusBusReset = 0x0E;
constexpr uint8_t kSrbStatusParityError = 0x13;

constexpr uint8_t kScsiGood = 0x00;
constexpr uint8_t kScsiCheckCondition = 0x02;
constexpr uint8_t kScsiBusy = 0x08;
constexpr uint8_t kScsiTaskSetFull = 0x28;

// errno of open and of the sg requests.
constexpr OsErrorMapping kErrnoTable[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENXIO, ERROR_FILE_NOT_FOUND},
    {ENODEV, ERROR_DEVICE_NOT_CONNECTED},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED},
    {EBUSY, ERROR_BUSY},
    {EAGAIN, ERROR_BUSY},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EOVERFLOW, ERROR_BAD_LENGTH},
    {EMSGSIZE, ERROR_BAD_LENGTH},
    {EFAULT, ERROR_NOACCESS},
    {EIO, ERROR_IO_DEVICE},
    {ETIMEDOUT, ERROR_SEM_TIMEOUT},
    {EINTR, ERROR_OPERATION_ABORTED},
    {ENOTTY, ERROR_NOT_SUPPORTED},
};

// The host byte of an answer (the adapter's verdict, DID_* in the kernel): the
// request fails with the Win32 code; the SRB status is what a scanner class
// driver reports for it.
struct HostMapping {
  uint16_t host;
  DWORD win32;
  uint8_t srbStatus;
};
constexpr HostMapping kHostTable[] = {
    {0x01, ERROR_DEVICE_NOT_CONNECTED, kSrbStatusSelectionTimeout},  // DID_NO_CONNECT
    {0x02, ERROR_BUSY, kSrbStatusBusy},                              // DID_BUS_BUSY
    {0x03, ERROR_SEM_TIMEOUT, kSrbStatusTimeout},                    // DID_TIME_OUT
    {0x04, ERROR_DEVICE_NOT_CONNECTED, SRB_STATUS_NO_DEVICE},        // DID_BAD_TARGET
    {0x05, ERROR_OPERATION_ABORTED, kSrbStatusAborted},              // DID_ABORT
    {0x06, ERROR_CRC, kSrbStatusParityError},                        // DID_PARITY
    {0x07, ERROR_IO_DEVICE, SRB_STATUS_ERROR},                       // DID_ERROR
    {0x08, ERROR_BUS_RESET, kSrbStatusBusReset},                     // DID_RESET
    {0x09, ERROR_IO_DEVICE, SRB_STATUS_ERROR},                       // DID_BAD_INTR
    {0x0B, ERROR_BUSY, kSrbStatusBusy},                              // DID_SOFT_ERROR
    {0x0C, ERROR_BUSY, kSrbStatusBusy},                              // DID_IMM_RETRY
    {0x0D, ERROR_BUSY, kSrbStatusBusy},                              // DID_REQUEUE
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
struct DriverMapping {
  uint16_t driver;
  DWORD win32;
  uint8_t srbStatus;
};
constexpr uint16_t kDriverSense = 0x08;
constexpr DriverMapping kDriverTable[] = {
    {0x01, ERROR_BUSY, kSrbStatusBusy},                 // DRIVER_BUSY
    {0x02, ERROR_IO_DEVICE, SRB_STATUS_ERROR},          // DRIVER_SOFT
    {0x03, ERROR_CRC, SRB_STATUS_ERROR},                // DRIVER_MEDIA
    {0x04, ERROR_IO_DEVICE, SRB_STATUS_ERROR},          // DRIVER_ERROR
    {0x05, ERROR_INVALID_PARAMETER, SRB_STATUS_ERROR},  // DRIVER_INVALID
    {0x06, ERROR_SEM_TIMEOUT, kSrbStatusTimeout},       // DRIVER_TIMEOUT
    {0x07, ERROR_IO_DEVICE, SRB_STATUS_ERROR},          // DRIVER_HARD
};

bool ReadNumber(const std::string &file, long &value) {
  std::ifstream in(file);
  return static_cast<bool>(in >> value);
}

bool ReadText(const std::string &file, std::string &value) {
  std::ifstream in(file);
  return static_cast<bool>(std::getline(in, value));
}

bool ParseSgName(const char *name, unsigned &number) {
  if (std::strncmp(name, "sg", 2) != 0 || name[2] == '\0') return false;
  number = 0;
  for (const char *p = name + 2; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || number > 100000) return false;
    number = number * 10 + static_cast<unsigned>(*p - '0');
  }
  return true;
}

bool IsScannerType(int type) { return type == kTypeScanner || type == kTypeProcessor; }

// The peripheral type of /dev/sgN from the open device, for a system without
// sysfs; -1 when it cannot be asked.
int TypeFromDevice(unsigned number) {
  const std::string node = "/dev/sg" + std::to_string(number);
  const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  sg_scsi_id id{};
  const int type = ::ioctl(fd, SG_GET_SCSI_ID, &id) == 0 ? id.scsi_type : -1;
  ::close(fd);
  return type;
}

// The sg numbers of scanner and processor devices, in ascending order.
std::vector<unsigned> ScannerNumbers() {
  std::vector<unsigned> numbers;
  const bool sysfs = ::access("/sys/class/scsi_generic", F_OK) == 0;
  DIR *dir = ::opendir(sysfs ? "/sys/class/scsi_generic" : "/dev");
  if (dir == nullptr) return numbers;
  while (const dirent *entry = ::readdir(dir)) {
    unsigned number = 0;
    if (!ParseSgName(entry->d_name, number)) continue;
    long type = -1;
    if (!sysfs ||
        !ReadNumber("/sys/class/scsi_generic/" + std::string(entry->d_name) + "/device/type", type))
      type = TypeFromDevice(number);
    if (IsScannerType(static_cast<int>(type))) numbers.push_back(number);
  }
  ::closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

class SgHandle final : public DeviceHandle {
 public:
  SgHandle(int fd, unsigned number) : fd_(fd), node_("/dev/sg" + std::to_string(number)) {}
  ~SgHandle() override { ::close(fd_); }

  bool Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD &returned,
               DWORD &error) override {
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
        return ScannerCommand(in, inSize, out, outSize, returned, error);
      default:
        error = ERROR_INVALID_FUNCTION;
        return false;
    }
  }

  // The scanner class's own reads and writes are not served.
  bool Read(void *, DWORD, DWORD &, DWORD &error) override {
    error = ERROR_INVALID_FUNCTION;
    return false;
  }
  bool Write(const void *, DWORD, DWORD &, DWORD &error) override {
    error = ERROR_INVALID_FUNCTION;
    return false;
  }

 private:
  // The outcome of one SG_IO: ok, or the Win32 code with the SRB status a
  // class driver would give.
  struct Outcome {
    bool ok = false;
    DWORD error = ERROR_SUCCESS;
    uint8_t srbStatus = SRB_STATUS_ERROR;
  };

  Outcome Run(sg_io_hdr_t &header) {
    Outcome outcome;
    header.interface_id = 'S';
    if (::ioctl(fd_, SG_IO, &header) != 0) {
      outcome.error = MapErrno(kErrnoTable, errno, "SG_IO on " + node_);
      return outcome;
    }
    if (instrument::Tracing())
      instrument::Trace(
          "SG_IO",
          node_ + " cdb " + instrument::Hex(header.cmdp, header.cmd_len) + " status " +
              std::to_string(header.status) + " host " + std::to_string(header.host_status) +
              " driver " + std::to_string(header.driver_status) + " resid " +
              std::to_string(header.resid) +
              ((header.info & SG_INFO_DIRECT_IO_MASK) == SG_INFO_DIRECT_IO ? " direct" : ""));
    if (header.host_status != 0) {
      for (const HostMapping &row : kHostTable) {
        if (row.host == header.host_status) {
          outcome.error = row.win32;
          outcome.srbStatus = row.srbStatus;
          return outcome;
        }
      }
      outcome.error = MapOsError({}, header.host_status, "SG_IO on " + node_, "host status");
      return outcome;
    }
    const uint16_t driver = header.driver_status & 0x0F;
    if (driver != 0 && driver != kDriverSense) {
      for (const DriverMapping &row : kDriverTable) {
        if (row.driver == driver) {
          outcome.error = row.win32;
          outcome.srbStatus = row.srbStatus;
          return outcome;
        }
      }
      outcome.error = MapOsError({}, driver, "SG_IO on " + node_, "driver status");
      return outcome;
    }
    outcome.ok = true;
    return outcome;
  }

  unsigned TimeoutMilliseconds(DWORD seconds) const {
    if (seconds == 0) seconds = timeoutSeconds_ != 0 ? timeoutSeconds_ : kDefaultTimeoutSeconds;
    return seconds >= UINT_MAX / 1000 ? UINT_MAX : seconds * 1000;
  }

  static DWORD Transferred(const sg_io_hdr_t &header) {
    if (header.resid <= 0) return header.dxfer_len;
    return header.dxfer_len - std::min(header.dxfer_len, static_cast<unsigned>(header.resid));
  }

  bool GetInfo(void *out, DWORD outSize, DWORD &returned, DWORD &error) {
    if (out == nullptr || outSize < sizeof(SCSISCAN_INFO)) {
      error = ERROR_INSUFFICIENT_BUFFER;
      return false;
    }
    sg_scsi_id id{};
    if (::ioctl(fd_, SG_GET_SCSI_ID, &id) != 0) {
      error = MapErrno(kErrnoTable, errno, "SG_GET_SCSI_ID on " + node_);
      return false;
    }
    SCSISCAN_INFO info{};
    info.Size = sizeof info;
    info.PortNumber = static_cast<uint8_t>(id.host_no);
    info.PathId = static_cast<uint8_t>(id.channel);
    info.TargetId = static_cast<uint8_t>(id.scsi_id);
    info.Lun = static_cast<uint8_t>(id.lun);
    std::string adapter;
    if (ReadText("/sys/class/scsi_host/host" + std::to_string(id.host_no) + "/proc_name", adapter))
      std::memcpy(info.AdapterName, adapter.data(),
                  std::min(adapter.size(), sizeof info.AdapterName - 1));
    std::memcpy(out, &info, sizeof info);
    returned = sizeof info;
    return true;
  }

  // The kernel's limits: the largest request of the device's queue (the
  // reserved buffer where that cannot be asked) and the host's scatter-gather
  // table, one page an entry at worst.
  bool GetCapabilities(void *out, DWORD outSize, DWORD &returned, DWORD &error) {
    if (out == nullptr || outSize < sizeof(IO_SCSI_CAPABILITIES)) {
      error = ERROR_INSUFFICIENT_BUFFER;
      return false;
    }
    IO_SCSI_CAPABILITIES caps{};
    caps.Length = sizeof caps;
    int bytes = 0;
    if (::ioctl(fd_, BLKSECTGET, &bytes) != 0 || bytes <= 0) {
      if (::ioctl(fd_, SG_GET_RESERVED_SIZE, &bytes) != 0 || bytes <= 0) {
        error = MapErrno(kErrnoTable, errno, "SG_GET_RESERVED_SIZE on " + node_);
        return false;
      }
    }
    caps.MaximumTransferLength = static_cast<DWORD>(bytes);
    sg_scsi_id id{};
    long tableSize = 0;
    if (::ioctl(fd_, SG_GET_SCSI_ID, &id) == 0 &&
        ReadNumber("/sys/class/scsi_host/host" + std::to_string(id.host_no) + "/sg_tablesize",
                   tableSize) &&
        tableSize > 0)
      caps.MaximumPhysicalPages = static_cast<DWORD>(tableSize);
    std::memcpy(out, &caps, sizeof caps);
    returned = sizeof caps;
    return true;
  }

  bool SetTimeout(void *in, DWORD inSize, void *out, DWORD outSize, DWORD &returned, DWORD &error) {
    if (in == nullptr || inSize < sizeof(DWORD)) {
      error = ERROR_INVALID_PARAMETER;
      return false;
    }
    const DWORD previous = timeoutSeconds_;
    std::memcpy(&timeoutSeconds_, in, sizeof(DWORD));
    if (out != nullptr && outSize >= sizeof(DWORD)) {
      std::memcpy(out, &previous, sizeof previous);
      returned = sizeof previous;
    }
    return true;
  }

  bool PassThrough(void *in, DWORD inSize, void *out, DWORD outSize, DWORD &returned,
                   DWORD &error) {
    SCSI_PASS_THROUGH_DIRECT request;
    if (in == nullptr || inSize < sizeof request || out == nullptr || outSize < sizeof request) {
      error = ERROR_INVALID_PARAMETER;
      return false;
    }
    std::memcpy(&request, in, sizeof request);
    const bool hasData = request.DataTransferLength != 0;
    if (request.Length != sizeof request || request.CdbLength == 0 || request.CdbLength > 16 ||
        request.DataIn > SCSI_IOCTL_DATA_UNSPECIFIED ||
        (hasData && request.DataBuffer == nullptr) ||
        (request.SenseInfoLength != 0 &&
         (request.SenseInfoOffset < sizeof request ||
          uint64_t{request.SenseInfoOffset} + request.SenseInfoLength > outSize))) {
      error = ERROR_INVALID_PARAMETER;
      return false;
    }
    sg_io_hdr_t header{};
    header.cmd_len = request.CdbLength;
    header.cmdp = request.Cdb;
    header.mx_sb_len = request.SenseInfoLength;
    header.sbp = static_cast<uint8_t *>(out) + request.SenseInfoOffset;
    header.timeout = TimeoutMilliseconds(request.TimeOutValue);
    if (hasData) {
      header.dxfer_len = request.DataTransferLength;
      header.dxferp = request.DataBuffer;
      header.dxfer_direction = request.DataIn == SCSI_IOCTL_DATA_IN    ? SG_DXFER_FROM_DEV
                               : request.DataIn == SCSI_IOCTL_DATA_OUT ? SG_DXFER_TO_DEV
                                                                       : kDxferUnknown;
      if (header.dxfer_direction != kDxferUnknown) header.flags = SG_FLAG_DIRECT_IO;
    } else {
      header.dxfer_direction = SG_DXFER_NONE;
    }
    const Outcome outcome = Run(header);
    if (!outcome.ok) {
      error = outcome.error;
      return false;
    }
    request.ScsiStatus = header.status;
    request.SenseInfoLength = header.sb_len_wr;
    request.DataTransferLength = Transferred(header);
    std::memcpy(out, &request, sizeof request);
    returned = std::max<DWORD>(sizeof request, request.SenseInfoOffset + header.sb_len_wr);
    return true;
  }

  bool ScannerCommand(void *in, DWORD inSize, void *out, DWORD outSize, DWORD &returned,
                      DWORD &error) {
    SCSISCAN_CMD command;
    if (in == nullptr || inSize < sizeof command) {
      error = ERROR_INVALID_PARAMETER;
      return false;
    }
    std::memcpy(&command, in, sizeof command);
    const DWORD direction = command.SrbFlags & (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT);
    const bool hasData = direction != 0 && command.TransferLength != 0;
    if (command.Size != sizeof command || command.CdbLength == 0 || command.CdbLength > 16 ||
        command.pSrbStatus == nullptr || direction == (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT) ||
        (command.SenseLength != 0 && command.pSenseBuffer == nullptr)) {
      error = ERROR_INVALID_PARAMETER;
      return false;
    }
    if (hasData && (out == nullptr || outSize < command.TransferLength)) {
      error = ERROR_INVALID_USER_BUFFER;
      return false;
    }
    sg_io_hdr_t header{};
    header.cmd_len = command.CdbLength;
    header.cmdp = command.Cdb;
    header.mx_sb_len = command.SenseLength;
    header.sbp = command.pSenseBuffer;
    header.timeout = TimeoutMilliseconds(0);
    if (hasData) {
      header.dxfer_len = command.TransferLength;
      header.dxferp = out;
      header.dxfer_direction = direction == SRB_FLAGS_DATA_IN ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
      header.flags = SG_FLAG_DIRECT_IO;
    } else {
      header.dxfer_direction = SG_DXFER_NONE;
    }
    const Outcome outcome = Run(header);
    if (!outcome.ok) {
      *command.pSrbStatus = outcome.srbStatus;
      error = outcome.error;
      return false;
    }
    uint8_t srb = SRB_STATUS_ERROR;
    if (header.status == kScsiGood) {
      srb = SRB_STATUS_SUCCESS;
    } else if (header.status == kScsiCheckCondition) {
      srb = SRB_STATUS_ERROR | (header.sb_len_wr != 0 ? SRB_STATUS_AUTOSENSE_VALID : 0);
    } else if (header.status == kScsiBusy || header.status == kScsiTaskSetFull) {
      srb = kSrbStatusBusy;
    }
    *command.pSrbStatus = srb;
    returned = Transferred(header);
    return true;
  }

  int fd_;
  std::string node_;
  DWORD timeoutSeconds_ = kDefaultTimeoutSeconds;
};

}  // namespace

std::unique_ptr<DeviceHandle> OpenScsiScanner(unsigned n, std::string_view path, DWORD &error) {
  const std::vector<unsigned> numbers = ScannerNumbers();
  if (n >= numbers.size()) {
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  const std::string node = "/dev/sg" + std::to_string(numbers[n]);
  // O_NONBLOCK: a device that another holds exclusively answers EBUSY at once.
  const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    LogOpenRefusal(node, std::string(path), e);
    error = MapErrno(kErrnoTable, e, "open " + node);
    return nullptr;
  }
  int version = 0;
  sg_scsi_id id{};
  if (::ioctl(fd, SG_GET_VERSION_NUM, &version) != 0 || version < 30000 ||
      ::ioctl(fd, SG_GET_SCSI_ID, &id) != 0 || !IsScannerType(id.scsi_type)) {
    // Not an sg device after all, or another device took its number.
    ::close(fd);
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  return std::make_unique<SgHandle>(fd, numbers[n]);
}

}  // namespace scn::platform
