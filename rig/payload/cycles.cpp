// Each scanner library loaded, used and unloaded over and over by a host
// (scn_cycles, a process of its own that links neither the platform library
// nor libusb): afterwards nothing of the libraries is left in it and nothing
// crashed. SP_SCSI on the debug target, SP_QZUSB and SP_USB on the gadget.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "usb.h"

namespace scn::rig {

void CycleChecks(Checks &checks, int cycles) {
  checks.Note("-- libraries loaded, used and unloaded " + std::to_string(cycles) +
              " times each by a host");
  const UsbFramingCase &c = UsbFramingCases()[1];  // "C": both USB libraries take it
  Gadget gadget;
  if (!checks.Expect(gadget.Start(c.vendor, c.product, c.productText),
                     "cycles: the gadget comes up"))
    return;
  // Seeing the gadget, this process opened it; it lets the device go a
  // moment after.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (const char *library : {"SP_SCSI", "SP_QZUSB", "SP_USB"}) {
    const std::string file = "/opt/scn/lib" + std::string(library) + ".so";
    const std::string count = std::to_string(cycles);
    int out[2];
    if (pipe(out) != 0) return;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl("/opt/scn/scn_cycles", "scn_cycles", file.c_str(), count.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
      said.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    while (!said.empty() && said.back() == '\n') said.pop_back();
    checks.Note(said);
    const std::string how = WIFEXITED(status)   ? "exit status " + std::to_string(WEXITSTATUS(status))
                            : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                  : "ended";
    checks.Expect(WIFEXITED(status) && WEXITSTATUS(status) == 0,
                  std::string(library) + ": " + count +
                      " cycles of load, open, command, close, unload leave no thread, descriptor "
                      "or mapping, and nothing crashed",
                  how);
  }
}

}  // namespace scn::rig
