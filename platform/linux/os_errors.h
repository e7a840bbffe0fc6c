// The real-device backends meet the operating system here: each backend maps
// the errors it can get (errno values, libusb codes) to Win32 codes through a
// table of its own, and tells what it could not map, or what a user must fix
// (a device that is busy or not permitted), through OsLog.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/win32.h"

namespace scn::platform {

// One row of a backend's error table: an OS error code and its Win32 code.
struct OsErrorMapping {
  int osError;
  DWORD win32;
};

// The Win32 code for osError by the table. An error that the table lacks is
// reported as ERROR_GEN_FAILURE and logged with what was being done and the OS
// text (errorText), so that the table can grow where a device needs it.
DWORD MapOsError(std::span<const OsErrorMapping> table, int osError, const std::string &what,
                 const std::string &errorText);

// The same with strerror's text for an errno value.
DWORD MapErrno(std::span<const OsErrorMapping> table, int error, const std::string &what);

// One line about the machine's devices: to the trace sink while tracing, to
// standard error otherwise, prefixed "scnplatform: ".
void OsLog(const std::string &line);

// A device the process may not use (EACCES, EPERM) or that another holds
// (EBUSY) is worth a line of its own whenever it is met: the user can fix it.
void LogOpenRefusal(const std::string &node, const std::string &path, int error);

}  // namespace scn::platform
