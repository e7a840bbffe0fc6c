// Modules: an HMODULE is the module's load address as the dynamic linker
// reports it.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/instrument/instrument.h"
#include "platform/win32.h"

namespace {

struct Lookup {
  const void *base;
  const char *name;
};

// The main program's load address: the first object dl_iterate_phdr reports.
HMODULE MainProgram() {
  static HMODULE main = [] {
    Dl_info info{};
    void *symbol = dlsym(RTLD_DEFAULT, "main");
    if (symbol != nullptr && dladdr(symbol, &info) != 0) return static_cast<HMODULE>(info.dli_fbase);
    HMODULE first = nullptr;
    dl_iterate_phdr(
        [](dl_phdr_info *object, size_t, void *data) {
          *static_cast<HMODULE *>(data) = reinterpret_cast<HMODULE>(object->dlpi_addr);
          return 1;
        },
        &first);
    return first;
  }();
  return main;
}

}  // namespace

extern "C" {

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (moduleName != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return MainProgram();
}

// Copies the module's file name, cut to size - 1 characters and ended with a
// NUL; a name that does not fit returns size with ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  if (scn::instrument::FailThisCall("GetModuleFileNameA")) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  char path[PATH_MAX] = {};
  if (module == nullptr || module == MainProgram()) {
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    path[n] = '\0';
  } else {
    Dl_info info{};
    if (dladdr(module, &info) == 0 || info.dli_fbase != module || info.dli_fname == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    if (realpath(info.dli_fname, path) == nullptr) std::strncpy(path, info.dli_fname, sizeof path - 1);
  }
  const size_t length = std::strlen(path);
  if (length >= size) {
    std::memcpy(fileName, path, size - 1);
    fileName[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(fileName, path, length + 1);
  return static_cast<DWORD>(length);
}

}  // extern "C"
