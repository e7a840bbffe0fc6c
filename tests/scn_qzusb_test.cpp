// The scn host tool on SP_QZUSB against the example bench: it lists the
// kernel-driver scanners, runs INQUIRY on a device of each framing, and shows
// the decoded sense of a CHECK CONDITION.
#include <gtest/gtest.h>

#include "support/tool.h"

namespace scn::test {
namespace {

ToolOutcome Scn(const std::string &arguments) {
  return RunTool("examples/bench.json", "SP_QZUSB", arguments);
}

bool Shows(const ToolOutcome &o, const std::string &text) {
  return o.output.find(text) != std::string::npos;
}

TEST(ScnOnQzusb, ListsAndRunsInquiryOnEachFraming) {
  const ToolOutcome list = Scn("list");
  EXPECT_EQ(list.exit, 0) << list.output;
  EXPECT_TRUE(Shows(list, "[5] SP_QZUSB USB Device QZBENCH Header 1601 found")) << list.output;
  EXPECT_TRUE(Shows(list, "4 scanners")) << list.output;
  for (const char *product : {"Header", "Block C", "Block KFXC"}) {
    const ToolOutcome o =
        Scn(std::string("cmd --product \"") + product + "\" --cdb 120000002400 --in 36");
    EXPECT_EQ(o.exit, 0) << o.output;
    EXPECT_TRUE(Shows(o, "result SCN_OK (0)")) << o.output;
    EXPECT_TRUE(Shows(o, product)) << o.output;
    EXPECT_TRUE(Shows(o, "is open")) << o.output;
  }
}

TEST(ScnOnQzusb, ShowsTheDecodedSenseOfACheckCondition) {
  const ToolOutcome o = Scn("cmd --product \"Block KFXC\" --cdb 000000000000");
  EXPECT_EQ(o.exit, 7) << o.output;
  EXPECT_TRUE(Shows(o, "result SCN_E_CHECK_CONDITION (-18194)")) << o.output;
  EXPECT_TRUE(Shows(o, "sense key 0x2 NOT READY, ASC 0x04 ASCQ 0x01")) << o.output;
}

}  // namespace
}  // namespace scn::test
