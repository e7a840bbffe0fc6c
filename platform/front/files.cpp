#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace scn::platform {

bool ReadBoundedFile(const std::string &path, std::string_view longFilePrefix, std::string &text,
                     std::string &why, DWORD &error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    why = std::strerror(e);
    error = e == ENOENT ? ERROR_FILE_NOT_FOUND : e == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_DATA;
    return false;
  }
  text.clear();
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      error = ERROR_INVALID_DATA;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
    const bool longFile = !longFilePrefix.empty() && text.compare(0, longFilePrefix.size(), longFilePrefix) == 0;
    const size_t limit = longFile ? kLargestRecording : kLargestBenchFile;
    if (text.size() > limit) {
      why = "larger than " + std::to_string(limit / (1024 * 1024)) + " MiB: not a " +
            (longFile ? "recording" : "bench file") + " this platform reads";
      error = ERROR_INVALID_DATA;
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

}  // namespace scn::platform
