/*
 * Formatting the scanner libraries' log lines, for hosts. The libraries call a
 * host's log callback with a printf-like format whose directives go beyond C's
 * printf: %S is a string of 16-bit UTF-16 code units (written as UTF-8) and
 * the Windows runtime's length prefixes I64 and I32 size an integer (%I64x: a
 * 64-bit integer in hex). This formatter understands them all:
 *
 *   static void SCN_CALL log_line(int level, const char *format, ...) {
 *     char line[512];
 *     va_list ap;
 *     va_start(ap, format);
 *     scn_FormatLogLine(line, sizeof line, format, ap);
 *     va_end(ap);
 *     fprintf(stderr, "[%d] %s\n", level, line);
 *   }
 *
 * Linked as -lscnlogformat (pkg-config scn-logformat, CMake Scn::logformat).
 */
#ifndef SCN_LOGFORMAT_H
#define SCN_LOGFORMAT_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the line to out, at most size bytes with the terminating 0 (nothing
   when size is 0), and returns the length of the whole line, as vsnprintf
   does: a result of size or more means the line was cut short. */
size_t scn_FormatLogLine(char *out, size_t size, const char *format, va_list arguments);

#ifdef __cplusplus
}
#endif

#endif /* SCN_LOGFORMAT_H */
