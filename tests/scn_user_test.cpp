// scn as users of the field's tools expect it: a scan never damages a file it
// did not finish, Ctrl-C ends the scan on the device, "-o -" keeps standard
// output for the image, quiet by default, names as scanimage and sg3_utils
// users type them.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/host.h"
#include "support/tool.h"

namespace scn::test {
namespace {

namespace fs = std::filesystem;

// The tests run the tool in a scratch folder of their own and judge it by what a user would see:
// exit code, text on each stream, and the files left behind. Line() builds the command, Scn() runs
// it, Split() separates the two output streams, and Leftovers() shows whether a temporary file
// stayed. Two tests start the tool by hand instead, because one needs its process id for a signal
// and the other has to give it a terminal. The first device's limit of 0x10000 bytes is the 65536
// that the oversized transfer is refused against.
constexpr const char *kBench = R"({"devices": [
  {"kind": "scsi", "name": "flatbed", "number": 0, "maxTransferLength": "0x10000",
   "scanner": {"vendor": "ACME", "product": "FlatScan 1200"}},
  {"kind": "scsi", "name": "broken", "number": 2,
   "scanner": {"vendor": "BROKEN", "product": "Read Fails"},
   "faults": [{"op": "ioctl", "code": "0x4D014", "opcode": "0x28", "skip": 2, "error": 1117}]}]})";

// Reads the whole file without translating bytes. A file that cannot be opened gives an empty
// string, so a missing file and an empty one look alike to the caller.
std::string Slurp(const fs::path &path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class ScnUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder for each test lets Leftovers() treat everything but the bench file as the work of
    // that test.
    folder_ = TestScratchName("scn_user_");
    fs::create_directories(folder_);
    bench_ = (folder_ / "bench.json").string();
    std::ofstream(bench_) << kBench;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Passes no -q, so the tests see the tool's default log level. The text goes through a shell,
  // which is what lets callers add redirections.
  std::string Line(const std::string &arguments, const std::string &library = "SP_SCSI") const {
    return std::string(SCN_TOOL) + " --bench " + bench_ + " " + LibraryPath(library) + " " +
           arguments;
  }
  ToolOutcome Scn(const std::string &arguments, const std::string &library = "SP_SCSI") const {
    return RunCommandLine(Line(arguments, library));
  }
  // Standard output and standard error apart.
  ToolOutcome Split(const std::string &arguments, std::string &out, std::string &err) const {
    const fs::path o = folder_ / "stdout", e = folder_ / "stderr";
    // Both streams are sent to files, so callers check out and err and take just the exit code
    // from the outcome. The files stay in the folder and would show up in Leftovers().
    const ToolOutcome outcome =
        RunCommandLine("(" + Line(arguments) + " >" + o.string() + " 2>" + e.string() + ")");
    out = Slurp(o);
    err = Slurp(e);
    return outcome;
  }
  // Files the folder holds besides the bench file.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder_))
      if (entry.path().filename() != "bench.json") names.push_back(entry.path().filename());
    // Directory order is unspecified, and the callers compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Path(const char *name) const { return (folder_ / name).string(); }

  fs::path folder_;
  std::string bench_;
};

TEST_F(ScnUser, AFailedScanLeavesTheEarlierFileAndAGoodOneReplacesIt) {
  const std::string page = Path("page.pgm");
  // The known text makes any write to the target visible: it must survive the failed scan and be
  // gone after the good one.
  std::ofstream(page) << "earlier image";
  const ToolOutcome failed = Scn("scan --vendor BROKEN -r 100 -o " + page);
  EXPECT_EQ(failed.exit, 6) << failed.output;
  EXPECT_EQ(Slurp(page), "earlier image");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"page.pgm"}) << "a temporary file stayed";

  // One inch at 50 dots per inch gives 50 pixels each way, hence the 50 50 in the header. The nine
  // characters compared are the three of "P5\n" and the six of "50 50\n".
  const ToolOutcome scanned = Scn("scan --vendor ACME -r 50 --area 0,0,1in,1in -o " + page);
  ASSERT_EQ(scanned.exit, 0) << scanned.output;
  EXPECT_EQ(Slurp(page).substr(0, 9), "P5\n50 50\n");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"page.pgm"});
  // A file created for its owner alone would lack this bit. The check relies on the umask of the
  // test run leaving group read on.
  EXPECT_EQ(fs::status(page).permissions() & fs::perms::group_read, fs::perms::group_read)
      << "the image has the mode of a new file, not the temporary file's";
}

