// A still-image USB scanner of the bench (kind "sti"): listed by the
// still-image framework under its internal, port and friendly names, and
// reached on its port name through the USB scanner class requests and bulk
// reads and writes, with a framing decoder and a scanner model behind the pipes.
//
//   { "kind": "sti", "name": "flatbed",
//     "portName": "\\\\.\\Usbscan0",        the data channel (null: missing in the
//                                          list; default "\\.\" and the device's name)
//     "internalName": "...",               names the device to CreateDevice
//     "localName": "ACME FlatScan",        friendly name (null: missing in the list)
//     "vendorId": "0x04A9", "productId": "0x1601",
//     "framing": "header" | "C" | "KFXC",  default: by the vendor table
//     "replugPortName": "\\\\.\\Usbscan5",  an unplug fault plugs it back at once here
//     "scanner": { ... }, "faults": [ ... ] }
//
// Fault operations of the kind, besides "open", the scanner model's and the
// framing decoder's ("write", "read"):
//   "createDevice"         IStillImageW::CreateDevice fails (error, default 31)
//   "ioctl"   (code)       a class driver request fails (error, default 31)
//   "lock"                 LockDevice finds the device locked by another user:
//                          it waits the time-out out, then fails
//   "stall"   (phase)      the pipe of that phase stalls: the request fails
//                          (error, default 31) and so does every later one on
//                          that pipe until IOCTL_RESET_PIPE resets it
//   "slow"    (phase)      the device answers that phase after delay seconds;
//                          past the pipe's time-out the request fails with 121
// Phases: "command", "data", "status"; a rule without one strikes every phase.
// Any rule may carry "unplug"; with "replugPortName" the device comes back at
// once under that name.
//
// The class driver's requests and time-outs are checked and answered by the
// USB scanner class rules (platform/classes/usb_scanner.h); the device sees
// the transfers that the rules let through, with the handle's time-out, and
// the pipe resets. Waiting is simulated: ElapsedMilliseconds counts it,
// nothing sleeps.
//
// "bcdDevice" (default 0x0100) is the device release the descriptor gives.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bench/device.h"
#include "platform/bench/scanner_model.h"
#include "platform/bench/usb_framing_decoder.h"

namespace scn::bench {

// The still-image framework's process-wide faults (the bench file's top-level
// "stillImage": { "faults": [ ... ] }): "create" makes StiCreateInstanceW fail
// (error, default 31); "list" makes GetDeviceList fail (error) or list only
// the first length devices (length 0: an empty list). StillImageFaults is for
// setting them up from code, while no library runs.
FaultList &StillImageFaults();

// The framework's side of the bench backend, over the bench's devices: the
// still-image device list (the plugged still-image devices), the device lock
// of one of them by its internal name, and whether an instance can be made.
bool ListStillImageDevices(const std::vector<BenchDevice *> &devices,
                           std::vector<platform::StillImageListing> &list, DWORD &error);
std::unique_ptr<platform::DeviceLock> MakeStillImageLock(const std::vector<BenchDevice *> &devices,
                                                         std::u16string_view internalName,
                                                         DWORD &error);
bool CreateStillImage(DWORD &error);

class StiDevice final : public BenchDevice {
 public:
  static constexpr std::string_view kKind = "sti";
  enum Pipe { kEventPipe = 0, kReadPipe = 1, kWritePipe = 2 };

  explicit StiDevice(const nlohmann::json &entry);
  ~StiDevice() override;

  std::string_view Kind() const override { return kKind; }
  bool Answers(std::string_view path) const override;
  std::unique_ptr<platform::DeviceHandle> Open(DWORD &error) override;

  // The names the device list gives; none for a name that is missing there.
  std::u16string InternalName() const;
  std::optional<std::u16string> PortName() const;
  const std::optional<std::u16string> &LocalName() const { return localName_; }
  // Moves the device to another port name, as when it comes back from an
  // unplug under a new one.
  void SetPortName(std::u16string portName);
  uint16_t VendorId() const { return identity_.vendorId; }
  uint16_t ProductId() const { return identity_.productId; }
  const platform::UsbIdentity &UsbIds() const { return identity_; }
  UsbFraming Speaks() const { return decoder_->Framing(); }
  ScannerModel &Model() { return model_; }

  // The framework's device lock, counted in levels per holder (an IStiDevice).
  // A second holder waits up to milliseconds and then fails.
  HRESULT Lock(const void *holder, DWORD milliseconds);
  HRESULT Unlock(const void *holder);
  // A holder that goes away gives back every level it held.
  void Forget(const void *holder);
  int LockLevels() const;

  // What the device saw, one line a request, in order: "create", "release",
  // "lock 1000", "unlock", "timeout 1 1 0", "reset 1", "descriptor",
  // "write command 24", "read status 13", ... For tests and tools: the latest
  // kKeptEvents of them, so that a long run stays flat.
  static constexpr size_t kKeptEvents = 4096;
  std::vector<std::string> Events() const;
  void ClearEvents();
  // Time the device made its host wait, simulated rather than slept.
  uint64_t ElapsedMilliseconds() const;
  bool Stalled(Pipe pipe) const;

  // What the class rules reach on the device's pipes (used by its handles,
  // under the device's mutex).
  bool Transfer(bool write, void *buffer, DWORD length, DWORD timeout, DWORD &transferred,
                DWORD &error);
  void ResetPipe(platform::UsbPipe pipe);
  // An "ioctl" fault for the request code: true with error when one strikes.
  bool IoctlFault(DWORD code, DWORD &error);
  void Record(std::string event);

  // A token that lives as long as the device: handles and interfaces hold it
  // weakly and fail once the bench has let the device go.
  std::weak_ptr<StiDevice *> Token() const { return token_; }

 protected:
  void PoweredOff() override { model_.PowerCycle(); }

 private:
  bool StrikePhase(std::string_view phase, Pipe pipe, DWORD timeout, DWORD &error);
  void GoAway();
  void Replug();

  std::optional<std::u16string> internalName_;  // none: from the port name
  bool portGiven_ = false;                      // false: "\\.\" and the device's name
  std::optional<std::u16string> portName_;
  std::optional<std::u16string> localName_;
  std::optional<std::u16string> replugPortName_;
  platform::UsbIdentity identity_;
  ScannerModel model_;
  std::unique_ptr<UsbFramingDecoder> decoder_;

  const void *lockHolder_ = nullptr;
  int lockLevels_ = 0;
  bool stalled_[3] = {};
  uint64_t elapsedMilliseconds_ = 0;
  BoundedLog<std::string, kKeptEvents> events_;
  std::shared_ptr<StiDevice *> token_;
};

// The bench's still-image devices in bench file order, and one by name.
std::vector<StiDevice *> StiDevices();
StiDevice *FindStiDevice(std::string_view name);

// A UTF-8 text as UTF-16, for names.
std::u16string Utf16FromUtf8(std::string_view text);

}  // namespace scn::bench
