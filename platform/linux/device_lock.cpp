// The still-image framework's device lock between processes. Every process
// that locks a device maps the same small file of /run/lock, whose first word
// names the process that holds the lock now (0: none): its process id and its
// start time since boot, so that a process id used again is not mistaken for
// the holder. A free lock is taken and given back with one atomic exchange
// each, no system call. Only a taken lock makes the waiter look at the holder:
// a holder that has ended (gone, or a zombie that its parent has not reaped)
// has let the lock go, and the waiter takes it in its place, as the kernel
// drops a dead process's file locks. The levels of one lock object are its
// own; another object of the same process waits as another process does.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/machine.h"
#include "platform/linux/os_errors.h"

namespace scn::platform {

namespace {

static_assert(std::atomic_ref<uint64_t>::is_always_lock_free,
              "the holder word is shared between processes");

// Holder words: the start time (clock ticks since boot) above the process id.
// Process ids stay below 2^22 (the kernel's PID_MAX_LIMIT).
constexpr int kPidBits = 22;
constexpr uint64_t kPidMask = (uint64_t{1} << kPidBits) - 1;
// What the lock file holds: the holder word, at its start.
constexpr off_t kFileSize = 64;

uint64_t HolderWord(pid_t pid, uint64_t startTime) {
  return startTime << kPidBits | (static_cast<uint64_t>(pid) & kPidMask);
}

// State and start time of a process from /proc/PID/stat (the text after the
// command's closing parenthesis: state is the first field, start time the
// 20th); false when the file cannot be read.
bool ProcessStat(pid_t pid, char &state, uint64_t &startTime) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  const char *p = std::strrchr(text, ')');
  if (p == nullptr) return false;
  ++p;
  for (int field = 0; field < 20; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    if (field == 0) state = *p;
    if (field < 19)
      while (*p != ' ' && *p != '\0') ++p;
  }
  startTime = std::strtoull(p, nullptr, 10);
  return true;
}

// Whether the process a holder word names is still running. A process whose
// /proc entry cannot be read (another user's under hidepid) is taken to run
// while the kernel says it exists.
bool HolderRuns(uint64_t word) {
  const auto pid = static_cast<pid_t>(word & kPidMask);
  const uint64_t startTime = word >> kPidBits;
  if (pid <= 0) return false;  // no process's word
  char state = 0;
  uint64_t started = 0;
  if (ProcessStat(pid, state, started))
    return state != 'Z' && state != 'X' && (startTime == 0 || started == startTime);
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::string LockDirectory() {
  for (const char *dir : {"/run/lock", "/var/lock", "/tmp"})
    if (::access(dir, W_OK) == 0) return dir;
  return "/tmp";
}

class SharedLock final : public DeviceLock {
 public:
  SharedLock(std::string file, uint64_t self) : file_(std::move(file)), self_(self) {}
  ~SharedLock() override {
    if (levels_ > 0) GiveBack();
    if (word_ != nullptr) ::munmap(word_, kFileSize);
  }

  // Waits at most the time-out for the lock, looking again every 10 ms; a
  // holder that already has it takes another level.
  HRESULT Lock(DWORD milliseconds) override {
    if (levels_ > 0) {
      ++levels_;
      return S_OK;
    }
    if (word_ == nullptr && !Map()) return HRESULT_FROM_WIN32(error_);
    std::atomic_ref<uint64_t> holder(*word_);
    // The clock is read only once the lock is found taken.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (;;) {
      uint64_t seen = 0;
      if (holder.compare_exchange_strong(seen, self_, std::memory_order_acquire)) break;
      // A holder that has ended: its word is replaced by ours, unless
      // another waiter was quicker.
      if (seen != self_ && !HolderRuns(seen) &&
          holder.compare_exchange_strong(seen, self_, std::memory_order_acquire))
        break;
      const auto now = std::chrono::steady_clock::now();
      if (!deadline) deadline = now + std::chrono::milliseconds(milliseconds);
      if (now >= *deadline) return HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    levels_ = 1;
    return S_OK;
  }

  HRESULT Unlock() override {
    if (levels_ == 0) return HRESULT_FROM_WIN32(ERROR_NOT_LOCKED);
    if (--levels_ == 0) GiveBack();
    return S_OK;
  }

 private:
  void GiveBack() {
    uint64_t mine = self_;
    std::atomic_ref<uint64_t>(*word_).compare_exchange_strong(mine, 0, std::memory_order_release);
  }

  // The lock file, made where it is missing and readable and writable by
  // every user of the scanner, mapped.
  bool Map() {
    const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Failed(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
    ::fchmod(fd, 0666);
    struct stat st {};
    // Grown only when short: another process may hold the lock in it.
    if (::fstat(fd, &st) != 0 || (st.st_size < kFileSize && ::ftruncate(fd, kFileSize) != 0)) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return Failed(ERROR_GEN_FAILURE);
    }
    void *mapped = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int e = errno;
    ::close(fd);
    errno = e;
    if (mapped == MAP_FAILED) return Failed(ERROR_GEN_FAILURE);
    word_ = static_cast<uint64_t *>(mapped);
    return true;
  }

  bool Failed(DWORD error) {
    OsLog("device lock " + file_ + ": " + std::strerror(errno));
    error_ = error;
    return false;
  }

  std::string file_;
  uint64_t self_;
  uint64_t *word_ = nullptr;
  DWORD error_ = ERROR_GEN_FAILURE;
  int levels_ = 0;
};

}  // namespace

std::unique_ptr<DeviceLock> MachineDeviceLock(std::u16string_view internalName) {
  std::string name;
  for (char16_t c : internalName)
    name += (c < 0x80 && (std::isalnum(c) || c == '-' || c == '.')) ? static_cast<char>(c) : '_';
  const pid_t pid = ::getpid();
  char state = 0;
  uint64_t startTime = 0;
  if (!ProcessStat(pid, state, startTime)) startTime = 0;
  return std::make_unique<SharedLock>(LockDirectory() + "/scn-" + name + ".lock",
                                      HolderWord(pid, startTime));
}

}  // namespace scn::platform
