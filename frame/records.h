// What every library's frame shares: the public records, the driver instance
// that stands behind a handle, and the per-library texts and rules that the
// frame reads as data.
#pragma once

#include <cstdint>

#include "platform/win32.h"
#include "scn/scn.h"

namespace scn {

// A transport without instance state of its own.
struct NoInstanceState {};

// The driver instance behind a host's handle. Created zero-filled by
// SCN_H_OpenDriver, given back by SCN_H_CloseDriver.
template <class Entry, class State = NoInstanceState>
struct DriverInstance {
  DriverInstance *nextLive;  // the library's next live instance, or none
  LogCallback logCallback;
  [[no_unique_address]] State transport;  // SP_USB: the still-image interface
  Entry *catalogue;                       // array of entries, or none while not built
  uint32_t cursor;                        // next entry the device walk examines
  uint32_t entryCount;                    // valid entries at the front of the array
  Entry slot[2];
};

// How a library's open line names the device.
enum class OpenLineArguments {
  NameModel,          // deviceName, model
  VendorProductName,  // vendor, product, deviceName
  NameModelUnit,      // deviceName, model, unit
};

// The per-library data the frame reads.
struct LibraryTexts {
  const char *instanceCreated;
  const char *instanceClosed;
  const char *foundFormat;  // with vendor and product; none: nothing logged
  const char *openFormat;
  OpenLineArguments openArguments;
  const char *messageFallback;      // for a system error without message text
  bool configureDriverTestsHandle;  // false: ConfigureDriver serves a null handle
  bool copyDescriptorAfterOpen;     // the slot takes the entry's descriptor after opening
  const char *noInstance;           // the line's text when the instance's memory is refused
};

}  // namespace scn
