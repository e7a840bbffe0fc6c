// Objects made and let go for every command, such as the handles of a host
// that opens its device anew for each command: their blocks come from a short
// list of blocks given back before, so that once the list holds one, opening
// and closing allocates nothing. A class T derives from Recycled<T> (and is
// final, so that every block has T's size).
#pragma once

#include <cstddef>
#include <mutex>
#include <new>

#include "platform/lasting.h"
#include "platform/locks.h"

namespace scn::platform {

template <class T>
class Recycled {
 public:
  static void *operator new(std::size_t size) {
    static_assert(sizeof(T) >= sizeof(Free));
    if (size == sizeof(T)) {
      Blocks &b = List();
      std::lock_guard lock(b.mutex);
      if (Free *block = b.head) {
        b.head = block->next;
        --b.count;
        return block;
      }
    }
    return ::operator new(size);
  }

  static void operator delete(void *block, std::size_t size) {
    if (block == nullptr) return;
    if (size == sizeof(T)) {
      Blocks &b = List();
      std::lock_guard lock(b.mutex);
      if (!b.closed && b.count < kKept) {
        b.head = ::new (block) Free{b.head};
        ++b.count;
        return;
      }
    }
    ::operator delete(block);
  }

  // Frees the blocks kept, and keeps none from now on: the library unloads.
  static void LetBlocksGo() {
    Blocks &b = List();
    std::lock_guard lock(b.mutex);
    b.closed = true;
    while (Free *block = b.head) {
      b.head = block->next;
      ::operator delete(block);
    }
    b.count = 0;
  }

 private:
  static constexpr int kKept = 16;
  struct Free {
    Free *next;
  };
  struct Blocks {
    scn::platform::Mutex mutex;
    Free *head = nullptr;
    int count = 0;
    bool closed = false;
  };
  static Blocks &List() {
    static auto *blocks = Lasting(new Blocks);
    return *blocks;
  }
};

}  // namespace scn::platform
