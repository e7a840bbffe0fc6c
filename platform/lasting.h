// What lives as long as the platform library: objects made on first use that
// must be there for every later call, from any thread, until the library
// unloads. When it unloads (a host's dlclose of the last scanner library, or
// the process ending), the work registered with AtUnload runs first (threads
// ended, devices let go), last registered first; then, when no handle, memory
// block or still-image interface is still held (so that no host can call in
// any more), every object kept with Lasting is given back, last made first. A
// host that loads and unloads the libraries over and over so leaves nothing
// behind.
#pragma once

namespace scn::platform {

void AtUnload(void (*work)());
void ReleaseAtUnload(void (*release)(void *), void *object);

template <typename T>
T *Lasting(T *object) {
  ReleaseAtUnload([](void *p) { delete static_cast<T *>(p); }, object);
  return object;
}

}  // namespace scn::platform
