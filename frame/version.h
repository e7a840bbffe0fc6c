// The library's own module and the product version in its version resource.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace scn {

// The library's module handle, stored when the process attaches the library.
extern HMODULE moduleHandle;

// The product version from the library's version resource, packed one number a
// byte (2, 0, 0, 1 gives 0x02000001); 0 when the resource is missing or cannot
// be read.
uint32_t ReadProductVersion();

// Packs a version text read as " %d,%d,%d,%d"; numbers not read count as 0.
uint32_t PackVersionText(const char *text);

}  // namespace scn
