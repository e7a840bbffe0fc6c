// The scn host tool as a user meets it: scan writes an image of the window's
// size, shows a progress bar on a terminal and none when its output is piped,
// recovers from the faults of the example fault bench, and sorts every
// failure into its exit code with a message that says what to try.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/host.h"
#include "support/png_check.h"
#include "support/tool.h"

namespace scn::test {
namespace {

constexpr const char *kBench = R"({"devices": [
  {"kind": "scsi", "name": "flatbed", "number": 0, "maxTransferLength": "0x8000",
   "scanner": {"vendor": "ACME", "product": "FlatScan 1200"}},
  {"kind": "scsi", "name": "sleepy", "number": 1,
   "scanner": {"vendor": "SLEEPY", "product": "Never Ready"},
   "faults": [{"op": "command", "opcode": 0, "status": 2, "sense": [2, 4, 1]}]},
  {"kind": "scsi", "name": "broken", "number": 2,
   "scanner": {"vendor": "BROKEN", "product": "Read Fails"},
   "faults": [{"op": "ioctl", "code": "0x4D014", "opcode": "0x28", "error": 1117}]}]})";

using Outcome = ToolOutcome;

class ScnScan : public ::testing::Test {
 protected:
  void SetUp() override {
    stem_ = TestScratchName("scn_scan_");
    bench_ = stem_ + ".json";
    std::ofstream(bench_) << kBench;
  }
  void TearDown() override {
    std::remove(bench_.c_str());
    for (const char *ext : {".png", ".pgm", ".ppm", ".pbm"}) std::remove((stem_ + ext).c_str());
  }

  std::string Line(const std::string &library, const std::string &arguments,
                   const std::string &bench) const {
    return std::string(SCN_TOOL) + " -q --bench " + bench + " " + library + " " + arguments;
  }
  // scn with standard output and error piped back.
  Outcome Scn(const std::string &arguments, const std::string &library = LibraryPath("SP_SCSI"),
              const std::string &bench = "") {
    return RunCommandLine(Line(library, arguments, bench.empty() ? bench_ : bench));
  }
  // scn with standard error on a terminal of its own.
  Outcome ScnOnTerminal(const std::string &arguments) {
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child < 0) return {-1, {}};
    if (child == 0) {
      execl("/bin/sh", "sh", "-c", Line(LibraryPath("SP_SCSI"), arguments, bench_).c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    Outcome o{-1, {}};
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(terminal, buffer, sizeof buffer)) > 0) o.output.append(buffer, n);
    close(terminal);
    int status = 0;
    waitpid(child, &status, 0);
    o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
  }
  std::string File(const char *ext) const { return stem_ + ext; }

  std::string stem_;
  std::string bench_;
};

TEST_F(ScnScan, WritesAnImageOfTheWindowsSizeWithoutABarWhenPiped) {
  // 2 by 1.5 inches at 150 dpi: 300 by 225 pixels, 202,500 bytes of colour in
  // READs of at most 32 KiB.
  const Outcome o =
      Scn("scan --vendor ACME -r 150 --mode colour --area 1in,1in,2in,1.5in -o " + File(".png"));
  ASSERT_EQ(o.exit, 0) << o.output;
  EXPECT_NE(o.output.find("300 x 225 colour 24-bit at 150 dpi, 202500 bytes in 7 READs of at "
                          "most 32768 bytes"),
            std::string::npos)
      << o.output;
  EXPECT_EQ(o.output.find("scanning ["), std::string::npos) << o.output;
  EXPECT_EQ(o.output.find('\r'), std::string::npos) << "a progress bar went into the pipe";
  // The whole image, at the scan's resolution (150 dpi: 5906 pixels a metre).
  PngImage png;
  std::string why;
  ASSERT_TRUE(ReadPng(File(".png"), png, why)) << why;
  EXPECT_EQ(png.width, 300u);
  EXPECT_EQ(png.height, 225u);
  EXPECT_EQ(png.depth, 8u);
  EXPECT_EQ(png.colourType, 2u);
  EXPECT_TRUE(png.hasPhysical && png.pixelsPerMetreX == 5906 && png.pixelsPerMetreY == 5906);
}

