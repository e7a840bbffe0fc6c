// The backend's messages on standard error, as SANE's backends give them:
// SANE_DEBUG_SCN=1 failures, 3 what the backend does, 5 every library log line.
#pragma once

namespace scn::sane {

int DebugLevel();
void Debug(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The libraries' log callback.
void LibraryLog(int level, const char *format, ...);

}  // namespace scn::sane
