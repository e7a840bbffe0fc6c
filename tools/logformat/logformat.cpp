/*
 * Expands a printf-style format and its arguments into a string in one pass over the format. Each
 * directive is split into flags, width, precision and length prefix, and the first three are also
 * rebuilt as text in spec. Integers go to snprintf with that text and a 64-bit length, while
 * strings are cut, padded or converted here. The length prefix decides which type is taken from
 * the argument list, so it must match what the caller passed.
 */
#include "logformat/logformat.h"

#include "platform/utf16.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace scn::tools {

namespace {

void AppendText(std::string &out, const char16_t *text, int precision) {
  if (text == nullptr)
    out += "(null)";
  else
    AppendUtf8(out, text, precision);
}

}  // namespace

std::string FormatLogLine(const char *format, va_list arguments) {
  std::string out;
  if (format == nullptr) return out;
  // Works on a copy, which leaves the caller's list where it was; the copy needs its own va_end.
  va_list ap;
  va_copy(ap, arguments);
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    // Marks the '%', so that an unknown directive can be copied out unchanged.
    const char *start = p++;
    std::string spec = "%";
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') spec += *p++;
    int width = -1;
    if (*p == '*') {
      width = va_arg(ap, int);
      // The value is written into spec as digits, so snprintf needs no extra argument for the
      // star. A width of -8 gives "%-8", which printf reads as left-aligned in 8 columns.
      spec += std::to_string(width);
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') spec += *p++;
    }
    int precision = -1;
    if (*p == '.') {
      spec += *p++;
      // A point without digits means precision 0, unlike -1 for no point at all.
      precision = 0;
      if (*p == '*') {
        precision = va_arg(ap, int);
        spec += std::to_string(precision);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') {
          precision = precision * 10 + (*p - '0');
          spec += *p++;
        }
      }
    }
    enum { Int, Long, LongLong, Wide64, Short } length = Int;
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      length = Wide64;
      p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
      // The length stays Int, as int already has 32 bits.
      p += 3;
    } else if (p[0] == 'l' && p[1] == 'l') {
      length = LongLong;
      p += 2;
    } else if (*p == 'l') {
      length = Long;
      ++p;
    } else if (*p == 'h') {
      length = Short;
      ++p;
      if (*p == 'h') ++p;
    } else if (*p == 'z') {
      length = Long;
      ++p;
    }
    const char conversion = *p;
    char piece[128];
    switch (conversion) {
      case 'd':
      case 'i': {
        long long value = length == Wide64 || length == LongLong ? va_arg(ap, long long)
                          : length == Long                        ? va_arg(ap, long)
                                                                  : va_arg(ap, int);
        // Variadic calls promote short to int, so the value is cut back: 65535 prints as -1.
        if (length == Short) value = static_cast<short>(value);
        std::snprintf(piece, sizeof piece, (spec + "lld").c_str(), value);
        out += piece;
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        // Reading an int-sized argument as unsigned int before widening keeps its hex form short:
        // -1 with %x prints ffffffff, not sixteen digits.
        unsigned long long value = length == Wide64 || length == LongLong
                                       ? va_arg(ap, unsigned long long)
                                   : length == Long ? va_arg(ap, unsigned long)
                                                    : va_arg(ap, unsigned int);
        if (length == Short) value = static_cast<unsigned short>(value);
        std::snprintf(piece, sizeof piece, (spec + "ll" + conversion).c_str(), value);
        out += piece;
        break;
      }
      case 'c':
        out += static_cast<char>(va_arg(ap, int));
        break;
      case 's': {
        if (length == Long) {
          // Reads 16-bit units, as %S does, since wchar_t has 32 bits on Linux.
          AppendText(out, va_arg(ap, const char16_t *), precision);
          break;
        }
        const char *text = va_arg(ap, const char *);
        std::string value = text == nullptr ? "(null)" : text;
        if (precision >= 0 && value.size() > static_cast<size_t>(precision)) value.resize(precision);
        const bool left = spec.find('-') != std::string::npos;
        std::string pad;
        if (width < 0) {
          size_t digits = spec.find_first_of("123456789");
          if (digits != std::string::npos) width = std::atoi(spec.c_str() + digits);
        }
        if (width > 0 && value.size() < static_cast<size_t>(width))
          pad.assign(static_cast<size_t>(width) - value.size(), ' ');
        out += left ? value + pad : pad + value;
        break;
      }
      case 'S':
        AppendText(out, va_arg(ap, const char16_t *), precision);
        break;
      case 'p':
        std::snprintf(piece, sizeof piece, "%p", va_arg(ap, void *));
        out += piece;
        break;
      case '%':
        out += '%';
        break;
      default:
        // Not a directive this formatter knows: shown as it stands.
        out.append(start, p + (conversion != '\0' ? 1 : 0));
        // Steps back so that the loop's ++p lands on the terminator and not beyond it. For "50%"
        // the lone '%' is copied and the loop ends.
        if (conversion == '\0') --p;
        break;
    }
  }
  va_end(ap);
  return out;
}

std::string FormatLogLineV(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string line = FormatLogLine(format, ap);
  va_end(ap);
  return line;
}

}  // namespace scn::tools
