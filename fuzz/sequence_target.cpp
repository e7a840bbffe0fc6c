// Random sequences of entry-point calls with random records, as a careless
// host might make them, against a bench with scanners of every kind: two
// instances at most, null handles, walks with filters and sizes of any bytes,
// opens with any filter, commands of any CDB length, data direction, length and
// time-out, configuration requests of any kind, and devices that go away,
// come back or start failing between the calls. Every entry point must answer
// with a result it can give, and when all is closed nothing may be held.
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/bench/bench.h"
#include "support.h"

namespace {

using namespace scn;

constexpr const char *kBench = R"({"devices": [
  {"kind": "scsi", "number": 0, "target": 0, "scanner": {"vendor": "ACME", "serial": "A"}},
  {"kind": "scsi", "number": 3, "target": 1, "passThrough": false, "scanner": {"serial": "B"}},
  {"kind": "qzusb", "number": 0, "vendorId": "0x04C5", "productId": 1, "scanner": {"serial": "A"}},
  {"kind": "qzusb", "number": 5, "vendorId": "0x04A9", "productId": "0x1600",
   "scanner": {"serial": "B"}},
  {"kind": "sti", "name": "seq0", "vendorId": "0x1402", "scanner": {"serial": "A"}},
  {"kind": "sti", "name": "seq1", "vendorId": "0x04A9", "productId": "0x1601",
   "scanner": {"serial": "B"}}]})";

constexpr const char *kFaultOps[] = {"open", "read", "write", "ioctl", "command", "stall"};

