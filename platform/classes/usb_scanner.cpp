/*
 * Serves two kinds of USB scanner handle over the same UsbPipes interface: control codes become
 * identity queries and pipe resets, and reads and writes become transfers on the matching pipe.
 * KernelDriverHandle uses a fixed time-out for each transfer, while UsbScannerHandle keeps
 * time-outs its caller can change. Both take their memory from Recycled, whose kept blocks
 * LetRecycledUsbHandlesGo frees at unload. The other functions choose a framing from ids or a name
 * and read the device number from a path.
 */
#include "platform/classes/usb_scanner.h"

#include <algorithm>
#include <cstring>

#include "platform/classes/result.h"

#include "platform/classes/recycled.h"
#include "platform/classes/scsi_scanner.h"

namespace scn::platform {

namespace {

class KernelDriverHandle final : public DeviceHandle, public Recycled<KernelDriverHandle> {
 public:
  explicit KernelDriverHandle(std::unique_ptr<UsbPipes> pipes) : pipes_(std::move(pipes)) {}

  bool Control(DWORD code, void *, DWORD, void *out, DWORD outSize, DWORD &returned,
               DWORD &error) override {
    returned = 0;
    if (code == IOCTL_QZ_USB_INQUIRY) {
      if (out == nullptr || outSize < QZ_USB_INQUIRY_SIZE)
        return Fail(ERROR_INSUFFICIENT_BUFFER, error);
      const UsbIdentity id = pipes_->Identity();
      uint8_t answer[QZ_USB_INQUIRY_SIZE] = {};
      const uint16_t fields[3] = {id.vendorId, id.productId, id.bcdDevice};
      // Writes each field low byte first whatever the host's byte order: vendor 0x04A9 goes out as
      // A9 04.
      for (int i = 0; i < 3; ++i) {
        answer[2 * i] = static_cast<uint8_t>(fields[i]);
        answer[2 * i + 1] = static_cast<uint8_t>(fields[i] >> 8);
      }
      std::memcpy(out, answer, sizeof answer);
      returned = sizeof answer;
      return true;
    }
    if (code == IOCTL_QZ_USB_RESETPIPES) {
      DWORD readError = ERROR_SUCCESS;
      // Both pipes are reset even when the first reset fails, so one bad pipe does not leave the
      // other stalled. If both fail, the read pipe's error is the one reported.
      const bool read = pipes_->ResetPipe(UsbPipe::Read, readError);
      const bool write = pipes_->ResetPipe(UsbPipe::Write, error);
      if (!read) error = readError;
      return read && write;
    }
    return Fail(ERROR_INVALID_FUNCTION, error);
  }

  bool Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    transferred = 0;
    return pipes_->Transfer(UsbPipe::Read, buffer, length, kUsbDefaultTimeout, transferred, error);
  }
  bool Write(const void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    transferred = 0;
    // Transfer takes one non-const pointer for both directions, hence the cast.
    return pipes_->Transfer(UsbPipe::Write, const_cast<void *>(buffer), length, kUsbDefaultTimeout,
                            transferred, error);
  }

 private:
  std::unique_ptr<UsbPipes> pipes_;
};

class UsbScannerHandle final : public DeviceHandle, public Recycled<UsbScannerHandle> {
 public:
  explicit UsbScannerHandle(std::unique_ptr<UsbPipes> pipes) : pipes_(std::move(pipes)) {}

  bool Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD &returned,
               DWORD &error) override {
    returned = 0;
    switch (code) {
      case IOCTL_GET_DEVICE_DESCRIPTOR: {
        if (out == nullptr || outSize < sizeof(DEVICE_DESCRIPTOR))
          return Fail(ERROR_INSUFFICIENT_BUFFER, error);
        const UsbIdentity id = pipes_->Identity();
        // The three ids come from the device; the last field is the same for every device.
        const DEVICE_DESCRIPTOR answer{id.vendorId, id.productId, id.bcdDevice, 0x0409};
        std::memcpy(out, &answer, sizeof answer);
        returned = sizeof answer;
        return true;
      }
      case IOCTL_SET_TIMEOUT: {
        if (in == nullptr || inSize < sizeof(USBSCAN_TIMEOUT))
          return Fail(ERROR_INVALID_PARAMETER, error);
        // The values are taken as they are. One that is too long is not refused here but makes
        // each later transfer in that direction fail in Move.
        std::memcpy(&timeouts_, in, sizeof timeouts_);
        pipes_->TimeoutsSet(timeouts_);
        return true;
      }
      case IOCTL_RESET_PIPE: {
        DWORD pipe = 0;
        if (in == nullptr || inSize < sizeof pipe) return Fail(ERROR_INVALID_PARAMETER, error);
        std::memcpy(&pipe, in, sizeof pipe);
        // Stops at the first pipe that fails and leaves the later ones as they were, with that
        // pipe's error. KernelDriverHandle, by contrast, tries both of its pipes.
        if (pipe == ALL_PIPE)
          return pipes_->ResetPipe(UsbPipe::Event, error) &&
                 pipes_->ResetPipe(UsbPipe::Read, error) &&
                 pipes_->ResetPipe(UsbPipe::Write, error);
        // ALL_PIPE itself was handled above, so this refuses only larger numbers. The cast relies
        // on UsbPipe numbering its pipes as the request does.
        if (pipe > ALL_PIPE) return Fail(ERROR_INVALID_PARAMETER, error);
        return pipes_->ResetPipe(static_cast<UsbPipe>(pipe), error);
      }
      default:
        return Fail(ERROR_INVALID_FUNCTION, error);
    }
  }

