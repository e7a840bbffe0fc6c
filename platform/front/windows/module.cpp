// Modules on Windows: the system's own, except for the still-image framework,
// which this DLL serves itself. A library that loads "sti.dll" through the
// platform gets this DLL, whose StiCreateInstanceW leads to the backend that
// serves the process: a load takes a reference on this DLL, which the
// system's FreeLibrary gives back.
#include <cstring>

#include "platform/front/front.h"
#include "platform/instrument/instrument.h"

namespace {

// This DLL, with a reference more when asked.
HMODULE ThisModule(bool reference = false) {
  HMODULE found = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         (reference ? 0 : GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT),
                     reinterpret_cast<LPCWSTR>(&ThisModule), &found);
  return found;
}

// Whether a module name is the still-image framework's: "sti" or "sti.dll",
// in any case, without a folder.
bool IsStillImage(LPCSTR name) {
  if (name == nullptr) return false;
  return _stricmp(name, "sti.dll") == 0 || _stricmp(name, "sti") == 0;
}

}  // namespace

extern "C" {

HMODULE SCN_WIN32(GetModuleHandleW)(LPCWSTR moduleName) { return GetModuleHandleW(moduleName); }

HMODULE SCN_WIN32(GetModuleHandleA)(LPCSTR moduleName) {
  if (IsStillImage(moduleName)) return ThisModule();
  return GetModuleHandleA(moduleName);
}

DWORD SCN_WIN32(GetModuleFileNameA)(HMODULE module, LPSTR fileName, DWORD size) {
  if (scn::instrument::FailThisCall("GetModuleFileNameA")) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return GetModuleFileNameA(module, fileName, size);
}

HMODULE SCN_WIN32(LoadLibraryA)(LPCSTR fileName) {
  if (!IsStillImage(fileName)) return LoadLibraryA(fileName);
  if (scn::instrument::FailThisCall("LoadLibraryA")) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return ThisModule(true);
}

// This DLL's own exports under their published names, StiCreateInstanceW
// among them, and every other module's from the system.
FARPROC SCN_WIN32(GetProcAddress)(HMODULE module, LPCSTR name) {
  if (module == ThisModule() && scn::instrument::FailThisCall("GetProcAddress")) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return GetProcAddress(module, name);
}

}  // extern "C"
