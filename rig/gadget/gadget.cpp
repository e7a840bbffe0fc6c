// A USB scanner of the project's own for the real-kernel rig: a configfs
// gadget with one FunctionFS function (a vendor-specific interface with a
// bulk-in and a bulk-out endpoint) on the dummy host controller, with the
// bench's framing decoder and scanner model behind its endpoints. It answers
// each transfer as a scanner's firmware does: it takes the command packet,
// knows from the CDB how long the data phase is, moves it, and sends the
// status; where the decoder fails a phase the gadget stalls that pipe, and
// the host must clear the halt. Beside the bench's fault rules it serves rules
// of its own, which may name an "opcode": {"op": "stall", "phase": "data-out"}
// halts the bulk-out pipe instead of taking a data-out phase, {"op": "stall",
// "phase": "status"} the bulk-in pipe instead of sending the status, {"op":
// "silent", "phase": "status"} sends no status at all, {"op": "silent",
// "phase": "data"} half of the data-in phase and then nothing more, as a
// scanner that stops answering in the middle of a transfer; and a read rule
// with "unplug" sends half of the data-in phase and takes the gadget away.
//
//   scn_gadget VENDOR PRODUCT [--product TEXT] [--faults JSON] [--udc NAME]
//
// Prints "ready" once the host can see the device; SIGTERM takes it away.
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/bench/device.h"
#include "platform/bench/scanner_model.h"
#include "platform/bench/usb_framing_decoder.h"

