// Base64 (RFC 4648, padded), the encoding of a recording's long data phases:
// written a third smaller than hex, and read back at the speed of memory
// (32 characters a step where the processor has AVX2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scn::recording {

// Appends the base64 of length bytes to out.
void AppendBase64(std::string &out, const uint8_t *bytes, size_t length);
// The bytes of a base64 text; false for one that is not (its length not a
// multiple of 4, a character outside the alphabet, padding but at the end).
bool DecodeBase64(std::string_view text, std::vector<uint8_t> &bytes);

}  // namespace scn::recording