  bool Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    return Move(UsbPipe::Read, buffer, length, timeouts_.TimeoutRead, transferred, error);
  }
  bool Write(const void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    return Move(UsbPipe::Write, const_cast<void *>(buffer), length, timeouts_.TimeoutWrite,
                transferred, error);
  }

 private:
  // Shared by Read and Write so that both apply the same limit. A time-out of exactly
  // kUsbLongestTimeout still goes to the pipes.
  bool Move(UsbPipe pipe, void *buffer, DWORD length, DWORD timeout, DWORD &transferred,
            DWORD &error) {
    transferred = 0;
    // The class driver cannot wait that long: the transfer times out at once.
    if (timeout > kUsbLongestTimeout) return Fail(ERROR_SEM_TIMEOUT, error);
    return pipes_->Transfer(pipe, buffer, length, timeout, transferred, error);
  }

  std::unique_ptr<UsbPipes> pipes_;
  // Reads and writes start with the default until IOCTL_SET_TIMEOUT replaces all three values;
  // neither of them uses the third.
  USBSCAN_TIMEOUT timeouts_{kUsbDefaultTimeout, kUsbDefaultTimeout, 0};
};

}  // namespace

UsbFraming FramingOfDevice(uint16_t vendorId, uint16_t productId) {
  switch (vendorId) {
    case 0x04A9:
      // The mask drops the last hex digit, so products 0x1600 to 0x160F match: 0x160A becomes
      // 0x1600, while 0x1610 stays 0x1610 and gets None.
      return (productId & 0xFFF0) == 0x1600 ? UsbFraming::Header : UsbFraming::None;
    case 0x04C5:
    case 0x0525:
    case 0x23FB:
      return UsbFraming::BlockC;
    case 0x1402:
      return UsbFraming::BlockKfxc;
    default:
      return UsbFraming::None;
  }
}

// Asks with product 0x1600 because that passes the one product test in FramingOfDevice; the other
// vendors ignore the product. True therefore speaks for the vendor, and a given product may still
// have no framing.
bool KnownScannerVendor(uint16_t vendorId) {
  return FramingOfDevice(vendorId, 0x1600) != UsbFraming::None;
}

// Names match exactly, case included. An unknown name gives nullopt, which callers can tell from
// the valid answer "none".
std::optional<UsbFraming> FramingFromName(std::string_view name) {
  if (name == "header") return UsbFraming::Header;
  if (name == "C") return UsbFraming::BlockC;
  if (name == "KFXC") return UsbFraming::BlockKfxc;
  if (name == "none") return UsbFraming::None;
  return std::nullopt;
}

// make_unique allocates through Recycled's operator new, so the handle may sit in a block an
// earlier handle gave back.
std::unique_ptr<DeviceHandle> MakeKernelDriverHandle(std::unique_ptr<UsbPipes> pipes) {
  return std::make_unique<KernelDriverHandle>(std::move(pipes));
}

std::unique_ptr<DeviceHandle> MakeUsbScannerHandle(std::unique_ptr<UsbPipes> pipes) {
  return std::make_unique<UsbScannerHandle>(std::move(pipes));
}

// Each handle class has a block list of its own, so another recycled class would need its own line
// here. Handles still open stay valid, and their blocks are freed directly when they close.
void LetRecycledUsbHandlesGo() {
  Recycled<KernelDriverHandle>::LetBlocksGo();
  Recycled<UsbScannerHandle>::LetBlocksGo();
}

std::optional<unsigned> KernelDriverNumber(std::string_view path) {
  const std::optional<unsigned> n = DeviceNumber(path, R"(\\.\QZUSBSC)");
  // DeviceNumber lets through up to four digits; this narrows them to 0 to 31, so 31 is accepted
  // and 32 counts as no such device.
  if (n && *n < 32) return n;
  return std::nullopt;
}

}  // namespace scn::platform
