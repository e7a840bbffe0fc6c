/*
 * Keeps a fixed table of callbacks and runs them from a static object's destructor as the library
 * unloads. The AtUnload work runs first and the ReleaseAtUnload objects go after it, both newest
 * first, so later entries may rely on earlier ones.
 */
#include "platform/lasting.h"

#include <atomic>
#include <algorithm>
#include <cstddef>

#include "platform/instrument/instrument.h"

namespace scn::platform {

namespace {

struct Entry {
  void (*work)() = nullptr;
  void (*release)(void *) = nullptr;
  void *object = nullptr;
};

// A fixed table, so that registering allocates nothing and works from the
// first static initialiser on.
constexpr size_t kEntries = 256;
Entry entries[kEntries];
std::atomic<size_t> used{0};

void Add(Entry entry) {
  // The count goes on past the table's end while the entry is dropped, hence the min where it is
  // read.
  const size_t at = used.fetch_add(1);
  if (at < kEntries) entries[at] = entry;
}

struct Unloading {
  ~Unloading() {
    for (size_t i = std::min(used.load(), kEntries); i-- > 0;)
      if (entries[i].work != nullptr) entries[i].work();
    // Taken after the work has run, so whatever that gave back no longer counts. If the host still
    // holds a block, handle or interface, the objects stay, since it may yet call into them.
    const instrument::Counters held = instrument::Snapshot();
    if (held.memoryBlocks != 0 || held.openHandles != 0 || held.liveInterfaces != 0) return;
    for (size_t i = std::min(used.load(), kEntries); i-- > 0;)
      if (entries[i].release != nullptr) entries[i].release(entries[i].object);
    used = 0;
  }
} unloading;

}  // namespace

void AtUnload(void (*work)()) { Add({work, nullptr, nullptr}); }

void ReleaseAtUnload(void (*release)(void *), void *object) { Add({nullptr, release, object}); }

}  // namespace scn::platform
