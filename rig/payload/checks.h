// The rig's test program: checks against the real kernel's devices, counted
// and reported one a line, closed by "N passed, N failed".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "scanner/driver.h"
#include "scn/scn.h"
#include "tests/support/records.h"

namespace scn::rig {

// Counts the checks of a run and prints each one.
class Checks {
 public:
  // Records one check; detail says what was seen when it fails.
  bool Expect(bool ok, const std::string &name, const std::string &detail = "");
  void Note(const std::string &line);
  // Counts checks that another process ran and printed.
  void Add(int passed, int failed) {
    passed_ += passed;
    failed_ += failed;
  }
  int Passed() const { return passed_; }
  int Failed() const { return failed_; }
  void PrintSummary() const;

 private:
  int passed_ = 0;
  int failed_ = 0;
};

// Lines a scanner library logged, formatted as a host formats them.
struct LogLine {
  int level;
  std::string text;
};
std::vector<LogLine> &LibraryLog();
void SCN_CALL RecordLog(int level, const char *format, ...);
bool Logged(const std::string &prefix);
std::string LogText();

// Lines the platform library wrote about the machine's devices (its trace
// sink), and the SG_IO answers it traced.
std::vector<std::string> &PlatformLines();
void CapturePlatformLines(bool on);

// A scanner library of the rig's directory, loaded as a host loads it.
class Library {
 public:
  explicit Library(const std::string &name);
  ~Library();
  bool Loaded() const { return driver_.module != nullptr; }
  const std::string &Error() const { return error_; }
  const tools::Driver &api() const { return driver_; }

 private:
  tools::Driver driver_;
  std::string error_;
};

using test::AnyDevice;
using test::MakeCommand;

// Writes a value into a sysfs file; false when it cannot.
// A library with a driver instance open, as the checks drive it.
struct LibrarySession {
  Library library;
  void *driver = nullptr;
  explicit LibrarySession(const char *name);
  ~LibrarySession();
  LibrarySession(const LibrarySession &) = delete;
  LibrarySession &operator=(const LibrarySession &) = delete;
  // Opens the first device the walk finds into slot 0.
  bool OpenFirst();
  // Closes the devices and opens the first again.
  bool Reopen();
  int Cmd(Command_t c);
};

// Waits up to seconds for the condition, asking it every 50 ms.
bool WaitFor(const std::function<bool()> &condition, double seconds);

bool WriteSysfs(const std::string &file, const std::string &value);
std::string ReadSysfs(const std::string &file);

double Seconds(std::chrono::steady_clock::duration d);

// Runs a program of the rig (arguments, the program first) in a process of
// its own; output is its standard output, without the last line's end. The
// result tells how it ended: "exit status N" or "signal N"; ok when it exited 0.
struct Ran {
  bool ok = false;
  std::string how;
  std::string output;
};
Ran RunProgram(const std::vector<std::string> &arguments);
std::string Hex(const void *data, size_t length);

// Opens a device path as another user (arguments UID GID [GROUP] PATH): exit
// status 0 when it opened, 1 when it was refused with ERROR_ACCESS_DENIED and
// the platform said so, 6 for ERROR_BUSY said so, 2 otherwise.
int OpenAs(int argc, char **argv);
// Runs scn_rig open-as in a new process and returns its exit status.
int RunOpenAs(unsigned uid, unsigned gid, int group, const std::string &path);

// Where SP_SCSI meets the scanner: the device the walk names, and whether
// the target's command drops may be injected on that road.
struct ScsiRoad {
  const char *label;       // shown after the group's heading
  const char *deviceName;  // what the walk names it
  bool dropsCommands;      // scsi_debug drops commands for the time-out checks
};
const ScsiRoad &LocalScsiRoad();

// The groups of checks.
void ScsiPlatformChecks(Checks &checks);
void ScsiLibraryChecks(Checks &checks);
void ScsiLibraryChecks(Checks &checks, const ScsiRoad &road);
void ScsiHotplugChecks(Checks &checks);
void ScsiBenchmarks(Checks &checks);

// The fault campaign (campaign.cpp): each fault of the kernel's SCSI target,
// the gadget and the udev rule met through a library, closed by a table.
void CampaignChecks(Checks &checks);
// The campaign table's heading and one of its rows, for the rows that the
// remote group adds over the network.
std::string FaultTableHeading();
std::string FaultTableRow(const std::string &fault, const std::string &library,
                          const std::string &result, double seconds, const std::string &recovered,
                          double recoverySeconds, bool clean);
// Loads a library as another user (arguments UID GID [GROUP] LIBRARY) and
// opens its first device: exit status 0 when it opened and answered, 1 when
// none opened and the platform said permission denied, 2 otherwise.
int LibraryAs(int argc, char **argv);
// Runs scn_rig library-as in a new process and returns its exit status.
int RunLibraryAs(unsigned uid, unsigned gid, int group, const std::string &library);

}  // namespace scn::rig
