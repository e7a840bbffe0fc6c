/*
 * Turns fixed-width device fields into NUL-terminated descriptor texts. An INQUIRY answer is
 * trimmed field by field first, and the model is then joined from the trimmed copies, so that
 * order must stay. The span routines cut to fit and leave an empty span untouched.
 */
#include "frame/text.h"

#include <cstring>

namespace scn {

void TrimCopy(std::span<char> destination, const void *source, size_t n) {
  if (destination.empty()) return;
  const auto *bytes = static_cast<const uint8_t *>(source);
  // n stands for "none found", as no index reaches it.
  size_t first = n;
  size_t last = 0;
  for (size_t i = 0; i < n; ++i) {
    if (IsAlphanumeric(bytes[i])) {
      if (first == n) first = i;
      last = i;
    }
  }
  // For " ab-1 " first is 1 and last is 4, so 4 bytes are kept, the inner '-' among them.
  size_t length = first == n ? 0 : last - first + 1;
  if (length > destination.size() - 1) length = destination.size() - 1;
  if (length != 0) std::memcpy(destination.data(), bytes + first, length);
  destination[length] = '\0';
}

void AppendJoined(std::span<char> destination, const char *source, size_t n, bool gap) {
  if (destination.empty()) return;
  size_t at = strnlen(destination.data(), destination.size());
  if (at == destination.size()) at = destination.size() - 1;
  const size_t room = destination.size() - 1;
  for (size_t i = 0; i < n && source[i] != '\0'; ++i) {
    const auto c = static_cast<uint8_t>(source[i]);
    if (!IsAlphanumeric(c)) {
      gap = true;
      continue;
    }
    // The '_' waits for the next alphanumeric byte, so trailing other bytes add nothing.
    if (gap) {
      if (at < room) destination[at++] = '_';
      gap = false;
    }
    if (at < room) destination[at++] = static_cast<char>(c);
  }
  destination[at] = '\0';
}

void CopyText(std::span<char> destination, const char *source, size_t n) {
  if (destination.empty()) return;
  size_t length = 0;
  while (length < n && length + 1 < destination.size() && source[length] != '\0') ++length;
  std::memcpy(destination.data(), source, length);
  destination[length] = '\0';
}

void FillDescriptorFromInquiry(Dev_Desc_t &descriptor,
                               const uint8_t (&inquiry)[kInquiryLength]) {
  TrimCopy(descriptor.vendor, inquiry + 8, 8);
  TrimCopy(descriptor.product, inquiry + 16, 16);
  TrimCopy(descriptor.revision, inquiry + 32, 4);
  // Vendor "AB" and product "X-1" give "AB_X_1"; appending relies on model starting out zeroed.
  AppendJoined(descriptor.model, descriptor.vendor, 8, false);
  AppendJoined(descriptor.model, descriptor.product, 16, true);
  std::memcpy(descriptor.serial, inquiry + 36, sizeof descriptor.serial);
  descriptor.unit = inquiry[44];
}

}  // namespace scn
