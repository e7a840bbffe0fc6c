// SCSI scanners on Linux: the SCSI generic driver (sg). "\\.\SCANNER%d" is the
// n-th sg device whose peripheral device type is scanner or processor, counted
// in the order of the sg numbers. The scanner class and SCSI port requests are
// checked and answered by the SCSI scanner class rules; their commands are
// carried by SG_IO, whose data phase goes straight between the device and the
// caller's buffer (direct I/O where the kernel allows it).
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

#include "platform/classes/scsi_scanner.h"
#include "platform/instrument/instrument.h"
#include "platform/linux/machine.h"
#include "platform/linux/translate.h"
#include "platform/linux/os_errors.h"
#include "platform/win32.h"
// The device records need the Win32 types first.
#include "platform/devices.h"

namespace scn::platform {

namespace {

constexpr int kTypeProcessor = 3;
constexpr int kTypeScanner = 6;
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

// One open sg device as the class rules reach it.
class SgTarget final : public ScsiTarget {
 public:
  SgTarget(int fd, unsigned number) : fd_(fd), node_("/dev/sg" + std::to_string(number)) {}
  ~SgTarget() override { ::close(fd_); }

  bool Address(SCSISCAN_INFO &info, DWORD &error) override {
    sg_scsi_id id{};
    if (::ioctl(fd_, SG_GET_SCSI_ID, &id) != 0) {
      error = MapErrno(kErrnoTable, errno, "SG_GET_SCSI_ID on " + node_);
      return false;
    }
    info.PortNumber = static_cast<uint8_t>(id.host_no);
    info.PathId = static_cast<uint8_t>(id.channel);
    info.TargetId = static_cast<uint8_t>(id.scsi_id);
    info.Lun = static_cast<uint8_t>(id.lun);
    std::string adapter;
    if (ReadText("/sys/class/scsi_host/host" + std::to_string(id.host_no) + "/proc_name", adapter))
      std::memcpy(info.AdapterName, adapter.data(),
                  std::min(adapter.size(), sizeof info.AdapterName - 1));
    return true;
  }

  // The kernel's limits: the largest request of the device's queue (the
  // reserved buffer where that cannot be asked) and the host's scatter-gather
  // table, one page an entry at worst.
  bool Capabilities(IO_SCSI_CAPABILITIES &caps, DWORD &error) override {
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
    return true;
  }

  ScsiOutcome Execute(const ScsiCommand &command) override {
    sg_io_hdr_t header = SgRequest(command);
    if (::ioctl(fd_, SG_IO, &header) != 0) {
      ScsiOutcome outcome;
      outcome.error = MapErrno(kErrnoTable, errno, "SG_IO on " + node_);
      outcome.srbStatus = SRB_STATUS_ERROR;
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
    return SgOutcome(header, node_);
  }

 private:
  int fd_;
  std::string node_;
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
  return MakeScsiScannerHandle(std::make_unique<SgTarget>(fd, numbers[n]));
}

}  // namespace scn::platform
