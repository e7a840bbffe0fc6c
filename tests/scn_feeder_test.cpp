// Scanning from the document feeder through each library, as a user does it
// with scn (--source, --batch) and as a host does it with the shared scanning
// routines: every page arrives in a file of its own showing its sheet and
// side; an empty feeder, a jam, a double feed and an open cover end the batch
// with their own exit code, keeping the pages written and nothing of the page
// under way; the next batch goes on at the next sheet; a warming lamp is
// waited for up to scn's bound.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/bench/bench.h"
#include "platform/bench/scan_window.h"
#include "platform/instrument/instrument.h"
#include "platform/recording/player.h"
#include "platform/recording/recorder.h"
#include "platform/replay/replay.h"
#include "scanner/feeder.h"
#include "support/host.h"
#include "support/png_check.h"
#include "support/session.h"
#include "support/tool.h"

namespace scn::test {
namespace {

namespace fs = std::filesystem;

const char *const kLibraries[] = {"SP_SCSI", "SP_QZUSB", "SP_USB"};

// One device of each library's kind, each with the same scanner and faults.
std::string BenchText(const std::string &scanner, const std::string &faults) {
  const std::string tail =
      R"(, "scanner": {"vendor": "FEEDER", )" + scanner + R"(}, "faults": [)" + faults + "]}";
  return R"({"devices": [{"kind": "scsi", "number": 0)" + tail +
         R"(, {"kind": "qzusb", "number": 0, "vendorId": "0x04A9", "productId": "0x1601")" + tail +
         R"(, {"kind": "sti", "vendorId": "0x04C5", "productId": "0x0100")" + tail + "]}";
}

// A grey band across the sheet's label at 50 dpi: 300 x 30 pixels.
constexpr const char *kArea = "--area 1in,5.2in,6in,0.6in -r 50";

// The band as the bench renders it with a label, as a PGM image's data.
std::string Band(const std::string &label) {
  bench::ScanWindow w;
  w.xResolution = w.yResolution = 50;
  w.upperLeftX = 1200;
  w.upperLeftY = 6240;
  w.width = 7200;
  w.length = 720;
  bench::ImageStream stream;
  stream.Start(w, label);
  std::string image(w.ImageBytes(), '\0');
  stream.Read(reinterpret_cast<uint8_t *>(image.data()), static_cast<uint32_t>(image.size()));
  return image;
}

std::string Slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ScnFeeder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = TestScratchName("scn_feeder_");
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Runs scn scan in a fresh folder of the library's own.
  ToolOutcome Scan(const std::string &library, const std::string &scanner,
                   const std::string &faults, const std::string &arguments,
                   const std::string &options = "") {
    const fs::path folder = folder_ / library;
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path bench = folder / "bench.json";
    std::ofstream(bench) << BenchText(scanner, faults);
    // The band unless the arguments give their own window.
    const bool window = arguments.find("-r ") != std::string::npos;
    return RunCommandLine("cd " + folder.string() + " && " + SCN_TOOL + " " + options +
                          " --bench bench.json " + LibraryPath(library) + " scan --vendor FEEDER " +
                          (window ? "" : kArea) + " " + arguments);
  }
  // The files the scan left in the library's folder, the bench file aside.
  std::set<std::string> Files(const std::string &library) const {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder_ / library))
      if (entry.path().filename() != "bench.json") names.insert(entry.path().filename().string());
    return names;
  }
  // The image data of a PGM page the scan wrote.
  std::string Page(const std::string &library, const std::string &name) const {
    const std::string file = Slurp(folder_ / library / name);
    const std::string header = "P5\n300 30\n255\n";
    if (file.compare(0, header.size(), header) != 0) return "not a 300 x 30 PGM image: " + name;
    return file.substr(header.size());
  }

  fs::path folder_;
};

