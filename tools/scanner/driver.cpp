/*
 * Loads a scanner library at run time, fills a Driver with its entry points, and offers helpers
 * for replay checks, device filters and result names. LoadDriver finds and opens the library
 * through Load and binds the functions one by one; it succeeds with all of them or leaves the
 * Driver empty. The replay queries look up their functions in the loaded module on each call, so
 * they belong before UnloadDriver.
 */
#include "scanner/driver.h"

#include <cstring>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <vector>
#endif

namespace scn::tools {

namespace {

#if !defined(_WIN32)
bool IsFile(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The folder scn runs from.
std::string ProgramFolder() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  // readlink writes no ending zero, so the length it returns sets the end of the text.
  const std::string path(buffer, static_cast<size_t>(n));
  return path.substr(0, path.find_last_of('/'));
}

// A path is taken as given. A bare name is a file in the current folder if
// there is one; otherwise the library of that name (SP_SCSI: libSP_SCSI.so)
// beside scn, one folder up (the build tree) or in the installed libraries'
// folder (PREFIX/lib beside PREFIX/bin).
std::string Resolve(const std::string &file) {
  if (file.find('/') != std::string::npos) return file;
  // The "./" matters: dlopen searches the system's library folders for a name without a slash, and
  // would pass over the file found here.
  if (IsFile(file)) return "./" + file;
  const std::string here = ProgramFolder();
  if (here.empty()) return "./" + file;
  const std::string folders[] = {here, here + "/..", here + "/../" SCN_INSTALL_LIBDIR};
  const std::string names[] = {file, "lib" + file + ".so", "lib" + file + ".so.2"};
  // All names are tried in one folder before the next, so a library beside scn wins over an
  // installed one. For SP_SCSI the first three tries are SP_SCSI, libSP_SCSI.so and
  // libSP_SCSI.so.2 in scn's own folder.
  for (const std::string &folder : folders)
    for (const std::string &name : names)
      if (IsFile(folder + "/" + name)) return folder + "/" + name;
  return "./" + file;
}
#endif

void *Load(const std::string &file, std::string &error) {
#if defined(_WIN32)
  // The name is UTF-8: loaded by its wide name, whatever the system's code page.
  std::wstring wide(file.size() + 1, L'\0');
  // UTF-16 never needs more units than UTF-8 has bytes, so the buffer of size() + 1 is enough. The
  // length -1 makes the call convert the ending zero too, and n counts it.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, file.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  wide.resize(n > 0 ? static_cast<size_t>(n) : 1);
  HMODULE module = n > 0 ? LoadLibraryW(wide.c_str()) : nullptr;
  // LoadLibraryW was not called in this case, so the error code is set by hand for the
  // GetLastError below to report.
  if (n <= 0) SetLastError(ERROR_NO_UNICODE_TRANSLATION);
  if (module == nullptr) {
    const DWORD code = GetLastError();
    error = "LoadLibrary failed with error " + std::to_string(code);
    if (code == ERROR_DLL_INIT_FAILED)
      error +=
          " (the DLL did not start; a bench variant does not start without the "
          "scnplatform.dll of its own folder)";
  }
  return reinterpret_cast<void *>(module);
#else
  const std::string path = Resolve(file);
  // RTLD_NOW makes a library with unresolved functions fail here, with a message, and not at a
  // first call in mid-scan. RTLD_LOCAL keeps its symbols from serving libraries loaded later.
  void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) error = dlerror();
  return module;
#endif
}

void *Find(void *module, const char *name) {
#if defined(_WIN32)
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
  // With a handle, dlsym also searches the libraries that the module depends on, so a function of
  // the platform library can be found through the driver's module.
  return dlsym(module, name);
#endif
}

// F comes from the Driver field passed in, so the field's declared type alone decides how the
// function is called; the lookup compares names, not signatures.
template <class F>
bool Bind(void *module, const char *name, F &function, std::string &error) {
  function = reinterpret_cast<F>(Find(module, name));
  if (function == nullptr) error = std::string("the library has no entry point ") + name;
  return function != nullptr;
}

}  // namespace

