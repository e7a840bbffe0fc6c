// scn: a host for the scanner libraries. It loads one library by file name,
// opens a driver instance and drives it from the command line.
#include <CLI/CLI.hpp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "logformat/logformat.h"
#include "scanner/driver.h"
#include "scn/devices.h"
#include "scn/file_names.h"
#include "scn/list_json.h"
#include "scn/output_file.h"
#include "scn/query_commands.h"
#include "scn/scan_command.h"

namespace {

using scn::tools::Driver;
using namespace scn::tools;  // the exit codes

// The log levels shown: failures (1 to 4) by default, progress (5) with -v,
// everything with -vv.
int logThreshold = 4;

// The library's log callback, handed over in OpenDriver. Lines above the threshold are dropped
// before any formatting, and the rest go to standard error, which keeps them out of results piped
// from standard output.
void SCN_CALL PrintLog(int level, const char *format, ...) {
  if (level > logThreshold) return;
  va_list ap;
  va_start(ap, format);
  const std::string line = scn::tools::FormatLogLine(format, ap);
  va_end(ap);
  std::fprintf(stderr, "[%d] %s\n", level, line.c_str());
}

// The version is packed one byte a part, highest first: 0x01020304 prints as 1.2.3.4.
void PrintVersion(uint32_t version) {
  std::printf("version %u.%u.%u.%u\n", version >> 24, (version >> 16) & 0xFF, (version >> 8) & 0xFF,
              version & 0xFF);
}

}  // namespace

