#include "scn/file_names.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace scn::tools {

#if defined(_WIN32)

namespace {

// A wide name of at most capacity units (NUL included) into wide, without
// allocating; false (errno EINVAL or ENAMETOOLONG) when it does not fit or is
// not UTF-8.
bool ToWide(const char *name, wchar_t *wide, int capacity) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide, capacity);
  if (n > 0) return true;
  errno = GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ENAMETOOLONG : EINVAL;
  return false;
}

// The longest name removed: a temporary file's, at most 4096 bytes of UTF-8.
constexpr int kLongestName = 4096;

std::string Utf8(const wchar_t *text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

UINT consoleCodePage = 0;

void GiveBackCodePage() {
  if (consoleCodePage != 0) SetConsoleOutputCP(consoleCodePage);
}

bool IsConsole(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

std::vector<std::string> Utf8Arguments(int argc, wchar_t **argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(Utf8(argv[i]));
  return arguments;
}

std::wstring WideName(const std::string &name) {
  if (name.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                                    static_cast<int>(name.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()),
                      wide.data(), n);
  return wide;
}

void ShowUtf8OnConsole() {
  if (!IsConsole(STD_OUTPUT_HANDLE) && !IsConsole(STD_ERROR_HANDLE)) return;
  const UINT before = GetConsoleOutputCP();
  if (before == CP_UTF8 || SetConsoleOutputCP(CP_UTF8) == 0) return;
  consoleCodePage = before;
  std::atexit(GiveBackCodePage);
}

void SetEnvironment(const char *name, const std::string &value) {
  _wputenv_s(WideName(name).c_str(), WideName(value).c_str());
}

std::string GetEnvironment(const char *name) {
  const wchar_t *value = _wgetenv(WideName(name).c_str());
  return value != nullptr ? Utf8(value) : std::string();
}

FILE *OpenFile(const std::string &name, const char *mode) {
  const std::wstring wide = WideName(name);
  if (wide.empty()) {
    errno = name.empty() ? ENOENT : EINVAL;
    return nullptr;
  }
  return _wfopen(wide.c_str(), WideName(mode).c_str());
}

int OpenFileDescriptor(const char *name, int flags, int mode) {
  const std::wstring wide = WideName(name);
  if (wide.empty()) {
    errno = *name == '\0' ? ENOENT : EINVAL;
    return -1;
  }
  return _wopen(wide.c_str(), flags, mode);
}

int RemoveFile(const char *name) {
  wchar_t wide[kLongestName];
  if (!ToWide(name, wide, kLongestName)) return -1;
  return _wunlink(wide);
}

bool RenameOver(const char *from, const char *to) {
  const std::wstring source = WideName(from), target = WideName(to);
  if (source.empty() || target.empty()) {
    errno = EINVAL;
    return false;
  }
  if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
  errno = GetLastError() == ERROR_PATH_NOT_FOUND || GetLastError() == ERROR_FILE_NOT_FOUND ? ENOENT
                                                                                           : EACCES;
  return false;
}

bool RenameBeside(const char *from, const char *to) {
  const std::wstring source = WideName(from), target = WideName(to);
  if (source.empty() || target.empty()) {
    errno = EINVAL;
    return false;
  }
  if (MoveFileExW(source.c_str(), target.c_str(), 0) != 0) return true;
  const DWORD error = GetLastError();
  errno = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS      ? EEXIST
          : error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND ? ENOENT
                                                                           : EACCES;
  return false;
}

bool NameInUse(const std::string &name) {
  const std::wstring wide = WideName(name);
  return !wide.empty() && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsFolder(const std::string &name) {
  const std::wstring wide = WideName(name);
  if (wide.empty()) return false;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

#else

void ShowUtf8OnConsole() {}

void SetEnvironment(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }

std::string GetEnvironment(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

FILE *OpenFile(const std::string &name, const char *mode) { return std::fopen(name.c_str(), mode); }

int OpenFileDescriptor(const char *name, int flags, int mode) {
  return open(name, flags, static_cast<mode_t>(mode));
}

int RemoveFile(const char *name) { return unlink(name); }

bool RenameOver(const char *from, const char *to) { return std::rename(from, to) == 0; }

bool RenameBeside(const char *from, const char *to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without a rename that keeps a name in use: a link, which
  // takes none either, then the temporary name goes.
  if (link(from, to) != 0) return false;
  unlink(from);
  return true;
}

bool NameInUse(const std::string &name) {
  struct stat status {};
  return lstat(name.c_str(), &status) == 0;
}

bool IsFolder(const std::string &name) {
  struct stat status {};
  return stat(name.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

#endif

}  // namespace scn::tools
