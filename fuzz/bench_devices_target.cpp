// Bench devices of every kind with whatever a device can present: odd
// identities (INQUIRY texts and serials of any bytes), any USB ids, still-image
// list records with missing, overlong and ill-formed names (port names of any
// UTF-16 units, lone surrogates and all), and fault rules of every kind
// (short reads and writes, odd status bytes, stalls, slow phases, failed
// requests, unplugging). The library the bytes choose walks, opens both slots,
// runs commands and closes; it must give results it can give, describe the
// devices within their fields and give everything back.
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common_session.h"
#include "platform/bench/bench.h"
#include "platform/bench/sti_device.h"
#include "support.h"

namespace {

using namespace scn;
using nlohmann::json;

constexpr const char *kOps[] = {"open",    "read",  "write", "stall",        "slow", "ioctl",
                                "command", "sense", "lock",  "createDevice", "list"};
constexpr const char *kPhases[] = {"", "command", "data", "status"};
constexpr uint32_t kErrors[] = {31, 50, 121, 1167, 2, 6};
constexpr uint16_t kVendors[] = {0x04A9, 0x04C5, 0x0525, 0x1402, 0x23FB};

json Rules(fuzz::Input &in) {
  json rules = json::array();
  for (int n = in.Byte() % 4; n > 0; --n) {
    json rule = {{"op", kOps[in.Byte() % std::size(kOps)]}};
    if (const char *phase = kPhases[in.Byte() % std::size(kPhases)]; phase[0] != '\0')
      rule["phase"] = phase;
    const uint8_t what = in.Byte();
    if (what & 1) rule["error"] = kErrors[in.Byte() % std::size(kErrors)];
    if (what & 2) rule["length"] = in.Byte() % 80;
    if (what & 4) rule["status"] = in.Byte();
    if (what & 8) rule["skip"] = in.Byte() % 4;
    if (what & 16) rule["times"] = 1 + in.Byte() % 3;
    if (what & 32) rule["delay"] = in.Byte() % 40;
    if ((what & 0xC0) == 0xC0) rule["unplug"] = true;
    if (what & 0x40 && !(what & 0x80)) rule["opcode"] = in.Byte();
    rules.push_back(rule);
  }
  return rules;
}

json Scanner(fuzz::Input &in) {
  json scanner = {{"vendor", in.Text(12)}, {"product", in.Text(20)}, {"revision", in.Text(6)}};
  if (in.Byte() & 1) scanner["serial"] = in.Text(8);
  scanner["unit"] = in.Byte();
  return scanner;
}

uint16_t VendorId(fuzz::Input &in) {
  const uint8_t pick = in.Byte();
  return pick < 200 ? kVendors[pick % std::size(kVendors)] : in.Word();
}

// A name of the device list: absent, missing (null) or a text of any bytes.
void Name(fuzz::Input &in, json &device, const char *key) {
  const uint8_t how = in.Byte() % 4;
  if (how == 1) device[key] = nullptr;
  if (how >= 2) device[key] = in.Text(how == 3 ? 255 : 40);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t library = in.Byte() % 3;
  json devices = json::array();
  const int count = 1 + in.Byte() % 3;
  for (int i = 0; i < count; ++i) {
    json device;
    if (library == 0) {
      device = {{"kind", "scsi"},
                {"number", in.Byte() % 16},
                {"target", in.Byte() % 3},
                {"passThrough", (in.Byte() & 3) != 0}};
      if (in.Byte() & 1) device["maxTransferLength"] = in.Dword();
      if (in.Byte() & 1) device["maxPhysicalPages"] = in.Byte();
    } else if (library == 1) {
      device = {{"kind", "qzusb"},
                {"number", in.Byte() % 32},
                {"vendorId", VendorId(in)},
                {"productId", 0x1600 + in.Byte() % 0x20}};
    } else {
      device = {{"kind", "sti"},
                {"name", "fz" + std::to_string(i)},
                {"vendorId", VendorId(in)},
                {"productId", 0x1600 + in.Byte() % 0x20}};
      Name(in, device, "portName");
      Name(in, device, "internalName");
      Name(in, device, "localName");
    }
    device["scanner"] = Scanner(in);
    device["faults"] = Rules(in);
    if ((in.Byte() & 7) == 0) device["plugged"] = false;
    devices.push_back(device);
  }
  json description = {{"devices", devices}};
  if (library == 2 && (in.Byte() & 3) == 0) description["stillImage"] = {{"faults", Rules(in)}};
  const std::string text = description.dump(-1, ' ', false, json::error_handler_t::replace);
  if (!bench::LoadBench(text)) return 0;

  // Port names of any UTF-16 units, as a list record may carry them.
  if (library == 2) {
    for (bench::StiDevice *device : bench::StiDevices()) {
      if ((in.Byte() & 3) != 0) continue;
      std::u16string port;
      for (int n = in.Byte(); n > 0; --n) port += static_cast<char16_t>(in.Word());
      device->SetPortName(port);
    }
  }

  static const std::set<int> results[] = {{SCN_OK, SCN_E_CHECK_CONDITION, SCN_E_BUSY, SCN_E_IO,
                                           SCN_E_STATUS, SCN_E_NO_DEVICE, SCN_E_DEVICE_LOST},
                                          {SCN_OK, SCN_E_CHECK_CONDITION, SCN_E_BUSY,
                                           SCN_E_DEVICE_LOST, SCN_E_NOT_BOUND, SCN_E_NO_MEMORY},
                                          {SCN_OK, SCN_E_CHECK_CONDITION, SCN_E_BUSY,
                                           SCN_E_TRANSFER, SCN_E_NOT_BOUND, SCN_E_NO_MEMORY}};
  const char *names[] = {"SP_SCSI", "SP_QZUSB", "SP_USB"};
  const tools::Driver &api = fuzz::Library(names[library]);
  void *handle = api.OpenDriver(fuzz::FormatLog);
  if (handle != nullptr) {
    for (int rescan = 1;; rescan = 0) {
      Dev_Desc_t d{};
      d.size = sizeof d;
      if (api.GetNextDevice(handle, rescan, &d) != 1) break;
      fuzz::CheckDescriptor(d);
    }
    for (int slot = 0; slot < 2; ++slot) {
      Dev_Desc_t any{};
      const int opened = api.OpenDevice(handle, &any);
      fuzz::Require(opened == SCN_OK || opened == SCN_E_HANDLE, "an open answers OK or HANDLE");
      if (opened == SCN_OK) fuzz::CheckDescriptor(any);
    }
    std::vector<uint8_t> buffer;
    for (int i = 0; i < 6 && !in.Empty(); ++i) {
      Command_t c = fuzz::CommandFrom(in, buffer);
      fuzz::Require(results[library].count(api.Cmd(handle, &c)) == 1,
                    "a result the library cannot give");
    }
    fuzz::Require(api.CloseDriver(handle) == SCN_OK, "CloseDriver");
  }
  bench::ClearBench();
  fuzz::CheckNothingHeld();
  return 0;
}