static int Run(std::vector<std::string> arguments) {
  CLI::App app{"scn: drive a scanner library (SP_SCSI, SP_QZUSB, SP_USB) from the command line"};
  std::string library;
  std::string benchFile;
  bool quiet = false;
  int verbose = 0;
  app.set_version_flag("--version", "scn " SCN_VERSION);
  app.add_option("library", library,
                 "the library: a path (./libSP_SCSI.so), or a bare name (SP_SCSI) looked up "
                 "beside scn and in the folder of the installed libraries")
      ->required();
  app.add_option(
      "--bench", benchFile,
      "bench file for the simulated scanners, or a recording to replay (sets SCN_BENCH)");
  std::string recordFile;
  app.add_option("--record", recordFile,
                 "record every device request of the session into this file, gzip-compressed "
                 "when it ends in .gz (sets SCN_RECORD)");
  app.add_flag("-q,--quiet", quiet, "log only failed requests and phases (the default)");
  app.add_flag("-v,--verbose", verbose,
               "-v: also the library's progress lines; -vv: every log line, and the trace");
  bool trace = false;
  app.add_flag("--trace", trace,
               "print every device request of the platform library with its bytes in hex, "
               "as the device sees it (sets SCN_TRACE=1)");
  auto *version = app.add_subcommand("version", "print the library's product version");
  auto *list = app.add_subcommand("list", "list the scanners the library finds");
  bool json = false;
  list->add_flag("--json", json, "a JSON array of the device records");
  DeviceCommands devices(app);
  QueryCommands queries(app, devices);
  ScanSubcommand scan(app);
  devices.AddFilterOptions(scan.Subcommand());
  app.require_subcommand(0, 1);
  app.footer(kExitCodesHelp);
  try {
    // CLI11 takes the arguments after the program's name, last first.
    if (arguments.empty()) arguments.emplace_back("scn");
    app.name(arguments.front());
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend() - 1);
    app.parse(reversed);
  } catch (const CLI::ParseError &e) {
    return app.exit(e) == 0 ? kOk : kUsage;
  }

  if (verbose == 1) logThreshold = 5;
  if (verbose >= 2) {
    logThreshold = 9;
    trace = true;
  }
  if (quiet) logThreshold = 4;
  scan.SetVerbose(verbose >= 1 && !quiet);
  scan.SetCommandLine(arguments);
  if (!benchFile.empty()) SetEnvironment("SCN_BENCH", benchFile);
  if (!recordFile.empty()) SetEnvironment("SCN_RECORD", recordFile);
  if (trace) SetEnvironment("SCN_TRACE", "1");  // read when the platform library loads

  Driver driver;
  std::string error;
  if (!scn::tools::LoadDriver(library, driver, error)) {
    std::fprintf(stderr, "scn: cannot load %s: %s\n", library.c_str(), error.c_str());
    std::fprintf(stderr,
                 "scn: give the path of a scanner library (./libSP_SCSI.so) or its bare name "
                 "(SP_SCSI, SP_QZUSB, SP_USB)\n");
    return kLoad;
  }
  void *handle = driver.OpenDriver(PrintLog);
  if (handle == nullptr) {
    const std::string bench = GetEnvironment("SCN_BENCH");
    const std::string record = GetEnvironment("SCN_RECORD");
    if (!record.empty())
      std::fprintf(stderr,
                   "scn: the library could not open a driver instance; the line above says why: "
                   "check the recording file %s (--record or SCN_RECORD) and, if one is named, "
                   "the bench file\n",
                   record.c_str());
    else if (!bench.empty())
      std::fprintf(stderr,
                   "scn: the library could not open a driver instance; the line above says why: "
                   "mend the bench file %s (--bench or SCN_BENCH), or leave both out to use the "
                   "machine's own scanners\n",
                   bench.c_str());
    else
      std::fprintf(stderr,
                   "scn: the library could not open a driver instance; the line above says why\n");
    scn::tools::UnloadDriver(driver);
    return kDriver;
  }
  const bool all = !version->parsed() && !list->parsed() && !devices.Parsed() &&
                   !queries.Parsed() && !scan.Parsed();
  if (version->parsed() || all) {
    uint32_t answer = 0;
    const int result =
        driver.ConfigureDriver(handle, SCN_CONFIGURE_VERSION, 0, &answer, sizeof answer);
    if (result != SCN_OK)
      std::fprintf(stderr, "scn: version query failed: %s\n",
                   scn::tools::ResultName(result).c_str());
    else
      PrintVersion(answer);
  }
  // The failures of asking each device about its feeder are shown with -v:
  // the list says "feeder unknown".
  const int shown = logThreshold;
  const auto hush = [&](bool on) { logThreshold = on && shown < 5 ? 0 : shown; };
  if (list->parsed() && json) {
    PrintDevicesAsJson(ListDevices(driver, handle, hush));
  } else if (list->parsed() || all) {
    const std::vector<ListedDevice> devices = ListDevices(driver, handle, hush);
    for (const ListedDevice &device : devices)
      PrintRecord(device.record, FeederText(device.feeder));
    std::printf("%zu scanner%s\n", devices.size(), devices.size() == 1 ? "" : "s");
  }
  int exit = kOk;
  if (devices.Parsed()) exit = devices.Run(driver, handle);
  if (queries.Parsed()) exit = queries.Run(driver, handle);
  if (scan.Parsed()) {
    exit = scan.Run(driver, handle,
                    [&](Dev_Desc_t &device) { return devices.OpenSlots(driver, handle, &device); });
    driver.CloseDevices(handle);
  }
  driver.CloseDriver(handle);
  // A replay that left its recording fails whatever the command made of it.
  if (const int left = ReplayLeft(driver); left != kOk && exit < kSignalled) {
    exit = left;
  } else if (std::string unused; exit == kOk && !scn::tools::ReplayUsedUp(driver, unused)) {
    std::fprintf(stderr,
                 "scn: the session ended before the recording it replays: %s is left; a "
                 "recording answers only the session it recorded: give the recorded command with "
                 "its options, or record this one anew\n",
                 unused.c_str());
    exit = kReplayLeft;
  }
  scn::tools::UnloadDriver(driver);
  return exit;
}

static int Main(std::vector<std::string> arguments) {
  // Before anything is opened: whatever signal ends scn, no temporary file
  // stays behind.
  scn::tools::InstallSignalHandling();
  // Every line of scn's own in the order it happened, standard output and
  // error redirected to one file too: results are written a line at a time.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  scn::tools::ShowUtf8OnConsole();
  // Every failure scn foresees has its exit code and message; anything else
  // (memory running out) still ends with a line, not an abort.
  try {
    return Run(std::move(arguments));
  } catch (const std::exception &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "scn: unexpected failure: %s\n", e.what());
    return kUnexpected;
  }
}

// The command line as UTF-8: on Windows the process's wide one, so that a
// name outside the system's code page arrives whole.
#if defined(_WIN32)
int wmain(int argc, wchar_t **argv) { return Main(scn::tools::Utf8Arguments(argc, argv)); }
#else
int main(int argc, char **argv) { return Main(std::vector<std::string>(argv, argv + argc)); }
#endif