// A record of any bytes, or mostly zeros with a few set (a filter that matches).
void RecordFrom(fuzz::Input &in, Dev_Desc_t &d) {
  std::memset(&d, 0, sizeof d);
  if (in.Byte() & 1) {
    const std::vector<uint8_t> bytes = in.Bytes(sizeof d);
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<uint8_t *>(&d));
  } else {
    auto *raw = reinterpret_cast<uint8_t *>(&d);
    for (int n = in.Byte() % 4; n > 0; --n) raw[4 + in.Byte() % 137] = in.Byte();
  }
  if (in.Byte() & 1) d.size = sizeof d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  const char *names[] = {"SP_SCSI", "SP_QZUSB", "SP_USB"};
  const uint8_t library = in.Byte() % 3;
  const tools::Driver &api = fuzz::Library(names[library]);
  fuzz::Require(bench::LoadBench(kBench), "the bench");
  static const std::set<int> commandResults[] = {
      {SCN_OK, SCN_E_CHECK_CONDITION, SCN_E_BUSY, SCN_E_IO, SCN_E_STATUS, SCN_E_NO_DEVICE,
       SCN_E_DEVICE_LOST},
      {SCN_OK, SCN_E_CHECK_CONDITION, SCN_E_BUSY, SCN_E_DEVICE_LOST, SCN_E_NOT_BOUND,
       SCN_E_NO_MEMORY},
      {SCN_OK, SCN_E_CHECK_CONDITION, SCN_E_BUSY, SCN_E_TRANSFER, SCN_E_NOT_BOUND,
       SCN_E_NO_MEMORY}};

  void *instances[2] = {nullptr, nullptr};
  std::vector<uint8_t> buffer;
  for (int step = 0; step < 64 && !in.Empty(); ++step) {
    const uint8_t op = in.Byte();
    // Now and then a null handle, which every entry point must refuse.
    void *handle = (op & 0x80) != 0 ? nullptr : instances[(op >> 4) & 1];
    switch (op % 9) {
      case 0: {
        void *&slot = instances[(op >> 4) & 1];
        if (slot == nullptr) slot = api.OpenDriver((op & 0x40) != 0 ? nullptr : fuzz::FormatLog);
        break;
      }
      case 1: {
        void *&slot = instances[(op >> 4) & 1];
        if (slot != nullptr && (op & 0x80) == 0) {
          fuzz::Require(api.CloseDriver(slot) == SCN_OK, "CloseDriver");
          slot = nullptr;
        } else {
          fuzz::Require(api.CloseDriver(nullptr) == SCN_E_HANDLE, "CloseDriver of null");
        }
        break;
      }
      case 2: {
        Dev_Desc_t d;
        RecordFrom(in, d);
        const int found =
            api.GetNextDevice(handle, in.Byte() & 1, (in.Byte() & 15) == 0 ? nullptr : &d);
        fuzz::Require(handle == nullptr ? found == SCN_E_HANDLE : found == 0 || found == 1,
                      "GetNextDevice answers 1, 0 or HANDLE");
        if (found == 1) fuzz::CheckDescriptor(d);
        break;
      }
      case 3: {
        Dev_Desc_t d;
        RecordFrom(in, d);
        const int opened = api.OpenDevice(handle, (in.Byte() & 15) == 0 ? nullptr : &d);
        fuzz::Require(opened == SCN_OK || opened == SCN_E_HANDLE,
                      "OpenDevice answers OK or HANDLE");
        if (opened == SCN_OK) fuzz::CheckDescriptor(d);
        break;
      }
      case 4:
        fuzz::Require(api.CloseDevices(handle) == (handle == nullptr ? SCN_E_HANDLE : SCN_OK),
                      "CloseDevices");
        break;
      case 5: {
        Command_t c{};
        const uint8_t length = in.Byte();
        c.cdbLength = length < 240 ? length % 18 : static_cast<int32_t>(in.Dword());
        for (uint8_t &b : c.cdb) b = in.Byte();
        // A known opcode more often than not.
        static const uint8_t opcodes[] = {0x00, 0x03, 0x12, 0x3B, 0x3C, 0x28, 0x2A, 0x1B, 0x24};
        if (in.Byte() & 1) c.cdb[0] = opcodes[in.Byte() % std::size(opcodes)];
        buffer.assign(in.Word() % 8192, 0x5A);
        c.dataLength = static_cast<uint32_t>(buffer.size());
        c.data = (in.Byte() & 7) == 0 ? nullptr : buffer.data();
        c.dataOut = static_cast<int32_t>(in.Byte() % 3);
        const uint8_t t = in.Byte();
        c.timeout = t < 200 ? t % 30 : static_cast<int32_t>(in.Dword());
        const int result = api.Cmd(handle, (in.Byte() & 31) == 0 ? nullptr : &c);
        if (handle == nullptr)
          fuzz::Require(result == SCN_E_HANDLE, "CMD of null");
        else
          fuzz::Require(result == SCN_E_PARAM || commandResults[library].count(result) == 1,
                        "a result the library cannot give");
        break;
      }
      case 6: {
        std::vector<uint8_t> answer(in.Byte() % 9);
        const int result = api.ConfigureDriver(handle, in.Byte() % 3, in.Byte() % 3 == 0 ? 0 : 1,
                                               answer.empty() ? nullptr : answer.data(),
                                               static_cast<SCN_ULONG>(answer.size()));
        fuzz::Require(result == SCN_OK || result == SCN_E_UNSUPPORTED || result == SCN_E_HANDLE,
                      "ConfigureDriver");
        break;
      }
      case 7: {
        // A device goes away or comes back.
        const std::vector<bench::BenchDevice *> devices = bench::Devices();
        bench::BenchDevice *device = devices[in.Byte() % devices.size()];
        if (device->Plugged())
          device->Unplug();
        else
          device->Plug();
        break;
      }
      default: {
        // A device starts failing one kind of request.
        const std::vector<bench::BenchDevice *> devices = bench::Devices();
        bench::FaultRule rule;
        rule.op = kFaultOps[in.Byte() % std::size(kFaultOps)];
        rule.times = 1 + in.Byte() % 3;
        const uint8_t what = in.Byte();
        if (what & 1) rule.error = (what & 2) ? 50 : 31;
        if (what & 4) rule.status = in.Byte();
        if (what & 8) rule.length = in.Byte() % 70;
        devices[in.Byte() % devices.size()]->Faults().Add(rule);
        break;
      }
    }
  }
  for (void *&instance : instances) {
    if (instance != nullptr) fuzz::Require(api.CloseDriver(instance) == SCN_OK, "CloseDriver");
    instance = nullptr;
  }
  bench::ClearBench();
  fuzz::CheckNothingHeld();
  return 0;
}
