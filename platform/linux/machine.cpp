/*
 * Tests a path against each device class in turn and passes it to the first that matches;
 * still-image lists and locks both draw on MachineStillImageDevices.
 */
#include "platform/linux/machine.h"

#include "platform/classes/usb_scanner.h"
#include "platform/lasting.h"

namespace scn::platform {

namespace {

class Machine final : public Backend {
 public:
  const char *Name() const override { return "linux"; }

  std::unique_ptr<DeviceHandle> Open(std::string_view path, DWORD &error) override {
    // A match is final, unit 0 included: when the opener returns null, its error stands and no
    // later class is tried.
    if (auto n = ScsiScannerNumber(path)) return OpenScsiScanner(*n, path, error);
    if (auto n = KernelDriverNumber(path)) return OpenKernelDriverScanner(*n, path, error);
    if (IsStillImagePort(path)) return OpenStillImagePort(path, error);
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }

  bool StillImageDevices(std::vector<StillImageListing> &devices, DWORD &) override {
    devices = MachineStillImageDevices();
    return true;
  }

  std::unique_ptr<DeviceLock> MakeDeviceLock(std::u16string_view internalName,
                                             DWORD &error) override {
    // Only a name on the list gets a lock; others end in ERROR_FILE_NOT_FOUND.
    for (const StillImageListing &d : MachineStillImageDevices())
      if (d.internalName == internalName) return MachineDeviceLock(internalName);
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
};

}  // namespace

Backend &MachineBackend() {
  // Built on the first call and shared by later ones.
  static auto *machine = Lasting(new Machine);
  return *machine;
}

}  // namespace scn::platform
