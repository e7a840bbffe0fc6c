// The files the environment names: a bench file, read whole with a bound, and
// anything else (a device node, a directory) refused with the Win32 error that
// stands for what was wrong; a recording, read as it goes or written; and
// which files the process reads, so that a recording is never written over
// one. Paths are UTF-8 (wide on Windows).
#pragma once

#include <string>
#include <string_view>

#include "platform/win32.h"

namespace scn::platform {

inline constexpr size_t kLargestBenchFile = 16u * 1024 * 1024;

// Reads path into text, at most kLargestBenchFile. false with why (the
// system's words, or the size) and error. The file is noted as read.
bool ReadBoundedFile(const std::string &path, std::string &text, std::string &why, DWORD &error);

// A descriptor for reading a file (noted as read), or -1 with why.
int OpenForReading(const std::string &path, std::string &why);
// A descriptor for writing a file as every file scn writes: a regular file
// (or the file a link points to) created anew, a device node, pipe or socket
// written in place, never removed or replaced; -1 with why. Refused, before
// anything is written, when it is a file the process reads (the same file,
// whatever the path): why names it.
int OpenForWriting(const std::string &path, std::string &why);
void CloseDescriptor(int fd);

// Whether path names a file the process has read (the same file whatever
// the path: its device and inode, or volume and file index); which one.
bool IsInputFile(const std::string &path, std::string *which);

// The environment variable's value as UTF-8 (on Windows read as the system's
// wide text, so that a path in it may hold any name); empty when not set.
std::string EnvironmentText(const char *name);

// The folder a file is in, for the files it names ("." for a bare name).
inline std::string DirectoryOf(const std::string &file) {
#if defined(_WIN32)
  const size_t slash = file.find_last_of("/\\");
  if (slash == 2 && file[1] == ':') return file.substr(0, 3);  // "C:\"
#else
  const size_t slash = file.find_last_of('/');
#endif
  return slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace scn::platform
