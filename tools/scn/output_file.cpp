#include "scn/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "scn/block_stream.h"
#include "scn/file_names.h"

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <limits.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace scn::tools {

namespace {

constexpr size_t kStreamBuffer = 1u << 20;

std::string Reason(int error) { return std::strerror(error); }

// The table of temporary files that a signal handler removes. A name is
// written into a free entry, which is then armed; only armed entries are
// removed, so a handler on any thread never reads a name being written.
constexpr int kTemporaries = 8;
enum SlotState : int { kFree, kClaimed, kArmed };
struct Temporary {
  std::atomic<int> state{kFree};
  char name[4096];
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the table");
Temporary temporaries[kTemporaries];

void RemoveTemporaries() {  // async-signal-safe
  for (Temporary &t : temporaries)
    if (t.state.load() == kArmed) RemoveFile(t.name);
}

int ClaimTemporary() {
  for (int i = 0; i < kTemporaries; ++i) {
    int expected = kFree;
    if (temporaries[i].state.compare_exchange_strong(expected, kClaimed)) return i;
  }
  return -1;
}

// The signals a StopOnSignal may hold back once, and the state they share with
// the handler: the signal and when it came.
std::atomic<int> stopSignal{0};
std::atomic<int64_t> stopSignalAt{0};
std::atomic<bool> stoppable{false};
static_assert(std::atomic<int64_t>::is_always_lock_free, "a signal handler reads it");

// A monotonic clock in milliseconds that a signal handler may read.
int64_t HandlerMilliseconds() {
#if defined(_WIN32)
  return static_cast<int64_t>(GetTickCount64());
#else
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
#endif
}

// SCN_TEST_SIGNAL: the moment and the signal, read once outside any handler.
enum class Moment { kNone, kCreated, kCommit };
// A page may be put in place on an encoder's thread, which takes no signal:
// the signal goes to the process, as one from outside would.
std::atomic<Moment> testMoment{Moment::kNone};
int testSignal = 0;

void SignalAt(Moment moment) {
  Moment due = moment;
  if (testSignal == 0 || !testMoment.compare_exchange_strong(due, Moment::kNone)) return;
#if defined(_WIN32)
  std::raise(testSignal);
#else
  kill(getpid(), testSignal);
#endif
}

bool Holdable(int signal) {
#if defined(_WIN32)
  return signal == SIGINT || signal == SIGTERM || signal == SIGBREAK;
#else
  return signal == SIGINT || signal == SIGTERM || signal == SIGHUP;
#endif
}

extern "C" void OnSignal(int signal) {
  if (Holdable(signal) && stoppable.load()) {
    int first = 0;
    const bool noted = stopSignal.compare_exchange_strong(first, signal);
    if (noted) stopSignalAt.store(HandlerMilliseconds());
    // timeout(1) and a shell's job control send a signal to the process and
    // then to its group: the copy that follows within kSameSignal is the
    // same request to stop, not a second one.
    if (noted ||
        (first == signal && HandlerMilliseconds() - stopSignalAt.load() < kSameSignal.count())) {
#if defined(_WIN32)
      std::signal(signal, OnSignal);  // Windows resets the handler before calling it
#endif
      return;
    }
  }
  RemoveTemporaries();
#if defined(_WIN32)
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  _exit(128 + signal);
#else
  // End by the signal itself, so that the parent sees which one it was.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signal, &standard, nullptr);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, signal);
  sigprocmask(SIG_UNBLOCK, &just, nullptr);
  raise(signal);
  _exit(128 + signal);
#endif
}

// The longest name a folder's entry may have on the file systems scn meets
// (ext4, XFS, Btrfs, tmpfs, NTFS: 255 bytes).
constexpr size_t kLongestName = 255;

// The temporary file's stem: hidden beside the file it replaces, in the same
// folder so that the rename is within one file system. tail is what follows
// the stem; the file's own name is cut short (at a character's start in
// UTF-8) where the whole would pass kLongestName.
std::string TemporaryStem(const std::string &path, const std::string &tail) {
  const size_t slash = path.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string part = ".part-";
  const size_t room = kLongestName - 1 - part.size() - tail.size();
  if (name.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return folder + "." + name + part;
}

// Six hex digits after the process's number: another scn in the same folder
// has another number, so they only keep apart the names of one process.
unsigned RandomTag() {
  static uint64_t state =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<unsigned>(state >> 40);
}

int ProcessId() {
#if defined(_WIN32)
  return _getpid();
#else
  return static_cast<int>(getpid());
#endif
}

#if !defined(_WIN32)
// What a name comes to once its symbolic links are followed: the file at the
// end (or the name a dangling link points to), with its status; exists is
// false for a name not in use.
bool FollowLinks(std::string &path, struct stat &status, bool &exists, std::string &error) {
  for (int hops = 0; hops < 40; ++hops) {
    if (lstat(path.c_str(), &status) != 0) {
      if (errno != ENOENT) {
        error = Reason(errno);
        return false;
      }
      exists = false;
      return true;
    }
    exists = true;
    if (!S_ISLNK(status.st_mode)) return true;
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) {
      error = Reason(errno);
      return false;
    }
    target[n] = '\0';
    const size_t slash = path.find_last_of('/');
    if (target[0] == '/' || slash == std::string::npos)
      path = target;
    else
      path = path.substr(0, slash + 1) + target;
  }
  error = Reason(ELOOP);
  return false;
}
#endif

}  // namespace

bool OutputFile::Open(const std::string &target, std::string &error) {
  Discard();
  exists_ = false;
  target_ = target;
  standardOutput_ = inPlace_ = false;
  if (target == "-") {
    standardOutput_ = true;
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY);
#else
    // Written in large blocks through a descriptor of its own, closed at the
    // end; standard output itself stays open.
    std::fflush(stdout);
    if (const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0); fd >= 0) {
      blocks_ = BlockStream::Open(fd, [] { return StopSignal() != 0; });
      if (blocks_ != nullptr) {
        stream_ = blocks_->Stream();
        return true;
      }
      close(fd);
    }
#endif
    stream_ = stdout;
    return true;
  }
#if defined(_WIN32)
  if (IsFolder(target)) {
    error = "cannot write " + target + ": it is a folder";
    return false;
  }
  if (keepExisting_ && NameInUse(target)) {
    exists_ = true;
    error = target + " exists, and --no-clobber writes over no file";
    return false;
  }
  return OpenTemporary(target, false, 0666, 0, 0, error);
#else
  std::string path = target;
  struct stat status {};
  bool exists = false;
  if (!FollowLinks(path, status, exists, error)) {
    error = "cannot write " + target + ": " + error;
    return false;
  }
  if (!exists) return OpenTemporary(path, false, 0666, 0, 0, error);
  if (S_ISDIR(status.st_mode)) {
    error = "cannot write " + target + ": it is a folder";
    return false;
  }
  if (S_ISREG(status.st_mode) && keepExisting_) {
    exists_ = true;
    error = target + " exists, and --no-clobber writes over no file";
    return false;
  }
  if (S_ISREG(status.st_mode))
    return OpenTemporary(path, true, status.st_mode & 0777, status.st_uid, status.st_gid, error);
  return OpenInPlace(path, S_ISSOCK(status.st_mode), S_ISFIFO(status.st_mode), error);
#endif
}

