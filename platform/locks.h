// The locks the platform library takes. On Linux they are the standard
// library's; the Windows toolchain's standard library (GCC's win32 thread
// model) has none, so there they are the system's own: a slim reader/writer
// lock, and a critical section where the holder may take the lock again.
// Both meet the standard's Lockable requirements, so std::lock_guard,
// std::unique_lock and std::scoped_lock take them.
#pragma once

#include <mutex>

#include "platform/win32.h"

namespace scn::platform {

#if defined(_WIN32)
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;
  void lock() { AcquireSRWLockExclusive(&lock_); }
  bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != 0; }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  // For the system's condition variables (SleepConditionVariableSRW).
  SRWLOCK *native() { return &lock_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class RecursiveMutex {
 public:
  RecursiveMutex() { InitializeCriticalSection(&section_); }
  ~RecursiveMutex() { DeleteCriticalSection(&section_); }
  RecursiveMutex(const RecursiveMutex &) = delete;
  RecursiveMutex &operator=(const RecursiveMutex &) = delete;
  void lock() { EnterCriticalSection(&section_); }
  bool try_lock() { return TryEnterCriticalSection(&section_) != 0; }
  void unlock() { LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};
#else
using Mutex = std::mutex;
using RecursiveMutex = std::recursive_mutex;
#endif

}  // namespace scn::platform
