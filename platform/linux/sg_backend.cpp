// SCSI scanners on Linux: the SCSI generic driver (sg). "\\.\SCANNER%d" is the
// n-th sg device whose peripheral device type is scanner or processor, counted
// in the order of the sg numbers. The scanner class and SCSI port requests are
// checked and answered by the SCSI scanner class rules; their commands are
// written to the device's sg file and their answers read back (SgTarget), the
// data phase going straight between the device and the caller's buffer
// (direct I/O where the kernel allows it).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/classes/scsi_scanner.h"
#include "platform/instrument/instrument.h"
#include "platform/linux/machine.h"
#include "platform/linux/os_errors.h"
#include "platform/linux/sg_target.h"
#include "platform/linux/translate.h"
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

// Opens the sg node for commands; -1 with errno when it does not open. Each
// answer is read by the id its request was written with, so that threads
// sharing the file take only their own.
int OpenSgFile(const std::string &node) {
  const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  int one = 1;
  if (fd < 0 || ::ioctl(fd, SG_SET_FORCE_PACK_ID, &one) == 0) return fd;
  const int e = errno;
  ::close(fd);
  errno = e;
  return -1;
}

int64_t NowMilliseconds() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// One open sg device as the class rules reach it.
//
// A command is written to the device's open file and its answer read back:
// the answer is usually there at once (two system calls, where SG_IO's one
// does the same work in the kernel); otherwise it is waited for by poll, at
// most the command's time-out and the margin. A command still held
// then is abandoned and fails as a time-out. The sg driver keeps requests in
// the open file that wrote them, and a file closed with a request outstanding
// is kept by the kernel until the request ends, then let go, its data never
// copied into the process: so the device's descriptor is turned over to a
// file opened anew (the old one let go), and the next commands wait for no
// more than their own time-outs and run again once the kernel's recovery has
// ended. A command of another thread in flight on the old file at that moment
// is abandoned with it.
class SgTarget final : public ScsiTarget {
 public:
  SgTarget(int fd, std::string node, const sg_scsi_id &id, SgReopen reopen, int margin)
      : fd_(fd), node_(std::move(node)), id_(id), reopen_(reopen), margin_(margin) {}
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
    long tableSize = 0;
    if (ReadNumber("/sys/class/scsi_host/host" + std::to_string(id_.host_no) + "/sg_tablesize",
                   tableSize) &&
        tableSize > 0)
      caps.MaximumPhysicalPages = static_cast<DWORD>(tableSize);
    return true;
  }

  [[gnu::hot]] ScsiOutcome Execute(const ScsiCommand &command) override {
    if (lost_.load(std::memory_order_relaxed)) return Refused(ENODEV);
    sg_io_hdr_t header = SgRequest(command);
    // Each command its own id on this file, so that threads sharing it read
    // back only their own answers.
    header.pack_id = nextId_.fetch_add(1, std::memory_order_relaxed) & INT_MAX;
    if (::write(fd_, &header, sizeof header) < 0) {
      // The kernel takes written requests only from the credentials that
      // opened the file (a process that changed them since, or a child of a
      // fork): SG_IO carries the command then, unbounded as it is.
      if (errno != EPERM || ::ioctl(fd_, SG_IO, &header) != 0) return Refused(errno);
    } else if (::read(fd_, &header, sizeof header) < 0) {
      if (const int e = AwaitAnswer(header, command.timeoutSeconds, errno); e != 0) {
        Abandon(header, e == ETIMEDOUT);
        return e == ETIMEDOUT ? SgTimedOut(node_) : Refused(e);
      }
    }
    if (instrument::Tracing()) TraceAnswer(header);
    return SgOutcome(header, node_);
  }

 private:
  [[gnu::cold]] ScsiOutcome Refused(int e) const {
    ScsiOutcome outcome;
    outcome.error = MapErrno(kErrnoTable, e, "SCSI command on " + node_);
    outcome.srbStatus = SRB_STATUS_ERROR;
    return outcome;
  }

  [[gnu::cold]] void TraceAnswer(const sg_io_hdr_t &header) const {
    instrument::Trace(
        "SG_IO",
        node_ + " cdb " + instrument::Hex(header.cmdp, header.cmd_len) + " status " +
            std::to_string(header.status) + " host " + std::to_string(header.host_status) +
            " driver " + std::to_string(header.driver_status) + " resid " +
            std::to_string(header.resid) +
            ((header.info & SG_INFO_DIRECT_IO_MASK) == SG_INFO_DIRECT_IO ? " direct" : ""));
  }

  // The answer of the request written with header's id, which the first
  // reading (failing with errno e) did not find, read into header: 0, an errno
  // of the request, or ETIMEDOUT when it has not come by the command's
  // time-out and the margin.
  [[gnu::cold]] int AwaitAnswer(sg_io_hdr_t &header, uint32_t timeoutSeconds, int e) {
    int64_t deadline = -1;  // the clock is read only once the answer is late
    for (bool woken = false;; woken = true) {
      if (e != EAGAIN && e != EINTR) return e;
      // Woken by another thread's answer on the same file: give it the moment
      // to take it.
      if (woken) ::usleep(1000);
      const int64_t now = NowMilliseconds();
      if (deadline < 0) deadline = now + Allowed(timeoutSeconds);
      if (now >= deadline) return ETIMEDOUT;
      pollfd ready{fd_, POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(deadline - now, INT_MAX)));
      if (::read(fd_, &header, sizeof header) >= 0) return 0;
      e = errno;
    }
  }

  // The command's time-out and the margin, in milliseconds; a time-out of
  // none is the device queue's own.
  int64_t Allowed(uint32_t timeoutSeconds) const {
    int64_t seconds = timeoutSeconds;
    long queue = 0;
    if (seconds == 0)
      seconds =
          ReadNumber("/sys/class/scsi_generic/" + node_.substr(5) + "/device/timeout", queue) &&
                  queue > 0
              ? queue
              : 30;
    return seconds * 1000 + margin_;
  }

  // The command stays with the kernel: the descriptor goes over to a file
  // opened anew, which lets the old one go. Data the device may still send
  // straight into the caller's pages lands in pages no longer mapped here.
  [[gnu::cold]] void Abandon(const sg_io_hdr_t &header, bool late) {
    if (header.dxfer_direction == SG_DXFER_FROM_DEV && (header.flags & SG_FLAG_DIRECT_IO) != 0)
      ::madvise(header.dxferp, header.dxfer_len, MADV_DONTNEED);
    if (late)
      OsLog("SCSI command on " + node_ + ": no answer within the time-out and " +
            std::to_string(margin_) + " ms; the command is left to the kernel's recovery");
    const int fresh = reopen_(node_, id_);
    if (fresh >= 0 && ::dup3(fresh, fd_, O_CLOEXEC) >= 0) {
      ::close(fresh);
      return;
    }
    // The node no longer opens onto this device: the handle stays on the
    // old file and takes no more commands, as for a device gone.
    if (fresh >= 0) ::close(fresh);
    lost_.store(true, std::memory_order_relaxed);
  }

  const int fd_;
  std::string node_;
  sg_scsi_id id_;
  const SgReopen reopen_;
  const int margin_;  // milliseconds
  std::atomic<bool> lost_{false};
  std::atomic<int> nextId_{0};
};

}  // namespace

int ReopenSgDevice(const std::string &node, const sg_scsi_id &id) {
  const int fd = OpenSgFile(node);
  sg_scsi_id now{};
  if (fd >= 0 && ::ioctl(fd, SG_GET_SCSI_ID, &now) == 0 && now.host_no == id.host_no &&
      now.channel == id.channel && now.scsi_id == id.scsi_id && now.lun == id.lun)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

std::unique_ptr<ScsiTarget> MakeSgTarget(int fd, std::string node, const sg_scsi_id &id,
                                         SgReopen reopen, int marginMilliseconds) {
  return std::make_unique<SgTarget>(fd, std::move(node), id, reopen, marginMilliseconds);
}

std::unique_ptr<DeviceHandle> OpenScsiScanner(unsigned n, std::string_view path, DWORD &error) {
  const std::vector<unsigned> numbers = ScannerNumbers();
  if (n >= numbers.size()) {
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  const std::string node = "/dev/sg" + std::to_string(numbers[n]);
  // O_NONBLOCK: a device that another holds exclusively answers EBUSY at once,
  // and an answer not there yet is EAGAIN.
  const int fd = OpenSgFile(node);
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
  return MakeScsiScannerHandle(MakeSgTarget(fd, node, id));
}

}  // namespace scn::platform
