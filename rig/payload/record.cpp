// The record group: a user's session with scn against the kernel's devices,
// recorded by the platform library, and sent out of the virtual machine with
// what scn printed, so that rig/replay can run the same session on the host
// against the recordings and compare. Each session runs scn as a member of
// the group scanner (not root) in a folder of its own under /tmp/record:
//
//   NAME/session.scnrec   the recording (scn --record)
//   NAME/stdout, stderr   what scn printed
//   NAME/status           its exit status
//   NAME/scan.*           the image of a scan
//
// The manifest (/tmp/record/manifest) says how each session ran, one a line:
//
//   session NAME LIBRARY ARGUMENT...     the same session replayed on the host
//   changed NAME LIBRARY ARGUMENT...     NAME's recording replayed under a
//                                        changed session: the first difference
//
// A session may run as a user outside the group scanner (refused the devices).
// Every file goes out on the rig's output as "RIG-FILE record/NAME/FILE
// BASE64" lines (rig/run takes them off the output it shows).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "checks.h"
#include "platform/linux/machine.h"
#include "usb.h"

namespace scn::rig {

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = "/tmp/record";
constexpr uid_t kUser = 65534;   // nobody
constexpr gid_t kScanner = 120;  // the group the access rule names

struct Session {
  std::string name;
  std::string library;
  std::vector<std::string> args;
  bool member = true;  // of the group scanner; otherwise refused the devices
};

std::string Joined(const Session &s) {
  std::string line = s.name + " " + s.library;
  for (const std::string &a : s.args) line += " " + a;
  return line;
}

std::string ReadAll(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t Lines(const fs::path &file) {
  const std::string text = ReadAll(file);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Starts scn --record in the session's folder as a scanner user.
pid_t Start(const Session &s) {
  // The rig's own opens (a gadget's presence) must not hold the device.
  platform::LetLingeringUsbDevicesGo();
  const fs::path dir = kRoot / s.name;
  fs::create_directories(dir);
  chown(dir.c_str(), kUser, kUser);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (chdir(dir.c_str()) != 0) _exit(126);
  const gid_t groups[] = {kScanner};
  if (setgroups(s.member ? 1 : 0, groups) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0)
    _exit(126);
  const int out = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(out, 1);
  dup2(err, 2);
  std::vector<std::string> words = {"scn", "--record", "session.scnrec", s.library};
  words.insert(words.end(), s.args.begin(), s.args.end());
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  char path[] = "PATH=/bin:/sbin:/usr/bin:/usr/sbin";
  char libraries[] = "LD_LIBRARY_PATH=/opt/scn";
  char *env[] = {path, libraries, nullptr};
  execve("/opt/scn/scn", argv.data(), env);
  _exit(127);
}

// Waits for scn and keeps its exit status beside its output.
int Finish(const Session &s, pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ofstream(kRoot / s.name / "status") << code << "\n";
  std::ofstream(kRoot / "manifest", std::ios::app) << "session " << Joined(s) << "\n";
  return code;
}

int Run(const Session &s) { return Finish(s, Start(s)); }

std::string Output(const Session &s) {
  return ReadAll(kRoot / s.name / "stdout") + ReadAll(kRoot / s.name / "stderr");
}

void ExpectExit(Checks &checks, const Session &s, int code, int expected, const std::string &what,
                bool more = true) {
  checks.Expect(code == expected && more,
                "record " + s.name + ": scn " + s.library + " " +
                    (s.args.empty() ? std::string() : s.args[0]) + ", " + what + ", exit " +
                    std::to_string(expected),
                "exit " + std::to_string(code) + "\n" + Output(s));
}

// Waits until scn's recording holds that many lines (its requests so far).
bool WaitForLines(const Session &s, size_t lines, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Lines(kRoot / s.name / "session.scnrec") >= lines) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Changed(const std::string &name, const std::string &library,
             const std::vector<std::string> &args) {
  std::ofstream(kRoot / "manifest", std::ios::app)
      << "changed " << Joined(Session{name, library, args}) << "\n";
}

void ScsiSessions(Checks &checks) {
  const Session list{"scsi-list", "SP_SCSI", {"list"}};
  ExpectExit(checks, list, Run(list), 0, "the debug target listed");
  const Session inquiry{"scsi-inquiry", "SP_SCSI", {"inquiry"}};
  ExpectExit(checks, inquiry, Run(inquiry), 0, "its INQUIRY data");
  // A vendor opcode scsi_debug does not know: CHECK CONDITION, ILLEGAL REQUEST.
  const Session check{"scsi-check", "SP_SCSI", {"cmd", "--cdb", "c00000000000"}};
  const int checked = Run(check);
  ExpectExit(checks, check, checked, 7, "CHECK CONDITION with its sense",
             Output(check).find("ILLEGAL REQUEST") != std::string::npos);
  // READ (10) of the debug disk's first block: a data-in phase the kernel moved.
  const Session read{
      "scsi-read", "SP_SCSI", {"cmd", "--cdb", "28000000000000000100", "--in", "512"}};
  ExpectExit(checks, read, Run(read), 0, "512 bytes in");
  // scsi_debug's faults: MEDIUM ERROR over its bad blocks, a short transfer
  // (fewer bytes moved than asked), descriptor-format sense.
  const std::string debug = "/sys/bus/pseudo/drivers/scsi_debug/";
  char medium[32];
  std::snprintf(
      medium, sizeof medium, "28000%07lx00000800",
      std::atol(ReadSysfs("/sys/module/scsi_debug/parameters/medium_error_start").c_str()));
  struct Fault {
    Session session;
    const char *option, *value, *what, *said;
    int exit;
  };
  const Fault faults[] = {
      {{"scsi-medium", "SP_SCSI", {"cmd", "--cdb", medium, "--in", "4096"}},
       "opts",
       "2",
       "READ over a medium error",
       "MEDIUM ERROR",
       7},
      {{"scsi-short", "SP_SCSI", {"cmd", "--cdb", "28000000001000004000", "--in", "32k"}},
       "opts",
       "256",
       "a short transfer",
       "",
       0},
      {{"scsi-dsense", "SP_SCSI", {"cmd", "--cdb", "c10000000000"}},
       "dsense",
       "1",
       "descriptor-format sense",
       "ILLEGAL REQUEST",
       7},
  };
  for (const Fault &f : faults) {
    WriteSysfs(debug + "every_nth", f.option == std::string("opts") ? "1" : "0");
    WriteSysfs(debug + f.option, f.value);
    const int code = Run(f.session);
    WriteSysfs(debug + f.option, "0");
    WriteSysfs(debug + "every_nth", "0");
    ExpectExit(checks, f.session, code, f.exit, f.what,
               Output(f.session).find(f.said) != std::string::npos);
  }
  // A user outside the group scanner: the device is refused, and the
  // platform says why.
  const Session refused{"scsi-refused", "SP_SCSI", {"inquiry"}, false};
  const int refusal = Run(refused);
  ExpectExit(checks, refused, refusal, 5, "refused to a user outside the group scanner",
             Output(refused).find("permission denied") != std::string::npos);
  const Session tur{"scsi-tur", "SP_SCSI", {"tur"}};
  ExpectExit(checks, tur, Run(tur), 0, "ready");
  // The device deleted after a few commands of a series and added again: the
  // series meets the loss, and the library opens the device again.
  const size_t upToFirst = Lines(kRoot / tur.name / "session.scnrec");
  const Session lost{"scsi-lost", "SP_SCSI", {"tur", "-n", "16", "-d", "100"}};
  const pid_t pid = Start(lost);
  const bool running = WaitForLines(lost, upToFirst + 2, 20);
  WriteSysfs("/sys/class/scsi_generic/sg0/device/delete", "1");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  WriteSysfs("/sys/class/scsi_host/host0/scan", "- - -");
  std::system("udevadm settle --timeout=5");
  const int code = Finish(lost, pid);
  // The device came back while scn still held the deleted one's sg number:
  // once more, now that it is free, so that later checks find /dev/sg0.
  for (const auto &entry : fs::directory_iterator("/sys/class/scsi_generic"))
    WriteSysfs((entry.path() / "device" / "delete").string(), "1");
  WriteSysfs("/sys/class/scsi_host/host0/scan", "- - -");
  std::system("udevadm settle --timeout=5");
  const std::string out = ReadAll(kRoot / lost.name / "stdout");
  checks.Expect(running && code != 0 && out.find(" not ready") != std::string::npos &&
                    out.find(" 0 not ready") == std::string::npos,
                "record scsi-lost: scn SP_SCSI tur -n 16 with the device deleted and added "
                "again meets the loss",
                "exit " + std::to_string(code) + "\n" + Output(lost));
  // Replayed under a changed session: another opcode.
  Changed("scsi-check", "SP_SCSI", {"cmd", "--cdb", "c10000000000"});
}

// The gadget program started without the rig opening the device to see it
// come: a session that reopens it on its own must not find it held.
class QuietGadget {
 public:
  ~QuietGadget() { Stop(); }
  bool Start(const UsbFramingCase &c) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    char vid[16], pid[16];
    std::snprintf(vid, sizeof vid, "0x%04x", c.vendor);
    std::snprintf(pid, sizeof pid, "0x%04x", c.product);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      execl("/opt/scn/scn_gadget", "scn_gadget", vid, pid, "--product", c.productText, "--faults",
            "[]", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char line[16] = {};
    const ssize_t n = read(fds[0], line, sizeof line - 1);
    close(fds[0]);
    return n > 0 && std::strncmp(line, "ready", 5) == 0;
  }
  // Ends the gadget and waits until the bus has let the device go.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    for (int i = 0; i < 300 && fs::exists("/sys/bus/usb/devices/1-1"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

 private:
  pid_t pid_ = -1;
};

void UsbSessions(Checks &checks) {
  const UsbFramingCase &header = UsbFramingCases()[0];
  {
    Gadget gadget;
    if (!checks.Expect(gadget.Start(header.vendor, header.product, header.productText),
                       "record: the gadget comes up"))
      return;
    const Session list{"qzusb-list", "SP_QZUSB", {"list"}};
    ExpectExit(checks, list, Run(list), 0, "the gadget listed");
    const Session refused{"qzusb-refused", "SP_QZUSB", {"inquiry"}, false};
    const int refusal = Run(refused);
    ExpectExit(checks, refused, refusal, 5, "refused to a user outside the group scanner",
               Output(refused).find("permission denied") != std::string::npos);
    const Session inquiry{"qzusb-inquiry", "SP_QZUSB", {"inquiry"}};
    ExpectExit(checks, inquiry, Run(inquiry), 0, "its INQUIRY data");
    const Session scan{
        "qzusb-scan",
        "SP_QZUSB",
        {"scan", "-r", "50", "--area", "0,0,40,25", "--no-progress", "-o", "scan.png"}};
    const int scanned = Run(scan);
    ExpectExit(checks, scan, scanned, 0, "a window scanned into PNG",
               fs::exists(kRoot / scan.name / "scan.png"));
    const Session colour{"usb-scan",
                         "SP_USB",
                         {"scan", "-r", "50", "-m", "colour", "--area", "10,10,30,20",
                          "--no-progress", "-o", "scan.pnm"}};
    const int colourScanned = Run(colour);
    ExpectExit(checks, colour, colourScanned, 0, "a colour window scanned into PNM",
               fs::exists(kRoot / colour.name / "scan.pnm"));
    // The gadget going away during a series of commands and coming back.
    const Session tur{"qzusb-tur", "SP_QZUSB", {"tur"}};
    ExpectExit(checks, tur, Run(tur), 0, "ready");
    const size_t upToFirst = Lines(kRoot / tur.name / "session.scnrec");
    QuietGadget again;
    const Session lost{"qzusb-lost", "SP_QZUSB", {"tur", "-n", "20", "-d", "150"}};
    const pid_t pid = Start(lost);
    const bool running = WaitForLines(lost, upToFirst + 2, 20);
    gadget.Stop();
    // Back without the rig opening it: the series' own reopen finds it.
    const bool back = again.Start(header);
    const int code = Finish(lost, pid);
    again.Stop();
    const std::string out = ReadAll(kRoot / lost.name / "stdout");
    checks.Expect(running && back && code != 0 && out.find(" not ready") != std::string::npos &&
                      out.find(" 0 not ready") == std::string::npos,
                  "record qzusb-lost: scn SP_QZUSB tur -n 20 with the gadget gone and back "
                  "meets the loss",
                  "exit " + std::to_string(code) + "\n" + Output(lost));
    // Replayed under a changed session: another resolution, another window.
    Changed("qzusb-scan", "SP_QZUSB",
            {"scan", "-r", "75", "--area", "0,0,40,25", "--no-progress", "-o", "scan.png"});
  }
  {
    // The first data read after the probe's INQUIRY fails on the device,
    // which stalls its bulk-in pipe; the library resets it and fetches the
    // sense.
    Gadget gadget;
    if (!checks.Expect(
            gadget.Start(
                header.vendor, header.product, header.productText,
                R"([{"op": "read", "phase": "data", "error": 31, "times": 1, "skip": 1}])"),
            "record: the gadget comes up with a stall planned"))
      return;
    const Session stall{"usb-stall", "SP_USB", {"inquiry"}};
    ExpectExit(checks, stall, Run(stall), 7, "a stalled pipe reset, CHECK CONDITION");
  }
}

// Sends a file out on the rig's output, base64 in lines of 76 characters.
void Send(const fs::path &file) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string bytes = ReadAll(file);
  const std::string name = "record/" + fs::relative(file, kRoot).string();
  std::string line;
  const auto flush = [&] {
    std::printf("RIG-FILE %s %s\n", name.c_str(), line.c_str());
    line.clear();
  };
  std::printf("RIG-FILE %s\n", name.c_str());  // an empty file is a file too
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    line += kDigits[v >> 18 & 63];
    line += kDigits[v >> 12 & 63];
    line += i + 1 < bytes.size() ? kDigits[v >> 6 & 63] : '=';
    line += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
    if (line.size() >= 76) flush();
  }
  if (!line.empty()) flush();
}

}  // namespace

void RecordChecks(Checks &checks) {
  checks.Note("-- record: scn's sessions recorded for the replay on the host");
  const auto started = std::chrono::steady_clock::now();
  fs::remove_all(kRoot);
  fs::create_directories(kRoot);
  ScsiSessions(checks);
  UsbSessions(checks);
  char took[64];
  std::snprintf(took, sizeof took, "the sessions took %.1f s",
                Seconds(std::chrono::steady_clock::now() - started));
  checks.Note(took);
  std::fflush(stdout);
  for (const auto &entry : fs::recursive_directory_iterator(kRoot))
    if (entry.is_regular_file()) Send(entry.path());
  std::fflush(stdout);
}

}  // namespace scn::rig
