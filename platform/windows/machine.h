// The machine's own devices on Windows: every device path goes to the
// system's CreateFileW and its handle's requests to the system's
// DeviceIoControl, ReadFile and WriteFile; the still-image device list and
// the device locks come from the system's still-image framework (sti.dll,
// loaded when first needed). The system's drivers check the request records,
// so this backend hands them on as they are.
#pragma once

#include "platform/backend.h"

namespace scn::platform {

Backend &WindowsMachineBackend();

}  // namespace scn::platform
