// SP_QZUSB and SP_USB on the project's USB gadget (scn_gadget on dummy_hcd):
// one gadget for each framing's vendor and product id, driven through the
// platform's libusb backend and through both libraries; faults come from the
// gadget's decoder and scanner model, and the gadget goes away and comes back.
#include "usb.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "checks.h"
#include "platform/bench/scanner_model.h"

namespace scn::rig {

namespace {

// Returns INVALID_HANDLE_VALUE on failure, otherwise a handle the caller must close. Sharing for
// read and write is what lets UsbChecks hold two handles on one device.
HANDLE OpenPath(const char *path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

// Presence is tested by a real open, so each poll from Gadget::Start or Stop briefly takes the
// device.
bool QzPresent() {
  HANDLE h = OpenPath(R"(\\.\QZUSBSC0)");
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

// A grey 8-bit window of the whole bed at 300 dpi: 2550 bytes a line, 3510
// lines, more than any read here takes.
std::vector<uint8_t> Window() {
  std::vector<uint8_t> w(8 + 48, 0);
  w[7] = 48;  // descriptor length
  uint8_t *d = w.data() + 8;
  const auto put16 = [](uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  };
  const auto put32 = [](uint8_t *p, uint32_t v) {
    // Most significant byte first, as SCSI fields are: 10200 is 0x27D8 and is stored as 00 00 27
    // D8.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put16(d + 2, 300);
  put16(d + 4, 300);
  // Width and length count in 1/1200 inch: 10200 / 1200 * 300 dpi gives 2550 pixels, 14040 / 1200
  // * 300 gives 3510 lines.
  put32(d + 14, 10200);
  put32(d + 18, 14040);
  d[25] = 2;  // grey
  d[26] = 8;
  return w;
}

// The window's size must fit one byte, since n serves both the CDB and the transfer; here it is 8
// + 48 = 56. The caller keeps the vector alive until the command has run.
Command_t SetWindow(std::vector<uint8_t> &window) {
  const auto n = static_cast<uint8_t>(window.size());
  return MakeCommand({0x24, 0, 0, 0, 0, 0, 0, 0, n, 0}, window.data(), n, 1);
}

// The CDB carries a 24-bit length, so length must stay below 16 MiB; 512 KiB is 0x080000 and goes
// out as 08 00 00. The final 0 marks data coming in, where Send10 passes 1.
Command_t Read10(uint8_t *data, uint32_t length) {
  return MakeCommand({0x28, 0, 0, 0, 0, 0, static_cast<uint8_t>(length >> 16),
                      static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0},
                     data, length, 0);
}

Command_t Send10(uint8_t *data, uint32_t length) {
  return MakeCommand({0x2A, 0, 0x03, 0, 0, 0, static_cast<uint8_t>(length >> 16),
                      static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0},
                     data, length, 1);
}

// The image the gadget's model streams for the window: a model of the same
// kind, asked the same.
std::vector<uint8_t> ExpectedImage(uint32_t length) {
  // A fresh model gets the same window, scan and read, in the same order, as ScanAndRead sends to
  // the gadget. A change to one sequence must be made in the other, or the image comparison fails.
  bench::ScannerModel model;
  std::vector<uint8_t> window = Window();
  const uint8_t setWindow[10] = {0x24, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(window.size()), 0};
  model.Execute(setWindow, 10, bench::DataDirection::Out, window.data(),
                static_cast<uint32_t>(window.size()));
  uint8_t id = 0;
  const uint8_t scan[6] = {0x1B, 0, 0, 0, 1, 0};
  model.Execute(scan, 6, bench::DataDirection::Out, &id, 1);
  std::vector<uint8_t> image(length);
  const uint8_t read[10] = {0x28,
                            0,
                            0,
                            0,
                            0,
                            0,
                            static_cast<uint8_t>(length >> 16),
                            static_cast<uint8_t>(length >> 8),
                            static_cast<uint8_t>(length),
                            0};
  model.Execute(read, 10, bench::DataDirection::In, image.data(), length);
  return image;
}

// At 2550 bytes a line this is 205 whole lines and 1538 bytes of the next, so a read of this size
// ends in the middle of a line.
constexpr uint32_t kBig = 512 * 1024;

}  // namespace

// Starts a scan on the open slot 0 and reads length bytes of it.
int ScanAndRead(const tools::Driver &api, void *driver, uint8_t *data, uint32_t length) {
  // Stops at the first command that fails and returns its result, leaving data unread. The window
  // and id stay in scope until their commands have finished.
  std::vector<uint8_t> window = Window();
  Command_t set = SetWindow(window);
  int r = api.Cmd(driver, &set);
  if (r != SCN_OK) return r;
  uint8_t id = 0;
  Command_t scan = MakeCommand({0x1B, 0, 0, 0, 1, 0}, &id, 1, 1);
  r = api.Cmd(driver, &scan);
  if (r != SCN_OK) return r;
  Command_t read = Read10(data, length);
  return api.Cmd(driver, &read);
}

// Only a library that fails to load ends the run early; later failures are recorded and the
// sequence goes on. The caller supplies expected, so one computed image serves every library and
// framing.
void UsbLibraryChecks(Checks &checks, const UsbRoad &road, const char *library,
                      const UsbFramingCase &c, const std::vector<uint8_t> &expected) {
  const std::string tag = std::string(library) + " " + c.name + road.label + ": ";
  Library lib(library);
  if (!checks.Expect(lib.Loaded(), tag + "loads", lib.Error())) return;
  const tools::Driver &api = lib.api();
  // Emptied first, so that LogText in a failure's detail shows this library's run and not the one
  // before.
  LibraryLog().clear();
  void *driver = api.OpenDriver(RecordLog);
  Dev_Desc_t found = AnyDevice();
  const int walked = api.GetNextDevice(driver, 1, &found);
  const std::string model = std::string("SCNRIG_") + c.modelProduct;
  checks.Expect(
      walked == 1 && std::string(found.model) == model &&
          found.deviceName == (std::string(library) == "SP_QZUSB" ? road.qzName : road.stiName),
      tag + "the walk finds the gadget scanner",
      std::to_string(walked) + " " + found.deviceName + " " + found.model + LogText());
  // The walk's own result is the request, which ties the open to the device just found.
  Dev_Desc_t wanted = found;
  checks.Expect(api.OpenDevice(driver, &wanted) == SCN_OK, tag + "opens it into slot 0", LogText());
  Command_t tur = MakeCommand({0x00, 0, 0, 0, 0, 0});
  int r = api.Cmd(driver, &tur);
  checks.Expect(r == SCN_OK, tag + "TEST UNIT READY", std::to_string(r) + LogText());
  // Bytes 8 to 15 of INQUIRY data are the vendor name padded with spaces to eight characters,
  // hence the two trailing blanks in the comparison.
  uint8_t inquiry[64] = {};
  Command_t inq = MakeCommand({0x12, 0, 0, 0, 64, 0}, inquiry, sizeof inquiry);
  r = api.Cmd(driver, &inq);
  checks.Expect(r == SCN_OK && std::memcmp(inquiry + 8, "SCNRIG  ", 8) == 0,
                tag + "INQUIRY data in", std::to_string(r) + " " + Hex(inquiry, 36));
  // The sense is read back from the command itself. The low four bits of its byte 2 are the sense
  // key, 5 being ILLEGAL REQUEST; the mask drops the flag bits above them.
  Command_t bad = MakeCommand({0xC1, 0, 0, 0, 0, 0});
  r = api.Cmd(driver, &bad);
  checks.Expect(
      r == SCN_E_CHECK_CONDITION && (bad.sense[2] & 0x0F) == 0x05,
      tag + "an unknown opcode: CHECK CONDITION, ILLEGAL REQUEST fetched by REQUEST SENSE",
      std::to_string(r) + " " + Hex(bad.sense, 14) + LogText());
  // Only the result of the SEND is checked, not the bytes the gadget received.
  std::vector<uint8_t> table(kBig);
  for (uint32_t i = 0; i < kBig; ++i) table[i] = static_cast<uint8_t>(i * 3);
  Command_t send = Send10(table.data(), kBig);
  r = api.Cmd(driver, &send);
  checks.Expect(r == SCN_OK, tag + "512 KiB data out (SEND)", std::to_string(r) + LogText());
  std::vector<uint8_t> image(kBig);
  r = ScanAndRead(api, driver, image.data(), kBig);
  checks.Expect(r == SCN_OK && image == expected,
                tag + "512 KiB data in (SCAN, READ) as the model streams it",
                std::to_string(r) + LogText());
  // Closed while lib is still in scope, because api belongs to it.
  api.CloseDriver(driver);
}

std::vector<uint8_t> ExpectedUsbImage() { return ExpectedImage(kBig); }

const UsbRoad &LocalUsbRoad() {
  // The empty label adds nothing to the check names. Leaving out seenHere keeps its default of
  // true, so bringUp returns success only once this process can open the device.
  static const UsbRoad road{
      "", "QZUSB0", "Usbscan-1-1",
      [](Gadget &gadget, const UsbFramingCase &c, const std::string &faults) {
        return gadget.Start(c.vendor, c.product, c.productText, faults);
      }};
  return road;
}

// --- the gadget ---

namespace {
// The gadget configured by the dummy host controller, whoever sees that bus.
bool OnDummyBus() { return ReadSysfs("/sys/class/udc/dummy_udc.0/state") == "configured"; }
}  // namespace

// Runs the gadget as a child and waits twice: for its "ready" line on a pipe, then up to 15
// seconds for the device to appear. Call it with no gadget running, since pid_ is overwritten. If
// the second wait fails the child is still alive, and Stop or the destructor ends it.
bool Gadget::Start(uint16_t vendor, uint16_t product, const std::string &productText,
                   const std::string &faults, bool seenHere) {
  // Kept so that Stop watches for the device's departure with the same probe that saw it arrive.
  seenHere_ = seenHere;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  char vid[16], pid[16];
  std::snprintf(vid, sizeof vid, "0x%04x", vendor);
  std::snprintf(pid, sizeof pid, "0x%04x", product);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
    execl("/opt/scn/scn_gadget", "scn_gadget", vid, pid, "--product", productText.c_str(),
          "--faults", faults.c_str(), static_cast<char *>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and buffered output inherited
    // from the parent, and the closed pipe then tells the parent of the failure.
    _exit(127);
  }
  // The parent's copy of the write end must go before the read; otherwise a child that died
  // silently would never give end of file and the read would hang.
  close(pipeFds[1]);
  char line[16] = {};
  const ssize_t n = read(pipeFds[0], line, sizeof line - 1);
  close(pipeFds[0]);
  // End of file, a read error and any other text all count as failure. After a failed fork pid_ is
  // -1, so Stop returns at once.
  if (n <= 0 || std::strncmp(line, "ready", 5) != 0) {
    Stop();
    return false;
  }
  // Enumerated by the host, seen by udev and so by libusb.
  return WaitFor(seenHere ? QzPresent : OnDummyBus, 15);
}

void Gadget::Stop() {
  // Makes a second Stop harmless, as when the destructor follows an explicit call, and keeps kill
  // from getting 0 or -1, which address whole groups of processes.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // Waiting for the device to vanish keeps the next Start from taking the old one for its own.
  WaitFor([this] { return !(seenHere_ ? QzPresent() : OnDummyBus()); }, 15);
}

// The order matters: the fault checks and benchmarks pick framings by index, 0 for the header, 1
// for "C" and 3 for "KFXC".
const std::vector<UsbFramingCase> &UsbFramingCases() {
  static const std::vector<UsbFramingCase> cases = {
      {"header 04A9:1601", 0x04A9, 0x1601, true, "Rig Header", "Rig_Header"},
      {"C 04C5:1234", 0x04C5, 0x1234, false, "Rig C", "Rig_C"},
      {"C 0525:A4A0", 0x0525, 0xA4A0, false, "Rig C", "Rig_C"},
      {"KFXC 1402:0001", 0x1402, 0x0001, false, "Rig KFXC", "Rig_KFXC"},
      {"C 23FB:0042", 0x23FB, 0x0042, false, "Rig C", "Rig_C"},
  };
  return cases;
}

void UsbChecks(Checks &checks) {
  const std::vector<uint8_t> expected = ExpectedImage(kBig);
  for (const UsbFramingCase &c : UsbFramingCases()) {
    checks.Note(std::string("-- USB gadget ") + c.name);
    Gadget gadget;
    if (!checks.Expect(gadget.Start(c.vendor, c.product, c.productText),
                       std::string(c.name) + ": the gadget comes up"))
      continue;
    // The platform's view.
    HANDLE h = OpenPath(R"(\\.\QZUSBSC0)");
    uint8_t answer[256] = {};
    DWORD returned = 0;
    const bool inquired =
        DeviceIoControl(h, 0x222000, nullptr, 0, answer, sizeof answer, &returned, nullptr) != 0;
    // Low byte first: vendor 0x04A9 arrives as A9 04, with the product in the next two bytes.
    checks.Expect(inquired && (answer[0] | answer[1] << 8) == c.vendor &&
                      (answer[2] | answer[3] << 8) == c.product,
                  std::string(c.name) + ": IOCTL_QZ_USB_INQUIRY gives the ids little-endian",
                  Hex(answer, 4));
    HANDLE second = OpenPath(R"(\\.\QZUSBSC0)");
    checks.Expect(second != INVALID_HANDLE_VALUE,
                  std::string(c.name) + ": a second open of the same device at once");
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    CloseHandle(h);
    HANDLE none = OpenPath(R"(\\.\QZUSBSC1)");
    checks.Expect(none == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND,
                  std::string(c.name) + ": \\\\.\\QZUSBSC1 does not exist");
    // Comparing addresses works because c refers into the one static vector; the access checks
    // thus run for the first framing only.
    if (&c == &UsbFramingCases()[0]) {
      // This process still holds the interface for a moment after its opens.
      checks.Expect(RunOpenAs(65534, 65534, 120, R"(\\.\QZUSBSC0)") == 6,
                    std::string(c.name) +
                        ": a device another process holds: error 170 and a "
                        "line saying it is busy");
      // The busy check above relies on this process's lingering hold, and the opens below need it
      // gone, so the order and the pause both matter.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      // The access rule (examples/udev) gives the group scanner the device.
      checks.Expect(RunOpenAs(65534, 65534, 120, R"(\\.\QZUSBSC0)") == 0 &&
                        RunOpenAs(65534, 65534, 120, R"(\\.\Usbscan-1-1)") == 0,
                    std::string(c.name) +
                        ": a member of the group scanner opens both paths "
                        "without root");
      checks.Expect(RunOpenAs(65534, 65534, -1, R"(\\.\QZUSBSC0)") == 1,
                    std::string(c.name) +
                        ": a user outside it: error 5 and a line saying "
                        "permission denied");
    }
    // Both libraries use the same running gadget in turn; the first closes its driver before the
    // second opens one, and each sets its own window before scanning.
    UsbLibraryChecks(checks, LocalUsbRoad(), "SP_QZUSB", c, expected);
    UsbLibraryChecks(checks, LocalUsbRoad(), "SP_USB", c, expected);
    gadget.Stop();
  }
  UsbFaultChecks(checks);
}

}  // namespace scn::rig
