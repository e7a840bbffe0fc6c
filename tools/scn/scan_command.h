// scn's "scan" subcommand: opens a device, sets a window, scans, reads the
// image in pieces no larger than the device's maxTransfer and writes it as a
// PNG, PNM, JPEG, TIFF or PDF file (a feeder's pages a file each, or all in
// one PDF or TIFF file), with a progress bar when standard error is a
// terminal.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <chrono>
#include <string>
#include <vector>

#include "scanner/driver.h"
#include "scanner/feeder.h"
#include "scanner/scanning.h"
#include "scn/devices.h"
#include "image/writer.h"

namespace scn::tools {

class ScanSubcommand {
 public:
  explicit ScanSubcommand(CLI::App &app);
  CLI::App *Subcommand() const { return scan_; }
  bool Parsed() const { return scan_->parsed(); }
  // Scans on an open driver instance. open opens the device into slot 0 and
  // fills in its record, returning an exit code. Returns an exit code.
  int Run(const Driver &driver, void *handle, const std::function<int(Dev_Desc_t &)> &open);
  // -v: the scanner's warm-up is reported as it is waited for.
  void SetVerbose(bool verbose) { verbose_ = verbose; }
  // The command line as typed, for the command that resumes a stopped batch.
  void SetCommandLine(const std::vector<std::string> &words) { commandLine_ = words; }

 private:
  bool BuildWindow(WindowSpec &window, std::string &why) const;
  // The pages of a batch, or of one sheet from the feeder.
  int RunBatch(const Driver &driver, void *handle, const Dev_Desc_t &device,
               const WindowSpec &window, ImageFormat format,
               const EncodeOptions &options);

  CLI::App *scan_ = nullptr;
  unsigned resolution_ = 150;
  std::string area_;
  std::string mode_ = "grey";
  unsigned bits_ = 0;  // 0: the mode's usual depth
  std::string output_ = "scan.png";
  std::string format_;
  int quality_ = 85;
  std::string pdfImages_;  // jpeg or flate; empty: not given
  bool noProgress_ = false;
  std::string source_ = "flatbed";
  CLI::Option *batchOption_ = nullptr;
  std::string batch_;
  bool oneFile_ = false;  // --batch names one PDF or TIFF file for every page
  unsigned batchStart_ = 1;
  int batchCount_ = -1;  // -1: every page
  double warmUpLimit_ = static_cast<double>(kWarmUpLimit.count());
  // The window's image controls: 1 to 255, 0 the scanner's default.
  int brightness_ = 0, contrast_ = 0, threshold_ = 0;
  bool verbose_ = false;
  bool noClobber_ = false;  // --no-clobber: no page written over an existing file
  double wait_ = 0;         // --wait: seconds to wait for a closed cover or sheets; 0 not
  bool bothSides_ = false;  // --source duplex without --batch: one sheet into one file
  // --wait: until the device no longer reports the condition (an open cover),
  // asking it every 250 ms, up to wait_ seconds; false when it still does.
  bool WaitForFeeder(const Driver &driver, void *handle, const Dev_Desc_t &device,
                     FeederCondition condition) const;
  std::vector<std::string> commandLine_;
  std::chrono::steady_clock::time_point started_;  // the scan's start, its wait for the device too

  // The command that scans the rest of a stopped batch: the one typed, its
  // first page number firstPage and, with --batch-count, the pages left
  // after done; a one-file batch into another file.
  std::string ResumeCommand(unsigned firstPage, uint32_t done) const;
};

}  // namespace scn::tools
