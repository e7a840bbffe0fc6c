/*
 * Formats the calling thread's last error into a single line for the host's log callback. The code
 * is read before anything else is called, since a later system call may replace it, so callers
 * must log right after the failure.
 */
#include "frame/log.h"

namespace scn {

int32_t lastSystemError = 0;

void SCN_CALL IgnoreLog(int, const char *, ...) {}

DWORD FetchSystemErrorText(const char *fallback, char (&text)[kMessageTextSize]) {
  const DWORD code = GetLastError();
  lastSystemError = static_cast<int32_t>(code);
  // Inserts are ignored: a text with inserts and no arguments is shown as it stands.
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, text, kMessageTextSize, nullptr);
  // Zero also results when the message does not fit in the 80-byte buffer, so a long text gives
  // way to the fallback, cut to 79 characters.
  if (length == 0) {
    unsigned i = 0;
    for (; fallback[i] != '\0' && i + 1 < kMessageTextSize; ++i) text[i] = fallback[i];
    text[i] = '\0';
    return code;
  }
  text[kMessageTextSize - 1] = '\0';
  for (unsigned i = 0; text[i] != '\0'; ++i) {
    // As signed char, bytes from 0x80 up are negative (0xE9 is -23), so they are blanked too.
    if (static_cast<signed char>(text[i]) < 32) text[i] = ' ';
  }
  return code;
}

void LogSystemError(LogCallback log, const char *fallback, int level, const char *text) {
  char message[kMessageTextSize];
  const DWORD code = FetchSystemErrorText(fallback, message);
  log(level, "%s (%d) '%s'", text, static_cast<int>(code), message);
}

void LogNoInstance(LogCallback log, const char *text) {
  const DWORD code = GetLastError();
  char message[1024];
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, message, sizeof message, nullptr);
  if (length == 0) message[0] = '\0';
  message[sizeof message - 1] = '\0';
  size_t end = 0;
  for (size_t i = 0; message[i] != '\0'; ++i) {
    if (static_cast<unsigned char>(message[i]) < 32) message[i] = ' ';
    // Ends up just past the last non-blank: "Denied.\r\n" gives 7, dropping the line break.
    if (message[i] != ' ') end = i + 1;
  }
  message[end] = '\0';
  log(SCN_LOG_SYSTEM_ERROR, "%s (%d) '%s'", text, static_cast<int>(code), message);
}

}  // namespace scn
