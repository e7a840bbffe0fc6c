/*
 * Shared plumbing of the rig: it counts and prints check results, gathers log and trace lines,
 * loads a scanner library and drives its first device, and runs work in child processes. Library
 * and platform lines collect in two lists that live as long as the process, filled by callbacks
 * and searched afterwards by the checks. Capture must be on before the call whose platform lines
 * are wanted, and nothing here empties either list. Child processes report back through their exit
 * status, or through a pipe that is read to its end.
 */
#include "checks.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "logformat/logformat.h"
#include "platform/instrument/instrument.h"

namespace scn::rig {

bool Checks::Expect(bool ok, const std::string &name, const std::string &detail) {
  if (ok) {
    ++passed_;
    std::printf("ok   %s\n", name.c_str());
  } else {
    ++failed_;
    std::printf("FAIL %s%s%s\n", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  }
  // Flushed line by line, so results printed so far survive a crash and keep their order with a
  // child's output.
  std::fflush(stdout);
  return ok;
}

void Checks::Note(const std::string &line) {
  std::printf("     %s\n", line.c_str());
  std::fflush(stdout);
}

void Checks::PrintSummary() const { std::printf("%d passed, %d failed\n", passed_, failed_); }

std::vector<LogLine> &LibraryLog() {
  static std::vector<LogLine> lines;
  return lines;
}

// Handed to OpenDriver as the log callback; the arguments are formatted at once, since the va_list
// is valid only during this call.
void SCN_CALL RecordLog(int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  LibraryLog().push_back({level, tools::FormatLogLine(format, ap)});
  va_end(ap);
}

// Matches the start of a line only, and against everything logged since the list was last cleared.
bool Logged(const std::string &prefix) {
  for (const LogLine &line : LibraryLog())
    if (line.text.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

std::string LogText() {
  std::string out;
  for (const LogLine &line : LibraryLog())
    out += "\n       [" + std::to_string(line.level) + "] " + line.text;
  return out;
}

std::vector<std::string> &PlatformLines() {
  static std::vector<std::string> lines;
  return lines;
}

void CapturePlatformLines(bool on) {
  if (!on) {
    instrument::SetTraceSink(nullptr);
    return;
  }
  // Keeps three kinds of record, each stored as its call name, a colon and the detail; other calls
  // are dropped.
  instrument::SetTraceSink([](const instrument::TraceRecord &record) {
    if (record.call == "os" || record.call == "SG_IO" || record.call == "usb")
      PlatformLines().push_back(record.call + ": " + record.detail);
  });
}

Library::Library(const std::string &name) {
  tools::LoadDriver("/opt/scn/lib" + name + ".so", driver_, error_);
}

Library::~Library() {
  // A library that did not load has no module to unload.
  if (driver_.module != nullptr) tools::UnloadDriver(driver_);
}

bool WriteSysfs(const std::string &file, const std::string &value) {
  std::ofstream out(file);
  out << value;
  // The stream buffers the value, so the kernel's refusal shows in the stream state only after
  // this flush.
  out.flush();
  return static_cast<bool>(out);
}

std::string ReadSysfs(const std::string &file) {
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  return text;
}

// With four arguments the third is a supplementary group; with three the list stays empty, which
// drops the groups inherited from the parent.
int OpenAs(int argc, char **argv) {
  const auto uid = static_cast<uid_t>(std::stoul(argv[0]));
  const auto gid = static_cast<gid_t>(std::stoul(argv[1]));
  std::vector<gid_t> groups;
  if (argc >= 4) groups.push_back(static_cast<gid_t>(std::stoul(argv[2])));
  const std::string path = argv[argc - 1];
  // The user id goes last: once root is given up, the groups could no longer be changed.
  if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
    return 3;
  CapturePlatformLines(true);
  HANDLE h = INVALID_HANDLE_VALUE;
  if (path.find("Usbscan") != std::string::npos) {
    std::u16string wide(path.begin(), path.end());
    h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0,
                    nullptr);
  } else {
    h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0,
                    nullptr);
  }
  // Read straight after the open, before later calls can overwrite it.
  const DWORD error = GetLastError();
  if (h != INVALID_HANDLE_VALUE) return 0;
  bool denied = false;
  bool busy = false;
  for (const std::string &line : PlatformLines()) {
    denied = denied || line.find("permission denied") != std::string::npos;
    busy = busy || line.find("device busy") != std::string::npos;
  }
  std::printf("     %s as %u: error %u%s%s\n", path.c_str(), static_cast<unsigned>(uid),
              static_cast<unsigned>(error), denied ? ", said permission denied" : "",
              busy ? ", said device busy" : "");
  // Both the error code and the platform's own line must agree; a code without its line falls
  // through to 2.
  if (error == ERROR_ACCESS_DENIED && denied) return 1;
  return error == ERROR_BUSY && busy ? 6 : 2;
}

int RunOpenAs(unsigned uid, unsigned gid, int group, const std::string &path) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    const std::string u = std::to_string(uid), g = std::to_string(gid), s = std::to_string(group);
    if (group >= 0)
      execl("/opt/scn/scn_rig", "scn_rig", "open-as", u.c_str(), g.c_str(), s.c_str(), path.c_str(),
            static_cast<char *>(nullptr));
    else
      execl("/opt/scn/scn_rig", "scn_rig", "open-as", u.c_str(), g.c_str(), path.c_str(),
            static_cast<char *>(nullptr));
    // Reached only when execl fails. Status 4 here, and 5 below for a child that did not exit
    // normally, are values OpenAs does not return.
    _exit(4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string Hex(const void *data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < length; ++i) {
    if (i != 0) out += ' ';
    // High digit first, so the bytes 0x70 0x0A give "70 0a".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

LibrarySession::LibrarySession(const char *name) : library(name) {
  if (library.Loaded()) driver = library.api().OpenDriver(RecordLog);
}

LibrarySession::~LibrarySession() {
  // Runs before the library member is destroyed, so the driver is closed while its code is still
  // loaded.
  if (driver != nullptr) library.api().CloseDriver(driver);
}

bool LibrarySession::OpenFirst() {
  if (driver == nullptr) return false;
  Dev_Desc_t found = AnyDevice();
  return library.api().GetNextDevice(driver, 1, &found) == 1 &&
         library.api().OpenDevice(driver, &found) == SCN_OK;
}

bool LibrarySession::Reopen() {
  library.api().CloseDevices(driver);
  return OpenFirst();
}

// Works on a copy: sense data written into the command does not reach the caller, who gets only
// the result code.
int LibrarySession::Cmd(Command_t c) { return library.api().Cmd(driver, &c); }

Ran RunProgram(const std::vector<std::string> &arguments) {
  Ran ran;
  int out[2];
  if (arguments.empty() || pipe(out) != 0) return ran;
  std::vector<char *> argv;
  for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    // Only standard output goes into the pipe; standard error stays the parent's.
    dup2(out[1], 1);
    close(out[0]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent's write end must go, or the read loop below would never see the end of the output.
  close(out[1]);
  char buffer[512];
  // Drained before waitpid, as a child that fills the pipe would block while the parent waited for
  // it to exit.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    ran.output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  while (!ran.output.empty() && ran.output.back() == '\n') ran.output.pop_back();
  ran.how = WIFEXITED(status)     ? "exit status " + std::to_string(WEXITSTATUS(status))
            : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                  : "ended";
  ran.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return ran;
}

bool WaitFor(const std::function<bool()> &condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last try, for a condition that came true during the final sleep. With 0.12 s it is asked
  // at about 0, 50 and 100 ms, then here at 150 ms; with zero seconds, only here.
  return condition();
}

}  // namespace scn::rig
