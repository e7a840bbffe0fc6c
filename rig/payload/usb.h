// The USB half of the rig: the project's gadget scanner and the checks and
// benchmarks that run against it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "checks.h"

namespace scn::rig {

// The gadget program, started for one vendor and product id; Start returns
// once the host's libusb sees the device (or, with seenHere false, once the
// dummy bus has it: a host that does not see that bus), Stop once it is gone.
class Gadget {
 public:
  ~Gadget() { Stop(); }
  bool Start(uint16_t vendor, uint16_t product, const std::string &productText,
             const std::string &faults = "[]", bool seenHere = true);
  void Stop();

 private:
  pid_t pid_ = -1;
  bool seenHere_ = true;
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

// Where the USB libraries meet the gadget: how it is brought up for the
// application, and what the device walk names it there.
struct UsbRoad {
  std::string label;    // shown after a check's library and framing
  std::string qzName;   // SP_QZUSB's device name, "QZUSB0"
  std::string stiName;  // SP_USB's, the port name's last part, "Usbscan-1-1"
  std::function<bool(Gadget &, const UsbFramingCase &, const std::string &faults)> bringUp;
};
const UsbRoad &LocalUsbRoad();

// Sets the checks' window on slot 0, starts the scan and reads length bytes.
int ScanAndRead(const tools::Driver &api, void *driver, uint8_t *data, uint32_t length);
// The first 512 KiB of the image the gadget streams for the checks' window.
std::vector<uint8_t> ExpectedUsbImage();
// One library on one framing: the walk, commands, 512 KiB both ways.
void UsbLibraryChecks(Checks &checks, const UsbRoad &road, const char *library,
                      const UsbFramingCase &c, const std::vector<uint8_t> &expected);
// A stalled pipe and its reset, in each library and framing that differ.
void UsbStallChecks(Checks &checks, const UsbRoad &road);

void UsbChecks(Checks &checks);
void UsbFaultChecks(Checks &checks);
void UsbBenchmarks(Checks &checks);
// Every library loaded, used and unloaded that many times by a host of its own.
void CycleChecks(Checks &checks, int cycles);
// scn's sessions on the debug target and the gadget, recorded, sent out on
// the output as RIG-FILE lines.
void RecordChecks(Checks &checks);

}  // namespace scn::rig
