// USB scanners, written once for every backend: the vendor table that tells
// which framing a scanner speaks (and so what is a scanner), and the two
// device classes through which the libraries reach one, each checked and
// answered as its Windows driver answers.
//
// The maker's USB kernel driver ("\\.\QZUSBSC<n>"):
//   IOCTL_QZ_USB_INQUIRY      the 256-byte answer: vendor id, product id and
//                             bcdDevice, little-endian, in bytes 0 to 5, zeros
//                             behind; an output buffer under 256 bytes fails
//                             with ERROR_INSUFFICIENT_BUFFER
//   IOCTL_QZ_USB_RESETPIPES   resets the bulk-in and bulk-out pipes
//   other codes               ERROR_INVALID_FUNCTION
//   reads and writes          the bulk-in and bulk-out pipes, under the
//                             driver's own time-out (the library sets none)
//
// The USB scanner class driver behind a still-image port name:
//   IOCTL_GET_DEVICE_DESCRIPTOR   vendor id, product id, bcdDevice and the
//                             language 0x0409 (ERROR_INSUFFICIENT_BUFFER for
//                             an output buffer under 8 bytes)
//   IOCTL_SET_TIMEOUT         the handle's read, write and event time-outs in
//                             seconds (120 until set; 0 waits for ever); a
//                             time-out above 214 s makes every transfer on
//                             that pipe time out at once (ERROR_SEM_TIMEOUT)
//   IOCTL_RESET_PIPE          resets EVENT_PIPE, READ_DATA_PIPE,
//                             WRITE_DATA_PIPE or ALL_PIPE; another pipe number
//                             fails with ERROR_INVALID_PARAMETER
//   other codes               ERROR_INVALID_FUNCTION
//   reads and writes          the bulk-in and bulk-out pipes under the handle's
//                             time-outs
// A request record shorter than its layout fails with ERROR_INVALID_PARAMETER.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/backend.h"

namespace scn::platform {

// The framing a scanner's firmware speaks, from its USB vendor and product id
// (the device makers' table: vendor 04A9 products 1600 to 160F the header
// framing; 04C5, 0525, 23FB the block framing "C"; 1402 "KFXC").
enum class UsbFraming { None, Header, BlockC, BlockKfxc };
UsbFraming FramingOfDevice(uint16_t vendorId, uint16_t productId);
// True for a vendor of the table, whatever the product: such a device is
// listed as a still-image device, and the library decides whether it takes
// the product.
bool KnownScannerVendor(uint16_t vendorId);
// A framing by name: "header", "C", "KFXC" or "none"; none for another name.
std::optional<UsbFraming> FramingFromName(std::string_view name);

struct UsbIdentity {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0;
};

enum class UsbPipe : uint8_t { Event = 0, Read = 1, Write = 2 };  // PIPE_TYPE numbers

// A USB scanner's pipes as a backend reaches them: it moves bytes and clears
// halts, and leaves the class requests to the class.
class UsbPipes {
 public:
  virtual ~UsbPipes() = default;
  virtual UsbIdentity Identity() = 0;
  // One bulk transfer on the read or the write pipe, waiting at most
  // timeoutSeconds (0: for ever); transferred is the bytes moved, also when
  // it fails.
  virtual bool Transfer(UsbPipe pipe, void *buffer, DWORD length, DWORD timeoutSeconds,
                        DWORD &transferred, DWORD &error) = 0;
  // Clears a halt of one pipe and ends whatever the device had under way on
  // it.
  virtual bool ResetPipe(UsbPipe pipe, DWORD &error) = 0;
  // Optional: the handle's time-outs changed (for the bench's request log).
  virtual void TimeoutsSet(const USBSCAN_TIMEOUT &timeouts) { (void)timeouts; }
};

// The time-out of the drivers' transfers before a handle sets its own.
inline constexpr DWORD kUsbDefaultTimeout = 120;
// The longest time-out the scanner class driver waits.
inline constexpr DWORD kUsbLongestTimeout = 214;

std::unique_ptr<DeviceHandle> MakeKernelDriverHandle(std::unique_ptr<UsbPipes> pipes);
std::unique_ptr<DeviceHandle> MakeUsbScannerHandle(std::unique_ptr<UsbPipes> pipes);
// The handles' blocks are recycled (a host may open its device for every
// command); this frees those kept, as the platform library unloads.
void LetRecycledUsbHandlesGo();

// The n of a "\\.\QZUSBSC<n>" path (n 0 to 31 are the driver's); none for any
// other path.
std::optional<unsigned> KernelDriverNumber(std::string_view path);

}  // namespace scn::platform
