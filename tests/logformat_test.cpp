// The log formatter as hosts get it (scn/logformat.h): the libraries' own
// directives, and vsnprintf's contract for a buffer too small.
#include "scn/logformat.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <string>

namespace {

size_t Format(char *out, size_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const size_t n = scn_FormatLogLine(out, size, format, ap);
  va_end(ap);
  return n;
}

TEST(HostLogFormat, WritesTheLibrariesDirectivesAndCutsLikeVsnprintf) {
  const char16_t name[] = u"Scanner \u00e9";
  char line[64];
  const size_t n = Format(line, sizeof line, "SP_USB %S (%d) %I64x %04x", name, 31,
                          uint64_t{0x1122334455667788}, 0x4d);
  EXPECT_EQ(std::string(line), "SP_USB Scanner \xc3\xa9 (31) 1122334455667788 004d");
  EXPECT_EQ(n, std::string(line).size());

  char small[8];
  EXPECT_EQ(Format(small, sizeof small, "%s and more", "a line"), 15u);
  EXPECT_EQ(std::string(small), "a line ");
  EXPECT_EQ(Format(nullptr, 0, "%d", 12345), 5u);
}

}  // namespace
