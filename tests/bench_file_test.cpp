// Bench files as users write them: what is not a bench is refused with the
// key, the device and what is wrong, and a bench the environment names that
// cannot be used stops the host rather than handing it the real devices.
#include <gtest/gtest.h>

#include <string>

#include "platform/bench/bench.h"
#include "support/tool.h"

namespace scn::bench {
namespace {

TEST(BenchFile, RefusesWhatIsNotABenchNamingTheKeyAndTheDevice) {
  struct Case {
    const char *text;
    const char *says;
  };
  const Case cases[] = {
      {R"({"devicez": []})", R"(unknown key "devicez")"},
      {R"({"devices": [{"kind": "scsi", "name": "flat", "numbr": 1}]})",
       R"(device 0 "flat" (scsi): unknown key "numbr")"},
      {R"({"devices": [{"kind": "scsi", "scanner": {"prodct": "X"}}]})",
       R"("scanner": unknown key "prodct")"},
      {R"({"devices": [{"kind": "scsi", "scanner": {"feeder": {"sheets": 3, "duplx": true}}}]})",
       R"("feeder": unknown key "duplx")"},
      {R"({"devices": [{"kind": "sti", "scanner": {"warmUp": -1}}]})",
       R"("warmUp": 0 to 3600 seconds)"},
      {R"({"devices": [{"kind": "sti", "faults": [{"op": "jam", "side": "top"}]}]})",
       R"(fault 0: "side": "front" or "back")"},
      {R"({"devices": [{"kind": "scsi", "number": "abc"}]})", R"("number": not a number: "abc")"},
      {R"({"devices": [{"kind": "scsi", "number": 16}]})", R"("number" must be 0..15)"},
      {R"({"devices": [{"kind": "qzusb", "vendorId": 1, "productId": 2,
           "faults": [{"op": "explode"}]}]})",
       R"(device 0 (qzusb): fault 0: unknown op "explode")"},
      {R"({"devices": [{"kind": "sti", "faults": [{"op": "stall", "times": 1, "tims": 2}]}]})",
       R"(fault 0: unknown key "tims")"},
      {R"({"devices": [{"kind": "scanner"}]})", R"(unknown kind "scanner")"},
      {R"({"devices": [{"name": "x"}]})", R"(device 0 "x": "kind" is missing)"},
      {R"({"stillImage": {"faults": [{"op": "lock"}]}})", R"(unknown op "lock")"},
      {R"({"devices": [)", "parse error"},
      // What JSON or a number's wrapping would take silently.
      {R"({"devices": [{"kind": "scsi", "name": "f", "scanner": {"vendor": "A", "vendor": "B"}}]})",
       R"(device 0 "f" (scsi): "scanner": "vendor" is given twice)"},
      {R"({"devices": [{"kind": "scsi", "number": 1, "number": 2}]})",
       R"(device 0 (scsi): "number" is given twice)"},
      {R"({"devices": [{"kind": "scsi", "scanner": {"feeder": {"sheets": 2.5}}}]})",
       R"(device 0 (scsi): "feeder": "sheets": number expected, got 2.5)"},
      {R"({"devices": [{"kind": "scsi", "scanner": {"feeder": {"duplex": true}}}]})",
       R"("feeder": "sheets" is missing)"},
      {R"({"devices": [{"kind": "scsi", "scanner": {"feeder": {"sheets": 2}},
           "faults": [{"op": "jam", "skip": -1}]}]})",
       R"(fault 0: "skip": -1 is negative)"},
      {R"({"devices": [{"kind": "scsi", "scanner": {"feeder": {"sheets": 2}},
           "faults": [{"op": "jam", "opcode": 40}]}]})",
       R"(fault 0: "opcode" has no meaning in a "jam" rule)"},
      {R"({"devices": [{"kind": "qzusb", "vendorId": 1, "productId": 2,
           "scanner": {"feeder": {"sheets": 2}}, "faults": [{"op": "coverOpen", "phase": "data"}]}]})",
       R"(fault 0: "phase" has no meaning in a "coverOpen" rule)"},
      {R"({"devices": [{"kind": "scsi", "faults": [{"op": "command", "sheet": 1}]}]})",
       R"(fault 0: "sheet" narrows only the feeder's rules)"},
      {R"({"devices": [{"kind": "sti", "name": "flat", "faults": [{"op": "doubleFeed"}]}]})",
       R"(device 0 "flat" (sti): fault 0: a "doubleFeed" rule on a scanner without a feeder)"},
  };
  for (const Case &c : cases) {
    std::string error;
    EXPECT_FALSE(LoadBench(c.text, &error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << "\n  said: " << error;
    EXPECT_TRUE(Devices().empty()) << c.text;
  }
  ClearBench();
}

TEST(BenchFile, RefusesFilesThatCannotBeBenches) {
  const std::pair<const char *, const char *> cases[] = {
      {"/nonexistent/bench.json", "No such file or directory"},
      {"/", "Is a directory"},
      {"/dev/zero", "larger than 16 MiB"},
  };
  for (auto [path, says] : cases) {
    std::string error;
    EXPECT_FALSE(LoadBenchFile(path, &error)) << path;
    EXPECT_NE(error.find(says), std::string::npos) << path << "\n  said: " << error;
  }
  ClearBench();
}

// The host is stopped: the driver instance cannot be made, one line says why,
// and no real device is looked at. The host's log callback hears that line
// too, from the library whose instance could not be made (a GUI host has no
// standard error), and so does a recording that cannot be written.
TEST(BenchFile, ABenchFileThatCannotBeUsedStopsTheHost) {
  const std::string noBench = "SCN_BENCH=" SCN_SOURCE_DIR
                              "/no-such-bench.json: No such file or directory; no device is served";
  const std::string noRecord = "SCN_RECORD=/no-such-folder/session.scnrec: ";
  struct Case {
    std::string arguments, says, callbackHears;
  };
  const Case cases[] = {
      {"list", noBench,
       "no driver instance (2) 'The system cannot find the file specified. scnplatform: " +
           noBench + "'"},
      {"--record /no-such-folder/session.scnrec list", noRecord,
       "no driver instance (5) 'Access is denied. scnplatform: " + noRecord},
  };
  for (const Case &c : cases) {
    for (const char *library : {"SP_SCSI", "SP_QZUSB", "SP_USB"}) {
      const bool bench = c.says == noBench;
      const test::ToolOutcome run =
          test::RunTool(bench ? "no-such-bench.json" : "examples/bench.json", library, c.arguments);
      EXPECT_EQ(run.exit, 4) << library << "\n" << run.output;
      EXPECT_NE(run.output.find("scnplatform: " + c.says), std::string::npos) << run.output;
      EXPECT_NE(run.output.find(std::string("[1] ") + library), std::string::npos) << run.output;
      EXPECT_NE(run.output.find(c.callbackHears), std::string::npos) << run.output;
    }
  }
}

}  // namespace
}  // namespace scn::bench
