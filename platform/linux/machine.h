// The machine's own devices behind the Windows device paths: SCSI generic
// devices behind "\\.\SCANNER%d", USB scanners through libusb behind
// "\\.\QZUSBSC%d" and the still-image port names, and the still-image
// framework's list and device lock for those USB scanners.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/backend.h"
#include "platform/classes/scsi_scanner.h"

namespace scn::platform {

// The backend of the machine's devices; it routes a path to the backend of its
// device class.
Backend &MachineBackend();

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

// Lets every USB device that lingers after its last handle closed go at once,
// for another program to claim (a test that hands the device over).
void LetLingeringUsbDevicesGo();

// The still-image device list of the machine's USB scanners: every device of
// a vendor the framing table knows that has a bulk-in and a bulk-out endpoint,
// whatever its product, as a device list on Windows shows what the vendor's
// installation names.
std::vector<StillImageListing> MachineStillImageDevices();

// The still-image framework's device lock, one for each IStiDevice: a lock
// between processes (a word in a file of /run/lock that every locking process
// maps), which a process that ends while holding it gives back.
std::unique_ptr<DeviceLock> MachineDeviceLock(std::u16string_view internalName);

}  // namespace scn::platform
