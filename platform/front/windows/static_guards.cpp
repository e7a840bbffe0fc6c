// The guards of function-local statics, made once by whichever thread comes
// first while the others wait. The toolchain's own (GCC's win32 thread model)
// make a semaphore for their lock on first use and never close it, so every
// load of this DLL would leave a handle behind in a host that loads and
// unloads the scanner libraries over and over. These take a slim lock and a
// condition variable instead, which hold no handle.
//
// The guard is the Itanium C++ ABI's 64-bit word: its first byte is set once
// the object is made; the second here says that a thread is making it.
#include <windows.h>

#include <cstdint>

namespace {

SRWLOCK lock = SRWLOCK_INIT;
CONDITION_VARIABLE made = CONDITION_VARIABLE_INIT;

unsigned char *Bytes(int64_t *guard) { return reinterpret_cast<unsigned char *>(guard); }

}  // namespace

extern "C" {

int __cxa_guard_acquire(int64_t *guard) {
  if (__atomic_load_n(Bytes(guard), __ATOMIC_ACQUIRE) != 0) return 0;
  AcquireSRWLockExclusive(&lock);
  for (;;) {
    if (Bytes(guard)[0] != 0) {
      ReleaseSRWLockExclusive(&lock);
      return 0;
    }
    if (Bytes(guard)[1] == 0) {
      Bytes(guard)[1] = 1;
      ReleaseSRWLockExclusive(&lock);
      return 1;  // this thread makes the object
    }
    SleepConditionVariableSRW(&made, &lock, INFINITE, 0);
  }
}

void __cxa_guard_release(int64_t *guard) {
  AcquireSRWLockExclusive(&lock);
  Bytes(guard)[1] = 0;
  __atomic_store_n(Bytes(guard), 1, __ATOMIC_RELEASE);
  ReleaseSRWLockExclusive(&lock);
  WakeAllConditionVariable(&made);
}

// The object's constructor threw: the next thread tries again.
void __cxa_guard_abort(int64_t *guard) {
  AcquireSRWLockExclusive(&lock);
  Bytes(guard)[1] = 0;
  ReleaseSRWLockExclusive(&lock);
  WakeAllConditionVariable(&made);
}

}  // extern "C"
