// The exported entry points of SP_USB.
#include "stiusb/transport.h"

using scn::stiusb::LibraryFrame;
#include "frame/entry_points.inc"
