// Logging of failed system requests, and the library-wide last system error.
#pragma once

#include <cstdint>

#include "frame/records.h"

namespace scn {

// The system error code of the last failure logged through LogSystemError, for
// the whole loaded library; it outlives the instance that logged it.
extern int32_t lastSystemError;

// The callback an instance stores when the host gives none: it drops the line.
void SCN_CALL IgnoreLog(int level, const char *format, ...);

// Size of the buffer that receives a system message text.
inline constexpr unsigned kMessageTextSize = 80;

// Takes the calling thread's last error into lastSystemError and puts its
// message text, control and non-ASCII bytes blanked, into text; the fallback
// when the system has none. Returns the code.
DWORD FetchSystemErrorText(const char *fallback, char (&text)[kMessageTextSize]);

// The form of SP_SCSI and SP_QZUSB: the library's name is part of the text.
// (SP_USB's own form lives beside its transport.)
void LogSystemError(LogCallback log, const char *fallback, int level, const char *text);

// Logs at level 1, "TEXT (code) 'message'", why an instance's memory was
// refused, from the calling thread's last error; the message may be long (the
// platform names the file it could not read). lastSystemError is not changed.
void LogNoInstance(LogCallback log, const char *text);

}  // namespace scn
