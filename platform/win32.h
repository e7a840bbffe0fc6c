// The one place that chooses the Win32 declarations: the toolchain's
// <windows.h> on Windows, the project's own subset (implemented by
// libscnplatform.so) everywhere else. Request codes and records of the device
// classes the libraries talk to follow in devices.h.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#define SCN_STDMETHOD __stdcall
typedef WCHAR SCN_WCHAR;
#else
#include "win32_subset.h"
#define SCN_STDMETHOD
#endif

#include "devices.h"
