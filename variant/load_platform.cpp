// The bench variant of a scanner DLL reaches the system through
// scnplatform.dll for the Win32 functions that the platform library stands in
// for (platform/scnplatform.def): this file defines the import slots of those
// functions (the __imp_ pointers that every call of a dllimport function goes
// through), so that the linker takes them in place of KERNEL32's, and fills
// them from the scnplatform.dll that lies beside this DLL.
//
// Windows would look for a dependency of a DLL that a host loads by its full
// path as if the DLL had been loaded by its bare name (the host's folder, the
// system folders, PATH), so a host that loads a variant from a folder of its
// own would get no scnplatform.dll or another one. The variant's entry point
// therefore loads the platform library by its full path, from this DLL's own
// folder, before the C runtime starts (whose start-up already calls some of
// those functions), and gives it back after the runtime has finished, so that
// a host's FreeLibrary of the variant unloads both. Without scnplatform.dll
// beside it, the variant does not load: the host's LoadLibrary fails (1114,
// a DLL initialisation failure), and the variant says which file it looked
// for to the debugger (OutputDebugString), where a host without a console
// has it seen.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <iterator>

#if defined(__i386__)
#define SCN_IMPORT_SLOT(name, bytes) "__imp__" #name "@" #bytes
#else
#define SCN_IMPORT_SLOT(name, bytes) "__imp_" #name
#endif

// One slot of each function, and the table that names them.
#define SCN_PLATFORM_IMPORT(name, bytes)                                  \
  extern "C" void *scn_slot_##name __asm__(SCN_IMPORT_SLOT(name, bytes)); \
  void *scn_slot_##name = nullptr;
#include "platform_imports.inc"
#undef SCN_PLATFORM_IMPORT

namespace {

struct Slot {
  const char *name;
  void **slot;
};
#define SCN_PLATFORM_IMPORT(name, bytes) {#name, &scn_slot_##name},
constexpr Slot kSlots[] = {
#include "platform_imports.inc"
};
#undef SCN_PLATFORM_IMPORT

constexpr wchar_t kPlatformFile[] = L"scnplatform.dll";

HMODULE platform = nullptr;
bool runtimeStarted = false;

// The scnplatform.dll of the folder of MODULE, by its full path, or nullptr
// if there is none. Paths are taken at full length, not MAX_PATH; the loader
// runs one entry point at a time, so one buffer serves. Nothing here may call
// a function of the slots: they are not filled yet.
wchar_t path[32768];

HMODULE LoadPlatformBeside(HMODULE module) {
  path[0] = L'\0';
  const DWORD length = GetModuleFileNameW(module, path, std::size(path));
  if (length == 0 || length >= std::size(path)) {
    path[0] = L'\0';
    return nullptr;
  }
  DWORD folder = length;
  while (folder > 0 && path[folder - 1] != L'\\' && path[folder - 1] != L'/') --folder;
  if (folder + std::size(kPlatformFile) > std::size(path)) {
    path[0] = L'\0';
    return nullptr;
  }
  wmemcpy(path + folder, kPlatformFile, std::size(kPlatformFile));
  return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// The address of an export of a loaded module, read from its export table
// (GetProcAddress is one of the slots). Forwarded exports are not followed:
// the platform library defines each of its functions itself.
void *FindExport(HMODULE module, const char *name) {
  const auto *base = reinterpret_cast<const unsigned char *>(module);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &entry =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (entry.VirtualAddress == 0) return nullptr;
  const auto *exports =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + entry.VirtualAddress);
  const auto *names = reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
  const auto *ordinals = reinterpret_cast<const WORD *>(base + exports->AddressOfNameOrdinals);
  const auto *functions = reinterpret_cast<const DWORD *>(base + exports->AddressOfFunctions);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    if (std::strcmp(reinterpret_cast<const char *>(base + names[i]), name) != 0) continue;
    const DWORD address = functions[ordinals[i]];
    if (address >= entry.VirtualAddress && address < entry.VirtualAddress + entry.Size)
      return nullptr;
    return const_cast<unsigned char *>(base + address);
  }
  return nullptr;
}

// "VARIANT: cannot load PLATFORM (error N): a bench variant needs the
// scnplatform.dll of its own folder" to the debugger; path holds the file
// looked for, or nothing when even its name could not be made.
// The thread's last error as the system keeps it (GetLastError is one of the
// slots): the field of the thread's environment block that GetLastError reads.
DWORD SystemLastError() {
  DWORD error = 0;
#if defined(__i386__)
  __asm__ volatile("movl %%fs:0x34, %0" : "=r"(error));
#else
  __asm__ volatile("movl %%gs:0x68, %0" : "=r"(error));
#endif
  return error;
}

// Built by hand: the C runtime has not started.
void SayNoPlatform(HMODULE module, DWORD error) {
  static wchar_t self[32768], line[70000];
  if (GetModuleFileNameW(module, self, std::size(self)) == 0) self[0] = L'\0';
  size_t at = 0;
  const auto append = [&](const wchar_t *text) {
    while (*text != L'\0' && at + 1 < std::size(line)) line[at++] = *text++;
  };
  wchar_t number[12];
  size_t digits = std::size(number) - 1;
  number[digits] = L'\0';
  do {
    number[--digits] = static_cast<wchar_t>(L'0' + error % 10);
    error /= 10;
  } while (error != 0 && digits > 0);
  append(self);
  append(L": cannot load ");
  append(path[0] != L'\0' ? path : kPlatformFile);
  append(L" (error ");
  append(number + digits);
  append(L"): a bench variant needs the scnplatform.dll of its own folder\n");
  line[at] = L'\0';
  OutputDebugStringW(line);
}

bool FillSlots(HMODULE module) {
  for (const Slot &slot : kSlots) {
    *slot.slot = FindExport(module, slot.name);
    if (*slot.slot == nullptr) return false;
  }
  return true;
}

}  // namespace

// The C runtime's entry point of a DLL, which starts and ends the runtime and
// calls DllMain.
extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE instance, DWORD reason, LPVOID reserved);

// The variant's entry point (the link names it).
extern "C" BOOL WINAPI ScnVariantEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    platform = LoadPlatformBeside(instance);
    if (platform == nullptr) {
      SayNoPlatform(instance, SystemLastError());
      return FALSE;
    }
    if (!FillSlots(platform)) {
      FreeLibrary(platform);
      platform = nullptr;
      return FALSE;
    }
    runtimeStarted = DllMainCRTStartup(instance, reason, reserved) != FALSE;
    return runtimeStarted ? TRUE : FALSE;
  }
  BOOL result = TRUE;
  if (runtimeStarted) result = DllMainCRTStartup(instance, reason, reserved);
  if (reason == DLL_PROCESS_DETACH) {
    runtimeStarted = false;
    // At the process's end the system unloads every module itself.
    if (platform != nullptr && reserved == nullptr) FreeLibrary(platform);
    platform = nullptr;
  }
  return result;
}
