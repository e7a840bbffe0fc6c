// Reading the files the environment names (a bench file, a recording) whole,
// with a bound: a bench file is small, a recording of a long session may be
// large, and anything else (a device node, a directory) is refused with the
// Win32 error that stands for what was wrong.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32.h"

namespace scn::platform {

inline constexpr size_t kLargestBenchFile = 16u * 1024 * 1024;
inline constexpr size_t kLargestRecording = 1024u * 1024 * 1024;

// Reads path into text; a text that begins with longFilePrefix may be as long
// as kLargestRecording, any other kLargestBenchFile. false with why (the
// system's words, or the size) and error.
bool ReadBoundedFile(const std::string &path, std::string_view longFilePrefix, std::string &text,
                     std::string &why, DWORD &error);

// The folder a file is in, for the files it names ("." for a bare name).
inline std::string DirectoryOf(const std::string &file) {
  const size_t slash = file.find_last_of('/');
  return slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace scn::platform
