// Global and local memory: plain heap blocks, zero-filled on request.
#include <cstdlib>
#include <cstring>

#include "platform/backend.h"
#include "platform/front/front.h"
#include "platform/instrument/instrument.h"
#include "platform/win32.h"

namespace {

void *Allocate(UINT flags, SIZE_T bytes) {
  void *block = (flags & GMEM_ZEROINIT) != 0 ? std::calloc(1, bytes == 0 ? 1 : bytes)
                                             : std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  scn::instrument::CountAllocation(+1);
  return block;
}

void *Release(void *block) {
  if (block == nullptr) return nullptr;
  scn::instrument::CountAllocation(-1);
  std::free(block);
  return nullptr;
}

}  // namespace

HLOCAL scn::platform::LocalBlock(UINT flags, SIZE_T bytes) { return Allocate(flags, bytes); }

extern "C" {

// A platform that refuses to serve devices (a bench file that cannot be used)
// refuses the global blocks in which the libraries make their driver
// instances, so that a host cannot start on devices it did not ask for.
HGLOBAL SCN_WIN32(GlobalAlloc)(UINT flags, SIZE_T bytes) {
  if (scn::instrument::FailThisCall("GlobalAlloc")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (const scn::platform::Refusal *refusal = scn::platform::Refused()) {
    SetLastError(refusal->error);
    return nullptr;
  }
  return Allocate(flags, bytes);
}
HGLOBAL SCN_WIN32(GlobalFree)(HGLOBAL memory) { return Release(memory); }
HLOCAL SCN_WIN32(LocalAlloc)(UINT flags, SIZE_T bytes) {
  return scn::platform::LocalBlock(flags, bytes);
}
HLOCAL SCN_WIN32(LocalFree)(HLOCAL memory) { return Release(memory); }

}  // extern "C"
