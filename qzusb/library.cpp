// The exported entry points of SP_QZUSB.
#include "qzusb/transport.h"

using scn::qzusb::LibraryFrame;
#include "frame/entry_points.inc"