TEST_F(ScnUser, WritesTheImageToStandardOutputAndEverythingElseToStandardError) {
  std::string out, err;
  const ToolOutcome o = Split("scan --vendor ACME -r 50 --area 0,0,1in,1in -o -", out, err);
  ASSERT_EQ(o.exit, 0) << err;
  // The header takes 3 + 6 + 4 = 13 bytes and 50 x 50 grey pixels take 2500, so one stray log line
  // on standard output would change the total of 2513.
  ASSERT_EQ(out.size(), std::string("P5\n50 50\n255\n").size() + 2500) << out.substr(0, 40);
  EXPECT_EQ(out.substr(0, 13), "P5\n50 50\n255\n");
  EXPECT_NE(err.find("slot 0: SCANNER0"), std::string::npos) << err;
  EXPECT_NE(err.find("written to standard output"), std::string::npos) << err;

  // cmd -o - and inquiry --raw: the bytes alone.
  Split("cmd --cdb 120000002400 --in 36 -o -", out, err);
  EXPECT_EQ(out.size(), 36u);
  EXPECT_EQ(out[0], '\x06');
  Split("inquiry --raw", out, err);
  // The size must hold before the next check, since substr(8, 4) throws on a string shorter than
  // eight bytes.
  ASSERT_EQ(out.size(), 64u) << err;  // the additional length says 59 more than the first 5
  EXPECT_EQ(out.substr(8, 4), "ACME");
}

TEST_F(ScnUser, CtrlCEndsTheScanOnTheDeviceAndLeavesNoImage) {
  const std::string page = Path("page.ppm");
  std::ofstream(page) << "earlier image";
  // The high resolution and 48-bit colour make the scan long enough to be caught halfway. The
  // trace goes to the file stderr, where the test later looks for the command that ended the scan.
  const std::string line =
      Line("--trace scan --vendor ACME -r 1200 --mode colour --bits 48 -o " + page) + " 2>" +
      Path("stderr") + " >/dev/null";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With exec the shell is replaced by the tool, so child is the tool's own process id and the
    // signal does not stop at a waiting shell.
    execl("/bin/sh", "sh", "-c", ("exec " + line).c_str(), static_cast<char *>(nullptr));
    // Reached when the shell cannot be started. _exit ends the copy of the test process without
    // running its exit handlers or flushing its buffers twice.
    _exit(127);
  }
  // Once the scan has written part of its image, Ctrl-C.
  bool partial = false;
  // Polls for at most 2000 x 5 ms, about ten seconds. The image grows under a hidden name
  // beginning .page.ppm.part-, and a size above zero shows that data has arrived.
  for (int i = 0; i < 2000 && !partial; ++i) {
    for (const auto &entry : fs::directory_iterator(folder_))
      if (entry.path().filename().string().rfind(".page.ppm.part-", 0) == 0 &&
          fs::file_size(entry.path()) > 0)
        partial = true;
    if (!partial) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(partial) << "the scan did not start";
  kill(child, SIGINT);
  int status = 0;
  waitpid(child, &status, 0);
  // The tool has to catch the signal and exit by itself; death by the signal would fail here. The
  // code 130 is 128 plus SIGINT's number, 2.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const std::string err = Slurp(Path("stderr"));
  EXPECT_NE(err.find("trace scanner cdb 31 00 00 00 00 00 00 00 00 00 -> GOOD"), std::string::npos)
      << "no OBJECT POSITION (unload) ended the scan";
  EXPECT_NE(err.find("scn: scan: interrupted after "), std::string::npos);
  EXPECT_NE(err.find("the scan was ended on the device, no image written"), std::string::npos);
  EXPECT_EQ(Slurp(page), "earlier image");
  // The file stderr is the test's own redirection. The extra parentheses keep the comma in the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(Leftovers(), (std::vector<std::string>{"page.ppm", "stderr"}));
}

