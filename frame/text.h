// The text routines that reduce device answers to descriptor texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "scn/scn.h"

namespace scn {

// True for an ASCII letter or digit; no other byte counts.
constexpr bool IsAlphanumeric(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Copies the bytes from the first through the last alphanumeric byte among the
// n source bytes (a NUL among them is an ordinary byte), then a NUL; an empty
// text when there is none. The copy is cut to fit the destination.
void TrimCopy(std::span<char> destination, const void *source, size_t n);

// Appends, at the NUL that ends the destination's text, the alphanumeric runs of
// the first n bytes of source (or fewer, up to its NUL), putting one '_' for each
// run of other bytes before or between them; a set gap puts '_' before the first
// run. Ends with a NUL; never writes past the destination.
void AppendJoined(std::span<char> destination, const char *source, size_t n, bool gap);

// Copies the text of source, at most n characters and never more than fit,
// and ends it with a NUL.
void CopyText(std::span<char> destination, const char *source, size_t n);

// The 64-byte INQUIRY answer that every transport asks for when probing.
inline constexpr uint32_t kInquiryLength = 64;

// Fills vendor, product, revision, model, serial and unit of a zero-filled
// descriptor from INQUIRY data.
void FillDescriptorFromInquiry(Dev_Desc_t &descriptor, const uint8_t (&inquiry)[kInquiryLength]);

}  // namespace scn
