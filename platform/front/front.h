// What the parts of the front share. Each Win32 function the front serves is
// defined as SCN_WIN32(Name): under its published name in libscnplatform.so;
// in scnplatform.dll as scn_Name with the system's calling convention, which
// the DLL's module definition exports under the published name, so that
// inside the DLL the published names stay the system's own functions, which
// the DLL itself calls (the machine's devices, its files, the last error).
#pragma once

#include "platform/win32.h"

#if defined(_WIN32)
#define SCN_WIN32(name) WINAPI scn_##name
#else
#define SCN_WIN32(name) name
#endif

namespace scn::platform {

// A block as the front's LocalAlloc gives it, counted, given back with its
// LocalFree (the still-image device list).
HLOCAL LocalBlock(UINT flags, SIZE_T bytes);

}  // namespace scn::platform
