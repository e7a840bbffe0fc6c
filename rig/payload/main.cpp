// The rig's test program, run inside the virtual machine as root: it drives
// the platform library and the scanner libraries against the kernel's SCSI
// debug target and the project's USB gadget, and measures them beside bare
// loops on the same devices.
//
//   scn_rig [GROUP...]     (no argument: every group)
//
// Groups: sg (the platform's SCSI generic backend), scsi (SP_SCSI), usb (the
// libusb backend, SP_QZUSB and SP_USB on the gadget), benchmarks, cycles (each
// library loaded, used and unloaded by a host, 1000 times or N with
// cycles=N), record (scn's sessions recorded and sent out for the replay on
// the host, rig/replay), remote (the scanners exported over USB/IP and iSCSI
// from a second host, and figures), faults (the fault campaign through the
// three libraries, with its table).
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "checks.h"
#include "remote.h"
#include "usb.h"

namespace {
// A crash inside the virtual machine leaves only its output: say where.
void Crashed(int signal) {
  void *frames[64];
  const int n = backtrace(frames, 64);
  std::fprintf(stderr, "scn_rig: signal %d\n", signal);
  backtrace_symbols_fd(frames, n, 2);
  _exit(128 + signal);
}
}  // namespace

int main(int argc, char **argv) {
  signal(SIGSEGV, Crashed);
  signal(SIGABRT, Crashed);
  // scn_rig open-as UID GID [SUPPLEMENTARY_GID] PATH: opens one device path as
  // that user, in a process of its own (libusb does not cross a fork).
  if (argc >= 5 && std::string(argv[1]) == "open-as") return scn::rig::OpenAs(argc - 2, argv + 2);
  if (argc >= 2 && std::string(argv[1]) == "application-host")
    return scn::rig::ApplicationHost(argc - 2, argv + 2);
  if (argc >= 2 && std::string(argv[1]) == "remote-measure")
    return scn::rig::RemoteMeasure(argc - 2, argv + 2);
  // scn_rig library-as UID GID [SUPPLEMENTARY_GID] LIBRARY: the same for a library.
  if (argc >= 5 && std::string(argv[1]) == "library-as")
    return scn::rig::LibraryAs(argc - 2, argv + 2);
  std::set<std::string> groups;
  int cycles = 1000;
  double dropped = 700;  // seconds the group dropped waits for the kernel's recovery
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("cycles=", 0) == 0) {
      cycles = std::atoi(arg.c_str() + 7);
      groups.insert("cycles");
    } else if (arg.rfind("dropped=", 0) == 0) {
      dropped = std::atof(arg.c_str() + 8);
      groups.insert("dropped");
    } else {
      groups.insert(arg);
    }
  }
  const auto wanted = [&](const char *group) { return groups.empty() || groups.count(group) != 0; };
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  scn::rig::Checks checks;
  if (wanted("sg")) scn::rig::ScsiPlatformChecks(checks);
  if (wanted("scsi")) scn::rig::ScsiLibraryChecks(checks);
  if (wanted("usb")) scn::rig::UsbChecks(checks);
  if (wanted("benchmarks")) {
    scn::rig::ScsiBenchmarks(checks);
    scn::rig::UsbBenchmarks(checks);
  }
  if (wanted("cycles")) scn::rig::CycleChecks(checks, cycles);
  if (wanted("record")) scn::rig::RecordChecks(checks);
  if (wanted("faults")) scn::rig::CampaignChecks(checks);
  if (wanted("remote")) {
    scn::rig::RemoteChecks(checks);
    scn::rig::RemoteBenchmarks(checks);
  }
  // A command dropped behind the iSCSI target: the kernel's recovery takes
  // minutes, so the group runs only when named.
  if (groups.count("dropped") != 0) scn::rig::RemoteChecks(checks, dropped);
  // Last: it deletes and adds SCSI devices.
  if (wanted("sg")) scn::rig::ScsiHotplugChecks(checks);
  checks.PrintSummary();
  return checks.Failed() == 0 ? 0 : 1;
}
