// Bench kind "qzusb": a USB scanner behind the maker's kernel driver, at
// "\\.\QZUSBSC<number>". The driver answers its vendor inquiry with the USB ids,
// resets the pipes on request, and carries the framing packets over plain
// writes and reads to the device-side framing decoder in front of the scanner
// model. The driver lets several handles be open on one device at a time; they
// all reach the same pipes.
//
//   { "kind": "qzusb", "number": 0, "vendorId": "0x04A9", "productId": "0x1600",
//     "framing": "header",            (optional; default: the device's ids)
//     "scanner": { ... },
//     "faults": [ { "op": "ioctl", "code": "0x222000", "error": 31 },
//                 { "op": "read", "phase": "status", "status": 8 } ] }
//
// "bcdDevice" (default 0x0100) is the device release the inquiry answers. The
// driver's requests are checked and answered by the kernel driver's class
// rules (platform/classes/usb_scanner.h).
//
// Faults: "open"; "ioctl" with the request code (error, unplug, or length for
// a vendor inquiry answer that fills only that many bytes); "write" and "read"
// with their phase (usb_framing_decoder.h); the scanner model's "command" and
// "sense".
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "platform/bench/device.h"
#include "platform/bench/scanner_model.h"
#include "platform/bench/usb_framing_decoder.h"
#include "platform/classes/scsi_scanner.h"
#include "platform/classes/usb_scanner.h"

namespace scn::bench {

namespace {

class QzusbDevice;

// What handles share with their device; the device may go before its handles
// when the bench is replaced.
struct Link {
  QzusbDevice *device;
};

class QzusbDevice final : public BenchDevice {
 public:
  QzusbDevice(uint32_t number, platform::UsbIdentity identity, UsbFraming framing,
              ScannerSetup scanner)
      : path_("\\\\.\\QZUSBSC" + std::to_string(number)),
        identity_(identity),
        model_(std::move(scanner), &Faults()),
        decoder_(*this, model_, framing),
        link_(std::make_shared<Link>(Link{this})) {}
  ~QzusbDevice() override { link_->device = nullptr; }

  std::string_view Kind() const override { return "qzusb"; }
  bool Answers(std::string_view path) const override { return platform::SamePath(path, path_); }
  std::unique_ptr<platform::DeviceHandle> Open(DWORD &error) override;

  const platform::UsbIdentity &Identity() const { return identity_; }
  UsbFramingDecoder &Decoder() { return decoder_; }

 protected:
  void PoweredOff() override { model_.PowerCycle(); }

 private:
  std::string path_;
  platform::UsbIdentity identity_;
  ScannerModel model_;
  UsbFramingDecoder decoder_;
  std::shared_ptr<Link> link_;
};

// The device's pipes, as the kernel driver's rules reach them: the framing
// decoder in front of the scanner model. The handle has checked the device.
class QzusbPipes final : public platform::UsbPipes {
 public:
  explicit QzusbPipes(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  platform::UsbIdentity Identity() override { return link_->device->Identity(); }
  bool Transfer(platform::UsbPipe pipe, void *buffer, DWORD length, DWORD, DWORD &transferred,
                DWORD &error) override {
    UsbFramingDecoder &decoder = link_->device->Decoder();
    return pipe == platform::UsbPipe::Write ? decoder.Write(buffer, length, transferred, error)
                                            : decoder.Read(buffer, length, transferred, error);
  }
  bool ResetPipe(platform::UsbPipe, DWORD &) override {
    link_->device->Decoder().Reset();
    return true;
  }

 private:
  std::shared_ptr<Link> link_;
};

class QzusbHandle final : public platform::DeviceHandle {
 public:
  QzusbHandle(std::shared_ptr<Link> link, uint64_t generation)
      : link_(link),
        generation_(generation),
        rules_(platform::MakeKernelDriverHandle(std::make_unique<QzusbPipes>(link))) {}

  bool Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD &returned,
               DWORD &error) override {
    returned = 0;
    QzusbDevice *device = Device(error);
    if (device == nullptr) return false;
    std::lock_guard lock(device->Mutex());
    const FaultRule *fault = device->Faults().Strike({.op = "ioctl", .code = code});
    if (fault != nullptr && fault->unplug) {
      device->Unplug();
      error = fault->error.value_or(ERROR_DEVICE_NOT_CONNECTED);
      return false;
    }
    if (fault != nullptr && (fault->error || !fault->length)) {
      error = fault->error.value_or(ERROR_GEN_FAILURE);
      return false;
    }
    if (fault == nullptr) return rules_->Control(code, in, inSize, out, outSize, returned, error);
    // A short answer: the driver fills only that many bytes.
    uint8_t answer[QZ_USB_INQUIRY_SIZE] = {};
    if (out == nullptr || outSize < sizeof answer)
      return rules_->Control(code, in, inSize, out, outSize, returned, error);
    if (!rules_->Control(code, in, inSize, answer, sizeof answer, returned, error)) return false;
    returned = std::min<DWORD>({returned, *fault->length, outSize});
    std::memcpy(out, answer, returned);
    return true;
  }
  bool Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    transferred = 0;
    QzusbDevice *device = Device(error);
    if (device == nullptr) return false;
    std::lock_guard lock(device->Mutex());
    return rules_->Read(buffer, length, transferred, error);
  }
  bool Write(const void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    transferred = 0;
    QzusbDevice *device = Device(error);
    if (device == nullptr) return false;
    std::lock_guard lock(device->Mutex());
    return rules_->Write(buffer, length, transferred, error);
  }

 private:
  // The device, or none with ERROR_DEVICE_NOT_CONNECTED when it was unplugged
  // (or taken off the bench) since this handle was opened.
  QzusbDevice *Device(DWORD &error) {
    QzusbDevice *device = link_->device;
    if (device == nullptr || device->Generation() != generation_ || !device->Plugged()) {
      error = ERROR_DEVICE_NOT_CONNECTED;
      return nullptr;
    }
    return device;
  }

  std::shared_ptr<Link> link_;
  uint64_t generation_;
  std::unique_ptr<platform::DeviceHandle> rules_;
};

std::unique_ptr<platform::DeviceHandle> QzusbDevice::Open(DWORD &) {
  return std::make_unique<QzusbHandle>(link_, Generation());
}

const KindRegistration kQzusb(
    "qzusb",
    {.keys = {"number", "vendorId", "productId", "bcdDevice", "framing", "scanner"},
     .faultOps = {"ioctl", "write", "read"}},
    [](const nlohmann::json &entry) {
      const uint32_t number = entry.contains("number") ? NumberField(entry, "number") : 0;
      if (number > 31) throw std::invalid_argument("\"number\" is 0 to 31");
      if (!entry.contains("vendorId")) throw std::invalid_argument("\"vendorId\" is missing");
      if (!entry.contains("productId")) throw std::invalid_argument("\"productId\" is missing");
      platform::UsbIdentity identity;
      identity.vendorId = UsbIdField(entry, "vendorId", 0);
      identity.productId = UsbIdField(entry, "productId", 0);
      identity.bcdDevice = UsbIdField(entry, "bcdDevice", 0x0100);
      return std::make_unique<QzusbDevice>(
          number, identity, FramingField(entry, identity.vendorId, identity.productId),
          ScannerModel::SetupFrom(entry.value("scanner", nlohmann::json())));
    });

}  // namespace

}  // namespace scn::bench
