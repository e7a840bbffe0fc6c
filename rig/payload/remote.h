// Scanners on another machine: USB/IP and iSCSI between two hosts of the
// virtual machine (rig/remote-host).
#pragma once

#include "checks.h"

namespace scn::rig {

// The group: the hosts set up, then the application's host's checks in a
// process of their own, then the figures beside the local device. With
// dropped (seconds, above 0) the application's host meets only a command
// that the device behind the iSCSI target drops, and waits up to that long
// for the kernel's recovery (the group dropped).
void RemoteChecks(Checks &checks, double dropped = 0);
void RemoteBenchmarks(Checks &checks);

// scn_rig application-host [dropped SECONDS]: the application's host's
// checks; writes "PASSED FAILED" to descriptor 3.
int ApplicationHost(int argc, char **argv);
// scn_rig remote-measure LIBRARY hide|local: batches of one library on the
// first device it opens, written to descriptor 3.
int RemoteMeasure(int argc, char **argv);

}  // namespace scn::rig
