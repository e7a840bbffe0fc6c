// A host of the tests' own: it loads a built scanner library by name, as a
// host application does, and records every line the library logs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scanner/driver.h"
#include "scn/scn.h"
#include "support/records.h"

namespace scn::test {

struct LogLine {
  int level;
  std::string format;  // as the library passed it
  std::string text;    // formatted as a host formats it
};

// The lines logged since the last ClearLog, in order.
const std::vector<LogLine> &Log();
void ClearLog();
// The log callback that records into Log().
void SCN_CALL RecordLog(int level, const char *format, ...);
// The texts of the lines logged, one a line, for readable failure messages.
std::string LogText();
// True when some logged line's text equals text.
bool Logged(std::string_view text);
// How many logged lines have exactly this text.
int CountLogged(std::string_view text);

// A scanner library loaded from the build tree: "SP_SCSI", "SP_QZUSB", "SP_USB".
class Library {
 public:
  explicit Library(const std::string &name);
  ~Library();
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;

  const tools::Driver &api() const { return driver_; }
  const std::string &path() const { return path_; }
  // A symbol of the library by its exported name, or none.
  void *Symbol(const char *name) const;

 private:
  std::string path_;
  tools::Driver driver_;
};

// The exported C++ names of ConfigureDriver (which has no C twin) and of
// SCN_H_ConfigureDriver, as the library's compiler gives them (an MSVC
// compiler's on Windows).
#if defined(_WIN64)
inline constexpr const char kConfigureDriverName[] =
    "?ConfigureDriver@@YAHPEAUHDRVHANDLE@@KHPEAXK@Z";
inline constexpr const char kScnConfigureDriverName[] = "?SCN_H_ConfigureDriver@@YAHPEAXKH0K@Z";
#elif defined(_WIN32)
inline constexpr const char kConfigureDriverName[] = "?ConfigureDriver@@YAHPAUHDRVHANDLE@@KHPAXK@Z";
inline constexpr const char kScnConfigureDriverName[] = "?SCN_H_ConfigureDriver@@YAHPAXKH0K@Z";
#else
inline constexpr const char kConfigureDriverName[] = "_Z15ConfigureDriverP10HDRVHANDLEjiPvj";
inline constexpr const char kScnConfigureDriverName[] = "_Z21SCN_H_ConfigureDriverPvjiS_j";
#endif

// The path of a built library file ("libSP_SCSI.so").
std::string LibraryPath(const std::string &name);

}  // namespace scn::test