TEST_F(ScnUser, RefusesABenchFileItCannotUseAndSaysWhichFile) {
  // The misspelt key numbr makes valid JSON with an unknown field, which must be refused rather
  // than ignored.
  std::ofstream(Path("bad.json")) << R"({"devices": [{"kind": "scsi", "numbr": 1}]})";
  // Covers a file with bad content, a file that does not exist and a folder in place of a file;
  // each must give exit 4 and be named in the message.
  for (const std::string &bench : {Path("bad.json"), Path("missing.json"), folder_.string()}) {
    const ToolOutcome o = RunCommandLine(std::string(SCN_TOOL) + " --bench " + bench + " " +
                                         LibraryPath("SP_SCSI") + " list");
    EXPECT_EQ(o.exit, 4) << o.output;
    EXPECT_NE(o.output.find("mend the bench file " + bench), std::string::npos) << o.output;
  }
}

TEST_F(ScnUser, RefusesWhatWouldDamageDataWithExitTwo) {
  const struct {
    const char *arguments;
    const char *says;
  } cases[] = {
      {"cmd --cdb 2a0000000000 --out .", "--out .: not a regular file"},
      {"scan --mode sepia", "--mode"},
  };
  fs::create_directory(folder_ / "folder.png");
  const ToolOutcome folder = Scn("scan --vendor ACME -r 50 -o " + Path("folder.png"));
  EXPECT_EQ(folder.exit, 8) << folder.output;
  EXPECT_NE(folder.output.find("it is a folder"), std::string::npos) << folder.output;
  // The suffix k counts 1024, so 100k is 102400 bytes, above the 65536 the bench device allows.
  // Although the tool refuses it, this exits with 6, not with the 2 of a bad argument.
  const ToolOutcome tooLong = Scn("cmd --vendor ACME --cdb 280000000000000200 --in 100k");
  EXPECT_EQ(tooLong.exit, 6) << tooLong.output;
  EXPECT_NE(tooLong.output.find("the data phase (102400 bytes) is longer than the device's "
                                "maxTransfer (65536 bytes)"),
            std::string::npos)
      << tooLong.output;
  for (const auto &c : cases) {
    const ToolOutcome o = Scn(c.arguments);
    EXPECT_EQ(o.exit, 2) << c.arguments << "\n" << o.output;
    EXPECT_NE(o.output.find(c.says), std::string::npos) << c.arguments << "\n" << o.output;
    // The C++ runtime prints this text when an exception is not caught, so a refusal must be a
    // handled error.
    EXPECT_EQ(o.output.find("terminate called"), std::string::npos) << o.output;
  }
}

// Log levels: failures by default, progress with -v, all and the trace with -vv.
TEST_F(ScnUser, IsQuietByDefault) {
  const struct {
    const char *flags;
    bool progress, instance, trace;
  } cases[] = {{"", false, false, false},
               {"-q", false, false, false},
               {"-v", true, false, false},
               {"-vv", true, true, true}};
  for (const auto &c : cases) {
    const ToolOutcome o = RunCommandLine(std::string(SCN_TOOL) + " " + c.flags + " --bench " +
                                         bench_ + " " + LibraryPath("SP_SCSI") + " tur");
    EXPECT_EQ(o.exit, 0) << o.output;
    // Comparing the two truth values tests both ways: the lines must appear where the table says
    // true and be absent where it says false.
    EXPECT_EQ(o.output.find("[5] ") != std::string::npos, c.progress) << c.flags << o.output;
    EXPECT_EQ(o.output.find("[9] ") != std::string::npos, c.instance) << c.flags << o.output;
    EXPECT_EQ(o.output.find("trace ") != std::string::npos, c.trace) << c.flags << o.output;
  }
}

