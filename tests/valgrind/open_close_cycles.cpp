// A thousand open/close cycles of one library, for Valgrind's leak check: each
// cycle opens a driver instance, walks the devices, opens both slots, runs a
// command on each, closes the devices, opens one again and closes the
// instance. At the end the platform library must count no handle, memory block
// or interface still held.
//
//   open_close_cycles LIBRARY CYCLES
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/bench/bench.h"
#include "platform/instrument/instrument.h"
#include "scanner/driver.h"

namespace {

// Picks the bench's device list by library name. A name other than the two tested gets the "sti"
// list, so a misspelt library is not refused here but fails later, when main tries to load it.
// Each list holds serials "A" and "B", which main uses to open its two devices.
std::string Devices(const std::string &library) {
  if (library == "SP_SCSI")
    return R"([{"kind": "scsi", "number": 0, "target": 0, "scanner": {"serial": "A"}},
               {"kind": "scsi", "number": 1, "target": 1, "scanner": {"serial": "B"}}])";
  if (library == "SP_QZUSB")
    return R"([{"kind": "qzusb", "number": 0, "vendorId": "0x04A9", "productId": "0x1600",
                "scanner": {"serial": "A"}},
               {"kind": "qzusb", "number": 1, "vendorId": "0x04A9", "productId": "0x1601",
                "scanner": {"serial": "B"}}])";
  return R"([{"kind": "sti", "name": "cycle0", "vendorId": "0x04C5", "scanner": {"serial": "A"}},
             {"kind": "sti", "name": "cycle1", "vendorId": "0x04C5", "scanner": {"serial": "B"}}])";
}

// The descriptor starts zeroed, so one character makes a complete, terminated serial, and passing
// 0 leaves the serial empty, as the device walk does.
Dev_Desc_t BySerial(char serial) {
  Dev_Desc_t d{};
  d.size = sizeof d;
  d.serial[0] = static_cast<uint8_t>(serial);
  return d;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LIBRARY CYCLES\n", argv[0]);
    return 2;
  }
  const std::string library = argv[1];
  const int cycles = std::atoi(argv[2]);
  std::string error;
  if (!scn::bench::LoadBench(R"({"devices": )" + Devices(library) + "}", &error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 2;
  }
  scn::tools::Driver api;
  if (!scn::tools::LoadDriver(std::string(SCN_LIBRARY_DIR) + "/lib" + library + ".so", api,
                              error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  int failures = 0;
  for (int i = 0; i < cycles; ++i) {
    void *handle = api.OpenDriver(nullptr);
    if (handle == nullptr) return 1;
    // Rebuilt after each hit because the call gets a pointer to it and may overwrite it; the walk
    // ends at the first result other than 1.
    Dev_Desc_t any = BySerial(0);
    while (api.GetNextDevice(handle, 0, &any) == 1) any = BySerial(0);
    Dev_Desc_t first = BySerial('A');
    Dev_Desc_t second = BySerial('B');
    // The comparison adds 0 or 1, so failures counts failed calls over all cycles, at most five
    // per cycle.
    failures += api.OpenDevice(handle, &first) != SCN_OK;
    failures += api.OpenDevice(handle, &second) != SCN_OK;
    uint8_t inquiry[64] = {};
    Command_t command{};
    command.cdbLength = 6;
    command.cdb[0] = 0x12;
    // INQUIRY's allocation length, 64 here, has to agree with dataLength below.
    command.cdb[4] = sizeof inquiry;
    command.data = inquiry;
    command.dataLength = sizeof inquiry;
    command.timeout = 10;
    failures += api.Cmd(handle, &command) != SCN_OK;
    // The unit number sits in the top three bits of byte 1, so 1 << 5 gives 0x20; the first
    // command left 0 there.
    command.cdb[1] = 0x20;  // slot 1
    failures += api.Cmd(handle, &command) != SCN_OK;
    api.CloseDevices(handle);
    first = BySerial('A');
    failures += api.OpenDevice(handle, &first) != SCN_OK;
    // The device just reopened is still open here, so this close has to release it too.
    api.CloseDriver(handle);
  }
  scn::tools::UnloadDriver(api);
  // Taken after the unload, so whatever the library frees on its way out is not counted as left,
  // and before ClearBench can change the counters.
  const scn::instrument::Counters left = scn::instrument::Snapshot();
  scn::bench::ClearBench();
  if (failures != 0) std::fprintf(stderr, "%d calls failed\n", failures);
  if (left.openHandles != 0 || left.memoryBlocks != 0 || left.liveInterfaces != 0)
    std::fprintf(stderr, "left: %ld handles, %ld memory blocks, %ld interfaces\n", left.openHandles,
                 left.memoryBlocks, left.liveInterfaces);
  return failures == 0 && left.openHandles == 0 && left.memoryBlocks == 0 &&
                 left.liveInterfaces == 0
             ? 0
             : 1;
}
