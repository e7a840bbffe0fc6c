/*
 * Collects the scanners a driver finds, asks each about its document feeder, and turns the answers
 * into JSON or a short phrase. ListDevices fills the records that PrintDevicesAsJson prints, with
 * JsonText making each text field a valid JSON string. The walk and the questions are two separate
 * passes over the same handle.
 */
#include "scn/list_json.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace scn::tools {

namespace {

// A text field as a JSON string: up to its NUL, bytes outside printable ASCII
// as \u00XX (read as Latin-1).
std::string JsonText(const char *field, size_t size) {
  std::string out = "\"";
  // The size bound matters for a field filled to its last byte, which has no NUL to stop at.
  for (size_t i = 0; i < size && field[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::vector<ListedDevice> ListDevices(const Driver &driver, void *handle,
                                      const std::function<void(bool)> &hush) {
  std::vector<ListedDevice> devices;
  Dev_Desc_t d{};
  d.size = sizeof d;
  // Only the first call asks for a rescan; the later ones pass 0 to carry on the same walk. The
  // record is cleared and its size set again before each call, so nothing of one device shows in
  // the next.
  for (int rescan = 1; driver.GetNextDevice(handle, rescan, &d) == 1; rescan = 0) {
    devices.push_back({d});
    d = Dev_Desc_t{};
    d.size = sizeof d;
  }
  // Asked once the walk is over: opening a device may rescan the catalogue.
  if (hush) hush(true);
  for (ListedDevice &device : devices) {
    Dev_Desc_t exact = ExactFilter(device.record);
    // A device that does not open keeps the Unknown it was created with and stays in the list.
    if (driver.OpenDevice(handle, &exact) != SCN_OK) continue;
    device.feeder = ProbeFeeder(driver, handle, true);
    driver.CloseDevices(handle);
  }
  if (hush) hush(false);
  return devices;
}

const char *FeederText(FeederKind kind) {
  switch (kind) {
    case FeederKind::None:
      return "no feeder";
    case FeederKind::Feeder:
      return "feeder yes";
    case FeederKind::Simplex:
      return "feeder simplex";
    case FeederKind::Duplex:
      return "feeder duplex";
    default:
      return "feeder unknown";
  }
}

void PrintDevicesAsJson(const std::vector<ListedDevice> &devices) {
  std::printf("[");
  for (size_t i = 0; i < devices.size(); ++i) {
    const Dev_Desc_t &d = devices[i].record;
    const FeederKind kind = devices[i].feeder;
    char serial[17];
    // Each call writes two digits and a NUL that the next one overwrites, so eight bytes need 16
    // characters and one final NUL: 17.
    for (int b = 0; b < 8; ++b) std::snprintf(serial + 2 * b, 3, "%02x", d.serial[b]);
    // A device known to have a feeder, but not how many sides it scans, prints feeder true and
    // duplex null. With no feeder at all, duplex is false rather than null.
    const char *feeder = kind == FeederKind::Unknown ? "null"
                         : kind == FeederKind::None  ? "false"
                                                     : "true";
    const char *duplex = kind == FeederKind::Duplex                                ? "true"
                         : kind == FeederKind::None || kind == FeederKind::Simplex ? "false"
                                                                                   : "null";
    std::printf(
        "%s\n  {\"vendor\": %s, \"product\": %s, \"revision\": %s, \"model\": %s, "
        "\"serial\": \"%s\", \"unit\": %u, \"deviceName\": %s, \"maxTransfer\": %u, "
        "\"feeder\": %s, \"duplex\": %s}",
        i == 0 ? "" : ",", JsonText(d.vendor, sizeof d.vendor).c_str(),
        JsonText(d.product, sizeof d.product).c_str(),
        JsonText(d.revision, sizeof d.revision).c_str(), JsonText(d.model, sizeof d.model).c_str(),
        serial, d.unit, JsonText(d.deviceName, sizeof d.deviceName).c_str(),
        static_cast<unsigned>(d.maxTransfer), feeder, duplex);
  }
  // An empty list prints as [] on one line; otherwise the closing bracket gets its own line.
  std::printf(devices.empty() ? "]\n" : "\n]\n");
}

}  // namespace scn::tools