TEST_F(ScnFeeder, EachPageOfABatchShowsItsSheetAndSide) {
  struct Case {
    const char *feeder;
    const char *arguments;
    std::vector<std::pair<std::string, std::string>> pages;  // file, label
  };
  const Case cases[] = {
      {R"("feeder": {"sheets": 3})",
       "--source ADF --batch page%d.pgm",
       {{"page1.pgm", "SHEET 1 FRONT"},
        {"page2.pgm", "SHEET 2 FRONT"},
        {"page3.pgm", "SHEET 3 FRONT"}}},
      {R"("feeder": {"sheets": 3, "duplex": true})",
       "--source 'ADF Duplex' --batch=p%02d.pgm",
       {{"p01.pgm", "SHEET 1 FRONT"},
        {"p02.pgm", "SHEET 1 BACK"},
        {"p03.pgm", "SHEET 2 FRONT"},
        {"p04.pgm", "SHEET 2 BACK"},
        {"p05.pgm", "SHEET 3 FRONT"},
        {"p06.pgm", "SHEET 3 BACK"}}},
      {R"("feeder": {"sheets": 3, "duplex": true})",
       "--source DUPLEX --batch s%d.pgm --batch-start 7 --batch-count 3",
       {{"s7.pgm", "SHEET 1 FRONT"}, {"s8.pgm", "SHEET 1 BACK"}, {"s9.pgm", "SHEET 2 FRONT"}}},
      {R"("feeder": {"sheets": 2})",
       "--source 'Automatic Document Feeder' -o one.pgm",
       {{"one.pgm", "SHEET 1 FRONT"}}},
      {R"("feeder": {"sheets": 2})", "--source Flatbed --batch g%d.pgm", {{"g1.pgm", ""}}},
      {R"("feeder": {"sheets": 2})",
       "--source adf --batch 'p%+.3d.pgm' --batch-start 7",
       {{"p+007.pgm", "SHEET 1 FRONT"}, {"p+008.pgm", "SHEET 2 FRONT"}}},
  };
  for (const Case &c : cases) {
    for (const char *library : kLibraries) {
      const ToolOutcome o = Scan(library, c.feeder, "", c.arguments);
      EXPECT_EQ(o.exit, 0) << library << " " << c.arguments << "\n" << o.output;
      std::set<std::string> expected;
      for (const auto &[file, label] : c.pages) {
        expected.insert(file);
        EXPECT_EQ(Page(library, file), Band(label))
            << library << " " << c.arguments << ": " << file;
      }
      EXPECT_EQ(Files(library), expected) << library << " " << c.arguments << "\n" << o.output;
    }
  }
}

// Pages encoded as the next are read (PNG) arrive whole, each in its own file
// in order, their lines in order too, and a page whose file cannot be written
// stops the batch with the pages before it kept.
TEST_F(ScnFeeder, PagesEncodedWhileTheNextIsReadArriveWholeAndInOrder) {
  const ToolOutcome o = Scan("SP_SCSI", R"("feeder": {"sheets": 4, "duplex": true})", "",
                             "--source duplex --batch p%d.png");
  ASSERT_EQ(o.exit, 0) << o.output;
  size_t at = 0;
  for (int page = 1; page <= 8; ++page) {
    const std::string label =
        "SHEET " + std::to_string((page + 1) / 2) + (page % 2 == 1 ? " FRONT" : " BACK");
    PngImage image;
    std::string why;
    ASSERT_TRUE(
        ReadPng((folder_ / "SP_SCSI" / ("p" + std::to_string(page) + ".png")).string(), image, why))
        << why;
    EXPECT_EQ(std::string(image.rows.begin(), image.rows.end()), Band(label)) << page;
    const size_t line = o.output.find("page " + std::to_string(page) + " (", at);
    EXPECT_NE(line, std::string::npos) << "page " << page << " out of order\n" << o.output;
    at = line;
  }
  // The third page's file full, as its encoder finds: the batch stops, the
  // pages before it stay, and so does each page already read, whole, as
  // the message lists them.
  fs::create_symlink("/dev/full", folder_ / "SP_SCSI" / "q3.png");
  std::ofstream(folder_ / "SP_SCSI" / "bench.json")
      << BenchText(R"("feeder": {"sheets": 4, "duplex": true})", "");
  const ToolOutcome stopped =
      RunCommandLine("cd " + (folder_ / "SP_SCSI").string() + " && " + SCN_TOOL +
                     " --bench bench.json " + LibraryPath("SP_SCSI") + " scan --vendor FEEDER " +
                     kArea + " --source duplex --batch q%d.png");
  EXPECT_EQ(stopped.exit, 8) << stopped.output;
  EXPECT_NE(stopped.output.find("writing q3.png failed: No space left on device"),
            std::string::npos)
      << stopped.output;
  EXPECT_TRUE(fs::is_symlink(folder_ / "SP_SCSI" / "q3.png"));
  for (int page : {1, 2, 4, 5, 6, 7, 8}) {
    const std::string name = "q" + std::to_string(page) + ".png";
    const bool said = stopped.output.find("written to " + name + "\n") != std::string::npos;
    EXPECT_EQ(fs::exists(folder_ / "SP_SCSI" / name), said) << name << "\n" << stopped.output;
    if (page < 3) {
      EXPECT_TRUE(said) << name;
    }
    PngImage image;
    std::string why;
    if (said) {
      EXPECT_TRUE(ReadPng((folder_ / "SP_SCSI" / name).string(), image, why)) << why;
    }
  }
}

