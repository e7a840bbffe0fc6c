// "scn list --json": the device records the library finds, as a JSON array.
#pragma once

#include "scanner/driver.h"

namespace scn::tools {

// Walks the devices (with a rescan) and prints one JSON array of their
// records: vendor, product, revision, model, serial (16 hex digits), unit,
// deviceName, maxTransfer. Returns how many devices it printed.
int PrintDevicesAsJson(const Driver &driver, void *handle);

}  // namespace scn::tools
