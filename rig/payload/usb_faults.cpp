#include "usb.h"

namespace scn::rig {
void UsbFaultChecks(Checks &) {}
void UsbBenchmarks(Checks &) {}
}  // namespace scn::rig
