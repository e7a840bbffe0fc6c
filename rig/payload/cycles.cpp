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
    const Ran ran = RunProgram({"/opt/scn/scn_cycles", file, count});
    checks.Note(ran.output);
    checks.Expect(ran.ok,
                  std::string(library) + ": " + count +
                      " cycles of load, open, command, close, unload leave no thread, descriptor "
                      "or mapping, and nothing crashed",
                  ran.how);
  }
}

}  // namespace scn::rig