// A scanner with a feeder keeps the source it was last given a window without
// one, so a source asked for, the glass too, goes in the window (48 bytes);
// a scan that names none sends the window as flatbed scanners take it (40).
TEST_F(ScnFeeder, ASourceAskedForGoesInTheWindow) {
  const struct {
    const char *source;
    const char *setWindow;
  } cases[] = {{"", "cdb 24 00 00 00 00 00 00 00 30 00"},
               {"--source flatbed", "cdb 24 00 00 00 00 00 00 00 38 00"},
               {"--source adf", "cdb 24 00 00 00 00 00 00 00 38 00"}};
  for (const auto &c : cases) {
    const ToolOutcome o = Scan("SP_SCSI", R"("feeder": {"sheets": 1})", "",
                               std::string(c.source) + " -o page.pgm", "--trace");
    EXPECT_EQ(o.exit, 0) << c.source << "\n" << o.output;
    EXPECT_NE(o.output.find(c.setWindow), std::string::npos) << c.source << "\n" << o.output;
  }
}

TEST_F(ScnFeeder, AnEmptyFeederJamDoubleFeedOrOpenCoverStopsTheBatchKeepingThePagesWritten) {
  struct Case {
    const char *what;
    const char *feeder;
    const char *faults;
    int exit;
    const char *says;
    std::set<std::string> files;
  };
  const Case cases[] = {
      {"empty feeder",
       R"("feeder": {"sheets": 0, "duplex": true})",
       "",
       9,
       "no sheet in the feeder",
       {}},
      {"no feeder",
       R"("product": "Glass")",
       "",
       7,
       "the scanner refused its document feeder (both sides) as the source",
       {}},
      {"jam on sheet 2",
       R"("feeder": {"sheets": 3, "duplex": true})",
       R"({"op": "jam", "sheet": 2})",
       10,
       "a paper jam on sheet 2 front (page 3)",
       {"page1.pgm", "page2.pgm"}},
      {"double feed of sheet 2",
       R"("feeder": {"sheets": 3, "duplex": true})",
       R"({"op": "doubleFeed", "sheet": 2})",
       10,
       "a double feed (two sheets pulled at once) on sheet 2",
       {"page1.pgm", "page2.pgm"}},
      {"cover opened on sheet 2's back",
       R"("feeder": {"sheets": 3, "duplex": true})",
       R"({"op": "coverOpen", "sheet": 2, "side": "back"})",
       10,
       "the feeder's cover open on sheet 2 back (page 4)",
       {"page1.pgm", "page2.pgm", "page3.pgm"}},
  };
  for (const Case &c : cases) {
    for (const char *library : kLibraries) {
      const ToolOutcome o = Scan(library, c.feeder, c.faults, "--source duplex --batch page%d.pgm");
      EXPECT_EQ(o.exit, c.exit) << library << " " << c.what << "\n" << o.output;
      EXPECT_NE(o.output.find(c.says), std::string::npos) << library << " " << c.what << "\n"
                                                          << o.output;
      // Nothing of the page under way, no temporary file either.
      EXPECT_EQ(Files(library), c.files) << library << " " << c.what << "\n" << o.output;
      if (!c.files.empty()) {
        EXPECT_EQ(Page(library, "page1.pgm"), Band("SHEET 1 FRONT")) << library << " " << c.what;
      }
    }
  }
}