bool LoadDriver(const std::string &file, Driver &driver, std::string &error) {
  // Overwrites the handle without closing it, so a Driver that is already loaded must go through
  // UnloadDriver first.
  driver.module = Load(file, error);
  if (driver.module == nullptr) return false;
  // The chain stops at the first name not found, so error names that one. UnloadDriver then clears
  // the pointers already bound and leaves error as it is.
  if (Bind(driver.module, "cSCN_H_OpenDriver", driver.OpenDriver, error) &&
      Bind(driver.module, "cSCN_H_CloseDriver", driver.CloseDriver, error) &&
      Bind(driver.module, "cSCN_H_ConfigureDriver", driver.ConfigureDriver, error) &&
      Bind(driver.module, "cSCN_H_GetNextDevice", driver.GetNextDevice, error) &&
      Bind(driver.module, "cSCN_H_OpenDevice", driver.OpenDevice, error) &&
      Bind(driver.module, "cSCN_H_CloseDevices", driver.CloseDevices, error) &&
      Bind(driver.module, "cSCN_H_CMD", driver.Cmd, error))
    return true;
  UnloadDriver(driver);
  return false;
}

void UnloadDriver(Driver &driver) {
  if (driver.module == nullptr) return;
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(driver.module));
#else
  dlclose(driver.module);
#endif
  // The function pointers lead into the library just released, so they are cleared with the
  // handle. A second call then returns at the null check.
  driver = Driver{};
}

bool ReplayDiverged(const Driver &driver, std::string &line) {
  if (driver.module == nullptr) return false;
  // The platform library beside the library answers it, when it replays.
  using Query = int (*)(char *, unsigned);
  const auto query = reinterpret_cast<Query>(Find(driver.module, "scnplatform_ReplayDiverged"));
  // A library without this function counts as not diverged, and line is left alone.
  if (query == nullptr) return false;
  char first[1024];
  if (query(first, sizeof first) == 0) return false;
  line = first;
  return true;
}

bool ReplayUsedUp(const Driver &driver, std::string &unused) {
  if (driver.module == nullptr) return true;
  using Query = int (*)(char *, unsigned);
  const auto query = reinterpret_cast<Query>(Find(driver.module, "scnplatform_ReplayUsedUp"));
  // The default is the opposite of ReplayDiverged's: with no module or no such function, nothing
  // is reported as unused. A result of 0 means something was left over, described in the buffer.
  if (query == nullptr) return true;
  char first[1024];
  if (query(first, sizeof first) != 0) return true;
  unused = first;
  return false;
}

Dev_Desc_t ExactFilter(const Dev_Desc_t &named) {
  Dev_Desc_t out{};
  out.size = SCN_DEV_DESC_SIZE;
  // The pairs hold pointers, as the arrays decay, so writing through to fills out itself and not a
  // copy.
  for (auto [from, to] :
       {std::pair{named.vendor, out.vendor}, std::pair{named.product, out.product},
        std::pair{named.revision, out.revision}, std::pair{named.model, out.model}}) {
    // Bounded because a field may fill all 32 bytes without a zero. For "ACME" n is 4: the zero at
    // index 4 comes from out's initialisation and 0xFF goes to index 5. Texts of 31 or 32
    // characters leave no room for the mark.
    const size_t n = strnlen(from, 32);
    std::memcpy(to, from, n);
    // 0xFF after the text passes only 0x00 or 0x01 there: a longer text fails.
    if (n + 1 < 32) to[n + 1] = static_cast<char>(0xFF);
  }
  std::memcpy(out.serial, named.serial, sizeof out.serial);
  out.unit = named.unit;
  return out;
}

std::string ResultName(int code) {
  switch (code) {
    case SCN_OK:
      return "SCN_OK";
    case SCN_E_HANDLE:
      return "SCN_E_HANDLE";
    case SCN_E_PARAM:
      return "SCN_E_PARAM";
    case SCN_E_UNSUPPORTED:
      return "SCN_E_UNSUPPORTED";
    case SCN_E_CHECK_CONDITION:
      return "SCN_E_CHECK_CONDITION";
    case SCN_E_BUSY:
      return "SCN_E_BUSY";
    case SCN_E_DEVICE_LOST:
      return "SCN_E_DEVICE_LOST";
    case SCN_E_TRANSFER:
      return "SCN_E_TRANSFER";
    case SCN_E_IO:
      return "SCN_E_IO";
    case SCN_E_STATUS:
      return "SCN_E_STATUS";
    case SCN_E_NO_DEVICE:
      return "SCN_E_NO_DEVICE";
    case SCN_E_NOT_BOUND:
      return "SCN_E_NOT_BOUND";
    case SCN_E_NO_MEMORY:
      return "SCN_E_NO_MEMORY";
    case SCN_E_INQUIRY:
      return "SCN_E_INQUIRY";
    default:
      // A code without a name here is given as its decimal number, so the caller's message still
      // shows it.
      return std::to_string(code);
  }
}

}  // namespace scn::tools