bool OutputFile::OpenTemporary(const std::string &path, bool replacing, unsigned mode,
                               unsigned owner, unsigned group, std::string &error) {
  // .NAME.part-PID-XXXXXX, the six hex digits a random tag.
  const std::string process = std::to_string(ProcessId()) + "-";
  const std::string stem = TemporaryStem(path, process + "XXXXXX") + process;
  slot_ = ClaimTemporary();
  if (slot_ < 0) {
    error = "cannot create " + target_ + ": too many files open for writing at once";
    return false;
  }
  Temporary &t = temporaries[slot_];
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    const int length = std::snprintf(t.name, sizeof t.name, "%s%06x", stem.c_str(), RandomTag());
    if (length < 0 || static_cast<size_t>(length) >= sizeof t.name) {
      error = "cannot create " + target_ + ": " + Reason(ENAMETOOLONG);
      break;
    }
    // Armed before it exists: a signal in between removes a name not yet
    // there, never a file left unnamed in the table.
    t.state.store(kArmed);
#if defined(_WIN32)
    fd = OpenFileDescriptor(t.name, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                            _S_IREAD | _S_IWRITE);
#else
    // Read and write: a TIFF writer goes back in the file (SeekableDescriptor).
    fd = open(t.name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : mode);
#endif
    if (fd >= 0) break;
    const int saved = errno;
    t.state.store(kClaimed);
    if (saved != EEXIST) {
      error = "cannot create " + target_ + ": " + Reason(saved);
      break;
    }
  }
  if (fd < 0) {
    if (error.empty()) error = "cannot create " + target_ + ": " + Reason(EEXIST);
    t.state.store(kFree);
    slot_ = -1;
    return false;
  }
  SignalAt(Moment::kCreated);
