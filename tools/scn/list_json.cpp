/*
 * Prints the device records on standard output as the library returns them, one JSON object at a
 * time, so nothing is collected first. The walk goes on until GetNextDevice returns something
 * other than 1. Text fields go through an escaper bounded by their fixed size, and the serial's
 * bytes are written as hex.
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
  // The size bound ends the loop for a field filled to its last byte, which has no NUL.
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

int PrintDevicesAsJson(const Driver &driver, void *handle) {
  Dev_Desc_t d{};
  d.size = sizeof d;
  int found = 0;
  std::printf("[");
  for (int rescan = 1; driver.GetNextDevice(handle, rescan, &d) == 1; rescan = 0) {
    // Sixteen digits and a NUL: each snprintf ends its pair with a NUL that the next pair
    // overwrites.
    char serial[17];
    for (int i = 0; i < 8; ++i) std::snprintf(serial + 2 * i, 3, "%02x", d.serial[i]);
    std::printf(
        "%s\n  {\"vendor\": %s, \"product\": %s, \"revision\": %s, \"model\": %s, "
        "\"serial\": \"%s\", \"unit\": %u, \"deviceName\": %s, \"maxTransfer\": %u}",
        found == 0 ? "" : ",", JsonText(d.vendor, sizeof d.vendor).c_str(),
        JsonText(d.product, sizeof d.product).c_str(),
        JsonText(d.revision, sizeof d.revision).c_str(), JsonText(d.model, sizeof d.model).c_str(),
        serial, d.unit, JsonText(d.deviceName, sizeof d.deviceName).c_str(),
        static_cast<unsigned>(d.maxTransfer));
    // The same record goes into the next call, so nothing of this device may stay in it; clearing
    // also zeroes size, which is set again.
    d = Dev_Desc_t{};
    d.size = sizeof d;
    ++found;
  }
  std::printf(found == 0 ? "]\n" : "\n]\n");
  return found;
}

}  // namespace scn::tools
