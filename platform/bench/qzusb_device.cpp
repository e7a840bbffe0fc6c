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

namespace scn::bench {

namespace {

constexpr uint32_t kPathCount = 32;

class QzusbDevice;

// What handles share with their device; the device may go before its handles
// when the bench is replaced.
struct Link {
  QzusbDevice *device;
};

class QzusbDevice final : public BenchDevice {
 public:
  QzusbDevice(uint32_t number, uint16_t vendorId, uint16_t productId, UsbFraming framing,
              ScannerIdentity identity)
      : path_("\\\\.\\QZUSBSC" + std::to_string(number)),
        vendorId_(vendorId),
        productId_(productId),
        model_(std::move(identity), &Faults()),
        decoder_(*this, model_, framing),
        link_(std::make_shared<Link>(Link{this})) {}
  ~QzusbDevice() override { link_->device = nullptr; }

  std::string_view Kind() const override { return "qzusb"; }
  bool Answers(std::string_view path) const override {
    return path.size() == path_.size() &&
           std::equal(path.begin(), path.end(), path_.begin(), [](char a, char b) {
             return std::toupper(static_cast<unsigned char>(a)) ==
                    std::toupper(static_cast<unsigned char>(b));
           });
  }
  std::unique_ptr<platform::DeviceHandle> Open(DWORD &error) override;

  bool Control(DWORD code, void *out, DWORD outSize, DWORD &returned, DWORD &error);
  UsbFramingDecoder &Decoder() { return decoder_; }

 private:
  std::string path_;
  uint16_t vendorId_;
  uint16_t productId_;
  ScannerModel model_;
  UsbFramingDecoder decoder_;
  std::shared_ptr<Link> link_;
};

class QzusbHandle final : public platform::DeviceHandle {
 public:
  QzusbHandle(std::shared_ptr<Link> link, uint64_t generation)
      : link_(std::move(link)), generation_(generation) {}

  bool Control(DWORD code, void *, DWORD, void *out, DWORD outSize, DWORD &returned,
               DWORD &error) override {
    returned = 0;
    QzusbDevice *device = Device(error);
    return device != nullptr && device->Control(code, out, outSize, returned, error);
  }
  bool Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    transferred = 0;
    QzusbDevice *device = Device(error);
    return device != nullptr && device->Decoder().Read(buffer, length, transferred, error);
  }
  bool Write(const void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    transferred = 0;
    QzusbDevice *device = Device(error);
    return device != nullptr && device->Decoder().Write(buffer, length, transferred, error);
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
};

std::unique_ptr<platform::DeviceHandle> QzusbDevice::Open(DWORD &) {
  return std::make_unique<QzusbHandle>(link_, Generation());
}

bool QzusbDevice::Control(DWORD code, void *out, DWORD outSize, DWORD &returned, DWORD &error) {
  const FaultRule *fault = Faults().Strike({.op = "ioctl", .code = code});
  if (fault != nullptr && fault->unplug) {
    Unplug();
    error = fault->error.value_or(ERROR_DEVICE_NOT_CONNECTED);
    return false;
  }
  if (fault != nullptr && (fault->error || !fault->length)) {
    error = fault->error.value_or(ERROR_GEN_FAILURE);
    return false;
  }
  switch (code) {
    case IOCTL_QZ_USB_INQUIRY: {
      if (out == nullptr || outSize < QZ_USB_INQUIRY_SIZE) {
        error = ERROR_INSUFFICIENT_BUFFER;
        return false;
      }
      uint8_t answer[QZ_USB_INQUIRY_SIZE] = {};
      answer[0] = static_cast<uint8_t>(vendorId_);
      answer[1] = static_cast<uint8_t>(vendorId_ >> 8);
      answer[2] = static_cast<uint8_t>(productId_);
      answer[3] = static_cast<uint8_t>(productId_ >> 8);
      returned = fault != nullptr ? std::min<DWORD>(*fault->length, QZ_USB_INQUIRY_SIZE)
                                  : QZ_USB_INQUIRY_SIZE;
      std::memcpy(out, answer, returned);
      return true;
    }
    case IOCTL_QZ_USB_RESETPIPES:
      decoder_.Reset();
      return true;
    default:
      error = ERROR_INVALID_FUNCTION;
      return false;
  }
}

uint16_t UsbIdFrom(const nlohmann::json &entry, const char *field) {
  if (!entry.contains(field))
    throw std::invalid_argument(std::string("\"") + field + "\" is missing");
  const uint32_t id = NumberFrom(entry[field]);
  if (id > 0xFFFF) throw std::invalid_argument(std::string("\"") + field + "\" is a 16-bit id");
  return static_cast<uint16_t>(id);
}

const KindRegistration kQzusb("qzusb", [](const nlohmann::json &entry) {
  const uint32_t number = entry.contains("number") ? NumberFrom(entry["number"]) : 0;
  if (number >= kPathCount) throw std::invalid_argument("\"number\" is 0 to 31");
  const uint16_t vendorId = UsbIdFrom(entry, "vendorId");
  const uint16_t productId = UsbIdFrom(entry, "productId");
  const UsbFraming framing = entry.contains("framing")
                                 ? FramingFromName(entry["framing"].get<std::string>())
                                 : FramingOfDevice(vendorId, productId);
  return std::make_unique<QzusbDevice>(
      number, vendorId, productId, framing,
      ScannerModel::IdentityFrom(entry.value("scanner", nlohmann::json())));
});

}  // namespace

}  // namespace scn::bench
