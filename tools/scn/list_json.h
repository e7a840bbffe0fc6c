// "scn list --json": the device records the library finds, as a JSON array.
#pragma once

#include <functional>
#include <vector>

#include "scanner/driver.h"
#include "scanner/feeder.h"

namespace scn::tools {

// A device the library finds, and what it has of a document feeder.
struct ListedDevice {
  Dev_Desc_t record;
  FeederKind feeder = FeederKind::Unknown;
};

// Walks the devices (with a rescan), then opens each in turn to ask whether
// it has a feeder and whether that scans both sides (ProbeFeeder), closing it
// again. A device that cannot be opened or does not answer is Unknown.
// hush(true) before those questions and hush(false) after lets the caller
// keep their failures out of its log: the answer says it.
std::vector<ListedDevice> ListDevices(const Driver &driver, void *handle,
                                      const std::function<void(bool)> &hush = {});

// Prints one JSON array of the records: vendor, product, revision, model,
// serial (16 hex digits), unit, deviceName, maxTransfer, feeder and duplex
// (true, false, or null when the device did not say).
void PrintDevicesAsJson(const std::vector<ListedDevice> &devices);

// What list prints after a record: "feeder duplex", "feeder simplex",
// "feeder yes" (its sides not known), "no feeder", "feeder unknown".
const char *FeederText(FeederKind kind);

}  // namespace scn::tools
