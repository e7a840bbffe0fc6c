/*
 * Opens, reads and closes files by path, and remembers each file opened for reading so that the
 * session does not later write over it. OpenForReading and ReadBoundedFile open a descriptor, then
 * note its identity and path in one process-wide list guarded by a mutex. OpenForWriting looks its
 * path up in that list through IsInputFile before it opens anything, so an input must be opened
 * before the output for the check to see it. The failing paths give the reason as text in why. Two
 * sets of helpers, for Windows and POSIX, sit under the shared functions.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>

#include "platform/utf16.h"
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "platform/lasting.h"
#include "platform/locks.h"

namespace scn::platform {

namespace {

// A file whatever its path: its device and inode (volume and file index on
// Windows).
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  // Two paths to one file, such as a hard link and its target, compare equal because the path is
  // no part of the identity.
  bool operator==(const FileId &) const = default;
};

struct Input {
  FileId id;
  std::string path;
};

Mutex &InputsMutex() {
  // Made on first use, so a file can be opened from a static initialiser too.
  static auto *mutex = Lasting(new Mutex);
  return *mutex;
}
std::vector<Input> &Inputs() {
  static auto *inputs = Lasting(new std::vector<Input>);
  return *inputs;
}

#if defined(_WIN32)
// The platform's own calls of the system keep the last error that the caller
// of the Win32 function it serves sees.
class KeepLastError {
 public:
  KeepLastError() : saved_(GetLastError()) {}
  // Runs after the return value is worked out, so the closing calls inside the guarded scope
  // cannot disturb the saved error either.
  ~KeepLastError() { SetLastError(saved_); }
  KeepLastError(const KeepLastError &) = delete;
  KeepLastError &operator=(const KeepLastError &) = delete;

 private:
  DWORD saved_;
};

std::wstring Wide(const std::string &path) {
  const std::u16string utf16 = Utf16FromUtf8(path);
  // wchar_t is 16 bits on Windows, so the UTF-16 units carry over one for one, surrogate pairs
  // included.
  return std::wstring(utf16.begin(), utf16.end());
}

bool IdOf(int fd, FileId &id) {
  const KeepLastError keep;
  BY_HANDLE_FILE_INFORMATION info;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) return false;
  id.volume = info.dwVolumeSerialNumber;
  // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
  // undefined. High 1 and low 5 give 0x100000005.
  id.index = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  return true;
}

bool IdOf(const std::string &path, FileId &id) {
  const KeepLastError keep;
  // An access of 0 asks only for the file's attributes, and the full sharing flags keep the query
  // from blocking other users of the file. FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened
  // as well.
  const HANDLE handle =
      CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  if (!ok) return false;
  id.volume = info.dwVolumeSerialNumber;
  id.index = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  return true;
}

int OpenRead(const std::string &path) {
  const KeepLastError keep;
  // Binary mode keeps the bytes as stored; text mode would turn CR LF into LF and take Ctrl-Z as
  // the end.
  return _wopen(Wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
int OpenWrite(const std::string &path, bool create) {
  const KeepLastError keep;
  return _wopen(Wide(path).c_str(),
                _O_WRONLY | _O_BINARY | _O_NOINHERIT | (create ? _O_CREAT | _O_TRUNC : 0),
                _S_IREAD | _S_IWRITE);
}
bool InPlace(const std::string &) { return false; }  // no device nodes or pipes by path here
bool IsSocket(const std::string &) { return false; }
int ConnectTo(const std::string &) { return -1; }
long ReadSome(int fd, char *buffer, size_t size) {
  const KeepLastError keep;
  return _read(fd, buffer, static_cast<unsigned>(size));
}
#else
bool IdOf(int fd, FileId &id) {
  struct stat s;
  if (::fstat(fd, &s) != 0) return false;
  id = {static_cast<uint64_t>(s.st_dev), static_cast<uint64_t>(s.st_ino)};
  return true;
}

bool IdOf(const std::string &path, FileId &id) {
  struct stat s;
  if (::stat(path.c_str(), &s) != 0) return false;
  id = {static_cast<uint64_t>(s.st_dev), static_cast<uint64_t>(s.st_ino)};
  return true;
}

int OpenRead(const std::string &path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
int OpenWrite(const std::string &path, bool create) {
  return ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0666);
}
// A device node, a pipe or a socket (through a link too) is written where it
// is: never truncated, created or replaced.
bool InPlace(const std::string &path) {
  struct stat s;
  return ::stat(path.c_str(), &s) == 0 &&
         (S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode) || S_ISFIFO(s.st_mode) || S_ISSOCK(s.st_mode));
}
bool IsSocket(const std::string &path) {
  struct stat s;
  return ::stat(path.c_str(), &s) == 0 && S_ISSOCK(s.st_mode);
}
// A socket is written to by connecting to its listener; -1 with errno.
int ConnectTo(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its NUL as well, so a path exactly as long as sun_path is refused
  // rather than cut.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    // close may set errno itself, and OpenForWriting reads errno to decide between a retry and a
    // message.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}
long ReadSome(int fd, char *buffer, size_t size) { return ::read(fd, buffer, size); }
#endif

void NoteInput(int fd, const std::string &path) {
  FileId id;
  // The identity comes from the open descriptor, so it is that of the file really read even if the
  // path has since been renamed. A file that cannot be identified is not noted, and the read goes
  // on.
  if (!IdOf(fd, id)) return;
  std::lock_guard lock(InputsMutex());
  for (const Input &input : Inputs())
    if (input.id == id) return;
  Inputs().push_back({id, path});
}

}  // namespace

bool IsInputFile(const std::string &path, std::string *which) {
  FileId id;
  // A path that does not exist has no identity and so is no input, which lets OpenForWriting go on
  // to create it.
  if (!IdOf(path, id)) return false;
  std::lock_guard lock(InputsMutex());
  for (const Input &input : Inputs()) {
    if (input.id == id) {
      // This is the path the file was read under, which may differ from the one asked about.
      if (which != nullptr) *which = input.path;
      return true;
    }
  }
  return false;
}

int OpenForReading(const std::string &path, std::string &why) {
  const int fd = OpenRead(path);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  // Noted only once the open has succeeded. The caller owns the descriptor and gives it back with
  // CloseDescriptor.
  NoteInput(fd, path);
  return fd;
}

int OpenForWriting(const std::string &path, std::string &why) {
  std::string input;
  if (IsInputFile(path, &input)) {
    // Reading a.txt and then writing ./a.txt gives the second text, naming a.txt, because the
    // spellings differ while the file is the same.
    why = input == path
              ? "it is a file this session reads; record into another file"
              : "it is " + input + ", a file this session reads; record into another file";
    return -1;
  }
  for (;;) {
    // A plain or new path is created or truncated, an existing device or pipe is opened as it is,
    // and a socket is connected to. The kind is looked up again on each round, and only an
    // interrupted call starts another.
    const int fd = IsSocket(path) ? ConnectTo(path) : OpenWrite(path, !InPlace(path));
    if (fd >= 0) return fd;
    if (errno != EINTR) break;
  }
  why = std::strerror(errno);
  return -1;
}

void CloseDescriptor(int fd) {
#if defined(_WIN32)
  _close(fd);
#else
  ::close(fd);
#endif
}

bool ReadBoundedFile(const std::string &path, std::string &text, std::string &why, DWORD &error) {
  const int fd = OpenRead(path);
  if (fd < 0) {
    // errno is kept before strerror runs, because the choice of error below still needs it.
    const int e = errno;
    why = std::strerror(e);
    error = e == ENOENT   ? ERROR_FILE_NOT_FOUND
            : e == EACCES ? ERROR_ACCESS_DENIED
                          : ERROR_INVALID_DATA;
    return false;
  }
  NoteInput(fd, path);
  // Cleared only after the open, so a failed open leaves the caller's text as it was. A failure
  // later on leaves the part read so far in it.
  text.clear();
  char chunk[65536];
  for (;;) {
    const long n = ReadSome(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      error = ERROR_INVALID_DATA;
      CloseDescriptor(fd);
      return false;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
    // Checked after each chunk, so reading stops at most one chunk past the limit, even for a
    // source that does not end. A file of exactly the limit is accepted.
    if (text.size() > kLargestBenchFile) {
      why = "larger than " + std::to_string(kLargestBenchFile / (1024 * 1024)) +
            " MiB: not a bench file this platform reads";
      error = ERROR_INVALID_DATA;
      CloseDescriptor(fd);
      return false;
    }
  }
  CloseDescriptor(fd);
  return true;
}

std::string EnvironmentText(const char *name) {
#if defined(_WIN32)
  const KeepLastError keep;
  const std::wstring wideName = Wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD length =
        GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // An unset variable, an empty one and a failed call all give the empty string.
    if (length == 0) return "";
    // On success the length leaves out the NUL, so it is below the buffer size. A value of 300
    // units first returns 301, the buffer grows to 301, and the second call returns 300.
    if (length < value.size()) {
      value.resize(length);
      break;
    }
    value.resize(length);  // the length the value needs, with its NUL
  }
  std::string text;
  const std::u16string wide(value.begin(), value.end());
  AppendUtf8(text, wide.c_str());
  return text;
#else
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
#endif
}

}  // namespace scn::platform