#if !defined(_WIN32)
  if (replacing) {
    // The new file takes the place of the old: its owner and group where scn
    // may give them, then its permission bits (a change of owner clears them).
    if (owner != geteuid() || group != getegid())
      if (fchown(fd, owner, group) != 0) (void)fchown(fd, static_cast<uid_t>(-1), group);
    fchmod(fd, mode);
  }
#else
  (void)replacing;
  (void)mode;
  (void)owner;
  (void)group;
#endif
  final_ = path;
  seekable_ = fd;
  return AttachStream(fd, error);
}

bool OutputFile::OpenInPlace(const std::string &path, bool socket, bool pipe, std::string &error) {
#if defined(_WIN32)
  (void)path;
  (void)socket;
  (void)pipe;
  error = "cannot write " + target_ + ": not a file";
  return false;
#else
  int fd = -1;
  if (socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
      error = "cannot write " + target_ + ": the socket's name is too long to connect to";
      return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      const int saved = errno;
      close(fd);
      fd = -1;
      errno = saved;
    }
    // Its writes wait for room by poll, hearing a signal that stops the work.
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  } else if (pipe) {
    // A pipe waits here for its reader, as a shell's redirection does, but
    // yields to a signal that stops the work: opened without blocking, which
    // fails until a reader has it open, and tried again.
    for (;;) {
      fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0 || errno != ENXIO) break;
      if (StopSignal() != 0) {
        errno = EINTR;
        break;
      }
      const timespec pause{0, 20 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  } else {
    fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    error = errno == EINTR ? "interrupted while " + target_ + " waited for its reader"
                           : "cannot write " + target_ + ": " + Reason(errno);
    return false;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
    close(fd);
    error = "cannot write " + target_ + ": it changed while it was being opened";
    return false;
  }
  inPlace_ = true;
  return AttachStream(fd, error);
#endif
}

OutputFile::OutputFile() = default;

bool OutputFile::GivesRoom() const { return blocks_ != nullptr; }

uint8_t *OutputFile::Room(size_t &bytes) {
  return blocks_ != nullptr ? reinterpret_cast<uint8_t *>(blocks_->Room(bytes)) : nullptr;
}

void OutputFile::Wrote(size_t bytes) {
  if (blocks_ != nullptr) blocks_->Wrote(bytes);
}

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::AttachStream(int fd, std::string &error) {
  blocks_ = BlockStream::Open(fd, [] { return StopSignal() != 0; });
  if (blocks_ != nullptr) {
    stream_ = blocks_->Stream();
    return true;
  }
#if defined(_WIN32)
  stream_ = _fdopen(fd, "wb");
#else
  stream_ = fdopen(fd, "wb");
#endif
  if (stream_ == nullptr) {
    error = "cannot write " + target_ + ": " + Reason(errno);
#if defined(_WIN32)
    _close(fd);
#else
    close(fd);
#endif
    Discard();
    return false;
  }
  // setvbuf with no buffer of scn's own gets glibc's default (the file's
  // block size) whatever size it is given: the buffer is scn's.
  buffer_ = std::make_unique<char[]>(kStreamBuffer);
  std::setvbuf(stream_, buffer_.get(), _IOFBF, kStreamBuffer);
  return true;
}

