// The machine's own devices, where the real kernel's devices are not at hand:
// how device paths are read, and what a path without a device answers. The
// real devices themselves are driven by the rig (rig/run) inside a virtual
// machine.
#include <gtest/gtest.h>

#include "platform/linux/machine.h"

namespace scn::platform {
namespace {

TEST(DeviceNumber, ReadsTheNumberBehindThePrefix) {
  struct Case {
    const char *path;
    std::optional<unsigned> number;
  };
  const Case cases[] = {
      {R"(\\.\SCANNER0)", 0u},     {R"(\\.\SCANNER15)", 15u}, {R"(\\.\scanner3)", 3u},
      {R"(\\.\SCANNER)", {}},      {R"(\\.\SCANNER1a)", {}},  {R"(\\.\SCANNER-1)", {}},
      {R"(\\.\SCANNER12345)", {}}, {R"(\\.\QZUSBSC0)", {}},   {"SCANNER0", {}},
  };
  for (const Case &c : cases) EXPECT_EQ(DeviceNumber(c.path, R"(\\.\SCANNER)"), c.number) << c.path;
}

TEST(MachineBackend, APathWithoutADeviceIsNotFound) {
  // No machine the unit tests run on has a thousandth scanner.
  for (const char *path : {R"(\\.\SCANNER999)", R"(\\.\NOSUCHDEVICE0)", ""}) {
    DWORD error = 0;
    EXPECT_EQ(MachineBackend().Open(path, error), nullptr) << path;
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << path;
  }
}

}  // namespace
}  // namespace scn::platform
