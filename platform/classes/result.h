// What the device classes' rules share: a request that fails with a Win32
// error.
#pragma once

#include "platform/win32.h"

namespace scn::platform {

inline bool Fail(DWORD code, DWORD &error) {
  error = code;
  return false;
}

}  // namespace scn::platform