// After a jam, a double feed or an open cover the message says where the
// sheet is and prints the command that scans the rest; run, with the sheets
// put back (a fresh bench of the sheets left), it completes the batch.
TEST_F(ScnFeeder, AStoppedBatchSaysWhereTheSheetIsAndTheCommandThatScansTheRest) {
  struct Case {
    const char *what;
    const char *feeder;
    const char *faults;
    const char *arguments;
    std::vector<const char *> says;
    const char *rest;  // the feeder once the sheets are put back
    std::set<std::string> files;
  };
  const Case cases[] = {
      {"jam on sheet 2",
       R"("feeder": {"sheets": 3})",
       R"({"op": "jam", "sheet": 2})",
       "--source adf --batch page%d.pgm",
       {"sheet 2 was taken out of the feeder's path, its page unscanned",
        "take sheet 2 from the output tray (smooth it out), put it back on top",
        " --source adf --batch page%d.pgm --batch-start 2\n"},
       R"("feeder": {"sheets": 2})",
       {"page1.pgm", "page2.pgm", "page3.pgm"}},
      {"double feed of sheet 2, a page count",
       R"("feeder": {"sheets": 4, "duplex": true})",
       R"({"op": "doubleFeed", "sheet": 2})",
       "--source duplex --batch page%d.pgm --batch-count 7",
       {"sheets 2 and 3 were taken out of the feeder's path, both unscanned",
        "take sheets 2 and 3 from the output tray, put them back",
        " --batch page%d.pgm --batch-start 3 --batch-count 5\n"},
       R"("feeder": {"sheets": 3, "duplex": true})",
       {"page1.pgm", "page2.pgm", "page3.pgm", "page4.pgm", "page5.pgm", "page6.pgm", "page7.pgm"}},
      {"cover opened on sheet 2's back",
       R"("feeder": {"sheets": 2, "duplex": true})",
       R"({"op": "coverOpen", "sheet": 2, "side": "back"})",
       "--source duplex --batch-start 5 --batch=p%d.pgm",
       {"sheet 2 stays at the scan head until the cover is opened",
        "open the cover, take out sheet 2, put it back on top of any sheets left in the feeder, "
        "close the cover and scan the rest (page 7, that sheet's front, is scanned again)",
        " --source duplex --batch=p%d.pgm --batch-start 7\n"},
       R"("feeder": {"sheets": 1, "duplex": true})",
       {"p5.pgm", "p6.pgm", "p7.pgm", "p8.pgm"}},
  };
  for (const Case &c : cases)
    for (const char *library : kLibraries) {
      SCOPED_TRACE(std::string(library) + ": " + c.what);
      const ToolOutcome o = Scan(library, c.feeder, c.faults, c.arguments);
      EXPECT_EQ(o.exit, 10) << o.output;
      for (const char *says : c.says) EXPECT_NE(o.output.find(says), std::string::npos) << o.output;
      // Standard output and error into one pipe: every line in the order it came.
      EXPECT_LT(o.output.find(" written to "), o.output.find("scn: scan: ")) << o.output;
      const size_t at = o.output.find("\n  ");
      ASSERT_NE(at, std::string::npos) << o.output;
      const std::string resume = o.output.substr(at + 3, o.output.find('\n', at + 3) - at - 3);
      std::ofstream(folder_ / library / "bench.json") << BenchText(c.rest, "");
      const ToolOutcome rest =
          RunCommandLine("cd " + (folder_ / library).string() + " && " + resume);
      EXPECT_EQ(rest.exit, 0) << resume << "\n" << rest.output;
      EXPECT_EQ(Files(library), c.files) << rest.output;
    }
}

// Each fault the feeder reports before the batch, and the source or window it
// refuses, is named as what it is.
TEST_F(ScnFeeder, TellsACoverOpenAtTheStartARefusedWindowAndADroppedBack) {
  struct Case {
    const char *feeder;
    const char *faults;
    const char *arguments;
    int exit;
    const char *says;
    std::set<std::string> files;
  };
  const Case cases[] = {
      {R"("feeder": {"sheets": 2})",
       R"({"op": "coverOpen"})",
       "--source adf --batch p%d.pgm",
       10,
       " reports the feeder's cover open: nothing scanned",
       {}},
      {R"("feeder": {"sheets": 2})",
       "",
       "--source adf --batch p%d.pgm -r 49",
       7,
       "refuses this window on the glass too: it is the window, not the feeder",
       {}},
      {R"("feeder": {"sheets": 2})",
       "",
       "--source duplex --batch p%d.pgm",
       7,
       "the scanner's feeder scans one side only: scan the fronts with --source adf",
       {}},
      {R"("product": "Glass")",
       "",
       "--source adf --batch p%d.pgm",
       7,
       "the scanner refused its document feeder as the source",
       {}},
      {R"("feeder": {"sheets": 2, "duplex": true})",
       "",
       "--source duplex -o one.pgm",
       0,
       "the back of sheet 1 is not scanned",
       {"one.pgm"}},
      {R"("feeder": {"sheets": 2, "duplex": true})",
       "",
       "--source duplex -o one.pdf",
       0,
       "written to one.pdf (page 2)",
       {"one.pdf"}},
  };
  for (const Case &c : cases)
    for (const char *library : kLibraries) {
      SCOPED_TRACE(std::string(library) + ": " + c.arguments);
      const ToolOutcome o = Scan(library, c.feeder, c.faults, c.arguments);
      EXPECT_EQ(o.exit, c.exit) << o.output;
      EXPECT_NE(o.output.find(c.says), std::string::npos) << o.output;
      EXPECT_EQ(Files(library), c.files) << o.output;
    }
}

