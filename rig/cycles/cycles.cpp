// scn_cycles: loads a scanner library as a host does, uses its first device and
// unloads it, over and over; then nothing of it may be left in the process: no
// thread, no descriptor, no mapping of the scanner library, the platform
// library or the libraries they brought in (libusb, libudev).
//
//   scn_cycles LIBRARY_FILE CYCLES [--timeout SECONDS [--read BYTES] [--strike COMMAND]]
//
// Each cycle: dlopen, OpenDriver, GetNextDevice and OpenDevice of the first
// device, TEST UNIT READY, CloseDevices, CloseDriver, dlclose. Prints one line
// with the time a cycle took and what was left; exit status 0 when every cycle
// worked and nothing was left, 1 otherwise. The program links neither the
// platform library nor libusb, so that only the host's dlclose can let them go.
//
// With --timeout the command is one that meets a fault: a TEST UNIT READY
// (with --read a READ BUFFER of BYTES) with that time-out, after the shell
// COMMAND of --strike has run on the open device. Its result and how long it
// took are told, not checked, and the library unloads while the kernel may
// still hold the command; the mappings and descriptors must be gone at once,
// and the threads within 30 s (the line tells when the last one ended).
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scanner/driver.h"
#include "tests/support/records.h"

namespace {

void SCN_CALL Quiet(int, const char *, ...) {}

// The entries of a /proc/self folder, each with what it links to.
std::set<std::string> Entries(const char *folder) {
  std::set<std::string> names;
  DIR *dir = opendir(folder);
  if (dir == nullptr) return names;
  const int own = dirfd(dir);
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == std::to_string(own)) continue;
    char target[256] = {};
    const std::string path = std::string(folder) + "/" + name;
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    names.insert(n > 0 ? name + " -> " + std::string(target, static_cast<size_t>(n)) : name);
  }
  closedir(dir);
  return names;
}

// The mappings of the libraries a cycle loads.
std::set<std::string> LibraryMappings() {
  std::set<std::string> found;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash);
    for (const char *name : {"libSP_", "libscnplatform", "libusb-1.0", "libudev"})
      if (file.find(name) != std::string::npos) found.insert(file);
  }
  return found;
}

std::string Join(const std::set<std::string> &items) {
  std::string out;
  for (const std::string &item : items) out += (out.empty() ? "" : ", ") + item;
  return out.empty() ? "none" : out;
}

// The command of --timeout, and what it gave.
struct Struck {
  int timeout = 0;
  uint32_t read = 0;
  std::string strike;
  int result = 0;
  double seconds = 0;
};

// One cycle; empty when it worked, else what failed.
std::string Cycle(const std::string &file, int cycle, Struck *struck) {
  scn::tools::Driver driver;
  std::string error;
  if (!scn::tools::LoadDriver(file, driver, error)) return "load: " + error;
  std::string failed;
  void *handle = driver.OpenDriver(Quiet);
  Dev_Desc_t device = scn::test::AnyDevice();
  if (handle == nullptr) {
    failed = "OpenDriver";
  } else if (driver.GetNextDevice(handle, 1, &device) != 1) {
    failed = "GetNextDevice found no device";
  } else if (const int opened = driver.OpenDevice(handle, &device); opened != SCN_OK) {
    failed = "OpenDevice " + scn::tools::ResultName(opened);
  } else if (struck != nullptr) {
    static std::vector<uint8_t> data;
    data.resize(struck->read);
    const uint32_t n = struck->read;
    Command_t c =
        n == 0 ? scn::test::MakeCommand({0x00, 0, 0, 0, 0, 0}, nullptr, 0, 0, struck->timeout)
               : scn::test::MakeCommand({0x3C, 0x02, 0, 0, 0, 0, static_cast<uint8_t>(n >> 16),
                                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0},
                                        data.data(), n, 0, struck->timeout);
    if (!struck->strike.empty() && std::system(struck->strike.c_str()) != 0)
      failed = "--strike " + struck->strike;
    const auto start = std::chrono::steady_clock::now();
    struck->result = driver.Cmd(handle, &c);
    struck->seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    driver.CloseDevices(handle);
  } else {
    Command_t tur = scn::test::MakeCommand({0x00, 0, 0, 0, 0, 0});
    const int r = driver.Cmd(handle, &tur);
    // A device may have a unit attention to tell the first time.
    if (r != SCN_OK && !(cycle == 0 && r == SCN_E_CHECK_CONDITION))
      failed = "TEST UNIT READY " + scn::tools::ResultName(r);
    driver.CloseDevices(handle);
  }
  if (handle != nullptr) driver.CloseDriver(handle);
  scn::tools::UnloadDriver(driver);
  return failed;
}

}  // namespace

