/*
 * Finds Win32 codes by searching the caller's table from the top, and sends its messages through
 * OsLog to the instrument's notes.
 */
#include "platform/linux/os_errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/instrument/instrument.h"

namespace scn::platform {

DWORD MapOsError(std::span<const OsErrorMapping> table, int osError, const std::string &what,
                 const std::string &errorText) {
  // The first matching row wins; an empty table, as Failed passes for an unknown status, goes
  // straight to the log line.
  for (const OsErrorMapping &row : table)
    if (row.osError == osError) return row.win32;
  OsLog(what + ": " + errorText + " (" + std::to_string(osError) +
        ") has no Win32 code here; reported as " + std::to_string(ERROR_GEN_FAILURE));
  return ERROR_GEN_FAILURE;
}

DWORD MapErrno(std::span<const OsErrorMapping> table, int error, const std::string &what) {
  // The text is copied into a string at once, as a later strerror call may overwrite it.
  return MapOsError(table, error, what, std::strerror(error));
}

void OsLog(const std::string &line) { instrument::Note(line); }

void LogOpenRefusal(const std::string &node, const std::string &path, int error) {
  // Other errors add no line here: ENOENT from OpenScsiScanner is just mapped to
  // ERROR_FILE_NOT_FOUND.
  if (error == EACCES || error == EPERM) {
    OsLog(node + " (" + path + "): permission denied; give this user access to the device " +
          "(see \"Real scanners on Linux\" in the README)");
  } else if (error == EBUSY) {
    OsLog(node + " (" + path + "): device busy; another program or driver holds it");
  }
}

}  // namespace scn::platform
