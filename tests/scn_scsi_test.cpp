// The scn host tool on SP_SCSI against a bench file: it lists, opens and sends
// commands, names results and sense, and sorts failures into exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/host.h"
#include "support/tool.h"

namespace scn::test {
namespace {

// Each test builds one command line with Scn(), runs the tool to its end, then checks the exit
// code and searches the captured output for fixed texts. The fixture writes this bench to a
// scratch file first and deletes it afterwards, so tests share nothing. The two devices behave
// differently: one takes pass-through and fails opcode 1B, the other refuses pass-through and
// answers opcode 0 with CHECK CONDITION. Both sit on port 1, which the two-slot test needs.
constexpr const char *kBench = R"({"devices": [
  {"kind": "scsi", "name": "flatbed", "number": 0, "port": 1, "target": 2,
   "scanner": {"vendor": "ACME", "product": "FlatScan 1200"},
   "faults": [{"op": "ioctl", "code": "0x4D014", "opcode": "0x1B", "error": 31}]},
  {"kind": "scsi", "name": "legacy", "number": 3, "port": 1, "target": 5, "passThrough": false,
   "scanner": {"vendor": "OLDCO", "product": "SCSI-2 Scanner"},
   "faults": [{"op": "command", "opcode": 0, "status": 2, "sense": [2, 4, 1]}]}]})";

using Outcome = ToolOutcome;

class ScnTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests run side by side: each writes a bench file of its own.
    bench_ = TestScratchName("scn_scsi_") + ".json";
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // tool reads it.
    std::ofstream(bench_) << kBench;
  }
  void TearDown() override { std::remove(bench_.c_str()); }

  Outcome Scn(const std::string &arguments) {
    return RunCommandLine(std::string(SCN_TOOL) + " -q --bench " + bench_ + " " +
                          LibraryPath("SP_SCSI") + " " + arguments);
  }

  std::string bench_;
};

TEST_F(ScnTool, ListsTheBenchScanners) {
  const Outcome o = Scn("list");
  EXPECT_EQ(o.exit, 0) << o.output;
  EXPECT_NE(o.output.find("SCANNER0   vendor \"ACME\" product \"FlatScan 1200\""),
            std::string::npos)
      << o.output;
  EXPECT_NE(o.output.find("SCANNER3   vendor \"OLDCO\""), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("2 scanners"), std::string::npos) << o.output;
}

TEST_F(ScnTool, RunsInquiryAndShowsTheData) {
  // The CDB is 12 00 00 00 24 00; its fifth byte, 0x24, asks for the same 36 bytes as --in.
  const Outcome o = Scn("cmd --vendor ACME --cdb 120000002400 --in 36");
  EXPECT_EQ(o.exit, 0) << o.output;
  EXPECT_NE(o.output.find("slot 0: SCANNER0"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("result SCN_OK (0)"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("  0000  06 00 02 02"), std::string::npos) << o.output;
  // The vendor field is eight bytes wide, so ACME arrives with four blanks behind it.
  EXPECT_NE(o.output.find("ACME    "), std::string::npos) << o.output;
}

TEST_F(ScnTool, DecodesTheSenseOfACheckCondition) {
  // OLD finds OLDCO because a filter matches the start of a field, and colons may separate the CDB
  // bytes.
  const Outcome o = Scn("cmd --vendor OLD --cdb 00:00:00:00:00:00");
  EXPECT_EQ(o.exit, 7) << o.output;
  EXPECT_NE(o.output.find("result SCN_E_CHECK_CONDITION (-18194)"), std::string::npos) << o.output;
  // The fault's triple 2, 4, 1 appears as the sense key in byte 2 and as ASC and ASCQ in bytes 12
  // and 13.
  EXPECT_NE(o.output.find("sense 70 00 02 00 00 00 00 0a 00 00 00 00 04 01"), std::string::npos)
      << o.output;
  EXPECT_NE(o.output.find("sense key 0x2 NOT READY, ASC 0x04 ASCQ 0x01 LOGICAL UNIT IS IN "
                          "PROCESS OF BECOMING READY"),
            std::string::npos)
      << o.output;
}

TEST_F(ScnTool, OpensTwoSlotsOnOnePortAndBus) {
  const Outcome o = Scn("open --vendor ACME --vendor1 OLDCO");
  EXPECT_EQ(o.exit, 0) << o.output;
  EXPECT_NE(o.output.find("slot 0: SCANNER0"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("slot 1: SCANNER3"), std::string::npos) << o.output;
}

TEST_F(ScnTool, SortsFailuresIntoExitCodes) {
  struct Case {
    const char *arguments;
    int exit;
    const char *says;
  };
  // Exit 2 means the arguments were refused, 5 that no device was opened, 6 that the request
  // failed on its way and 7 that the device answered with CHECK CONDITION. With --exact, AC no
  // longer finds ACME; --vendor1 ACM still does, so the option does not reach slot 1's filter.
  const Case cases[] = {
      {"cmd --cdb 12000000240 --in 36", 2, "11 hex digits; give two for each byte"},
      {"cmd --cdb 12zz", 2, "'z' is not a hex digit"},
      {"cmd --cdb 00 --out /nonexistent/file", 2, "--out /nonexistent/file: No such file"},
      {"cmd --cdb 2a0000000000 --out /", 2, "--out /: not a regular file"},
      {"cmd --vendor NOBODY --cdb 00", 5, "no device could be opened into slot 0"},
      {"open --vendor ACME --exact --vendor1 ACM", 0, "slot 1: SCANNER0"},
      {"open --vendor AC --exact", 5, "shows the devices the library finds"},
      {"cmd --cdb 1b0000000000", 6, "did not reach the device (SCN_E_IO)"},
      {"cmd --cdb c50000000000", 7, "ILLEGAL REQUEST, ASC 0x20 ASCQ 0x00 INVALID COMMAND"},
  };
  for (const Case &c : cases) {
    const Outcome o = Scn(c.arguments);
    EXPECT_EQ(o.exit, c.exit) << c.arguments << "\n" << o.output;
    EXPECT_NE(o.output.find(c.says), std::string::npos) << c.arguments << "\n" << o.output;
  }
}

}  // namespace
}  // namespace scn::test
