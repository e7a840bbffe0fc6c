// A minimal host linked against a library's import library, not loading it
// itself: each entry point under its C++ name and as its C twin opens and
// closes a driver instance. Built as an MSVC program (clang, lld-link, no C
// runtime) and as a mingw one; its exit code says whether every call
// answered right.
#include "scn/scn.h"

namespace {

void SCN_CALL Log(int, const char *, ...) {}

int Run() {
  int failures = 0;
  void *instance = SCN_H_OpenDriver(Log);
  if (instance == nullptr || cSCN_H_CloseDriver(instance) != SCN_OK) ++failures;
  instance = cSCN_H_OpenDriver(Log);
  if (instance == nullptr || SCN_H_CloseDriver(instance) != SCN_OK) ++failures;
  // A closed instance is refused under either name.
  if (SCN_H_CloseDriver(instance) == SCN_OK || cSCN_H_CloseDevices(instance) == SCN_OK) ++failures;
  return failures;
}

}  // namespace

#if defined(_MSC_VER)
extern "C" __declspec(dllimport) void __stdcall ExitProcess(unsigned code);
extern "C" void start() { ExitProcess(static_cast<unsigned>(Run())); }
#else
int main() { return Run(); }
#endif
