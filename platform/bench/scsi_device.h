// A SCSI scanner class device of the bench: "\\.\SCANNER<number>" with a
// scanner model behind it. The class's requests are checked and answered by
// the SCSI scanner class rules (platform/classes/scsi_scanner.h), as for a
// real device; the bench moves the commands to the model, answers the address
// and capability requests from its entry, injects its faults and keeps a
// record of the latest requests it was sent.
//
// Bench file entry (kind "scsi"):
//   number             0..15, the device name's number (default 0)
//   port, path, target, lun   the SCSI address GET_INFO answers (default 0)
//   maxTransferLength, maxPhysicalPages   the adapter's capabilities; when
//                      neither is given, GET_CAPABILITIES fails
//   passThrough        false: pass-through requests fail with error 50
//   scanner            the scanner model's identity (scanner_model.h)
//
// Fault operations it consults, besides the model's "command" and "sense":
//   "ioctl"  (code; opcode too for the two command requests)
//            error: the request fails with that Win32 error;
//            unplug: the device goes away, and the request fails with
//            ERROR_DEVICE_NOT_CONNECTED unless an error is given.
// A "command" rule's srbStatus (the model passes it on) is the SRB status the
// adapter completes the command with: IOCTL_SCSISCAN_CMD answers it, and on
// the pass-through path any SRB status but SUCCESS and DATA_OVERRUN makes the
// request fail with ERROR_IO_DEVICE.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/bench/device.h"
#include "platform/bench/scanner_model.h"

namespace scn::bench {

// One request as the device received it, the fields of its record decoded.
struct ScsiRequest {
  DWORD code = 0;
  DWORD inSize = 0;
  DWORD outSize = 0;
  DWORD timeout = 0;  // SET_TIMEOUT: the value sent
  // The command requests:
  DWORD length = 0;  // Length (pass-through) or Size (class command)
  uint8_t pathId = 0, targetId = 0, lun = 0;
  uint8_t cdbLength = 0;
  std::array<uint8_t, 16> cdb{};
  uint8_t dataIn = 0;  // pass-through
  DWORD srbFlags = 0;  // class command
  DWORD transferLength = 0;
  DWORD timeOutValue = 0;  // pass-through
  uint8_t senseLength = 0;
  DWORD senseInfoOffset = 0;          // pass-through
  const void *data = nullptr;         // DataBuffer, or the class command's output buffer
  const void *senseBuffer = nullptr;  // pSenseBuffer
};

struct ScsiAddress {
  uint8_t port = 0, path = 0, target = 0, lun = 0;
};

struct ScsiCapabilities {
  uint32_t maxTransferLength = 0x10000;
  uint32_t maxPhysicalPages = 0;  // 0: no page limit
};

class ScsiClassDevice : public BenchDevice {
 public:
  ScsiClassDevice(int number, ScsiAddress address, std::optional<ScsiCapabilities> capabilities,
                  bool passThrough, ScannerSetup scanner);

  std::string_view Kind() const override { return "scsi"; }
  bool Answers(std::string_view path) const override;
  std::unique_ptr<platform::DeviceHandle> Open(DWORD &error) override;

  int Number() const { return number_; }
  const ScsiAddress &Address() const { return address_; }
  ScannerModel &Model() { return model_; }

  bool TakesPassThrough() const { return passThrough_; }
  const std::optional<ScsiCapabilities> &Capabilities() const { return capabilities_; }

  // The latest requests sent to the device on any handle, oldest first (at
  // most kKeptRequests of them, so that a long run stays flat).
  static constexpr size_t kKeptRequests = 4096;
  std::vector<ScsiRequest> Requests() const;
  void ClearRequests();
  void Keep(const ScsiRequest &request);

  // Runs one command on the model, as the device behind the target does.
  ScsiAnswer Run(const uint8_t *cdb, uint8_t cdbLength, DataDirection direction, uint8_t *data,
                 uint32_t length);

 protected:
  void PoweredOff() override { model_.PowerCycle(); }

 private:
  int number_;
  ScsiAddress address_;
  std::optional<ScsiCapabilities> capabilities_;
  bool passThrough_;
  ScannerModel model_;
  BoundedLog<ScsiRequest, kKeptRequests> requests_;
};

}  // namespace scn::bench