namespace {

using scn::bench::DataDirection;
using scn::bench::ScannerModel;
using scn::bench::UsbFraming;

volatile sig_atomic_t stopping = 0;
void Stop(int) { stopping = 1; }
void Expired(int) {}

// A signal that interrupts a blocking endpoint request instead of restarting it.
void OnSignal(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Bounds the next blocking request: a host that cleared a stall does not take
// what the device queued before, as a device drops it when its pipe is reset.
void Deadline(int milliseconds) {
  itimerval timer{};
  timer.it_value.tv_sec = milliseconds / 1000;
  timer.it_value.tv_usec = (milliseconds % 1000) * 1000;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

const std::string kGadget = "/sys/kernel/config/usb_gadget/scn";
const std::string kMount = "/dev/ffs-scn";

bool Put(const std::string &file, const std::string &value) {
  std::ofstream out(file);
  out << value;
  out.flush();
  return static_cast<bool>(out);
}

// The device side of the decoder: the gadget is the device the faults belong to.
class GadgetDevice final : public scn::bench::BenchDevice {
 public:
  std::string_view Kind() const override { return "gadget"; }
  bool Answers(std::string_view) const override { return false; }
  std::unique_ptr<scn::platform::DeviceHandle> Open(DWORD &error) override {
    error = ERROR_NOT_SUPPORTED;
    return nullptr;
  }
};

struct __attribute__((packed)) Function {
  usb_interface_descriptor interface;
  usb_endpoint_descriptor_no_audio in;
  usb_endpoint_descriptor_no_audio out;
};

struct __attribute__((packed)) Descriptors {
  usb_functionfs_descs_head_v2 header;
  __le32 fsCount;
  __le32 hsCount;
  Function fs;
  Function hs;
};

Function MakeFunction(uint16_t packet) {
  Function f{};
  f.interface.bLength = sizeof f.interface;
  f.interface.bDescriptorType = USB_DT_INTERFACE;
  f.interface.bNumEndpoints = 2;
  f.interface.bInterfaceClass = USB_CLASS_VENDOR_SPEC;
  f.interface.iInterface = 1;
  for (auto *ep : {&f.in, &f.out}) {
    ep->bLength = sizeof *ep;
    ep->bDescriptorType = USB_DT_ENDPOINT;
    ep->bmAttributes = USB_ENDPOINT_XFER_BULK;
    ep->wMaxPacketSize = packet;
  }
  f.in.bEndpointAddress = 1 | USB_DIR_IN;
  f.out.bEndpointAddress = 2 | USB_DIR_OUT;
  return f;
}

struct __attribute__((packed)) Strings {
  usb_functionfs_strings_head header;
  __le16 language;
  char text[sizeof "scanner"];
};

// The length of a command's data phase from its CDB, as a scanner's firmware
// reads it: byte 4 of a 6-byte CDB, bytes 6 to 8 of a 10-byte one.
uint32_t DataLength(const uint8_t *cdb) {
  const int group = cdb[0] >> 5;
  if (group == 0) return cdb[4];
  if (group == 1 || group == 2) return uint32_t{cdb[6]} << 16 | uint32_t{cdb[7]} << 8 | cdb[8];
  if (group == 5)
    return uint32_t{cdb[6]} << 24 | uint32_t{cdb[7]} << 16 | uint32_t{cdb[8]} << 8 | cdb[9];
  return 0;
}

// I/O in the wrong direction halts a FunctionFS endpoint: that is a stall.
void Halt(int fd, bool in) {
  char byte = 0;
  if (in) {
    [[maybe_unused]] ssize_t n = ::read(fd, &byte, 0);
  } else {
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 0);
  }
}

// Sends bytes on the bulk-in endpoint in pieces; a transfer shorter than the
// host asked for that ends on a packet boundary is closed by a zero-length
// packet.
bool SendIn(int fd, const uint8_t *data, uint32_t length, uint32_t asked) {
  constexpr uint32_t kPiece = 64 * 1024;
  uint32_t sent = 0;
  while (sent < length) {
    Deadline(2000);
    const ssize_t n = ::write(fd, data + sent, std::min(kPiece, length - sent));
    Deadline(0);
    if (n < 0) return false;
    sent += static_cast<uint32_t>(n);
  }
  if (length < asked && length % 512 == 0) {
    Deadline(2000);
    const bool ok = ::write(fd, data, 0) == 0;
    Deadline(0);
    return ok;
  }
  return true;
}

// Takes up to length bytes from the bulk-out endpoint; a short packet ends it.
uint32_t TakeOut(int fd, uint8_t *data, uint32_t length) {
  constexpr uint32_t kPiece = 64 * 1024;
  uint32_t got = 0;
  while (got < length) {
    const uint32_t want = std::min(kPiece, length - got);
    const ssize_t n = ::read(fd, data + got, want);
    if (n < 0) break;
    got += static_cast<uint32_t>(n);
    if (static_cast<uint32_t>(n) < want) break;
  }
  return got;
}

// Control requests other than the standard ones, which the controller
// answers itself, are refused with a stall.
void ServeEp0(int ep0) {
  usb_functionfs_event events[4];
  for (;;) {
    const ssize_t n = ::read(ep0, events, sizeof events);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) {
      if (events[i].type != FUNCTIONFS_SETUP) continue;
      Halt(ep0, (events[i].u.setup.bRequestType & USB_DIR_IN) != 0);
    }
  }
}

void TearDown() {
  Put(kGadget + "/UDC", "\n");
  ::umount(kMount.c_str());
  ::unlink((kGadget + "/configs/c.1/ffs.scn").c_str());
  for (const char *dir :
       {"/functions/ffs.scn", "/configs/c.1/strings/0x409", "/configs/c.1", "/strings/0x409", ""})
    ::rmdir((kGadget + dir).c_str());
  ::rmdir(kMount.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: scn_gadget VENDOR PRODUCT [--product TEXT] [--faults JSON]\n");
    return 2;
  }
  const auto vendor = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 0));
  const auto product = static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 0));
  std::string productText = "SCN rig scanner";
  std::string faults = "[]";
  std::string udc = "dummy_udc.0";
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--product") productText = argv[i + 1];
    if (option == "--faults") faults = argv[i + 1];
    if (option == "--udc") udc = argv[i + 1];
  }
  const UsbFraming framing = scn::bench::FramingOfDevice(vendor, product);

  GadgetDevice device;
  try {
    device.Faults().Load(nlohmann::json::parse(faults));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "scn_gadget: faults: %s\n", e.what());
    return 2;
  }
  scn::bench::ScannerSetup scanner;
  scanner.identity.vendor = "SCNRIG";
  scanner.identity.product = productText.substr(0, 16);
  scanner.identity.serial = {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0};
  ScannerModel model(scanner, &device.Faults());
  scn::bench::UsbFramingDecoder decoder(device, model, framing);

  OnSignal(SIGTERM, Stop);
  OnSignal(SIGINT, Stop);
  OnSignal(SIGALRM, Expired);
  TearDown();  // what an earlier run may have left
  char hex[16];
  bool ok = ::mkdir(kGadget.c_str(), 0755) == 0;
  std::snprintf(hex, sizeof hex, "0x%04x", vendor);
  ok = ok && Put(kGadget + "/idVendor", hex);
  std::snprintf(hex, sizeof hex, "0x%04x", product);
  ok = ok && Put(kGadget + "/idProduct", hex) && Put(kGadget + "/bcdDevice", "0x0100") &&
       Put(kGadget + "/bcdUSB", "0x0200");
  ok = ok && ::mkdir((kGadget + "/strings/0x409").c_str(), 0755) == 0 &&
       Put(kGadget + "/strings/0x409/manufacturer", "SCN rig") &&
       Put(kGadget + "/strings/0x409/product", productText) &&
       Put(kGadget + "/strings/0x409/serialnumber", "12345678");
  ok = ok && ::mkdir((kGadget + "/configs/c.1").c_str(), 0755) == 0 &&
       ::mkdir((kGadget + "/configs/c.1/strings/0x409").c_str(), 0755) == 0 &&
       Put(kGadget + "/configs/c.1/strings/0x409/configuration", "scanner") &&
       Put(kGadget + "/configs/c.1/MaxPower", "100");
  ok = ok && ::mkdir((kGadget + "/functions/ffs.scn").c_str(), 0755) == 0 &&
       ::symlink((kGadget + "/functions/ffs.scn").c_str(),
                 (kGadget + "/configs/c.1/ffs.scn").c_str()) == 0;
  ::mkdir(kMount.c_str(), 0755);
  ok = ok && ::mount("scn", kMount.c_str(), "functionfs", 0, nullptr) == 0;
  if (!ok) {
    std::fprintf(stderr, "scn_gadget: configfs or functionfs: %s\n", std::strerror(errno));
    TearDown();
    return 1;
  }

  const int ep0 = ::open((kMount + "/ep0").c_str(), O_RDWR);
  Descriptors d{};
  d.header.magic = FUNCTIONFS_DESCRIPTORS_MAGIC_V2;
  d.header.length = sizeof d;
  d.header.flags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC;
  d.fsCount = 3;
  d.hsCount = 3;
  d.fs = MakeFunction(64);
  d.hs = MakeFunction(512);
  Strings s{};
  s.header.magic = FUNCTIONFS_STRINGS_MAGIC;
  s.header.length = sizeof s;
  s.header.str_count = 1;
  s.header.lang_count = 1;
  s.language = 0x0409;
  std::memcpy(s.text, "scanner", sizeof s.text);
  if (ep0 < 0 || ::write(ep0, &d, sizeof d) != static_cast<ssize_t>(sizeof d) ||
      ::write(ep0, &s, sizeof s) != static_cast<ssize_t>(sizeof s)) {
    std::fprintf(stderr, "scn_gadget: ep0: %s\n", std::strerror(errno));
    TearDown();
    return 1;
  }
  const int in = ::open((kMount + "/ep1").c_str(), O_RDWR);
  const int out = ::open((kMount + "/ep2").c_str(), O_RDWR);
  std::thread(ServeEp0, ep0).detach();
  // Only now may the controller take the gadget.
  if (in < 0 || out < 0 || !Put(kGadget + "/UDC", udc)) {
    std::fprintf(stderr, "scn_gadget: endpoints or UDC: %s\n", std::strerror(errno));
    TearDown();
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  const bool header = framing == UsbFraming::Header;
  const uint32_t cdbOffset = header ? 12 : 19;
  const uint32_t statusSize = header ? 4 : 13;
  std::vector<uint8_t> data(16 * 1024 * 1024 + 64);
  uint8_t packet[512];
  while (!stopping) {
    const ssize_t n = ::read(out, packet, sizeof packet);
    if (n < 0) {
      if (errno == EINTR || errno == ESHUTDOWN || errno == EAGAIN) {
        if (errno == ESHUTDOWN) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      break;
    }
    DWORD moved = 0;
    DWORD error = 0;
    if (!decoder.Write(packet, static_cast<DWORD>(n), moved, error) || decoder.Stalled()) {
      Halt(in, true);
      Halt(out, false);
      decoder.Reset();
      continue;
    }
    if (static_cast<uint32_t>(n) < cdbOffset + 6) continue;
    const uint8_t *cdb = packet + cdbOffset;
    const DataDirection direction = ScannerModel::DirectionOf(cdb[0]);
    const uint32_t length = std::min<uint32_t>(DataLength(cdb), data.size() - 64);
    if (direction == DataDirection::Out && length != 0) {
      // A stall planned for the data-out phase: the bulk-out pipe halts
      // before the data is taken, and the host's write meets it.
      if (device.Faults().Strike({.op = "stall", .opcode = cdb[0], .phase = "data-out"}) !=
          nullptr) {
        Halt(out, false);
        decoder.Reset();
        continue;
      }
      const uint32_t got = TakeOut(out, data.data(), length + (header ? 12 : 0));
      if (!decoder.Write(data.data(), got, moved, error)) {
        Halt(in, true);
        decoder.Reset();
        continue;
      }
    } else if (direction == DataDirection::In && length != 0) {
      if (device.Faults().Strike({.op = "silent", .opcode = cdb[0], .phase = "data"}) != nullptr) {
        const uint32_t half = length / 2 / 512 * 512;
        SendIn(in, data.data(), half, half);
        decoder.Reset();
        continue;
      }
      if (!decoder.Read(data.data(), length, moved, error)) {
        // An unplug rule: the scanner sends half of the data phase and goes away.
        if (error == ERROR_DEVICE_NOT_CONNECTED) {
          const uint32_t half = length / 2 / 512 * 512;
          SendIn(in, data.data(), half, half);
          break;
        }
        Halt(in, true);
        decoder.Reset();
        continue;
      }
      if (!SendIn(in, data.data(), moved, length)) continue;
    }
    // A silence planned for the status: the scanner sends nothing, and the
    // host's read waits out its time-out. A stall planned for it halts the
    // bulk-in pipe instead.
    if (device.Faults().Strike({.op = "silent", .opcode = cdb[0], .phase = "status"}) != nullptr) {
      decoder.Reset();
      continue;
    }
    if (device.Faults().Strike({.op = "stall", .opcode = cdb[0], .phase = "status"}) != nullptr) {
      Halt(in, true);
      decoder.Reset();
      continue;
    }
    uint8_t status[13] = {};
    if (!decoder.Read(status, statusSize, moved, error)) {
      Halt(in, true);
      decoder.Reset();
      continue;
    }
    SendIn(in, status, moved, statusSize);
  }
  ::close(in);
  ::close(out);
  TearDown();
  return 0;
}