TEST_F(ScnUser, TakesTheNamesUsersType) {
  // The fixture's bench holds SCSI devices alone, so the rows for the other libraries use the
  // example bench.
  const std::string examples = std::string(SCN_SOURCE_DIR) + "/examples/bench.json";
  const std::string tool = SCN_TOOL;
  const struct {
    std::string line;
    const char *says;
  } cases[] = {
      {tool + " --version", "scn 2."},
      // A bare library name, from another folder.
      {"cd / && " + tool + " --bench " + examples + " SP_QZUSB list", "4 scanners"},
      {tool + " --bench " + examples + " SP_QZUSB inquiry --device QZUSB2", "slot 0: QZUSB2 "},
      {tool + " --bench " + examples + " SP_USB open --device Usbscan2", "slot 0: Usbscan2 "},
      {Line("scan -r 50 --area 0,0,1in,1in -m Color -o " + Path("a.ppm")), "colour 24-bit"},
      {Line("scan -r 50 --area 0,0,1in,1in -m colour -o " + Path("a.ppm")), "colour 24-bit"},
      {Line("scan -r 50 --area 0,0,1in,1in -m Gray -o " + Path("a.pgm")), "grey 8-bit"},
      {Line("scan -r 50 --area 0,0,1in,1in -m grey -o " + Path("a.pgm")), "grey 8-bit"},
      {Line("scan -r 50 --area 0,0,1in,1in -m Lineart -o " + Path("a.pbm")), "lineart 1-bit"},
      {Line("cmd --cdb 120000002400 --in 1k"), "data in 1024 bytes"},
      {Line("cmd --cdb 120000002400 --in 36 -o " + Path("inquiry.bin")),
       "data in: 36 bytes saved to "},
      {tool + " --bench " + examples + " SP_SCSI tur --vendor OLDCO -n 4",
       "4 TEST UNIT READY commands: 3 ready, 1 not ready"},
      {Line("tur -n 2k -t"), "commands per second"},
      {Line("inquiry --hex"), "  0000  06 00 02 02"},
  };
  // Only the text is checked, not the exit code. The rows run in order and leave inquiry.bin
  // behind, which is read after the loop.
  for (const auto &c : cases) {
    const ToolOutcome o = RunCommandLine(c.line);
    EXPECT_NE(o.output.find(c.says), std::string::npos) << c.line << "\n" << o.output;
  }
  EXPECT_EQ(Slurp(Path("inquiry.bin")).substr(8, 4), "ACME");
  const ToolOutcome hex = Scn("inquiry --hex");
  EXPECT_EQ(hex.output.find("device type"), std::string::npos) << "--hex decodes nothing";
  // Two scanners alike to the last field: the library opens the first that
  // passes a filter, so only the first can be chosen, and scn says so.
  std::ofstream(Path("twins.json")) << R"({"devices": [
    {"kind": "scsi", "number": 0, "scanner": {"vendor": "TWIN", "product": "Alike"}},
    {"kind": "scsi", "number": 1, "scanner": {"vendor": "TWIN", "product": "Alike"}}]})";
  const std::string twins = tool + " --bench " + Path("twins.json") + " SP_SCSI open --device ";
  EXPECT_EQ(RunCommandLine(twins + "SCANNER0").exit, 0);
  const ToolOutcome second = RunCommandLine(twins + "SCANNER1");
  EXPECT_EQ(second.exit, 5) << second.output;
  EXPECT_NE(second.output.find("SCANNER0 comes first with the same vendor, product"),
            std::string::npos)
      << second.output;
  const ToolOutcome unknown = Scn("open --device SCANNER9");
  EXPECT_EQ(unknown.exit, 5);
  EXPECT_NE(unknown.output.find("--device SCANNER9: no device of that name"), std::string::npos)
      << unknown.output;
}

TEST_F(ScnUser, CapsTheHexDumpOnATerminal) {
  int terminal = -1;
  // The child gets a terminal as its standard streams, so the tool takes its output for an
  // interactive one, which a pipe or file cannot bring about.
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", Line("cmd --cdb 3c0200000000000800 --in 2k").c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  std::string shown;
  char buffer[4096];
  // Signed, because read() may return -1 instead of 0 once the child has closed the terminal;
  // Linux reports EIO then. Either value ends the loop.
  ssize_t n = 0;
  while ((n = read(terminal, buffer, sizeof buffer)) > 0) shown.append(buffer, n);
  close(terminal);
  // Waiting comes after the reading, since a child with more output than the terminal buffers
  // would block and never exit.
  waitpid(child, nullptr, 0);
  // The cap is 512 bytes, or 0x200, so the last row shown starts at 0x1f0. Of the 2048 bytes asked
  // for, 2048 - 512 = 1536 are left to the closing note.
  EXPECT_NE(shown.find("  01f0 "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("  0200 "), std::string::npos) << "more than 512 bytes on a terminal";
  EXPECT_NE(shown.find("... 1536 more bytes"), std::string::npos) << shown;
  // Piped, all of it.
  EXPECT_NE(Scn("cmd --cdb 3c0200000000000800 --in 2k").output.find("  07f0 "), std::string::npos);
}

}  // namespace
}  // namespace scn::test
