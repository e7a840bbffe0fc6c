/*
 * Writes messages to standard error when the level taken from the environment is high enough, one
 * line for each call.
 */
#include "debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "logformat/logformat.h"

namespace scn::sane {

int DebugLevel() {
  // Read once, at the first call: later changes to the variable have no effect, and text that is
  // not a number counts as 0.
  static const int level = [] {
    const char *text = std::getenv("SANE_DEBUG_SCN");
    return text == nullptr ? 0 : std::atoi(text);
  }();
  return level;
}

void Debug(int level, const char *format, ...) {
  if (DebugLevel() < level) return;
  std::va_list arguments;
  va_start(arguments, format);
  std::fprintf(stderr, "[scn] ");
  std::vfprintf(stderr, format, arguments);
  std::fputc('\n', stderr);
  va_end(arguments);
}

void LibraryLog(int level, const char *format, ...) {
  // The library's own level is printed but does not filter.
  if (DebugLevel() < 5 || format == nullptr) return;
  std::va_list arguments;
  va_start(arguments, format);
  const std::string line = tools::FormatLogLine(format, arguments);
  va_end(arguments);
  std::fprintf(stderr, "[scn] library [%d] %s\n", level, line.c_str());
}

}  // namespace scn::sane
