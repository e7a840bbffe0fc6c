// What a failed command means to a SANE frontend: the libraries' results and
// the device's sense data sorted into SANE's statuses.
#pragma once

#include <sane/sane.h>

#include <cstdint>

namespace scn::sane {

// The status of a command that ended with result (an SCN_* code) and, for
// SCN_E_CHECK_CONDITION, these 14 sense bytes.
SANE_Status StatusFor(int result, const uint8_t *sense);

}  // namespace scn::sane
