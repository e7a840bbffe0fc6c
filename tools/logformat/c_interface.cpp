// The formatter as hosts get it: a C function over the one scn uses.
#include <cstring>
#include <exception>

#include "logformat/logformat.h"
#include "scn/logformat.h"

extern "C" __attribute__((visibility("default"))) size_t scn_FormatLogLine(char *out, size_t size,
                                                                           const char *format,
                                                                           va_list arguments) {
  try {
    const std::string line = scn::tools::FormatLogLine(format, arguments);
    if (size != 0) {
      const size_t n = line.size() < size ? line.size() : size - 1;
      std::memcpy(out, line.data(), n);
      out[n] = '\0';
    }
    return line.size();
  } catch (const std::exception &) {  // memory ran out: nothing crosses into C
    if (size != 0) out[0] = '\0';
    return 0;
  }
}
