/*
 * Keeps one process-wide list of log lines and wraps the loading of a scanner library. RecordLog
 * appends to the list and the queries read it as it stands, so a test calls ClearLog before a step
 * it wants to judge alone. A Library turns a bare name into a path, loads the driver there and
 * holds it until destroyed.
 */
#include "support/host.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdarg>
#include <stdexcept>

#include "logformat/logformat.h"

namespace scn::test {

namespace {
std::vector<LogLine> &Lines() {
  static std::vector<LogLine> lines;
  return lines;
}
}  // namespace

const std::vector<LogLine> &Log() { return Lines(); }
void ClearLog() { Lines().clear(); }

void SCN_CALL RecordLog(int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  Lines().push_back({level, format, tools::FormatLogLine(format, ap)});
  va_end(ap);
}

std::string LogText() {
  std::string out;
  for (const LogLine &line : Lines())
    out += "[" + std::to_string(line.level) + "] " + line.text + "\n";
  return out;
}

bool Logged(std::string_view text) { return CountLogged(text) > 0; }

int CountLogged(std::string_view text) {
  int n = 0;
  for (const LogLine &line : Lines()) n += line.text == text ? 1 : 0;
  return n;
}

std::string LibraryPath(const std::string &name) {
#if defined(_WIN32)
  // The DLLs under test lie beside the test program.
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string folder(path, length);
  // With no separator found, npos + 1 wraps to 0 and the whole string goes; otherwise the last
  // separator stays.
  folder.erase(folder.find_last_of("\\/") + 1);
  return folder + name + ".dll";
#else
  return std::string(SCN_LIBRARY_DIR) + "/lib" + name + ".so";
#endif
}

Library::Library(const std::string &name) : path_(LibraryPath(name)) {
  std::string error;
  // An object whose constructor throws gets no destructor call, so UnloadDriver runs only after a
  // successful load.
  if (!tools::LoadDriver(path_, driver_, error)) throw std::runtime_error(error);
}

Library::~Library() { tools::UnloadDriver(driver_); }

void *Library::Symbol(const char *name) const {
#if defined(_WIN32)
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(driver_.module), name));
#else
  return dlsym(driver_.module, name);
#endif
}

}  // namespace scn::test