bool OutputFile::Commit(std::string &error) {
  if (stream_ == nullptr) {
    error = "writing " + target_ + " failed: the file is not open";
    return false;
  }
  errno = 0;
  bool ok = std::fflush(stream_) == 0 && !std::ferror(stream_);
  int saved = errno;
  if (stream_ != stdout) {
    errno = 0;
    ok = std::fclose(stream_) == 0 && ok;
    if (saved == 0) saved = errno;
    blocks_.reset();
  }
  stream_ = nullptr;
  if (!ok) {
    error = standardOutput_ ? "writing the image to standard output failed: "
                            : "writing " + target_ + " failed: ";
    error += Reason(saved ? saved : EIO);
    Discard();
    return false;
  }
  if (slot_ < 0) return true;  // written in place
  SignalAt(Moment::kCommit);
  const char *temporary = temporaries[slot_].name;
  // --no-clobber: a file made under that name since Open is not replaced either.
  const bool renamed = keepExisting_ ? RenameBeside(temporary, final_.c_str())
                                     : RenameOver(temporary, final_.c_str());
  saved = errno;
  if (!renamed && saved == EEXIST && keepExisting_) {
    exists_ = true;
    error = target_ + " came to exist as it was written, and --no-clobber writes over no file";
    Discard();
    return false;
  }
  if (!renamed) {
    error = "cannot replace " + target_ + " with the new file: " + Reason(saved);
    Discard();
    return false;
  }
  // Renamed first, then disarmed: a signal in between removes a name no
  // longer there.
  temporaries[slot_].state.store(kFree);
  slot_ = -1;
  return true;
}

void OutputFile::Discard() {
  if (blocks_ != nullptr) blocks_->Abandon();
  if (stream_ != nullptr && stream_ != stdout) std::fclose(stream_);
  stream_ = nullptr;
  blocks_.reset();
  buffer_.reset();
  if (slot_ >= 0) {
    RemoveFile(temporaries[slot_].name);
    temporaries[slot_].state.store(kFree);
    slot_ = -1;
  }
}

void InstallSignalHandling() {
  if (const char *hook = std::getenv("SCN_TEST_SIGNAL"); hook != nullptr) {
    const std::string text = hook;
    const size_t colon = text.find(':');
    const std::string moment = text.substr(0, colon);
    testMoment = moment == "created"  ? Moment::kCreated
                 : moment == "commit" ? Moment::kCommit
                                      : Moment::kNone;
    if (colon != std::string::npos) testSignal = std::atoi(text.c_str() + colon + 1);
  }
#if defined(_WIN32)
  for (int signal : {SIGINT, SIGTERM, SIGBREAK}) std::signal(signal, OnSignal);
#else
  constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
  for (int signal : kHandled) {
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    struct sigaction handling {};
    handling.sa_handler = OnSignal;
    // One at a time: signals that come together are taken in turn, the
    // first that may stop the scan noted and the next ending scn.
    sigemptyset(&handling.sa_mask);
    for (int other : kHandled) sigaddset(&handling.sa_mask, other);
    // Writes and device requests go on after a signal that only asks the
    // scan to stop.
    handling.sa_flags = SA_RESTART;
    sigaction(signal, &handling, nullptr);
  }
#endif
}

StopOnSignal::StopOnSignal() {
  stopSignal.store(0);
  stoppable.store(true);
}

StopOnSignal::~StopOnSignal() { stoppable.store(false); }

int StopSignal() { return stopSignal.load(); }

const char *SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
#if defined(_WIN32)
    case SIGBREAK:
      return "SIGBREAK";
#else
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGPIPE:
      return "SIGPIPE";
#endif
    default:
      return "a signal";
  }
}

}  // namespace scn::tools
