// scn's device subcommands: "open" opens one device into slot 0 (and
// optionally a second into slot 1) by filter fields, "cmd" does the same and
// sends one command given as CDB hex (or the same command several times, with
// --repeat), printing the result, the data and the sense.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "scanner/driver.h"

namespace scn::tools {

// scn's exit codes, one per kind of failure.
enum Exit {
  kOk = 0,
  kUnexpected = 1,    // a failure scn does not foresee (memory ran out)
  kUsage = 2,         // bad command line or unreadable input file
  kLoad = 3,          // the library cannot be loaded
  kDriver = 4,        // no driver instance
  kNoDevice = 5,      // no device matches the filter, or it cannot be opened
  kNotSent = 6,       // the command did not reach the device
  kDeviceStatus = 7,  // the device answered with an error status
  kImageFile = 8,     // scan: the image file could not be written
  kFeederEmpty = 9,   // scan: the feeder held no sheet at the start
  kFeederStop = 10,   // scan: a paper jam, a double feed or an open cover stopped it
  kReplayLeft = 11,   // a replayed session asked other than its recording holds
  kSignalled = 128,   // + N: stopped or ended by signal N (130: Ctrl-C), as shells report it
};

// Where scn's result lines go: standard output, or standard error while the
// image itself goes to standard output.
FILE *ReportStream();
void SetReportStream(FILE *stream);

// The exit codes as scn --help shows them.
extern const char *const kExitCodesHelp;

// When a replayed session has left its recording: says so (the platform's
// line above said where) and gives kReplayLeft; kOk otherwise. Every command
// checks it before it explains a failure, which the replay caused.
int ReplayLeft(const Driver &driver);

// Sorts a command's result code into the exit code of its kind.
int ExitFor(int result);

// Bytes as rows of 16 in hex and as text, as cmd shows a data-in phase; at
// most limit bytes (0: all), then a line that says how many more there are.
void HexDump(const uint8_t *bytes, size_t n, size_t limit = 0);

// How much of a data-in phase cmd shows on a terminal; piped, it shows all.
inline constexpr size_t kTerminalDumpLimit = 512;

// One line describing a device record, tail (if any) after it.
void PrintRecord(const Dev_Desc_t &d, const char *tail = nullptr);

class DeviceCommands {
 public:
  // Adds the "open" and "cmd" subcommands to the app.
  explicit DeviceCommands(CLI::App &app);
  bool Parsed() const;
  // Runs the parsed subcommand on an open driver instance; an exit code.
  int Run(const Driver &driver, void *handle);

  // For the other device subcommands (inquiry, tur, sense, scan): adds the
  // filter options to sub, and opens the slots they select; opened0 receives
  // slot 0's record.
  void AddFilterOptions(CLI::App *sub);
  int OpenSlots(const Driver &driver, void *handle, Dev_Desc_t *opened0 = nullptr);

 private:
  struct Filter {
    std::string vendor, product, revision, model, serial;
    int unit = -1;       // not given
    std::string device;  // the device name that list prints
    bool Given() const;
  };
  bool BuildFilter(const Filter &f, const char *slot, Dev_Desc_t &out) const;
  int FilterForName(const Driver &driver, void *handle, const Filter &f, const char *slot,
                    Dev_Desc_t &out) const;
  int SendCommand(const Driver &driver, void *handle);
  int SendOnce(const Driver &driver, void *handle, const std::vector<uint8_t> &cdb,
               std::vector<uint8_t> &data, bool dataOut, uint32_t maxTransfer);
  int SaveDataIn(const std::vector<uint8_t> &data) const;

  CLI::App *open_ = nullptr;
  CLI::App *cmd_ = nullptr;
  Filter slot0_, slot1_;
  bool secondSlot_ = false;
  bool exact_ = false;
  std::string cdb_;
  uint32_t dataIn_ = 0;
  std::string dataOutFile_;
  std::string dataInFile_;  // -o: the data-in phase saved raw
  int32_t timeout_ = 10;
  uint32_t repeat_ = 1;
};

}  // namespace scn::tools
