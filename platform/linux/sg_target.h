// One open SCSI generic device as the SCSI scanner class reaches it: each
// command written to the device's file and its answer read back, bounded by
// the command's time-out and a margin.
#pragma once

#include <scsi/sg.h>

#include <memory>
#include <string>

#include "platform/classes/scsi_scanner.h"

namespace scn::platform {

// A file of the device that node names opened anew for commands, -1 when the
// node no longer opens onto the device whose address is id.
using SgReopen = int (*)(const std::string &node, const sg_scsi_id &id);
int ReopenSgDevice(const std::string &node, const sg_scsi_id &id);

// How long a command may outlast its time-out: the kernel times the command
// out and aborts it; where that abort ends soon (a local adapter), its answer
// comes within this margin. Past it the command is abandoned to the kernel,
// whose error handling (resets, an iSCSI session's recovery) may go on for
// minutes.
inline constexpr int kSgMarginMilliseconds = 2000;

// The target on fd, the open file of node (whose address is id); it takes the
// file over. A command abandoned after its time-out and marginMilliseconds
// turns fd over to the file that reopen gives.
std::unique_ptr<ScsiTarget> MakeSgTarget(int fd, std::string node, const sg_scsi_id &id,
                                         SgReopen reopen = ReopenSgDevice,
                                         int marginMilliseconds = kSgMarginMilliseconds);

}  // namespace scn::platform
