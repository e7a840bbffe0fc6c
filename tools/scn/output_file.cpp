#include "scn/output_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace scn::tools {

namespace {

std::string Reason(int error) { return std::strerror(error); }

// The temporary file's name: hidden beside the target, in the same folder so
// that the rename is within one file system.
std::string TemporaryStem(const std::string &target) {
  const size_t slash = target.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  return folder + "." + name + ".part-";
}

}  // namespace

bool OutputFile::Open(const std::string &target, std::string &error) {
  target_ = target;
  if (target == "-") {
    standardOutput_ = true;
    stream_ = stdout;
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    return true;
  }
  struct stat status {};
  if (stat(target.c_str(), &status) == 0 && (status.st_mode & S_IFMT) == S_IFDIR) {
    error = "cannot write " + target + ": it is a folder";
    return false;
  }
#if defined(_WIN32)
  temporary_ = TemporaryStem(target) + std::to_string(_getpid());
  stream_ = std::fopen(temporary_.c_str(), "wb");
  if (stream_ == nullptr) {
    error = "cannot create " + target + ": " + Reason(errno);
    temporary_.clear();
    return false;
  }
#else
  std::string name = TemporaryStem(target) + "XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    error = "cannot create " + target + ": " + Reason(errno);
    return false;
  }
  temporary_ = name;
  // mkstemp makes the file private; the image gets the mode a new file gets.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  stream_ = fdopen(fd, "wb");
  if (stream_ == nullptr) {
    error = "cannot create " + target + ": " + Reason(errno);
    close(fd);
    Discard();
    return false;
  }
#endif
  // Image lines are written in large blocks, not a system call each.
  std::setvbuf(stream_, nullptr, _IOFBF, 1u << 20);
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
  if (standardOutput_) {
    stream_ = nullptr;
    if (!ok) error = "writing the image to standard output failed: " + Reason(saved ? saved : EIO);
    return ok;
  }
  ok = std::fclose(stream_) == 0 && ok;
  if (saved == 0) saved = errno;
  stream_ = nullptr;
  if (!ok) {
    error = "writing " + target_ + " failed: " + Reason(saved ? saved : EIO);
    Discard();
    return false;
  }
#if defined(_WIN32)
  const bool renamed =
      MoveFileExA(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  saved = renamed ? 0 : EACCES;
#else
  const bool renamed = std::rename(temporary_.c_str(), target_.c_str()) == 0;
  saved = errno;
#endif
  if (!renamed) {
    error = "cannot replace " + target_ + " with the new image: " + Reason(saved);
    Discard();
    return false;
  }
  temporary_.clear();
  return true;
}

void OutputFile::Discard() {
  if (stream_ != nullptr && !standardOutput_) std::fclose(stream_);
  stream_ = nullptr;
  if (!temporary_.empty()) std::remove(temporary_.c_str());
  temporary_.clear();
}

}  // namespace scn::tools
