// The machine's own devices behind the Windows device paths: SCSI generic
// devices behind "\\.\SCANNER%d", USB scanners through libusb behind
// "\\.\QZUSBSC%d" and the still-image port names.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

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

}  // namespace scn::platform
