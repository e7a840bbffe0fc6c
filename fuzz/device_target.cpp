// Whatever a scanner and its driver send back, through SP_SCSI and SP_QZUSB
// from the device walk to the close: the answers to every request (class
// driver records, adapter capabilities, vendor inquiry, SCSI and SRB status,
// sense bytes, INQUIRY and other data of any length, failures with any
// error) come from the fuzzed bytes. The driver itself stays correct: it
// writes no more than the buffers it is given hold.
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "common_session.h"
#include "platform/bench/bench.h"
#include "platform/bench/device.h"
#include "support.h"

namespace {

using namespace scn;

// The input of the run in progress. Handles are opened through the platform layer, which has no
// parameter for it, so they reach it here. They read it without a null test and may therefore be
// used only while a run has it set.
fuzz::Input *input = nullptr;

// The errors a failed request reports, 50 (not supported) among them.
constexpr DWORD kErrors[] = {ERROR_GEN_FAILURE, ERROR_NOT_SUPPORTED,        ERROR_IO_DEVICE,
                             ERROR_SEM_TIMEOUT, ERROR_DEVICE_NOT_CONNECTED, ERROR_INVALID_FUNCTION};

// One byte decides both questions: a remainder of 1 by 7 means failure, and the bits from 3 up
// choose the error. Byte 8 fails with entry 1, ERROR_NOT_SUPPORTED; byte 0 succeeds.
bool Fails(DWORD &error) {
  const uint8_t verdict = input->Byte();
  if (verdict % 7 != 1) return false;
  error = kErrors[(verdict >> 3) % std::size(kErrors)];
  return true;
}

// Up to limit fuzzed bytes into a buffer; the count moved.
DWORD Fill(void *buffer, DWORD limit) {
  // Without a buffer no input is consumed, not even the length word.
  if (buffer == nullptr) return 0;
  const std::vector<uint8_t> bytes = input->Bytes(std::min<DWORD>(limit, input->Word()));
  std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t *>(buffer));
  // The count is what Bytes returned, not the length that was drawn.
  return static_cast<DWORD>(bytes.size());
}

// Plays the driver below the library. Each request clears its count before the failure verdict is
// drawn, so a failed one reports no bytes moved.
class FuzzedHandle final : public platform::DeviceHandle {
 public:
  bool Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD &returned,
               DWORD &error) override {
    returned = 0;
    if (Fails(error)) return false;
    if (code == IOCTL_SCSI_PASS_THROUGH_DIRECT && in != nullptr && out != nullptr &&
        inSize >= sizeof(SCSI_PASS_THROUGH_DIRECT) && outSize >= sizeof(SCSI_PASS_THROUGH_DIRECT)) {
      // The request is worked on as a local copy and written to out last, which also holds when in
      // and out are the same buffer.
      SCSI_PASS_THROUGH_DIRECT request;
      std::memcpy(&request, in, sizeof request);
      // A read reports the length really moved, so it may come up short; for other directions the
      // requested length stays and counts as moved in full.
      if (request.DataIn == SCSI_IOCTL_DATA_IN)
        request.DataTransferLength = Fill(request.DataBuffer, request.DataTransferLength);
      request.ScsiStatus = input->Byte();
      uint8_t sense = 0;
      // Sense bytes must start behind the record, or the final copy would overwrite them. Testing
      // the offset against outSize first keeps the subtraction below from wrapping. An offset that
      // fails either test yields a sense length of 0.
      if (request.SenseInfoOffset >= sizeof request && request.SenseInfoOffset < outSize) {
        const DWORD room =
            std::min<DWORD>(request.SenseInfoLength, outSize - request.SenseInfoOffset);
        sense =
            static_cast<uint8_t>(Fill(static_cast<uint8_t *>(out) + request.SenseInfoOffset, room));
      }
      request.SenseInfoLength = sense;
      std::memcpy(out, &request, sizeof request);
      returned = outSize;
      return true;
    }
    // Here the record itself is not returned: data goes to out, while sense bytes and SRB status
    // go through the pointers the record carries. Without the data-in flag the returned count
    // stays 0.
    if (code == IOCTL_SCSISCAN_CMD && in != nullptr && inSize >= sizeof(SCSISCAN_CMD)) {
      SCSISCAN_CMD request;
      std::memcpy(&request, in, sizeof request);
      if ((request.SrbFlags & SRB_FLAGS_DATA_IN) != 0)
        returned = Fill(out, std::min<DWORD>(outSize, request.TransferLength));
      if (request.pSenseBuffer != nullptr) Fill(request.pSenseBuffer, request.SenseLength);
      if (request.pSrbStatus != nullptr) *request.pSrbStatus = input->Byte();
      return true;
    }
    // Every other request: its answer record, as much of it as the bytes say.
    returned = Fill(out, outSize);
    return true;
  }
  bool Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    transferred = 0;
    if (Fails(error)) return false;
    transferred = Fill(buffer, length);
    return true;
  }
  bool Write(const void *, DWORD length, DWORD &transferred, DWORD &error) override {
    transferred = 0;
    if (Fails(error)) return false;
    // A write that does not fail takes everything, so short writes do not occur in this target.
    transferred = length;
    return true;
  }
};