// --no-clobber writes over no page: one in the way stops the batch before
// its sheet, and one at the start before any sheet is fed, with the number
// to start at.
TEST_F(ScnFeeder, NoClobberWritesOverNoPage) {
  for (const char *library : kLibraries) {
    SCOPED_TRACE(library);
    fs::remove_all(folder_ / library);
    ToolOutcome o = Scan(library, R"("feeder": {"sheets": 3})", "",
                         "--source adf --batch page%d.pgm --batch-count 1");
    ASSERT_EQ(o.exit, 0) << o.output;
    std::ofstream(folder_ / library / "page2.pgm") << "mine";
    const auto again = [&](const std::string &arguments) {
      std::ofstream(folder_ / library / "bench.json")
          << BenchText(R"("feeder": {"sheets": 3})", "");
      return RunCommandLine("cd " + (folder_ / library).string() + " && " + SCN_TOOL +
                            " --bench bench.json " + LibraryPath(library) +
                            " scan --vendor FEEDER " + kArea + " " + arguments);
    };
    o = again("--source adf --batch page%d.pgm --no-clobber");
    EXPECT_EQ(o.exit, 8) << o.output;
    EXPECT_NE(o.output.find("page1.pgm exists, and --no-clobber writes over no file: give "
                            "--batch-start 3 (the first page number free)"),
              std::string::npos)
        << o.output;
    o = again("--source adf --batch page%d.pgm --no-clobber --batch-start 0");
    EXPECT_EQ(o.exit, 8) << o.output;
    EXPECT_NE(o.output.find("page1.pgm exists, and --no-clobber writes over no file"),
              std::string::npos)
        << o.output;
    EXPECT_EQ(Slurp(folder_ / library / "page2.pgm"), "mine");
    EXPECT_EQ(Files(library), (std::set<std::string>{"page0.pgm", "page1.pgm", "page2.pgm"}));
  }
}

// --wait: a cover open at the start or during the batch is waited for until
// it is closed (the bench closes it after some commands), an empty feeder
// until the bound, after which the batch ends as without --wait.
TEST_F(ScnFeeder, WaitGoesOnOnceTheCoverIsClosedWithinTheBound) {
  struct Case {
    const char *feeder;
    const char *faults;
    const char *arguments;
    int exit;
    const char *says;
    size_t pages;
  };
  const Case cases[] = {
      {R"("feeder": {"sheets": 2})", R"({"op": "coverOpen", "times": 1},
        {"op": "coverClosed", "skip": 10, "times": 1})",
       "--source adf --batch p%d.pgm --wait 10", 0,
       "reports the feeder's cover open: waiting up to 10 s", 2},
      {R"("feeder": {"sheets": 3, "duplex": true})",
       R"({"op": "coverOpen", "sheet": 2, "side": "back", "times": 1},
        {"op": "coverClosed", "skip": 4, "times": 1})",
       "--source duplex --batch p%d.pgm --wait 10 --no-clobber", 0,
       "take out sheet 2, put it back on top of the sheets left and close the cover", 4},
      {R"("feeder": {"sheets": 0})", "", "--source adf --batch p%d.pgm --wait 1", 9,
       "no sheet in the feeder of", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto start = std::chrono::steady_clock::now();
    const ToolOutcome o = Scan("SP_SCSI", c.feeder, c.faults, c.arguments);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.exit, c.exit) << o.output;
    EXPECT_NE(o.output.find(c.says), std::string::npos) << o.output;
    EXPECT_EQ(Files("SP_SCSI").size(), c.pages) << o.output;
    EXPECT_LT(took, std::chrono::seconds(5));
    if (c.exit == 9) {
      EXPECT_GE(took, std::chrono::seconds(1));
    }
  }
}

// On a terminal, without -v, the warm-up is said as it is waited for and the
// progress bar names the page and sheet under way.
TEST_F(ScnFeeder, OnATerminalTheWarmUpAndThePageUnderWayAreShown) {
  fs::create_directories(folder_ / "tty");
  std::ofstream(folder_ / "tty" / "bench.json")
      << BenchText(R"("feeder": {"sheets": 1, "duplex": true}, "warmUp": 0.5)", "");
  const std::string line = "cd " + (folder_ / "tty").string() + " && " + SCN_TOOL +
                           " --bench bench.json " + LibraryPath("SP_SCSI") +
                           " scan --vendor FEEDER " + kArea + " --source duplex --batch p%d.pgm";
  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  std::string shown;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(terminal, buffer, sizeof buffer)) > 0) shown.append(buffer, n);
  close(terminal);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_NE(shown.find("scn: scan: the scanner is warming up"), std::string::npos) << shown;
  EXPECT_NE(shown.find("scanning page 2 (sheet 1 back) ["), std::string::npos) << shown;
}

