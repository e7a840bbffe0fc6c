// Scanners on another machine: the gadget exported with USB/IP and the SCSI
// debug target exported with the kernel's iSCSI target, from a host in a
// network namespace of its own ("scanner-host", rig/remote-host), to the
// application's host, the virtual machine's initial namespace, over a veth
// pair. The application's checks run in a process of their own that sees the
// machine as a second computer would: the scanner host's own devices (the
// dummy host controller's bus and the SCSI debug adapter, and /dev/sg0) are
// covered in its mount namespace, so the libraries reach the scanners only through the vhci
// bus and the iSCSI session.
#include "remote.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "platform/linux/machine.h"
#include "usb.h"
// The device records need the Win32 types first.
#include "platform/devices.h"

namespace scn::rig {

namespace {

constexpr uint32_t kBig = 512 * 1024;

// Runs one remote-host command; its output is shown only when it fails.
bool Host(const std::string &arguments) {
  const std::string command = "/opt/scn/remote-host " + arguments + " >/tmp/remote-host.log 2>&1";
  const int status = std::system(command.c_str());
  if (status == 0) return true;
  std::ifstream log("/tmp/remote-host.log");
  std::string line;
  std::printf("     remote-host %s failed (%d):\n", arguments.c_str(), status);
  std::fflush(stdout);
  while (std::getline(log, line)) std::printf("       | %s\n", line.c_str());
  return false;
}

// The bus number of the first vhci root hub (its high-speed bus), where
// usbip attach puts the device: 0 before vhci_hcd is loaded.
int VhciBus() {
  int bus = 0;
  DIR *dir = opendir("/sys/devices/platform/vhci_hcd.0");
  if (dir == nullptr) return 0;
  while (dirent *e = readdir(dir)) {
    int n = 0;
    if (std::sscanf(e->d_name, "usb%d", &n) == 1 && (bus == 0 || n < bus)) bus = n;
  }
  closedir(dir);
  return bus;
}

// The USB/IP-attached device: its sysfs name ("2-1"), or empty while there is none.
std::string AttachedUsb() {
  const int bus = VhciBus();
  if (bus == 0) return "";
  const std::string name = std::to_string(bus) + "-1";
  return ReadSysfs("/sys/bus/usb/devices/" + name + "/idVendor").empty() ? "" : name;
}

// The sg device of the iSCSI session: a scanner behind an iSCSI host.
std::string AttachedSg() {
  for (int n = 0; n < 8; ++n) {
    const std::string sg = "/sys/class/scsi_generic/sg" + std::to_string(n);
    char *target = realpath((sg + "/device").c_str(), nullptr);
    if (target == nullptr) continue;
    const bool session = std::strstr(target, "/session") != nullptr;
    std::free(target);
    if (session && ReadSysfs(sg + "/device/type") == "6") return "sg" + std::to_string(n);
  }
  return "";
}

bool HandleOpens(const char *path) {
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

// The gadget on the scanner's host, exported and attached on the
// application's: up once libusb here can open it through the vhci bus.
bool UsbOverIp(Gadget &gadget, const UsbFramingCase &c, const std::string &faults) {
  // A device still attached from before is detached first.
  if (!AttachedUsb().empty()) Host("usb-detach");
  WaitFor([] { return AttachedUsb().empty(); }, 15);
  return gadget.Start(c.vendor, c.product, c.productText, faults, false) &&
         Host("usb-export 1-1") && Host("usb-attach 1-1") &&
         WaitFor([] { return !AttachedUsb().empty() && HandleOpens(R"(\\.\QZUSBSC0)"); }, 15);
}

UsbRoad RemoteUsbRoad() {
  return UsbRoad{" over USB/IP", "QZUSB0", "Usbscan-" + std::to_string(VhciBus()) + "-1",
                 UsbOverIp};
}

// Covers the scanner host's own devices in this process's mount namespace:
// the dummy host controller's tree (the gadget's bus) and the SCSI debug
// adapter's. Their entries in /sys/bus and /sys/class then lead nowhere, so
// udev's enumeration, libusb and the SCSI generic backend pass them over,
// as on a machine that does not have them. Programs started through ip netns
// exec mount a sysfs of their own and still see everything.
bool BecomeApplicationHost(std::string &why) {
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = std::string("mount namespace: ") + std::strerror(errno);
    return false;
  }
  for (const char *tree : {"/sys/devices/platform/dummy_hcd.0", "/sys/devices/pseudo_0"}) {
    if (mount("tmpfs", tree, "tmpfs", MS_RDONLY, "size=4k") != 0) {
      why = std::string("covering ") + tree + ": " + std::strerror(errno);
      return false;
    }
  }
  // The SCSI generic backend asks a device whose type sysfs does not give:
  // /dev/sg0 becomes a node of the sg driver that no device stands behind
  // (opens fail with ENXIO, as for a device that is not there).
  ::unlink("/tmp/absent-sg");
  if (mknod("/tmp/absent-sg", S_IFCHR | 0600, makedev(21, 255)) != 0 ||
      mount("/tmp/absent-sg", "/dev/sg0", nullptr, MS_BIND, nullptr) != 0) {
    why = std::string("covering /dev/sg0: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// --- one session of a library on the remote scanner ---

struct Session : LibrarySession {
  using LibrarySession::LibrarySession;
  // TEST UNIT READY, past a unit attention that a reconnection leaves.
  int Tur() {
    int r = Cmd(MakeCommand({0x00, 0, 0, 0, 0, 0}));
    for (int i = 0; i < 3 && r == SCN_E_CHECK_CONDITION; ++i)
      r = Cmd(MakeCommand({0x00, 0, 0, 0, 0, 0}));
    return r;
  }
};

Command_t Big(uint8_t *data, bool usb, int timeout) {
  // USB: SEND (10) of a table into the model; SCSI: READ (10) of the target.
  if (usb)
    return MakeCommand({0x2A, 0, 0x03, 0, 0, 0, 0x08, 0x00, 0x00, 0}, data, kBig, 1, timeout);
  return MakeCommand({0x28, 0, 0, 0, 0, 0, 0, 0x04, 0x00, 0}, data, kBig, 0, timeout);
}

// A 512 KiB command on a link throttled to 1 Mbit/s (some four seconds of
// transfer), with the fault struck a second in. Returns the result and
// the seconds it took, or no result when it did not end within the bound.
struct Struck {
  bool ended = false;
  int result = 0;
  double seconds = 0;
};

Struck StrikeDuringTransfer(Session &session, bool usb, int timeout, const std::string &fault,
                            double bound) {
  std::vector<uint8_t> data(kBig, 0x5A);
  Host("slow on");
  const auto start = std::chrono::steady_clock::now();
  // Data in, over the throttled way from the scanner: SP_USB gives a write
  // at most 3 s, less than 512 KiB takes at 1 Mbit/s.
  auto command = std::async(std::launch::async, [&] {
    return usb ? ScanAndRead(session.library.api(), session.driver, data.data(), kBig)
               : session.Cmd(Big(data.data(), false, timeout));
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Host(fault);
  Struck s;
  s.ended = command.wait_for(std::chrono::duration<double>(bound)) == std::future_status::ready;
  s.seconds = Seconds(std::chrono::steady_clock::now() - start);
  if (s.ended) s.result = command.get();
  Host("slow off");
  if (!s.ended) {
    // Nothing more can be checked with a command stuck in the kernel.
    std::printf("FAIL the command did not end within %.0f s; the rig stops here\n", bound);
    std::fflush(stdout);
    _exit(1);
  }
  return s;
}

std::string Took(const Struck &s) {
  char text[80];
  std::snprintf(text, sizeof text, "%s after %.1f s", tools::ResultName(s.result).c_str(),
                s.seconds);
  return text;
}

void UsbNetworkFaults(Checks &checks) {
  const UsbFramingCase &c = UsbFramingCases()[1];  // "C"
  for (const char *library : {"SP_QZUSB", "SP_USB"}) {
    const std::string tag = std::string(library) + " over USB/IP: ";
    const int unplugged = std::string(library) == "SP_QZUSB" ? SCN_E_DEVICE_LOST : SCN_E_TRANSFER;
    Gadget gadget;
    if (!checks.Expect(UsbOverIp(gadget, c, "[]"), tag + "the gadget comes up")) continue;
    LibraryLog().clear();
    Session session(library);
    checks.Expect(session.OpenFirst() && session.Tur() == SCN_OK, tag + "opens and runs",
                  LogText());
    // usbipd only answers new imports: an attached device goes on without it.
    Struck s = StrikeDuringTransfer(session, true, 10, "usbipd-stop", 15);
    checks.Expect(s.result == SCN_OK,
                  tag + "usbipd stopped during a 512 KiB transfer: the transfer goes on",
                  Took(s) + LogText());
    // The scanner's host lets the device go: the application's host sees it
    // unplugged.
    s = StrikeDuringTransfer(session, true, 10, "usb-unbind 1-1", 15);
    checks.Expect(s.result == unplugged && s.seconds < 10,
                  tag + "usbip unbind during a 512 KiB transfer: " + tools::ResultName(unplugged) +
                      " as for an unplug, within the time-out",
                  Took(s) + LogText());
    LibraryLog().clear();
    const bool back = WaitFor([] { return AttachedUsb().empty(); }, 10) && Host("usb-export 1-1") &&
                      Host("usb-attach 1-1") &&
                      WaitFor([] { return HandleOpens(R"(\\.\QZUSBSC0)"); }, 15);
    const int again = session.Tur();
    checks.Expect(back && again == SCN_OK && Logged(std::string(library) + " Try to reopen"),
                  tag + "exported and attached again: the next command reopens and runs",
                  std::to_string(again) + LogText());
    // The link cut: nothing answers and nothing says so.
    LibraryLog().clear();
    // With the keepalive settings of remote-host up, the application's host
    // gives the silent connection up some 6 s after the last packet, and
    // vhci_hcd lets the device go.
    s = StrikeDuringTransfer(session, true, 10, "link down", 120);
    checks.Note(tag + "link cut during a 512 KiB transfer with a 10 s time-out: " + Took(s));
    // SP_USB resets both pipes after a failed transfer: on a device whose
    // connection just died that control request waits out its own 5 s.
    const double bound = std::string(library) == "SP_USB" ? 10 + 5 + 1 : 10 + 1;
    checks.Expect(s.result == unplugged && s.seconds < bound,
                  tag + "the link cut during a 512 KiB transfer: " + tools::ResultName(unplugged) +
                      " as for an unplug, within the 10 s time-out" +
                      (bound > 11 ? " and the 5 s of the pipe reset" : ""),
                  Took(s) + LogText());
    Host("link up");
    Host("usb-detach");
    Host("usb-unbind 1-1");
    gadget.Stop();
    LibraryLog().clear();
    const bool again2 = UsbOverIp(gadget, c, "[]");
    const int after = session.Tur();
    checks.Expect(again2 && after == SCN_OK,
                  tag + "the link back and the device attached anew: the next command runs",
                  std::to_string(after) + LogText());
    Host("usb-detach");
    gadget.Stop();
  }
}

void ScsiNetworkFaults(Checks &checks) {
  const std::string tag = "SP_SCSI over iSCSI: ";
  LibraryLog().clear();
  Session session("SP_SCSI");
  if (!checks.Expect(session.OpenFirst() && session.Tur() == SCN_OK, tag + "opens and runs",
                     LogText()))
    return;
  // The target taken away under a command: LIO drops the session (letting
  // the command in flight end first, or failing it, as the moment falls);
  // the initiator waits 5 s for the target to come back, then fails commands
  // as for a device that is not connected.
  Struck s = StrikeDuringTransfer(session, false, 20, "iscsi-target off", 40);
  const auto t0 = std::chrono::steady_clock::now();
  int gone = SCN_OK;
  WaitFor([&] { return (gone = session.Tur()) != SCN_OK; }, 15);
  const double after = Seconds(std::chrono::steady_clock::now() - t0);
  checks.Expect((s.result == SCN_OK || s.result == SCN_E_IO) && gone == SCN_E_IO && after < 10 &&
                    LogText().find("1167") != std::string::npos,
                tag +
                    "the target disabled during a 512 KiB transfer: the transfer ends (done, "
                    "or SCN_E_IO), the next command fails with SCN_E_IO and 1167 as for an "
                    "unplug, within 10 s",
                Took(s) + ", then " + tools::ResultName(gone) + " after " + std::to_string(after) +
                    " s" + LogText());
  Host("iscsi-target on");
  LibraryLog().clear();
  int again = SCN_E_IO;
  WaitFor([&] { return (again = session.Tur()) == SCN_OK; }, 30);
  checks.Expect(again == SCN_OK, tag + "the target back: iscsid logs in again and commands run",
                std::to_string(again) + LogText());
  // A logout waits for the commands in flight; the next one meets the sg
  // device gone, as after an unplug, and a login brings a new one.
  LibraryLog().clear();
  s = StrikeDuringTransfer(session, false, 20, "iscsi-logout", 40);
  gone = session.Tur();
  checks.Expect(
      s.result == SCN_OK && gone == SCN_E_IO && LogText().find("1167") != std::string::npos,
      tag +
          "logged out during a 512 KiB transfer: the transfer ends first, the next "
          "command fails with SCN_E_IO and 1167 as for an unplug",
      Took(s) + ", then " + tools::ResultName(gone) + LogText());
  LibraryLog().clear();
  const bool back = Host("iscsi-login") && WaitFor([] { return !AttachedSg().empty(); }, 15);
  // SP_SCSI keeps a lost device's handle: the host closes it and opens anew
  // (scn scan does), which finds the session's new sg device.
  again = session.Reopen() ? session.Tur() : SCN_E_HANDLE;
  checks.Expect(back && again == SCN_OK,
                tag + "logged in again: closed and opened anew, the new sg device runs",
                std::to_string(again) + " on " + AttachedSg() + LogText());
  // The link cut: the initiator's pings fail after 4 s, then it gives the
  // session 5 s to come back before commands fail.
  LibraryLog().clear();
  s = StrikeDuringTransfer(session, false, 20, "link down", 60);
  checks.Note(tag + "link cut during a 512 KiB transfer: " + Took(s));
  checks.Expect(
      s.result == SCN_E_IO && s.seconds < 20 && LogText().find("1167") != std::string::npos,
      tag +
          "the link cut during a 512 KiB transfer: SCN_E_IO with 1167 as for an "
          "unplug, within the 20 s time-out",
      Took(s) + LogText());
  Host("link up");
  LibraryLog().clear();
  // iscsid takes the session up again by itself once the target answers.
  again = SCN_E_IO;
  WaitFor([&] { return (again = session.Tur()) == SCN_OK; }, 30);
  checks.Expect(again == SCN_OK, tag + "the link back: iscsid logs in again and commands run",
                std::to_string(again) + LogText());
}

// --- requests bounded by their time-outs, over the network ---

// The rows this host adds to the fault campaign's table.
std::vector<std::string> &NetworkRows() {
  static std::vector<std::string> rows;
  return rows;
}

constexpr int kFaultTimeout = 2;  // seconds, as the campaign's
// The platform's bound: the time-out and its 2 s margin, and a little for
// the host's own work.
constexpr double kBound = kFaultTimeout + 2 + 0.5;

// One command that meets a fault, in a host of its own (scn_cycles) that
// unloads the library at once, whatever the kernel still holds.
struct Unloaded {
  Ran ran;
  std::string result;  // the command's result, by name
  double seconds = -1;
};

Unloaded StrikeAndUnload(const char *library, uint32_t read, const std::string &strike) {
  std::vector<std::string> arguments = {"/opt/scn/scn_cycles",
                                        "/opt/scn/lib" + std::string(library) + ".so", "1",
                                        "--timeout", std::to_string(kFaultTimeout)};
  if (read != 0) arguments.insert(arguments.end(), {"--read", std::to_string(read)});
  if (!strike.empty()) arguments.insert(arguments.end(), {"--strike", strike});
  // This process lets the device go for the host's to claim.
  platform::LetLingeringUsbDevicesGo();
  Unloaded u;
  u.ran = RunProgram(arguments);
  const size_t at = u.ran.output.find("the command gave ");
  char result[64] = {};
  if (at != std::string::npos)
    std::sscanf(u.ran.output.c_str() + at, "the command gave %63s after %lf s", result, &u.seconds);
  u.result = result;
  return u;
}

// Seconds until a fresh instance of the library opens its first device and
// a TEST UNIT READY is GOOD, or -1 after limit seconds; asked every 250 ms.
double RunsAgainAfter(const char *library, double limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    {
      Session session(library);
      if (session.OpenFirst() && session.Tur() == SCN_OK) break;
    }
    LibraryLog().clear();
    if (Seconds(std::chrono::steady_clock::now() - start) > limit) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return Seconds(std::chrono::steady_clock::now() - start);
}

void BoundedRow(Checks &checks, const std::string &fault, const char *library,
                const std::string &allowed, const Unloaded &u, double recovery,
                const std::string &how) {
  const std::string tag = std::string(library) + " " + fault + ": ";
  checks.Note(u.ran.output);
  checks.Expect(u.result == allowed, tag + allowed + " as for a time-out", u.result);
  char bound[96];
  std::snprintf(bound, sizeof bound, "returned after %.2f s, within the %d s time-out and 2 s",
                u.seconds, kFaultTimeout);
  checks.Expect(u.seconds >= 0 && u.seconds < kBound, tag + bound);
  checks.Expect(u.ran.ok,
                tag +
                    "the library unloaded with the command outstanding, leaving no descriptor "
                    "or mapping, and no thread once the kernel let the command go",
                u.ran.how);
  checks.Expect(recovery >= 0, tag + "commands run again " + how);
  NetworkRows().push_back(FaultTableRow(fault, library, u.result, u.seconds,
                                        recovery >= 0 ? "yes" : "no (!)", recovery, u.ran.ok));
}

// A command that the device behind the iSCSI target drops: scsi_debug on
// the scanner's host ignores it. The target holds it for its own time-out
// (LIO's pscsi gives a device that is not a disk 500 s), and the initiator's
// aborts and resets meet a target that answers none of them until then: the
// session fails, the device is transport-offline, and iscsid logs in again
// once the target lets the command go. The row waits for that, up to limit
// seconds.
void ScsiDroppedRow(Checks &checks, double limit) {
  const std::string debug = "/sys/bus/pseudo/drivers/scsi_debug/";
  const Unloaded u =
      StrikeAndUnload("SP_SCSI", 0, "echo 1 >" + debug + "every_nth && echo 4 >" + debug + "opts");
  WriteSysfs(debug + "opts", "0");
  WriteSysfs(debug + "every_nth", "0");
  // The session fails some 20 s on, once the initiator's aborts have waited
  // in vain; a command before that still runs.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const std::string sg = AttachedSg();
  checks.Note("30 s after the drop: the session's device " + sg + " " +
              ReadSysfs("/sys/class/scsi_generic/" + sg + "/device/state"));
  const double recovery = RunsAgainAfter("SP_SCSI", limit);
  BoundedRow(checks, "command dropped behind iSCSI", "SP_SCSI", "SCN_E_IO", u,
             recovery < 0 ? -1 : recovery + 30, "once the kernel's recovery has ended");
}

// The gadget stops answering halfway through a 512 KiB data-in phase; then
// the link is cut under a command, which the kernel holds until TCP gives
// the connection up.
void UsbBoundedRows(Checks &checks) {
  const UsbFramingCase &c = UsbFramingCases()[1];  // "C"
  {
    Gadget gadget;
    if (!checks.Expect(
            UsbOverIp(gadget, c,
                      R"([{"op": "silent", "phase": "data", "opcode": "0x3C", "times": 1}])"),
            "SP_USB over USB/IP: the gadget comes up"))
      return;
    const Unloaded u = StrikeAndUnload("SP_USB", kBig, "");
    const double recovery = RunsAgainAfter("SP_USB", 30);
    BoundedRow(checks, "stops answering in 512 KiB over USB/IP", "SP_USB", "SCN_E_TRANSFER", u,
               recovery, "by themselves");
    Host("usb-detach");
  }
  Gadget gadget;
  if (!checks.Expect(UsbOverIp(gadget, c, "[]"), "SP_USB over USB/IP: the gadget comes up again"))
    return;
  const Unloaded u = StrikeAndUnload("SP_USB", 0, "/opt/scn/remote-host link down");
  Host("link up");
  const auto start = std::chrono::steady_clock::now();
  // The connection given up, the scanner's host still holds its end: it is
  // exported and attached anew, as remote-scanners.md tells.
  Host("usb-detach");
  Host("usb-unbind 1-1");
  gadget.Stop();
  const bool back = UsbOverIp(gadget, c, "[]");
  const double runs = back ? RunsAgainAfter("SP_USB", 30) : -1;
  BoundedRow(checks, "link cut under a command, USB/IP", "SP_USB", "SCN_E_TRANSFER", u,
             runs < 0 ? -1 : Seconds(std::chrono::steady_clock::now() - start),
             "once the device is attached again");
  Host("usb-detach");
}

// --- figures ---

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Batches of TEST UNIT READY and of 512 KiB commands on the first device the
// library opens; each batch's seconds per call written to out as
// "tur SECONDS" and "big SECONDS".
void MeasureBatches(const char *library, bool usb, int batches, FILE *out) {
  Session session(library);
  // A device just given back or attached may take a moment to be found.
  if (!WaitFor([&] { return session.OpenFirst(); }, 10) || session.Tur() != SCN_OK) {
    std::fprintf(out, "failed\n");
    return;
  }
  std::vector<uint8_t> data(kBig);
  for (int b = 0; b < batches; ++b) {
    bool ok = true;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i) ok = session.Tur() == SCN_OK && ok;
    std::fprintf(out, "tur %.9f\n", Seconds(std::chrono::steady_clock::now() - start) / 40);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) ok = session.Cmd(Big(data.data(), usb, 20)) == SCN_OK && ok;
    std::fprintf(out, "big %.9f\n", Seconds(std::chrono::steady_clock::now() - start) / 4);
    if (!ok) std::fprintf(out, "failed\n");
  }
}

struct Figures {
  std::vector<double> tur, big;
  bool ok = true;
};

// Runs "scn_rig remote-measure LIBRARY HIDE" in a process of its own and
// adds the batches it reports.
void MeasureInChild(const char *library, bool hide, Figures &f) {
  int fds[2];
  if (pipe(fds) != 0) return;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], 3);
    execl("/opt/scn/scn_rig", "scn_rig", "remote-measure", library, hide ? "hide" : "local",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  FILE *in = fdopen(fds[0], "r");
  char word[16];
  double value = 0;
  int lines = 0;
  while (std::fscanf(in, "%15s", word) == 1) {
    if (std::strcmp(word, "failed") == 0) {
      f.ok = false;
      continue;
    }
    if (std::fscanf(in, "%lf", &value) != 1) break;
    (std::strcmp(word, "tur") == 0 ? f.tur : f.big).push_back(value);
    ++lines;
  }
  std::fclose(in);
  waitpid(child, nullptr, 0);
  if (lines == 0) f.ok = false;
}

void Figure(Checks &checks, const std::string &what, const Figures &local, const Figures &remote,
            const char *road) {
  char line[300];
  const double lt = Median(local.tur), rt = Median(remote.tur);
  const double lb = Median(local.big), rb = Median(remote.big);
  std::snprintf(
      line, sizeof line,
      "benchmark %-9s TEST UNIT READY  local %8.1f us  %-8s %8.1f us   512 KiB  local %6.1f "
      "MiB/s  %-8s %6.1f MiB/s",
      what.c_str(), lt * 1e6, road, rt * 1e6, kBig / lb / 1048576, road, kBig / rb / 1048576);
  checks.Note(line);
  checks.Expect(local.ok && remote.ok, "benchmark " + what + " " + road + ": every call succeeded");
}

}  // namespace

int RemoteMeasure(int argc, char **argv) {
  if (argc < 2) return 2;
  const std::string library = argv[0];
  std::string why;
  if (std::string(argv[1]) == "hide" && !BecomeApplicationHost(why)) {
    std::fprintf(stderr, "scn_rig: %s\n", why.c_str());
    return 1;
  }
  FILE *out = fdopen(3, "w");
  MeasureBatches(library.c_str(), library != "SP_SCSI", 5, out);
  std::fclose(out);
  return 0;
}

// The application's host of the group dropped: a command dropped behind
// the iSCSI target, and the kernel's recovery, waited for up to limit seconds.
void DroppedChecks(Checks &checks, double limit) {
  checks.Note("-- iSCSI: a command the device behind the target drops");
  if (!checks.Expect(Host("iscsi-login") && WaitFor([] { return !AttachedSg().empty(); }, 15),
                     "iSCSI login: a scanner behind a new sg device"))
    return;
  {
    Session first("SP_SCSI");
    checks.Expect(first.OpenFirst() && first.Tur() == SCN_OK, "SP_SCSI over iSCSI: opens and runs",
                  LogText());
  }
  ScsiDroppedRow(checks, limit);
  checks.Note(FaultTableHeading());
  for (const std::string &row : NetworkRows()) checks.Note(row);
  Host("iscsi-logout");
}

int ApplicationHost(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Checks checks;
  std::string why;
  if (!checks.Expect(BecomeApplicationHost(why),
                     "the application's host: the scanner host's own devices out of its sight",
                     why)) {
  } else if (argc >= 2 && std::string(argv[0]) == "dropped") {
    DroppedChecks(checks, std::atof(argv[1]));
  } else {
    const auto start = std::chrono::steady_clock::now();
    const auto at = [&] {
      char text[32];
      std::snprintf(text, sizeof text, " (at %.0f s)",
                    Seconds(std::chrono::steady_clock::now() - start));
      return std::string(text);
    };
    checks.Note("-- USB/IP: the gadget exported by the scanner's host, attached here");
    const std::vector<uint8_t> expected = ExpectedUsbImage();
    for (size_t framing : {size_t{0}, size_t{1}}) {
      const UsbFramingCase &c = UsbFramingCases()[framing];
      Gadget gadget;
      if (!checks.Expect(UsbOverIp(gadget, c, "[]"),
                         std::string(c.name) + ": exported and attached over USB/IP"))
        continue;
      const UsbRoad road = RemoteUsbRoad();
      checks.Note(std::string("attached as ") + road.stiName);
      UsbLibraryChecks(checks, road, "SP_QZUSB", c, expected);
      UsbLibraryChecks(checks, road, "SP_USB", c, expected);
      Host("usb-detach");
    }
    checks.Note("-- USB/IP: stalled pipes" + at());
    UsbStallChecks(checks, RemoteUsbRoad());

    checks.Note("-- iSCSI: the debug target exported by the scanner's host, logged in here" + at());
    const bool attached =
        checks.Expect(Host("iscsi-login") && WaitFor([] { return !AttachedSg().empty(); }, 15),
                      "iSCSI login: a scanner behind a new sg device");
    if (attached) {
      const std::string sg = AttachedSg();
      checks.Note("the session's device: /dev/" + sg + ", type " +
                  ReadSysfs("/sys/class/scsi_generic/" + sg + "/device/type") + ", " +
                  ReadSysfs("/sys/class/scsi_generic/" + sg + "/device/vendor") + " " +
                  ReadSysfs("/sys/class/scsi_generic/" + sg + "/device/model"));
      // The scanner host's own sg0 is out of sight: the session's device is
      // the first scanner here, as on a machine of its own.
      char *device = realpath(("/sys/class/scsi_generic/" + sg + "/device").c_str(), nullptr);
      const std::string address = device != nullptr ? std::strrchr(device, '/') + 1 : "";
      std::free(device);
      HANDLE h = CreateFileA(R"(\\.\SCANNER0)", GENERIC_READ | GENERIC_WRITE, 3, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      SCSISCAN_INFO info{};
      DWORD returned = 0;
      const bool asked = DeviceIoControl(h, IOCTL_SCSISCAN_GET_INFO, nullptr, 0, &info, sizeof info,
                                         &returned, nullptr) != 0;
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      checks.Expect(asked && address.rfind(std::to_string(info.PortNumber) + ":", 0) == 0,
                    "\\\\.\\SCANNER0 here is the session's device (SCSI host " + address +
                        "), the scanner host's own sg0 out of sight",
                    "port " + std::to_string(info.PortNumber));
      ScsiLibraryChecks(checks, ScsiRoad{" over iSCSI", "SCANNER0", false});
      ScsiNetworkFaults(checks);
    }
    checks.Note("-- USB/IP: the scanner's host going away, the link cut" + at());
    UsbNetworkFaults(checks);
    checks.Note("-- USB/IP: a device that stops answering, a command held by the kernel" + at());
    UsbBoundedRows(checks);
    checks.Note("-- the fault campaign's rows over the network");
    checks.Note(FaultTableHeading());
    for (const std::string &row : NetworkRows()) checks.Note(row);
    checks.Note("the application's host is done" + at());
  }
  checks.PrintSummary();
  FILE *out = fdopen(3, "w");
  if (out != nullptr) {
    std::fprintf(out, "%d %d\n", checks.Passed(), checks.Failed());
    std::fclose(out);
  }
  return checks.Failed() == 0 ? 0 : 1;
}

void RemoteChecks(Checks &checks, double dropped) {
  checks.Note("-- scanners on another machine: the scanner's host in a network namespace");
  if (!checks.Expect(Host("up"), "the two hosts and the link between them")) return;
  checks.Expect(Host("iscsi-export sg0"),
                "the scanner's host exports /dev/sg0 through LIO (pscsi) over iSCSI");
  const std::string limit = std::to_string(dropped);
  int fds[2];
  if (pipe(fds) != 0) return;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], 3);
    if (dropped > 0)
      execl("/opt/scn/scn_rig", "scn_rig", "application-host", "dropped", limit.c_str(),
            static_cast<char *>(nullptr));
    else
      execl("/opt/scn/scn_rig", "scn_rig", "application-host", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  FILE *in = fdopen(fds[0], "r");
  int passed = 0, failed = 0;
  const bool counted = std::fscanf(in, "%d %d", &passed, &failed) == 2;
  std::fclose(in);
  int status = 0;
  waitpid(child, &status, 0);
  checks.Add(passed, failed);
  checks.Expect(counted, "the application's host ran to its end",
                "exit status " + std::to_string(status));
  // The SCSI debug target is the scanner host's own again, for the groups after.
  if (dropped > 0)
    checks.Expect(Host("iscsi-unexport"), "the scanner's host takes its iSCSI target down");
}

void RemoteBenchmarks(Checks &checks) {
  checks.Note(
      "-- benchmarks: the scanner local and on another machine, alternated rounds of "
      "5 batches (40 TEST UNIT READY, 4 of 512 KiB), medians");
  const UsbFramingCase &c = UsbFramingCases()[1];
  Figures usbLocal, usbRemote, scsiLocal, scsiRemote;
  for (const char *library : {"SP_QZUSB", "SP_USB"}) {
    Figures local, remote;
    // One gadget, let go by usbip-host between the rounds: local, then
    // exported and attached, then local again. Not opened here: the
    // measuring process claims it.
    Gadget gadget;
    if (!gadget.Start(c.vendor, c.product, c.productText, "[]", false)) local.ok = false;
    for (int round = 0; round < 3; ++round) {
      MeasureInChild(library, false, local);
      if (!Host("usb-export 1-1") || !Host("usb-attach 1-1") ||
          !WaitFor([] { return !AttachedUsb().empty(); }, 15))
        remote.ok = false;
      MeasureInChild(library, true, remote);
      Host("usb-detach");
      Host("usb-unbind 1-1");
      WaitFor([] { return AttachedUsb().empty(); }, 15);
    }
    Figure(checks, library, local, remote, "USB/IP");
  }
  Host("iscsi-login");
  WaitFor([] { return !AttachedSg().empty(); }, 15);
  for (int round = 0; round < 3; ++round) {
    MeasureInChild("SP_SCSI", false, scsiLocal);
    MeasureInChild("SP_SCSI", true, scsiRemote);
  }
  Host("iscsi-logout");
  Figure(checks, "SP_SCSI", scsiLocal, scsiRemote, "iSCSI");
  // The SCSI debug target is the scanner host's own again, for the groups after.
  checks.Expect(Host("iscsi-unexport"), "the scanner's host takes its iSCSI target down");
}

}  // namespace scn::rig