TEST_F(ScnScan, ShowsAProgressBarOnATerminal) {
  const Outcome o =
      ScnOnTerminal("scan --vendor ACME -r 100 --area 0,0,2in,2in -o " + File(".png"));
  ASSERT_EQ(o.exit, 0) << o.output;
  EXPECT_NE(o.output.find("\rscanning [################################] 100%"), std::string::npos)
      << o.output;
  // and --no-progress keeps the terminal quiet.
  const Outcome quiet = ScnOnTerminal(
      "scan --vendor ACME -r 100 --area 0,0,2in,2in --no-progress -o " + File(".png"));
  EXPECT_EQ(quiet.output.find("scanning ["), std::string::npos) << quiet.output;
}

TEST_F(ScnScan, WritesPnmImages) {
  const Outcome o =
      Scn("scan --vendor ACME -r 50 --mode lineart --area 0,0,1in,1in -o " + File(".pbm"));
  ASSERT_EQ(o.exit, 0) << o.output;
  std::ifstream file(File(".pbm"), std::ios::binary);
  std::string magic, size;
  std::getline(file, magic);
  std::getline(file, size);
  EXPECT_EQ(magic, "P4");
  EXPECT_EQ(size, "50 50");
}

struct ExitCase {
  const char *what;
  std::string arguments;
  int exit;
  const char *says;  // part of the message
};

TEST_F(ScnScan, SortsFailuresIntoExitCodesAndSaysWhatToTry) {
  const ExitCase cases[] = {
      {"unknown mode", "scan --mode sepia", 2, "--mode"},
      {"bits that do not go with the mode", "scan --mode colour --bits 8", 2,
       "does not go with --mode colour"},
      {"area that is not four lengths", "scan --area 1,2,3", 2, "LEFT,TOP,WIDTH,HEIGHT"},
      {"brightness out of range", "scan --vendor ACME --brightness 256 -o " + File(".png"), 2,
       "--brightness 256 is out of range: give 1 to 255"},
      {"negative threshold", "scan --vendor ACME --threshold -1 -o " + File(".png"), 2,
       "--threshold -1 is out of range"},
      {"file of no image type", "scan -o page.gif", 2,
       "name the file .png, .pnm (.pbm, .pgm, .ppm), .jpg, .tif or .pdf"},
      {"bad CDB hex", "cmd --cdb 12zz", 2, "not a hex digit"},
      {"no device matches", "scan --vendor NOBODY -o " + File(".png"), 5,
       "`scn LIBRARY list` shows the devices"},
      {"window off the bed", "scan --vendor ACME -r 50 --area 200,0,100,10 -o " + File(".png"), 7,
       "SET WINDOW failed: SCN_E_CHECK_CONDITION (sense key 0x5 ILLEGAL REQUEST, ASC 0x26"},
      {"device never ready", "scan --vendor SLEEPY --warm-up-limit 0.3 -o " + File(".png"), 7,
       "the device did not become ready"},
      {"READ fails on the bus", "scan --vendor BROKEN -r 50 -o " + File(".png"), 6,
       "READ failed: SCN_E_IO"},
      {"image file cannot be created", "scan --vendor ACME -r 50 -o /nonexistent/page.png", 8,
       "give another --output"},
  };
  for (const ExitCase &c : cases) {
    const Outcome o = Scn(c.arguments);
    EXPECT_EQ(o.exit, c.exit) << c.what << "\n" << o.output;
    EXPECT_NE(o.output.find(c.says), std::string::npos) << c.what << "\n" << o.output;
  }
  std::ifstream partial(File(".png"));
  EXPECT_FALSE(partial.good()) << "a failed scan leaves no image behind";

  const Outcome noLibrary = Scn("list", "/nonexistent/libSP_SCSI.so");
  EXPECT_EQ(noLibrary.exit, 3) << noLibrary.output;
  EXPECT_NE(noLibrary.output.find("give the path of a scanner library"), std::string::npos);
}

TEST_F(ScnScan, ListsAsJson) {
  const Outcome o = Scn("list --json");
  ASSERT_EQ(o.exit, 0) << o.output;
  EXPECT_NE(o.output.find(
                R"({"vendor": "ACME", "product": "FlatScan 1200", "revision": "1.00", )"
                R"("model": "ACME_FlatScan_1200", "serial": "0000000000000000", )"
                R"("unit": 0, "deviceName": "SCANNER0", "maxTransfer": 32768, "feeder": false, )"
                R"("duplex": false})"),
            std::string::npos)
      << o.output;
  EXPECT_EQ(o.output.front(), '[');
}