TEST_F(ScnFeeder, AWarmingScannerIsWaitedForUpToTheBound) {
  // Three libraries at once: each scanner's lamp takes 2 s of wall-clock time.
  std::vector<std::future<ToolOutcome>> runs;
  const auto started = std::chrono::steady_clock::now();
  for (const char *library : kLibraries)
    runs.push_back(std::async(std::launch::async, [this, library] {
      return Scan(library, R"("feeder": {"sheets": 1}, "warmUp": 2)", "",
                  "--source adf --batch page%d.pgm", "-v");
    }));
  for (size_t i = 0; i < runs.size(); ++i) {
    const ToolOutcome o = runs[i].get();
    EXPECT_EQ(o.exit, 0) << kLibraries[i] << "\n" << o.output;
    EXPECT_NE(o.output.find("scn: scan: the scanner is warming up"), std::string::npos) << o.output;
    EXPECT_EQ(Files(kLibraries[i]), std::set<std::string>{"page1.pgm"}) << o.output;
    // The time said counts from the start, the warm-up too.
    const size_t in = o.output.find("(page1.pgm) in ");
    ASSERT_NE(in, std::string::npos) << o.output;
    EXPECT_GE(std::stod(o.output.substr(in + 15)), 1.9) << o.output;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  // A lamp slower than the bound: refused when the bound is over, not later.
  for (const char *library : kLibraries) {
    const auto start = std::chrono::steady_clock::now();
    const ToolOutcome o = Scan(library, R"("feeder": {"sheets": 1}, "warmUp": 600)", "",
                               "--source adf --batch page%d.pgm --warm-up-limit 0.5");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.exit, 7) << library << "\n" << o.output;
    EXPECT_NE(o.output.find("the scanner was still warming up after 0.5 s"), std::string::npos)
        << o.output;
    EXPECT_NE(o.output.find("--warm-up-limit"), std::string::npos) << o.output;
    EXPECT_LT(took, std::chrono::seconds(5)) << library;
    EXPECT_TRUE(Files(library).empty()) << o.output;
  }
}

TEST_F(ScnFeeder, RefusesABatchAsItCannotBeTyped) {
  for (const char *arguments :
       {"--batch page.pgm", "--batch p%d%d.pgm", "--batch p%s.pgm", "--batch p%300d.pgm",
        "--batch p%d.pgm -o x.pgm", "--source sideways", "--source adf --batch-count 2",
        "--source adf --batch-start 3 -o x.pgm", "--source adf --warm-up-limit nan --batch p%d.pgm",
        "--source adf -m colour --batch p%d.pgm", "--source adf -m lineart -o x.ppm"}) {
    const ToolOutcome o = Scan("SP_SCSI", R"("feeder": {"sheets": 1})", "", arguments);
    EXPECT_EQ(o.exit, 2) << arguments << "\n" << o.output;
    EXPECT_TRUE(Files("SP_SCSI").empty()) << arguments;
  }
}

// The example recording of a jammed batch answers scn as the example fault
// bench does: the same exit code, messages and page, byte for byte.
TEST_F(ScnFeeder, TheExampleJamRecordingReplaysAsTheFaultBenchScans) {
  const std::string examples = std::string(SCN_SOURCE_DIR) + "/examples/";
  const auto run = [&](const std::string &name, const std::string &bench) {
    fs::create_directories(folder_ / name);
    return RunCommandLine("cd " + (folder_ / name).string() + " && " + SCN_TOOL + " --bench " +
                          bench + " " + LibraryPath("SP_SCSI") +
                          " scan --vendor JAM --source adf -r 50 --area 0,0,2in,2in "
                          "--no-progress --batch jam%d.pnm");
  };
  const ToolOutcome live = run("live", examples + "bench-faults.json");
  const ToolOutcome replayed = run("replayed", examples + "recordings/SP_SCSI-jam.scnrec");
  EXPECT_EQ(live.exit, 10) << live.output;
  EXPECT_NE(live.output.find("a paper jam on sheet 2 front (page 2)"), std::string::npos)
      << live.output;
  EXPECT_EQ(replayed.exit, live.exit);
  // The same, but for the bench named in the command that scans the rest.
  std::string output = replayed.output;
  const std::string recording = examples + "recordings/SP_SCSI-jam.scnrec";
  if (const size_t at = output.find(recording); at != std::string::npos)
    output.replace(at, recording.size(), examples + "bench-faults.json");
  EXPECT_EQ(output, live.output);
  EXPECT_EQ(Files("live"), std::set<std::string>{"jam1.pnm"});
  EXPECT_EQ(Files("replayed"), Files("live"));
  EXPECT_TRUE(Slurp(folder_ / "replayed" / "jam1.pnm") == Slurp(folder_ / "live" / "jam1.pnm"));
}

