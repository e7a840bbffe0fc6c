// The USB half of the rig: the project's gadget scanner and the checks and
// benchmarks that run against it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "checks.h"

namespace scn::rig {

// The gadget program, started for one vendor and product id; Start returns
// once the host's libusb sees the device, Stop once it is gone.
class Gadget {
 public:
  ~Gadget() { Stop(); }
  bool Start(uint16_t vendor, uint16_t product, const std::string &productText,
             const std::string &faults = "[]");
  void Stop();

 private:
  pid_t pid_ = -1;
};

struct UsbFramingCase {
  const char *name;
  uint16_t vendor;
  uint16_t product;
  bool header;
  const char *productText;   // the product string and INQUIRY product
  const char *modelProduct;  // what the descriptor's model shows of it
};
const std::vector<UsbFramingCase> &UsbFramingCases();

void UsbChecks(Checks &checks);
void UsbFaultChecks(Checks &checks);
void UsbBenchmarks(Checks &checks);
// Every library loaded, used and unloaded that many times by a host of its own.
void CycleChecks(Checks &checks, int cycles);
// scn's sessions on the debug target and the gadget, recorded, sent out on
// the output as RIG-FILE lines.
void RecordChecks(Checks &checks);

}  // namespace scn::rig