// Answers two numbered paths for each of the two libraries, so a walk can come upon more than one
// device.
class FuzzedDevice final : public bench::BenchDevice {
 public:
  std::string_view Kind() const override { return "fuzzdevice"; }
  bool Answers(std::string_view path) const override {
    return path == "\\\\.\\SCANNER0" || path == "\\\\.\\SCANNER1" || path == "\\\\.\\QZUSBSC0" ||
           path == "\\\\.\\QZUSBSC1";
  }
  std::unique_ptr<platform::DeviceHandle> Open(DWORD &error) override {
    // With no run in progress an open succeeds without drawing a byte.
    if (input != nullptr && Fails(error)) return nullptr;
    return std::make_unique<FuzzedHandle>();
  }
};

// Registered during static initialization, so the kind is known by the time the first run loads
// the bench.
const bench::KindRegistration kDevice("fuzzdevice", [](const nlohmann::json &) {
  return std::make_unique<FuzzedDevice>();
});

}  // namespace

// Drives one library through a whole session: walk, two opens, up to eight commands, close. The
// bench is loaded once and kept for later runs, since the device holds no state beyond the shared
// input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool loaded = bench::LoadBench(R"({"devices": [{"kind": "fuzzdevice"}]})");
  fuzz::Require(loaded, "the fuzzed device's bench");
  fuzz::Input in(data, size);
  const bool scsi = (in.Byte() & 1) == 0;
  const tools::Driver &api = fuzz::Library(scsi ? "SP_SCSI" : "SP_QZUSB");
  static const std::set<int> scsiResults = {
      SCN_OK,       SCN_E_CHECK_CONDITION, SCN_E_BUSY,       SCN_E_IO,
      SCN_E_STATUS, SCN_E_NO_DEVICE,       SCN_E_DEVICE_LOST};
  static const std::set<int> qzusbResults = {SCN_OK,          SCN_E_CHECK_CONDITION,
                                             SCN_E_BUSY,      SCN_E_DEVICE_LOST,
                                             SCN_E_NOT_BOUND, SCN_E_NO_MEMORY};
  const std::set<int> &results = scsi ? scsiResults : qzusbResults;

  // Set before OpenDriver, so that whatever the library opens or asks from here on draws on this
  // input.
  input = &in;
  void *handle = api.OpenDriver(fuzz::FormatLog);
  fuzz::Require(handle != nullptr, "an instance");
  // Only the first call asks for a rescan; the later ones continue the same walk.
  for (int rescan = 1;; rescan = 0) {
    Dev_Desc_t d{};
    d.size = sizeof d;
    const int found = api.GetNextDevice(handle, rescan, &d);
    fuzz::Require(found == 0 || found == 1, "the walk answers 0 or 1");
    if (found == 0) break;
    fuzz::CheckDescriptor(d);
  }
  // One open for each slot. SCN_E_HANDLE is accepted as well, because the fuzzed answers may leave
  // nothing to open.
  for (int slot = 0; slot < 2; ++slot) {
    Dev_Desc_t any{};
    const int opened = api.OpenDevice(handle, &any);
    fuzz::Require(opened == SCN_OK || opened == SCN_E_HANDLE, "an open answers OK or HANDLE");
  }
  std::vector<uint8_t> buffer;
  for (int i = 0; i < 8 && !in.Empty(); ++i) {
    // CommandFrom refills buffer on each round, so a command's data pointer is good for that round
    // only.
    Command_t c = fuzz::CommandFrom(in, buffer);
    fuzz::Require(results.count(api.Cmd(handle, &c)) == 1, "a result the library cannot give");
  }
  fuzz::Require(api.CloseDevices(handle) == SCN_OK, "CloseDevices");
  fuzz::Require(api.CloseDriver(handle) == SCN_OK, "CloseDriver");
  input = nullptr;
  fuzz::CheckNothingHeld();
  return 0;
}
