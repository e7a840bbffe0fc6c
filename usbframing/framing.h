// The vendor framings that carry a SCSI command over a USB scanner's pipes,
// written once for both USB libraries.
#pragma once

#include "frame/records.h"

namespace scn::usb {

// The command routine of an entry without a framing: no I/O, no log line.
template <class Instance, class Entry>
int32_t UnboundCommand(Instance *, Entry *, Command_t *) {
  return SCN_E_NOT_BOUND;
}

}  // namespace scn::usb