int main(int argc, char **argv) {
  Struck struck;
  bool striking = false;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--timeout") {
      striking = true;
      struck.timeout = std::atoi(argv[i + 1]);
    } else if (option == "--read") {
      struck.read = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 0));
    } else if (option == "--strike") {
      struck.strike = argv[i + 1];
    } else {
      argc = 0;
    }
  }
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr,
                 "usage: scn_cycles LIBRARY_FILE CYCLES [--timeout SECONDS [--read BYTES] "
                 "[--strike COMMAND]]\n");
    return 2;
  }
  const std::string file = argv[1];
  const int cycles = std::atoi(argv[2]);
  const std::set<std::string> threads = Entries("/proc/self/task");
  const std::set<std::string> fds = Entries("/proc/self/fd");
  const std::set<std::string> mapped = LibraryMappings();
  const size_t heapBefore = mallinfo2().uordblks;
  std::string failed;
  int done = 0;
  std::string afterFirst = "none";
  const auto start = std::chrono::steady_clock::now();
  for (; done < cycles && failed.empty(); ++done) {
    failed = Cycle(file, done, striking ? &struck : nullptr);
    if (done == 0) afterFirst = Join(LibraryMappings());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::set<std::string> threadsLeft, fdsLeft;
  for (const std::string &f : Entries("/proc/self/fd"))
    if (fds.count(f) == 0) fdsLeft.insert(f);
  std::set<std::string> mappedLeft;
  for (const std::string &m : LibraryMappings())
    if (mapped.count(m) == 0) mappedLeft.insert(m);
  const auto unloaded = std::chrono::steady_clock::now();
  double threadsEnded = 0;
  for (;;) {
    threadsLeft.clear();
    for (const std::string &t : Entries("/proc/self/task"))
      if (threads.count(t) == 0) threadsLeft.insert(t);
    threadsEnded =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - unloaded).count();
    // A command the kernel still held at the unload may keep a thread of
    // the kernel's closing until the kernel gives it back.
    if (threadsLeft.empty() || !striking || threadsEnded > 30) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Told, not checked: what the host's heap kept of the loads.
  const double heapGrown =
      (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heapBefore)) / 1024;
  std::printf(
      "%s: %d cycles, %.1f ms a cycle; left: threads %s; descriptors %s; mappings %s; "
      "heap in use %+.0f KiB",
      file.c_str(), done, done > 0 ? seconds / done * 1e3 : 0.0, Join(threadsLeft).c_str(),
      Join(fdsLeft).c_str(), Join(mappedLeft).c_str(), heapGrown);
  if (striking)
    std::printf("; the command gave %s after %.2f s; threads ended %.1f s after the unload",
                scn::tools::ResultName(struck.result).c_str(), struck.seconds, threadsEnded);
  if (!failed.empty()) std::printf("; cycle %d failed: %s", done, failed.c_str());
  if (afterFirst != "none") std::printf("; still mapped after the first: %s", afterFirst.c_str());
  std::printf("\n");
  const bool clean = failed.empty() && done == cycles && threadsLeft.empty() && fdsLeft.empty() &&
                     mappedLeft.empty();
  return clean ? 0 : 1;
}