// list asks each scanner whether it has a feeder and whether that scans both
// sides, in its lines and in its JSON.
TEST_F(ScnFeeder, ListSaysWhichScannersHaveAFeederAndWhichScanBothSides) {
  const struct {
    const char *scanner;
    const char *line;
    const char *json;
  } cases[] = {
      {R"("product": "Glass")", "no feeder", R"("feeder": false, "duplex": false})"},
      {R"("feeder": {"sheets": 1})", "feeder simplex", R"("feeder": true, "duplex": false})"},
      {R"("feeder": {"sheets": 0, "duplex": true})", "feeder duplex",
       R"("feeder": true, "duplex": true})"},
  };
  for (const auto &c : cases)
    for (const char *library : kLibraries) {
      const fs::path bench = folder_ / "bench.json";
      std::ofstream(bench) << BenchText(c.scanner, "");
      const std::string line =
          std::string(SCN_TOOL) + " --bench " + bench.string() + " " + LibraryPath(library);
      const ToolOutcome text = RunCommandLine(line + " list");
      EXPECT_EQ(text.exit, 0) << library << "\n" << text.output;
      EXPECT_NE(text.output.find(std::string(c.line) + "\n1 scanner\n"), std::string::npos)
          << library << "\n"
          << text.output;
      const ToolOutcome json = RunCommandLine(line + " list --json");
      EXPECT_NE(json.output.find(c.json), std::string::npos) << library << "\n" << json.output;
    }
}

// A session that asks other than the recording holds fails with the replay's
// own exit code and says so, whatever the command made of the answers.
TEST_F(ScnFeeder, ASessionThatLeavesItsRecordingFailsWithTheReplaysCode) {
  const std::string recording =
      std::string(SCN_SOURCE_DIR) + "/examples/recordings/SP_SCSI-jam.scnrec";
  const struct {
    const char *arguments;
    const char *says;
  } cases[] = {
      {"scan --vendor JAM --source adf -r 75 --area 0,0,2in,2in --batch jam%d.pnm",
       "scn: the session left the recording it replays at"},
      {"scan --vendor JAM --source flatbed -r 50 --area 0,0,2in,2in -o glass.pnm",
       "scn: the session left the recording it replays at"},
      {"scan --vendor JAM --source adf -r 50 --area 0,0,2in,2in --batch jam%d.pnm --batch-count 1",
       "scn: the session left the recording it replays at"},
      {"list", "scn: the session left the recording it replays at"},
      {"version", "scn: the session ended before the recording it replays"},
  };
  for (const auto &c : cases) {
    fs::create_directories(folder_ / "replay");
    const ToolOutcome o =
        RunCommandLine("cd " + (folder_ / "replay").string() + " && " + SCN_TOOL + " --bench " +
                       recording + " " + LibraryPath("SP_SCSI") + " " + c.arguments);
    EXPECT_EQ(o.exit, 11) << c.arguments << "\n" << o.output;
    EXPECT_NE(o.output.find(c.says), std::string::npos) << c.arguments << "\n" << o.output;
    for (const char *hint : {"scan the glass", "clear the feeder", "scn: scan: the device"})
      EXPECT_EQ(o.output.find(hint), std::string::npos) << "a device's hint for the replay's\n"
                                                        << o.output;
    fs::remove_all(folder_ / "replay");
  }
}

// A host's batches through the library, in one process: the bench keeps the
// feeder's state between them.
class FeederBatch : public ::testing::TestWithParam<const char *> {
 protected:
  void Open(const std::string &scanner, const std::string &faults) {
    Load(BenchText(scanner, faults));
    Attach();
  }
  void Load(const std::string &text) {
    std::string error;
    ASSERT_TRUE(bench::LoadBench(text, &error)) << error;
  }
  // Loads the library and opens the bench's one device.
  void Attach() { ASSERT_EQ(session_.Open(GetParam()), ""); }
  void TearDown() override {
    EXPECT_TRUE(session_.Close());
    EXPECT_EQ(instrument::Snapshot().openHandles, 0);
    bench::ClearBench();
  }
  const tools::Driver &api() const { return session_.api(); }

  // One batch: the pages written whole, each as its image data.
  tools::BatchOutcome Batch(std::vector<std::string> &pages,
                            uint8_t source = tools::kSourceFeeder) {
    tools::WindowSpec window;
    window.resolution = 50;
    window.left = 1200;
    window.top = 6240;
    window.width = 7200;
    window.length = 720;
    window.source = source;
    std::string page;
    tools::PageTarget target;
    target.begin = [&](const tools::BatchPage &) {
      page.clear();
      return true;
    };
    target.write = [&](const uint8_t *data, uint32_t n) {
      page.append(reinterpret_cast<const char *>(data), n);
      return true;
    };
    target.finish = [&](const tools::BatchPage &) {
      pages.push_back(page);
      return true;
    };
    target.discard = [&](const tools::BatchPage &) { page.clear(); };
    return tools::ScanBatch(api(), session_.handle(), window, session_.maxTransfer(), 0, target,
                            nullptr);
  }

