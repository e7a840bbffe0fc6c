// The semaphores that the toolchain's static runtime makes inside this DLL,
// given back when a host unloads it. In a 32-bit build the unwinder (DWARF
// frames, GCC 12's win32 threads) makes a semaphore for the lock of its list
// of registered frames as the DLL starts and never closes it, so every load
// and unload of the platform library would leave a handle behind. The
// runtime's calls of CreateSemaphoreW and CloseHandle go through the import
// slots defined here (the linker takes them in place of KERNEL32's), which
// keep the semaphores that are open; the DLL's entry point closes those the
// runtime left once it has finished with them.
#if defined(__i386__)
#include <windows.h>

#include <iterator>

namespace {

using CreateSemaphoreFunction = HANDLE(WINAPI *)(LPSECURITY_ATTRIBUTES, LONG, LONG, LPCWSTR);
using CloseHandleFunction = BOOL(WINAPI *)(HANDLE);

SRWLOCK lock = SRWLOCK_INIT;
HANDLE open[16] = {};  // the runtime makes two or three

template <typename F>
F System(const char *name) {
  return reinterpret_cast<F>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

HANDLE WINAPI KeptCreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initial, LONG maximum,
                                   LPCWSTR name) {
  static const auto create = System<CreateSemaphoreFunction>("CreateSemaphoreW");
  const HANDLE made = create(attributes, initial, maximum, name);
  if (made == nullptr || name != nullptr) return made;
  AcquireSRWLockExclusive(&lock);
  for (HANDLE &place : open) {
    if (place == nullptr) {
      place = made;
      break;
    }
  }
  ReleaseSRWLockExclusive(&lock);
  return made;
}

CloseHandleFunction SystemCloseHandle() {
  static const auto close = System<CloseHandleFunction>("CloseHandle");
  return close;
}

BOOL WINAPI KeptCloseHandle(HANDLE handle) {
  if (handle != nullptr) {
    AcquireSRWLockExclusive(&lock);
    for (HANDLE &place : open)
      if (place == handle) place = nullptr;
    ReleaseSRWLockExclusive(&lock);
  }
  return SystemCloseHandle()(handle);
}

}  // namespace

extern "C" {
void *scn_create_semaphore_slot __asm__("__imp__CreateSemaphoreW@16") =
    reinterpret_cast<void *>(&KeptCreateSemaphoreW);
void *scn_close_handle_slot __asm__("__imp__CloseHandle@4") =
    reinterpret_cast<void *>(&KeptCloseHandle);

// The C runtime's entry point of a DLL, which starts and ends the runtime and
// calls DllMain.
BOOL WINAPI DllMainCRTStartup(HANDLE instance, DWORD reason, LPVOID reserved);

// The platform library's entry point (the link names it).
BOOL WINAPI ScnPlatformEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  const BOOL result = DllMainCRTStartup(instance, reason, reserved);
  // Unloaded by FreeLibrary (at the process's end the system closes all).
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    for (HANDLE &place : open) {
      if (place != nullptr) SystemCloseHandle()(place);
      place = nullptr;
    }
  }
  return result;
}
}  // extern "C"
#endif
