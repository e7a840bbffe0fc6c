// scn.exe's PNG writer on Windows: every image mode written through the same
// code as on Linux, then read back with zlib and held against what was
// written. Prints one line per mode and closes with "N passed, N failed".
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "support/png_check.h"

int main() {
  _setmode(_fileno(stdout), _O_BINARY);  // lines end in LF alone
  int passed = 0, failed = 0;
  for (const scn::test::PngCase &c : scn::test::kPngCases) {
    const std::string path = "png_test.png";
    std::string why;
    const bool ok = scn::test::PngRoundTrip(c, path, why);
    std::remove(path.c_str());
    std::printf(ok ? "[ ok ] PNG %s\n" : "[FAIL] PNG %s: %s\n", c.what, why.c_str());
    ++(ok ? passed : failed);
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
