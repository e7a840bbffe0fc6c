// The exported entry points of SP_SCSI.
#include "scsi/transport.h"

using scn::scsi::LibraryFrame;
#include "frame/entry_points.inc"
