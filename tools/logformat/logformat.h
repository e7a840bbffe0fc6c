// Formats the libraries' log lines the way a host must: printf directives plus
// %S (a string of 16-bit UTF-16 code units, written as UTF-8) and the I64/I32
// length prefixes of the Windows runtime (%I64x: a 64-bit integer in hex).
#pragma once

#include <cstdarg>
#include <string>

namespace scn::tools {

std::string FormatLogLine(const char *format, va_list arguments);
std::string FormatLogLineV(const char *format, ...);

}  // namespace scn::tools
