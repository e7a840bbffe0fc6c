// The machine's own devices behind the Windows device paths: SCSI generic
// devices behind "\\.\SCANNER%d", USB scanners through libusb behind
// "\\.\QZUSBSC%d" and the still-image port names.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/backend.h"

namespace scn::platform {

// The backend of the machine's devices; it routes a path to the backend of its
// device class.
Backend &MachineBackend();

// The number behind a device path's prefix ("\\.\SCANNER" in "\\.\SCANNER3"),
// the prefix compared without regard to case as Windows compares device names;
// none when the path has another prefix or anything but digits after it.
std::optional<unsigned> DeviceNumber(std::string_view path, std::string_view prefix);

// The n-th SCSI generic device of peripheral type scanner (6) or processor (3),
// counted in the order of the sg numbers.
std::unique_ptr<DeviceHandle> OpenScsiScanner(unsigned n, std::string_view path, DWORD &error);

// The n-th USB scanner (a device with bulk-in and bulk-out endpoints whose
// vendor and product the framing table knows), in the order of bus and ports,
// as the maker's kernel driver shows it.
std::unique_ptr<DeviceHandle> OpenKernelDriverScanner(unsigned n, std::string_view path,
                                                      DWORD &error);

// A USB scanner by its still-image port name, "\\.\Usbscan-" and the
// kernel's name of its place on the bus ("1-1.2"), as the scanner class driver
// shows it; IsStillImagePort tells such names.
std::unique_ptr<DeviceHandle> OpenStillImagePort(std::string_view path, DWORD &error);
bool IsStillImagePort(std::string_view path);

// One entry of the still-image device list of the machine's USB scanners.
struct StillImageListing {
  std::u16string internalName;
  std::u16string portName;
  std::u16string localName;  // the product string: the friendly name
  std::u16string vendorDescription;
  std::u16string deviceDescription;
};
std::vector<StillImageListing> MachineStillImageDevices();

// The still-image framework's device lock, one for each IStiDevice: a lock
// between processes that Lock waits for at most the time-out it is given;
// a holder may take it again (levels), Unlock gives back one level.
class DeviceLock {
 public:
  virtual ~DeviceLock() = default;
  virtual HRESULT Lock(DWORD milliseconds) = 0;
  virtual HRESULT Unlock() = 0;
};
std::unique_ptr<DeviceLock> MachineDeviceLock(const std::u16string &internalName);

}  // namespace scn::platform
