/*
 * Matches descriptors as raw bytes, so filter text works as a prefix: "AC" followed by zeros
 * passes "ACME".
 */
#include <cstddef>

#include "frame/frame.h"

namespace scn {

bool FilterMatches(const Dev_Desc_t &filter, const Dev_Desc_t &entry) {
  constexpr size_t first = offsetof(Dev_Desc_t, vendor);
  // Inclusive bound: the byte at unit is compared too.
  constexpr size_t last = offsetof(Dev_Desc_t, unit);
  const auto *f = reinterpret_cast<const uint8_t *>(&filter);
  const auto *e = reinterpret_cast<const uint8_t *>(&entry);
  for (size_t i = first; i <= last; ++i) {
    if (f[i] == 0x00) continue;
    if (f[i] == 0xFF ? e[i] > 0x01 : e[i] != f[i]) return false;
  }
  return true;
}

}  // namespace scn