TEST_F(ScnScan, TracesThePacketsOnTheWire) {
  const Outcome o = Scn("--trace tur --vendor ACME");
  ASSERT_EQ(o.exit, 0) << o.output;
  EXPECT_NE(o.output.find("trace CreateFileA \\\\.\\SCANNER0 -> open"), std::string::npos)
      << o.output;
  EXPECT_NE(o.output.find("trace DeviceIoControl \\\\.\\SCANNER0 code 0x4D014 in [38 00 00 00"),
            std::string::npos)
      << o.output;
  EXPECT_NE(o.output.find("trace scanner cdb 00 00 00 00 00 00 -> GOOD"), std::string::npos)
      << o.output;
}

// The example bench, as the README's main job meets it: every device of
// every kind scans through its library.
TEST_F(ScnScan, EveryDeviceOfTheExampleBenchScans) {
  const std::string bench = std::string(SCN_SOURCE_DIR) + "/examples/bench.json";
  const std::pair<const char *, const char *> devices[] = {{"SP_SCSI", "--vendor ACME"},
                                                           {"SP_SCSI", "--vendor OLDCO"},
                                                           {"SP_QZUSB", "--product Header"},
                                                           {"SP_QZUSB", "--product 'Block C'"},
                                                           {"SP_QZUSB", "--product 'Block KFXC'"},
                                                           {"SP_USB", "--vendor PHOTO"},
                                                           {"SP_USB", "--vendor OFFICE"},
                                                           {"SP_USB", "--vendor FILM"},
                                                           {"SP_USB", "--vendor FLAKY"}};
  for (const auto &[library, filter] : devices) {
    const Outcome o =
        Scn(std::string("scan -r 50 --area 0,0,1in,1in ") + filter + " -o " + File(".png"),
            LibraryPath(library), bench);
    EXPECT_EQ(o.exit, 0) << library << " " << filter << "\n" << o.output;
    EXPECT_NE(o.output.find(": 50 x 50 grey 8-bit at 50 dpi, 2500 bytes"), std::string::npos)
        << library << " " << filter << "\n"
        << o.output;
  }
}

// The example fault bench: every device fails once (it is unplugged and comes
// back, a transfer fails, it reports a CHECK CONDITION) and its scan still
// completes after the library and scn reopen it or wait for it (a scanner
// warming up is waited for quietly: -v says so, scn_feeder_test shows).
TEST_F(ScnScan, RecoversFromTheFaultsOfTheExampleFaultBench) {
  const std::string faults = std::string(SCN_SOURCE_DIR) + "/examples/bench-faults.json";
  // What scn does next: a device that is becoming ready is waited for
  // (quietly); one that reported UNIT ATTENTION has cleared it, and is asked
  // again at once.
  struct Device {
    const char *library, *vendor, *then;
  };
  const Device devices[] = {{"SP_SCSI", "ACME", "closing and reopening the device"},
                            {"SP_SCSI", "RESET",
                             "UNIT ATTENTION, ASC 0x29 ASCQ 0x00 POWER ON, RESET, OR BUS DEVICE "
                             "RESET OCCURRED); asking again"},
                            {"SP_QZUSB", "QZBENCH", "closing and reopening the device"},
                            {"SP_QZUSB", "WARMUP", nullptr},
                            {"SP_USB", "STALL", "closing and reopening the device"},
                            {"SP_USB", "STIBACK", "closing and reopening the device"}};
  for (const auto &[library, vendor, then] : devices) {
    const Outcome o =
        Scn(std::string("scan -r 50 --area 0,0,2in,2in --vendor ") + vendor + " -o " + File(".png"),
            LibraryPath(library), faults);
    EXPECT_EQ(o.exit, 0) << library << " " << vendor << "\n" << o.output;
    EXPECT_NE(o.output.find("100 x 100 grey"), std::string::npos) << o.output;
    if (then == nullptr) continue;  // waited for quietly
    EXPECT_NE(o.output.find("scn: scan: TEST UNIT READY failed"), std::string::npos)
        << library << " " << vendor << ": the fault did not strike\n"
        << o.output;
    EXPECT_NE(o.output.find(then), std::string::npos) << library << " " << vendor << "\n"
                                                      << o.output;
  }
}

}  // namespace
}  // namespace scn::test
