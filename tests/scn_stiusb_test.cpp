// The scn host tool on SP_USB against the example bench: it lists the
// still-image devices, runs a command on a device of each framing, and shows a
// transfer failure recovered by the next command.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/host.h"
#include "support/tool.h"

namespace scn::test {
namespace {

using Outcome = ToolOutcome;

Outcome Scn(const std::string &arguments) {
  return RunTool("examples/bench.json", "SP_USB", arguments);
}

bool Shows(const Outcome &o, const std::string &text) {
  return o.output.find(text) != std::string::npos;
}

TEST(ScnOnStiUsb, ListsAndRunsACommandOnEachFraming) {
  const Outcome list = Scn("list");
  EXPECT_EQ(list.exit, 0) << list.output;
  EXPECT_TRUE(Shows(list, "[5] SP_USB Usbscan0 PHOTO_Scanner_1601_0 12345678 found"))
      << list.output;
  EXPECT_TRUE(Shows(list, "5 scanners")) << list.output;
  for (const char *vendor : {"PHOTO", "OFFICE", "FILM"}) {
    const Outcome o = Scn(std::string("cmd --vendor ") + vendor + " --cdb 120000002400 --in 36");
    EXPECT_EQ(o.exit, 0) << o.output;
    EXPECT_TRUE(Shows(o, "result SCN_OK (0)")) << o.output;
    EXPECT_TRUE(Shows(o, vendor)) << o.output;
  }
}

TEST(ScnOnStiUsb, RecoversFromTheInjectedTransferFailureOnTheNextCommand) {
  const Outcome o = Scn("cmd --vendor FLAKY --cdb 000000000000 --repeat 2");
  EXPECT_EQ(o.exit, 0) << o.output;
  const size_t failed = o.output.find("result SCN_E_TRANSFER (-1057)");
  const size_t reopened = o.output.find("[5] SP_USB Try to reopen FLAKY_Scanner_0");
  const size_t ok = o.output.find("result SCN_OK (0)");
  ASSERT_NE(failed, std::string::npos) << o.output;
  ASSERT_NE(reopened, std::string::npos) << o.output;
  ASSERT_NE(ok, std::string::npos) << o.output;
  EXPECT_LT(failed, ok) << o.output;
  EXPECT_TRUE(Shows(o, "Read Status Failed (31)")) << o.output;
}

}  // namespace
}  // namespace scn::test
