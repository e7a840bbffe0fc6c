// The encodings of a recording's bytes: hex digits, and base64 (RFC 4648,
// padded) for its long data phases, written a third smaller than hex and read
// back at the speed of memory (32 characters a step where the processor has
// AVX2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scn::recording {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// A hex digit's value (either case), or -1.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the base64 of length bytes to out.
void AppendBase64(std::string &out, const uint8_t *bytes, size_t length);
// The bytes of a base64 text; false for one that is not (its length not a
// multiple of 4, a character outside the alphabet, padding but at the end).
bool DecodeBase64(std::string_view text, std::vector<uint8_t> &bytes);

}  // namespace scn::recording