  HostSession session_;
};

TEST_P(FeederBatch, AfterAJamTheNextBatchStartsAtTheNextSheet) {
  Open(R"("feeder": {"sheets": 3})", R"({"op": "jam", "sheet": 2})");
  std::vector<std::string> pages;
  tools::BatchOutcome outcome = Batch(pages);
  EXPECT_EQ(outcome.end, tools::BatchEnd::Stopped);
  EXPECT_EQ(outcome.condition, tools::FeederCondition::PaperJam);
  EXPECT_EQ(outcome.at.sheet, 2u);
  EXPECT_TRUE(outcome.ejected);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], Band("SHEET 1 FRONT"));
  pages.clear();
  outcome = Batch(pages);
  EXPECT_EQ(outcome.end, tools::BatchEnd::Done) << outcome.failure.message;
  EXPECT_EQ(outcome.condition, tools::FeederCondition::NoDocument);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], Band("SHEET 3 FRONT"));
  pages.clear();
  EXPECT_EQ(Batch(pages).end, tools::BatchEnd::Empty);
}

TEST_P(FeederBatch, ACoverOpenedStopsTheBatchAndOnceClosedTheNextGoesOn) {
  // The cover opens on sheet 2 and stays open for two commands (the batch's
  // closing unload, the next batch's SET WINDOW); a third batch's SET WINDOW
  // finds it closed.
  Open(
      R"("feeder": {"sheets": 3, "duplex": true})",
      R"({"op": "coverOpen", "sheet": 2, "times": 1}, {"op": "coverClosed", "skip": 2, "times": 1})");
  std::vector<std::string> pages;
  tools::BatchOutcome outcome = Batch(pages, tools::kSourceDuplex);
  EXPECT_EQ(outcome.end, tools::BatchEnd::Stopped);
  EXPECT_EQ(outcome.condition, tools::FeederCondition::CoverOpen);
  EXPECT_EQ(outcome.at.sheet, 2u);
  EXPECT_EQ(pages.size(), 2u);
  EXPECT_FALSE(outcome.ejected);  // the unload meets the open cover too
  pages.clear();
  outcome = Batch(pages, tools::kSourceDuplex);
  EXPECT_EQ(outcome.condition, tools::FeederCondition::CoverOpen);
  EXPECT_TRUE(pages.empty());
  pages.clear();
  outcome = Batch(pages, tools::kSourceDuplex);
  EXPECT_EQ(outcome.end, tools::BatchEnd::Done) << outcome.failure.message;
  // Sheet 2 stayed at the scan head while the cover was open; the load that
  // follows ejects it and feeds sheet 3.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0], Band("SHEET 3 FRONT"));
  EXPECT_EQ(pages[1], Band("SHEET 3 BACK"));
}

// The feeder session recorded (three sheets, a jam on the second, cleared by
// the batch's unload, the rest scanned in a second batch) and replayed: the
// same pages byte for byte, and every recorded request asked for.
TEST_P(FeederBatch, AFeederSessionReplaysByteForByte) {
  const std::string file = ::testing::TempDir() + "scn_feeder_" + std::to_string(getpid()) + "_" +
                           std::string(GetParam()) + ".scnrec";
  const auto session = [this](std::vector<std::string> &pages) {
    EXPECT_EQ(Batch(pages).end, tools::BatchEnd::Stopped);
    EXPECT_EQ(Batch(pages).end, tools::BatchEnd::Done);
    EXPECT_TRUE(session_.Close());
  };
  std::vector<std::string> recorded;
  {
    Load(BenchText(R"("feeder": {"sheets": 3})", R"({"op": "jam", "sheet": 2})"));
    std::string why;
    std::unique_ptr<recording::Recorder> recorder = recording::StartRecording(file, why);
    ASSERT_TRUE(recorder) << why;
    platform::UseBackend(recorder->Over(platform::ActiveBackend()));
    Attach();
    session(recorded);
    bench::ClearBench();
  }
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0], Band("SHEET 1 FRONT"));
  EXPECT_EQ(recorded[1], Band("SHEET 3 FRONT"));

  // Replayed as a recording named by SCN_BENCH is: the whole backend.
  std::string why;
  platform::Backend *replay = replay::OpenReplay(file, why);
  ASSERT_NE(replay, nullptr) << why;
  platform::UseBackend(*replay);
  Attach();
  std::vector<std::string> replayed;
  session(replayed);
  EXPECT_TRUE(replayed == recorded);
  std::string unused;
  EXPECT_TRUE(recording::AllReplaysFinished(&unused)) << unused;
  std::remove(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(Libraries, FeederBatch, ::testing::ValuesIn(kLibraries));

}  // namespace
}  // namespace scn::test
