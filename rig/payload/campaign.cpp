// The fault campaign: what the real kernel and a real USB road do wrong, each
// through a library's entry points. For every fault a fresh instance opens the
// device, meets the fault in one command, and then tries to go on; the row
// holds the result the command gave, whether the library's contract allows
// it, how long the command took against its time-out, whether commands ran
// again, and whether every descriptor, thread and memory block the instance
// took was given back once it closed. The rows close the group as one table.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/instrument/instrument.h"
#include "usb.h"

namespace scn::rig {

namespace {

const std::string kDebugOptions = "/sys/bus/pseudo/drivers/scsi_debug/";
constexpr int32_t kTimeout = 2;  // seconds, of every faulted command
// The longest a faulted command may take: its time-out, and the kernel's
// error handling on top (SG_IO rounds up to whole seconds and aborts first).
constexpr double kLongest = kTimeout + 3.0;
constexpr uint32_t kBig = 512 * 1024;

// What a process holds that an instance might leave behind.
struct Held {
  int descriptors = 0;
  int threads = 0;
  long blocks = 0;      // memory blocks of the platform's allocator
  long handles = 0;     // device handles
  long interfaces = 0;  // still-image interfaces

  bool operator==(const Held &) const = default;
  std::string Text() const {
    return std::to_string(descriptors) + " fds, " + std::to_string(threads) + " threads, " +
           std::to_string(blocks) + " blocks, " + std::to_string(handles) + " handles, " +
           std::to_string(interfaces) + " interfaces";
  }
};

int CountEntries(const char *directory) {
  int n = 0;
  if (DIR *d = opendir(directory)) {
    while (const dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

Held HeldNow() {
  const instrument::Counters c = instrument::Snapshot();
  return {CountEntries("/proc/self/fd"), CountEntries("/proc/self/task"), c.memoryBlocks,
          c.openHandles, c.liveInterfaces};
}

// What is held once it stops changing: the USB backend gives a closed
// device's interface back a moment after its last close.
Held HeldSettled() {
  Held last = HeldNow();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const Held now = HeldNow();
    if (now == last) return now;
    last = now;
  }
  return last;
}

// What is held once it is back to before, or after 5 s.
Held HeldBackTo(const Held &before) {
  Held now = HeldNow();
  for (int i = 0; i < 20 && !(now == before); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    now = HeldNow();
  }
  return now;
}

struct Row {
  std::string fault;
  std::string library;
  int result = 0;
  double seconds = 0;
  bool allowed = false;        // a result the contract gives for this fault
  bool recovered = false;      // commands ran again afterwards
  double recoverySeconds = 0;  // from the command's end until one ran again
  bool recovers = true;        // whether the contract has them run again
  std::string recovery = {};   // how: by itself, once the host reopened, ...
  bool clean = false;          // everything given back after the close
};

// What the process holds with no instance open, taken once the campaign's
// first sessions have made what lives as long as the process.
Held &Baseline() {
  static Held held;
  return held;
}

std::vector<Row> &Rows() {
  static std::vector<Row> rows;
  return rows;
}

// An instance with the first device open in slot 0.
struct Session {
  Library library;
  void *driver = nullptr;
  bool open = false;
  explicit Session(const char *name) : library(name) {
    if (!library.Loaded()) return;
    driver = library.api().OpenDriver(RecordLog);
    open = Reopen();
  }
  ~Session() { Close(); }
  void Close() {
    if (driver != nullptr) library.api().CloseDriver(driver);
    driver = nullptr;
  }
  bool Reopen() {
    library.api().CloseDevices(driver);
    Dev_Desc_t found = AnyDevice();
    return library.api().GetNextDevice(driver, 1, &found) == 1 &&
           library.api().OpenDevice(driver, &found) == SCN_OK;
  }
  int Cmd(Command_t &c) { return library.api().Cmd(driver, &c); }
  int Tur() {
    Command_t c = MakeCommand({0x00, 0, 0, 0, 0, 0}, nullptr, 0, 0, kTimeout);
    return Cmd(c);
  }
  // Up to four TEST UNIT READY: true once one is GOOD (a unit attention
  // or the sense a fault left may come first).
  bool RunsAgain() {
    for (int i = 0; i < 4; ++i)
      if (Tur() == SCN_OK) return true;
    return false;
  }
};

// One fault: the command that meets it, timed; the result and the sense
// are checked by the caller's rule.
struct Fault {
  std::string name;
  std::set<int> allowed;                                   // the results the contract gives
  std::function<void()> inject = nullptr;                  // before the command
  std::function<void()> clear = nullptr;                   // after it
  std::function<Command_t()> command = nullptr;            // the command that meets the fault
  std::function<bool(const Command_t &)> sense = nullptr;  // what the sense must show
  // After the fault: true when commands run again, with how in recovery.
  std::function<bool(Session &, std::string &)> recover = nullptr;
  bool settle = false;   // take a pending unit attention off first
  bool recovers = true;  // false: by the contract commands fail until the device is plugged again
  std::string why = {};  // ... and why
  // How long the command may take, and why.
  double longest = kLongest;
  std::string bound = "the command's time-out " + std::to_string(kTimeout) + " s";
};

void RunFault(Checks &checks, const char *library, const Fault &f) {
  LibraryLog().clear();
  const Held &before = Baseline();
  Row row;
  row.fault = f.name;
  row.library = library;
  {
    Session session(library);
    if (!checks.Expect(session.open, std::string(library) + " " + f.name + ": the device opens",
                       LogText()))
      return;
    if (f.settle) session.RunsAgain();  // a pending unit attention is not the fault's
    if (f.inject) f.inject();
    Command_t command = f.command();
    const auto start = std::chrono::steady_clock::now();
    row.result = session.Cmd(command);
    row.seconds = Seconds(std::chrono::steady_clock::now() - start);
    if (f.clear) f.clear();
    const auto ended = std::chrono::steady_clock::now();
    row.allowed = f.allowed.count(row.result) != 0 && (!f.sense || f.sense(command));
    if (f.recover) {
      row.recovered = f.recover(session, row.recovery);
    } else if (session.RunsAgain()) {
      row.recovered = true;
      row.recovery = "by itself";
    } else {
      // What the host does when commands keep failing: close and open again.
      row.recovered = session.Reopen() && session.RunsAgain();
      row.recovery = "once the host reopens";
    }
    row.recoverySeconds = row.recovered ? Seconds(std::chrono::steady_clock::now() - ended) : -1;
    const std::string sense =
        row.result == SCN_E_CHECK_CONDITION ? " sense " + Hex(command.sense, 14) : "";
    checks.Expect(
        row.allowed,
        std::string(library) + " " + f.name + ": " + tools::ResultName(row.result) + sense,
        LogText());
  }
  const Held after = HeldBackTo(before);
  row.clean = after == before;
  char took[64];
  std::snprintf(took, sizeof took, "%.2f s", row.seconds);
  checks.Expect(row.seconds < f.longest, std::string(library) + " " + f.name + ": returned after " +
                                             took + " (" + f.bound + ")");
  row.recovers = f.recovers;
  if (f.recovers)
    checks.Expect(row.recovered,
                  std::string(library) + " " + f.name + ": commands run again " + row.recovery);
  else
    checks.Expect(!row.recovered, std::string(library) + " " + f.name + ": " + f.why);
  checks.Expect(row.clean,
                std::string(library) + " " + f.name + ": everything given back after the close",
                "before " + before.Text() + "; after " + after.Text());
  Rows().push_back(row);
}

// 10-byte READ of the debug target's 512-byte blocks.
Command_t Read10(uint32_t lba, uint16_t blocks, void *data) {
  return MakeCommand({0x28, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16),
                      static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0,
                      static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks), 0},
                     data, blocks * 512u, 0, kTimeout);
}

void DebugOptions(const std::string &opts, const std::string &everyNth) {
  WriteSysfs(kDebugOptions + "every_nth", everyNth);
  WriteSysfs(kDebugOptions + "opts", opts);
}

void ClearDebugOptions() {
  WriteSysfs(kDebugOptions + "opts", "0");
  WriteSysfs(kDebugOptions + "every_nth", "0");
  WriteSysfs(kDebugOptions + "dsense", "0");
}

// The sense key of fixed-format (70h/71h) or descriptor-format (72h/73h) sense.
uint8_t SenseKey(const Command_t &c) {
  return (c.sense[0] & 0x7F) >= 0x72 ? c.sense[1] & 0x0F : c.sense[2] & 0x0F;
}

std::string ScsiDevice() { return "/sys/class/scsi_generic/sg0/device/"; }

void ScsiFaults(Checks &checks) {
  checks.Note("-- campaign: SP_SCSI on scsi_debug's injected faults");
  static uint8_t buffer[64 * 512];
  const long mediumStart =
      std::atol(ReadSysfs("/sys/module/scsi_debug/parameters/medium_error_start").c_str());
  const auto tur = [] { return MakeCommand({0x00, 0, 0, 0, 0, 0}, nullptr, 0, 0, kTimeout); };
  const std::vector<Fault> faults = {
      {"command times out", {SCN_E_IO}, [] { DebugOptions("4", "1"); }, ClearDebugOptions, tur},
      {"medium error",
       {SCN_E_CHECK_CONDITION},
       [] { DebugOptions("2", "0"); },
       ClearDebugOptions,
       [mediumStart] { return Read10(static_cast<uint32_t>(mediumStart), 8, buffer); },
       [](const Command_t &c) { return SenseKey(c) == 0x03 && c.sense[12] == 0x11; }},
      {"descriptor-format sense",
       {SCN_E_CHECK_CONDITION},
       [] { WriteSysfs(kDebugOptions + "dsense", "1"); },
       ClearDebugOptions,
       [] {
         return MakeCommand({0xC1, 0, 0, 0, 0, 0}, nullptr, 0, 0, kTimeout);
       },
       [](const Command_t &c) { return c.sense[0] == 0x72 && c.sense[1] == 0x05; }},
      {"unit attention after a reset",
       {SCN_E_CHECK_CONDITION},
       [] {
         const int fd = ::open("/dev/sg0", O_RDWR | O_NONBLOCK);
         int what = SG_SCSI_RESET_DEVICE;
         ::ioctl(fd, SG_SCSI_RESET, &what);
         ::close(fd);
       },
       nullptr,
       tur,
       [](const Command_t &c) { return SenseKey(c) == 0x06 && c.sense[12] == 0x29; }},
      {"transport error (device offline)",
       {SCN_E_IO},
       [] { WriteSysfs(ScsiDevice() + "state", "offline\n"); },
       [] { WriteSysfs(ScsiDevice() + "state", "running\n"); },
       tur},
      {"device deleted and re-added",
       {SCN_E_IO},
       [] { WriteSysfs(ScsiDevice() + "delete", "1"); },
       nullptr,
       tur,
       nullptr,
       [](Session &s, std::string &how) {
         // The library's handle stays on the deleted device: the host closes
         // it, and the scanner comes back under its old sg number.
         s.library.api().CloseDevices(s.driver);
         WriteSysfs("/sys/class/scsi_host/host0/scan", "- - -");
         how = "once the host reopens";
         return s.Reopen() && s.RunsAgain();
       }},
  };
  for (Fault f : faults) {
    f.settle = true;
    RunFault(checks, "SP_SCSI", f);
  }
}

// A USB fault: the gadget started with its rules, or taken away by them.
struct UsbFault {
  const char *name;
  const char *rules;  // the gadget's fault rules; the probe's INQUIRY is not struck
  bool bigRead;       // the command is a READ BUFFER of 512 KiB; else a WRITE BUFFER
  std::set<int> qzusb;
  std::set<int> usbC;       // SP_USB under BlockFraming "C"
  std::set<int> usbHeader;  // SP_USB under HeaderFraming
  bool vanishes = false;
  bool silent = false;
  bool stalls = false;   // a pipe halts
  bool usbOnly = false;  // SP_QZUSB, which passes no time-out, waits 120 s: shown once
};

void UsbFaults(Checks &checks) {
  checks.Note("-- campaign: SP_QZUSB and SP_USB on the gadget's faults");
  static std::vector<uint8_t> data(kBig);
  // The probe's INQUIRY is the one data-in phase before the command: the
  // bench's read rules skip it; the gadget's own rules name the opcode.
  const UsbFault faults[] = {
      {"bulk-in stall in the data phase",
       R"([{"op": "read", "phase": "data", "error": 31, "times": 1, "skip": 1}])",
       true,
       {SCN_E_CHECK_CONDITION},
       {SCN_E_TRANSFER},
       {SCN_E_CHECK_CONDITION},
       false,
       false,
       true},
      {"bulk-in stall in the status phase",
       R"([{"op": "stall", "phase": "status", "opcode": "0x3C", "times": 1}])",
       true,
       {SCN_E_CHECK_CONDITION},
       {SCN_E_TRANSFER},
       {SCN_E_CHECK_CONDITION},
       false,
       false,
       true},
      // The automatic REQUEST SENSE may meet the halted pipe too: the slot is lost.
      {"bulk-out stall in the data phase",
       R"([{"op": "stall", "phase": "data-out", "opcode": "0x3B", "times": 1}])",
       false,
       {SCN_E_CHECK_CONDITION, SCN_E_DEVICE_LOST},
       {SCN_E_TRANSFER},
       {SCN_E_CHECK_CONDITION, SCN_E_TRANSFER},
       false,
       false,
       true},
      {"short answer (1000 of 512 KiB)",
       R"([{"op": "read", "phase": "data", "length": 1000, "times": 1, "skip": 1}])",
       true,
       {SCN_OK},
       {SCN_OK},
       {SCN_OK}},
      {"no answer until the time-out",
       R"([{"op": "silent", "phase": "status", "opcode": "0x3C", "times": 1}])",
       true,
       {SCN_E_CHECK_CONDITION},
       {SCN_E_TRANSFER},
       {SCN_E_CHECK_CONDITION},
       false,
       true},
      {"stops answering in the middle of 512 KiB",
       R"([{"op": "silent", "phase": "data", "opcode": "0x3C", "times": 1}])",
       true,
       {},
       {SCN_E_TRANSFER},
       {SCN_E_CHECK_CONDITION},
       false,
       true,
       false,
       true},
      {"gone in the middle of 512 KiB",
       R"([{"op": "read", "phase": "data", "unplug": true, "times": 1, "skip": 1}])",
       true,
       {SCN_E_DEVICE_LOST},
       {SCN_E_TRANSFER},
       {SCN_E_TRANSFER},
       true},
  };
  const size_t framings[] = {1, 0};  // "C", then the header framing
  for (size_t framing : framings) {
    const UsbFramingCase &c = UsbFramingCases()[framing];
    for (const char *library : {"SP_QZUSB", "SP_USB"}) {
      for (const UsbFault &u : faults) {
        const bool qz = std::string(library) == "SP_QZUSB";
        // SP_QZUSB gives the kernel driver no time-out: a device that does
        // not answer is waited for as long as the driver waits, 120 s. Once
        // is enough to show it.
        if (qz && u.silent && (framing != framings[0] || u.usbOnly)) continue;
        Gadget gadget;
        const std::string name = std::string(u.name) + ", " + c.name;
        if (!checks.Expect(gadget.Start(c.vendor, c.product, c.productText, u.rules),
                           std::string(library) + " " + name + ": the gadget comes up"))
          continue;
        Fault f;
        f.name = name;
        f.allowed = qz ? u.qzusb : (c.header ? u.usbHeader : u.usbC);
        if (qz) {
          f.longest = 125;
          f.bound = "SP_QZUSB passes no time-out; the driver's is 120 s";
        }
        if (qz && !c.header && u.stalls) {
          f.recovers = false;
          f.why = "the pipe stays halted, as BlockFraming resets no pipe in SP_QZUSB";
        }
        f.command = [&u] {
          return u.bigRead ? MakeCommand({0x3C, 0x02, 0, 0, 0, 0, 0x08, 0x00, 0x00, 0}, data.data(),
                                         kBig, 0, kTimeout)
                           : MakeCommand({0x3B, 0x02, 0, 0, 0, 0, 0x08, 0x00, 0x00, 0}, data.data(),
                                         kBig, 1, kTimeout);
        };
        if (u.vanishes) {
          f.recover = [&gadget, &c, library](Session &s, std::string &how) {
            gadget.Stop();
            const bool back = gadget.Start(c.vendor, c.product, c.productText);
            how = "once the gadget is back";
            bool runs = false;
            for (int i = 0; back && i < 4 && !runs; ++i) runs = s.Tur() == SCN_OK;
            return runs && Logged(std::string(library) + " Try to reopen");
          };
        }
        RunFault(checks, library, f);
      }
    }
  }
}

// The udev rule's refusal: a process outside the group scanner loads each
// library; no device opens and the platform says why. A member of the group
// opens it.
void PermissionFaults(Checks &checks) {
  checks.Note("-- campaign: the udev rule refuses a user outside the group scanner");
  const UsbFramingCase &c = UsbFramingCases()[1];
  Gadget gadget;
  const bool up = gadget.Start(c.vendor, c.product, c.productText);
  // The rule has given the new device its group before the first try, and
  // this process, which looked for the device, has let its interface go.
  if (std::system("udevadm settle --timeout=10") != 0) checks.Note("udevadm settle failed");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (const char *library : {"SP_SCSI", "SP_QZUSB", "SP_USB"}) {
    if (std::string(library) != "SP_SCSI" &&
        !checks.Expect(up, std::string(library) + " permission refused: the gadget comes up"))
      continue;
    Row row;
    row.fault = "udev rule: permission refused";
    row.library = library;
    const auto start = std::chrono::steady_clock::now();
    const int refused = RunLibraryAs(65534, 65534, -1, library);
    row.seconds = Seconds(std::chrono::steady_clock::now() - start);
    row.result = SCN_E_HANDLE;
    row.allowed = refused == 1;
    const int member = RunLibraryAs(65534, 65534, 120, library);
    row.recovered = member == 0;
    row.recovery = "for a member of the group scanner";
    row.clean = true;  // the processes are gone
    checks.Expect(row.allowed,
                  std::string(library) +
                      " as a user outside the group scanner: no device opens "
                      "(SCN_E_HANDLE) and the platform says permission denied",
                  "exit " + std::to_string(refused));
    checks.Expect(row.recovered,
                  std::string(library) +
                      " as a member of the group scanner: the device opens "
                      "and answers",
                  "exit " + std::to_string(member));
    Rows().push_back(row);
  }
}

}  // namespace

int LibraryAs(int argc, char **argv) {
  const auto uid = static_cast<uid_t>(std::stoul(argv[0]));
  const auto gid = static_cast<gid_t>(std::stoul(argv[1]));
  std::vector<gid_t> groups;
  if (argc >= 4) groups.push_back(static_cast<gid_t>(std::stoul(argv[2])));
  if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
    return 3;
  CapturePlatformLines(true);
  Session session(argv[argc - 1]);
  const bool runs = session.open && session.RunsAgain();
  bool denied = false;
  for (const std::string &line : PlatformLines())
    denied = denied || line.find("permission denied") != std::string::npos;
  const int status = runs ? 0 : !session.open && denied ? 1 : 2;
  if (status == 2) {
    std::printf("     %s as %u: open %d%s\n", argv[argc - 1], static_cast<unsigned>(uid),
                session.open, LogText().c_str());
    for (const std::string &line : PlatformLines()) std::printf("       %s\n", line.c_str());
  }
  return status;
}

int RunLibraryAs(unsigned uid, unsigned gid, int group, const std::string &library) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    const std::string u = std::to_string(uid), g = std::to_string(gid), s = std::to_string(group);
    if (group >= 0)
      execl("/opt/scn/scn_rig", "scn_rig", "library-as", u.c_str(), g.c_str(), s.c_str(),
            library.c_str(), static_cast<char *>(nullptr));
    else
      execl("/opt/scn/scn_rig", "scn_rig", "library-as", u.c_str(), g.c_str(), library.c_str(),
            static_cast<char *>(nullptr));
    _exit(4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}

std::string FaultTableHeading() {
  char line[256];
  std::snprintf(line, sizeof line, "%-50s %-9s %-22s %8s  %-16s %9s  %s", "fault", "library",
                "result", "took", "recovered", "recovery", "given back");
  return line;
}

std::string FaultTableRow(const std::string &fault, const std::string &library,
                          const std::string &result, double seconds, const std::string &recovered,
                          double recoverySeconds, bool clean) {
  // The recovery's time: from the command's end until a command ran again
  // (none when none did).
  char recovery[32] = "      -  ";
  if (recoverySeconds >= 0) std::snprintf(recovery, sizeof recovery, "%7.2f s", recoverySeconds);
  char line[320];
  std::snprintf(line, sizeof line, "%-50s %-9s %-22s %6.2f s  %-16s %s  %s", fault.c_str(),
                library.c_str(), result.c_str(), seconds, recovered.c_str(), recovery,
                clean ? "yes" : "no");
  return line;
}

void CampaignChecks(Checks &checks) {
  Rows().clear();
  {
    // What stays for the life of the process (libusb's context and its event
    // thread, the platform's tables) is taken before the first row counts.
    Session warmSg("SP_SCSI");
    const UsbFramingCase &c = UsbFramingCases()[1];
    Gadget gadget;
    if (gadget.Start(c.vendor, c.product, c.productText)) {
      Session warmQz("SP_QZUSB");
      Session warmUsb("SP_USB");
    }
  }
  // The USB backend gives a closed device's interface back a moment later.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Baseline() = HeldSettled();
  checks.Note("held with no instance open: " + Baseline().Text());
  ScsiFaults(checks);
  UsbFaults(checks);
  PermissionFaults(checks);

  checks.Note("-- campaign table");
  checks.Note(FaultTableHeading());
  for (const Row &r : Rows()) {
    // "(!)" marks what the contract does not give.
    const std::string result = tools::ResultName(r.result) + (r.allowed ? "" : " (!)");
    const std::string recovered = r.recovered  ? (r.recovers ? "yes" : "yes (!)")
                                  : r.recovers ? "no (!)"
                                               : "no, by contract";
    checks.Note(FaultTableRow(r.fault, r.library, result, r.seconds, recovered, r.recoverySeconds,
                              r.clean));
  }
}

}  // namespace scn::rig
