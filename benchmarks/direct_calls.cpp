/*
 * Runs the same scanner command two ways, through a loaded library or as bare platform calls, and
 * describes the simulated devices that both talk to. BenchDescription has to be loaded before
 * anything is opened, because the paths and product names used here are the ones it lists. Prepare
 * builds the command for both sides: Session hands it to the library, while a DirectCalls class
 * turns it into a request or packets in PrepareDirect. Direct then sends what was prepared, so
 * PrepareDirect must come first and with the same buffer. CommandCalls and ScanCalls state the
 * counts that the library's calls are compared with.
 */
#include "direct_calls.h"

#include <cstring>
#include <string>

#include "platform/bench/bench.h"
#include "platform/bench/scsi_device.h"
#include "platform/instrument/instrument.h"
#include "platform/bench/sti_device.h"
#include "platform/win32.h"

namespace scn::measure {

// The name must be a single word: ReadInstructions takes the last two words of a line as op and
// figure, and Key joins label and name with a slash to find that figure again.
const char *OpName(Op op) {
  switch (op) {
    case Op::kTestUnitReady:
      return "TestUnitReady";
    case Op::kInquiry:
      return "Inquiry64";
    case Op::kRead:
      return "Read512KiB";
    case Op::kWrite:
      return "Write512KiB";
  }
  return "?";
}

// Resets the whole command first, so nothing of the previous op stays in a reused buffer. TEST
// UNIT READY then needs only its length, since its operation code is 0 and it moves no data. For
// the other ops the command points into buffer.data, so the buffer must stay in place while the
// command is in use.
void Prepare(Op op, CommandBuffer &buffer) {
  Command_t &c = buffer.command;
  c = Command_t{};
  c.timeout = 10;
  switch (op) {
    case Op::kTestUnitReady:
      c.cdbLength = 6;
      break;
    case Op::kInquiry:
      c.cdbLength = 6;
      c.cdb[0] = 0x12;
      // The length goes into one byte of the CDB, so kInquiryLength must not exceed 255.
      c.cdb[4] = kInquiryLength;
      c.data = buffer.data.data();
      c.dataLength = kInquiryLength;
      break;
    case Op::kRead:
    case Op::kWrite:
      // READ BUFFER and WRITE BUFFER of the device's data buffer, mode 02h
      // (data), offset 0, the length in bytes 6 to 8.
      c.cdbLength = 10;
      c.cdb[0] = op == Op::kRead ? 0x3C : 0x3B;
      c.cdb[1] = 0x02;
      // Most significant byte first: 512 KiB is 0x080000, which gives 08 00 00. Three bytes carry
      // at most 0xFFFFFF.
      c.cdb[6] = static_cast<uint8_t>(kBlockLength >> 16);
      c.cdb[7] = static_cast<uint8_t>(kBlockLength >> 8);
      c.cdb[8] = static_cast<uint8_t>(kBlockLength);
      c.data = buffer.data.data();
      c.dataLength = kBlockLength;
      c.dataOut = op == Op::kWrite ? 1 : 0;
      break;
  }
}

// "SP_SCSI" becomes libSP_SCSI.so in the directory that SCN_LIBRARY_DIR names at compile time.
std::string LibraryPath(const std::string &library) {
  return std::string(SCN_LIBRARY_DIR) + "/lib" + library + ".so";
}

Session::Session(const std::string &library) {
  std::string error;
  tools::LoadDriver(LibraryPath(library), driver_, error);
}

// The instance is closed before the unload because CloseDriver is code inside the library.
Session::~Session() {
  if (handle_ != nullptr) driver_.CloseDriver(handle_);
  tools::UnloadDriver(driver_);
}

// When a step after OpenDriver fails, handle_ stays set and the destructor closes it. Only size
// and product are filled in the filter, so the product name is what tells the HeaderFraming device
// from the others.
bool Session::Open(const std::string &product, std::string &error) {
  if (driver_.module == nullptr) {
    error = "library not loaded";
    return false;
  }
  handle_ = driver_.OpenDriver(nullptr);
  if (handle_ == nullptr) {
    error = "SCN_H_OpenDriver failed";
    return false;
  }
  Dev_Desc_t filter{};
  filter.size = sizeof filter;
  // The filter starts zeroed and the copy stops one byte short, so even a name that is cut stays
  // terminated.
  std::strncpy(filter.product, product.c_str(), sizeof filter.product - 1);
  // The search gets a copy as its output, so that OpenDevice still receives the filter as it was
  // built.
  Dev_Desc_t found = filter;
  if (driver_.GetNextDevice(handle_, 1, &found) != 1) {
    error = "no device found";
    return false;
  }
  if (driver_.OpenDevice(handle_, &filter) != SCN_OK) {
    error = "SCN_H_OpenDevice failed";
    return false;
  }
  return true;
}

// Works on an instance of its own, apart from the one Open made. The counters are reset after
// OpenDriver and read before CloseDriver, which keeps both out of the figure. With 16 devices the
// loop asks 17 times: first with rescan 1, then with 0, until an answer other than 1 ends it.
// Without an instance it returns -1, which equals no ScanDevices value, and leaves calls
// untouched.
int Session::Scan(CallCounts &calls) {
  void *instance = driver_.OpenDriver(nullptr);
  if (instance == nullptr) return -1;
  instrument::ResetCallCounts();
  int found = 0;
  for (int rescan = 1;; rescan = 0) {
    Dev_Desc_t any{};
    any.size = sizeof any;
    if (driver_.GetNextDevice(instance, rescan, &any) != 1) break;
    ++found;
  }
  calls = instrument::Snapshot().calls;
  driver_.CloseDriver(instance);
  return found;
}

namespace {

// Sharing for reading and writing lets this handle exist beside one that the library's session may
// hold on the same device. Failure shows as INVALID_HANDLE_VALUE, not as null.
HANDLE OpenPath(const char *path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

// SP_SCSI: one IOCTL_SCSI_PASS_THROUGH_DIRECT on the open handle (the slot's
// time-out is already the command's, so no time-out request goes out).
class ScsiCalls final : public DirectCalls {
 public:
  const char *Library() const override { return "SP_SCSI"; }
  // Must equal the number of devices that ScsiDevices describes; ScanCalls multiplies by the same
  // figure.
  int ScanDevices() const override { return 16; }

  bool OpenDirect(std::string &error) override {
    handle_ = OpenPath("\\\\.\\SCANNER0");
    if (handle_ == INVALID_HANDLE_VALUE) {
      error = "cannot open \\\\.\\SCANNER0";
      return false;
    }
    return true;
  }
  // main calls this for every setup, including those that never opened, so an invalid handle is
  // passed over.
  void CloseDirect() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

  // Builds the request once, so that Direct has only to send it. The request keeps the pointer
  // into the buffer's data, so the buffer must outlive the Direct calls that follow.
  void PrepareDirect(Op op, CommandBuffer &buffer) override {
    Prepare(op, buffer);
    const Command_t &c = buffer.command;
    request_ = Request{};
    SCSI_PASS_THROUGH_DIRECT &r = request_.sptd;
    r.Length = sizeof r;
    r.CdbLength = static_cast<uint8_t>(c.cdbLength);
    r.DataIn = c.dataLength == 0 ? SCSI_IOCTL_DATA_UNSPECIFIED
               : c.dataOut == 0  ? SCSI_IOCTL_DATA_IN
                                 : SCSI_IOCTL_DATA_OUT;
    r.DataTransferLength = c.dataLength;
    r.TimeOutValue = 10;
    r.DataBuffer = c.data;
    // The offset counts from the start of the record that DeviceIoControl receives, which is why
    // it is taken from Request.
    r.SenseInfoOffset = offsetof(Request, sense);
    std::memcpy(r.Cdb, c.cdb, sizeof r.Cdb);
    length_ = c.dataLength;
  }

  // Both arguments are ignored: what goes out is the request of the last PrepareDirect. The same
  // record serves as input and output, so the device's status comes back in it, and success needs
  // both the call and a SCSI status of 0.
  bool Direct(Op, CommandBuffer &) override {
    // What the device changes in the record is put back for the next call.
    request_.sptd.ScsiStatus = 0;
    request_.sptd.SenseInfoLength = 14;
    request_.sptd.DataTransferLength = length_;
    DWORD returned = 0;
    return DeviceIoControl(handle_, IOCTL_SCSI_PASS_THROUGH_DIRECT, &request_, sizeof request_,
                           &request_, sizeof request_, &returned, nullptr) != FALSE &&
           request_.sptd.ScsiStatus == 0;
  }

  // Drops the requests the device has recorded, which would otherwise pile up over a long run. The
  // device is looked up on first use and the pointer kept; if the lookup finds none, the next call
  // tries again.
  void Tidy() override {
    if (device_ == nullptr)
      device_ = dynamic_cast<bench::ScsiClassDevice *>(bench::FindDevice("scsi0"));
    if (device_ != nullptr) device_->ClearRequests();
  }

  // Report compares this map for equality after removing zero counts from the measured one, so a
  // name with a count of 0 must not be listed.
  CallCounts CommandCalls(Op) const override { return {{"DeviceIoControl", 1}}; }
  // Per device: open; GET_INFO, GET_CAPABILITIES, TEST UNIT READY; RESERVE,
  // RELEASE, INQUIRY; close. The catalogue block is taken at the first scan.
  CallCounts ScanCalls() const override {
    return {
        {"GlobalAlloc", 1}, {"CreateFileA", 16}, {"DeviceIoControl", 6 * 16}, {"CloseHandle", 16}};
  }

 private:
  // sptd has to stay the first member, since the address of the whole record is passed as that of
  // the pass-through structure.
  struct Request {
    SCSI_PASS_THROUGH_DIRECT sptd;
    DWORD filler;
    uint8_t sense[32];
  };
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bench::ScsiClassDevice *device_ = nullptr;
  Request request_{};
  DWORD length_ = 0;
};

// The packets of the USB framings, built once per op: BlockFraming "C" or
// HeaderFraming (whose data-out packet needs the header in front of the data;
// a caller making the calls itself would have built its data behind it).
class FramingPackets {
 public:
  // Both framings copy 12 CDB bytes whatever the command's length; a 6-byte command is padded by
  // the zeros Prepare left. Packet and status lengths are kept for Write and ReadStatus.
  void Prepare(bool header, const Command_t &c) {
    header_ = header;
    std::memset(packet_, 0, sizeof packet_);
    if (header) {
      // The first four bytes are a big-endian count of what follows them: 0x14 is 20, the other 8
      // header bytes and the 12 of the CDB, making the packet 24 bytes.
      const uint8_t head[12] = {0, 0, 0, 0x14, 0, 0x01, 0x90};
      std::memcpy(packet_, head, sizeof head);
      std::memcpy(packet_ + 12, c.cdb, 12);
      packetLength_ = 24;
      statusLength_ = 4;
      if (c.dataOut != 0 && c.dataLength != 0) {
        dataOut_.assign(12 + size_t{c.dataLength}, 0);
        // Counts the 8 header bytes after this field and the data: 524288 + 8 is 0x00080008, sent
        // as 00 08 00 08. The room behind the header stays zero, as the buffer's data is not
        // copied into it.
        const uint32_t following = c.dataLength + 8;
        const uint8_t dataHead[12] = {static_cast<uint8_t>(following >> 24),
                                      static_cast<uint8_t>(following >> 16),
                                      static_cast<uint8_t>(following >> 8),
                                      static_cast<uint8_t>(following),
                                      0,
                                      0x02,
                                      0xB0};
        std::memcpy(dataOut_.data(), dataHead, sizeof dataHead);
      }
    } else {
      packet_[0] = 0x43;
      // The CDB closes the packet: 19 + 12 gives the 31 bytes that packet_ holds.
      std::memcpy(packet_ + 19, c.cdb, 12);
      packetLength_ = 31;
      statusLength_ = 13;
    }
  }
  bool Write(HANDLE h) {
    DWORD moved = 0;
    return WriteFile(h, packet_, packetLength_, &moved, nullptr) != FALSE;
  }
  // HeaderFraming sends header and data in one WriteFile, so a write command makes two WriteFile
  // calls in either framing.
  bool MoveData(HANDLE h, const Command_t &c) {
    DWORD moved = 0;
    if (c.dataOut == 0) return ReadFile(h, c.data, c.dataLength, &moved, nullptr) != FALSE;
    if (header_)
      return WriteFile(h, dataOut_.data(), static_cast<DWORD>(dataOut_.size()), &moved, nullptr) !=
             FALSE;
    return WriteFile(h, c.data, c.dataLength, &moved, nullptr) != FALSE;
  }
  // The array fits the longer of the two statuses. Byte 9 is judged only for the 13-byte one; with
  // HeaderFraming the success of the read decides.
  bool ReadStatus(HANDLE h) {
    DWORD moved = 0;
    uint8_t status[13] = {};
    return ReadFile(h, status, statusLength_, &moved, nullptr) != FALSE &&
           (header_ || status[9] == 0);
  }

 private:
  bool header_ = false;
  uint8_t packet_[31] = {};
  DWORD packetLength_ = 0;
  DWORD statusLength_ = 0;
  std::vector<uint8_t> dataOut_;
};

// SP_QZUSB: the device path is opened for every command; BlockFraming "C" (or
// HeaderFraming) packets, the data phase straight from or into the host's
// buffer, the status, and the close.
class QzusbCalls final : public DirectCalls {
 public:
  explicit QzusbCalls(bool header) : header_(header) {}
  const char *Library() const override { return "SP_QZUSB"; }
  // Report relies on this text: "Header" in it exempts the data-out copy, and scans and long runs
  // are reported only where label and library name are equal, so once per library.
  std::string Label() const override { return header_ ? "SP_QZUSB HeaderFraming" : "SP_QZUSB"; }
  std::string Product() const override { return header_ ? "HeaderScan" : "BlockScan"; }
  int ScanDevices() const override { return 32; }

  bool OpenDirect(std::string &) override { return true; }
  void CloseDirect() override {}

  void PrepareDirect(Op op, CommandBuffer &buffer) override {
    Prepare(op, buffer);
    packet_.Prepare(header_, buffer.command);
  }

  // A failed phase skips the later ones, but the handle is closed on every path once it is open. A
  // command without data goes from packet straight to status.
  bool Direct(Op, CommandBuffer &buffer) override {
    const Command_t &c = buffer.command;
    HANDLE h = OpenPath(path_);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = packet_.Write(h);
    if (ok && c.dataLength != 0) ok = packet_.MoveData(h, c);
    ok = ok && packet_.ReadStatus(h);
    CloseHandle(h);
    return ok;
  }

  CallCounts CommandCalls(Op op) const override {
    switch (op) {
      case Op::kTestUnitReady:
        return {{"CreateFileA", 1}, {"WriteFile", 1}, {"ReadFile", 1}, {"CloseHandle", 1}};
      case Op::kInquiry:
      case Op::kRead:
        return {{"CreateFileA", 1}, {"WriteFile", 1}, {"ReadFile", 2}, {"CloseHandle", 1}};
      case Op::kWrite:
        return {{"CreateFileA", 1}, {"WriteFile", 2}, {"ReadFile", 1}, {"CloseHandle", 1}};
    }
    return {};
  }
  // Per device: open, vendor inquiry; the INQUIRY on a fresh open (the probe's
  // handle closed first): packet, data, status, close.
  CallCounts ScanCalls() const override {
    return {{"GlobalAlloc", 1}, {"CreateFileA", 2 * 32}, {"DeviceIoControl", 32},
            {"WriteFile", 32},  {"ReadFile", 2 * 32},    {"CloseHandle", 2 * 32}};
  }

 private:
  // Must be declared before path_, whose initialiser reads it.
  bool header_;
  const char *path_ = header_ ? "\\\\.\\QZUSBSC1" : "\\\\.\\QZUSBSC0";
  FramingPackets packet_;
};

// SP_USB: the device lock around the command, the class driver's time-outs
// before the command packet and before each later phase, the framing's
// packets, the data phase straight from or into the host's buffer.
class StiCalls final : public DirectCalls {
 public:
  explicit StiCalls(bool header) : header_(header) {}
  const char *Library() const override { return "SP_USB"; }
  std::string Label() const override { return header_ ? "SP_USB HeaderFraming" : "SP_USB"; }
  std::string Product() const override { return header_ ? "HeaderScan" : "BlockScan"; }
  int ScanDevices() const override { return 32; }

  // A failure leaves what was already obtained in the members, for CloseDirect to release.
  bool OpenDirect(std::string &error) override {
    if (StiCreateInstanceW(GetModuleHandleW(nullptr), STI_VERSION, &stillImage_, nullptr) < 0) {
      error = "StiCreateInstanceW failed";
      return false;
    }
    std::u16string internal = header_ ? u"STI\\sti1" : u"STI\\sti0";
    if (stillImage_->lpVtbl->CreateDevice(stillImage_, internal.data(), STI_DEVICE_CREATE_DATA,
                                          &device_, nullptr) < 0) {
      error = "CreateDevice failed";
      return false;
    }
    const std::u16string port = header_ ? u"\\\\.\\sti1" : u"\\\\.\\sti0";
    handle_ = CreateFileW(port.c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      error = "CreateFileW failed";
      return false;
    }
    return true;
  }
  // Releases in the reverse order of opening and clears each member, so it can follow a partial
  // open or be called twice.
  void CloseDirect() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    if (device_ != nullptr) device_->lpVtbl->Release(device_);
    device_ = nullptr;
    if (stillImage_ != nullptr) stillImage_->lpVtbl->Release(stillImage_);
    stillImage_ = nullptr;
  }

  void PrepareDirect(Op op, CommandBuffer &buffer) override {
    Prepare(op, buffer);
    packet_.Prepare(header_, buffer.command);
  }

  bool Direct(Op, CommandBuffer &buffer) override {
    const Command_t &c = buffer.command;
    DWORD returned = 0;
    // The fields are the read, write and event time-outs, in that order.
    USBSCAN_TIMEOUT command{1, 1, 0};
    USBSCAN_TIMEOUT phase{10, 3, 0};
    device_->lpVtbl->LockDevice(device_, 10000);
    DeviceIoControl(handle_, IOCTL_SET_TIMEOUT, &command, sizeof command, nullptr, 0, &returned,
                    nullptr);
    bool ok = packet_.Write(handle_);
    if (ok && c.dataLength != 0) {
      DeviceIoControl(handle_, IOCTL_SET_TIMEOUT, &phase, sizeof phase, nullptr, 0, &returned,
                      nullptr);
      ok = packet_.MoveData(handle_, c);
    }
    // Sent even when an earlier phase failed; only the status read is skipped then, and the lock
    // is still released.
    DeviceIoControl(handle_, IOCTL_SET_TIMEOUT, &phase, sizeof phase, nullptr, 0, &returned,
                    nullptr);
    ok = ok && packet_.ReadStatus(handle_);
    device_->lpVtbl->UnLockDevice(device_);
    return ok;
  }

  void Tidy() override {
    // This is the bench's own list of devices, not the function of the same name further down that
    // builds their description.
    for (bench::StiDevice *device : bench::StiDevices()) device->ClearEvents();
  }

  CallCounts CommandCalls(Op op) const override {
    // The one WriteFile is the command packet, and kWrite raises it to 2 for its data. The
    // DeviceIoControl calls are the time-outs: command and status make 2, a data phase makes 3.
    CallCounts calls{{"LockDevice", 1}, {"UnLockDevice", 1}, {"WriteFile", 1}};
    switch (op) {
      case Op::kTestUnitReady:
        calls["DeviceIoControl"] = 2;
        calls["ReadFile"] = 1;
        break;
      case Op::kInquiry:
      case Op::kRead:
        calls["DeviceIoControl"] = 3;
        calls["ReadFile"] = 2;
        break;
      case Op::kWrite:
        calls["DeviceIoControl"] = 3;
        calls["WriteFile"] = 2;
        calls["ReadFile"] = 1;
        break;
    }
    return calls;
  }
  // The list; per device: its interface, its port opened, its USB ids, its
  // port name narrowed; the INQUIRY under the lock with the time-outs of its
  // three phases; then the port closed and the interface released.
  CallCounts ScanCalls() const override {
    return {{"GetDeviceList", 1}, {"GlobalAlloc", 1},          {"CreateDevice", 32},
            {"CreateFileW", 32},  {"DeviceIoControl", 4 * 32}, {"WideCharToMultiByte", 32},
            {"LockDevice", 32},   {"UnLockDevice", 32},        {"WriteFile", 32},
            {"ReadFile", 2 * 32}, {"CloseHandle", 32},         {"IStiDevice::Release", 32}};
  }

 private:
  bool header_;
  IStillImageW *stillImage_ = nullptr;
  IStiDevice *device_ = nullptr;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  FramingPackets packet_;
};

std::string ScsiDevices() {
  std::string out;
  for (int n = 0; n < 16; ++n) {
    // Each entry ends in a comma, which BenchDescription relies on. The transfer limit of 0x100000
    // is 1 MiB, so a 512 KiB block fits into one request.
    out += R"({"kind": "scsi", "number": )" + std::to_string(n) + R"(, "target": )" +
           std::to_string(n) +
           R"(, "maxTransferLength": "0x100000", "scanner": {"vendor": "SCNBENCH", )"
           R"("product": "SCSI Flatbed", "serial": "S)" +
           std::to_string(n) + R"("}},)";
  }
  return out;
}

// Device 0 speaks BlockFraming "C", device 1 HeaderFraming, the rest "C".
std::string QzusbDevices() {
  std::string out;
  for (int n = 0; n < 32; ++n) {
    // Has to agree with QzusbCalls, which expects the product "HeaderScan" at \\.\QZUSBSC1 and
    // "BlockScan" at \\.\QZUSBSC0.
    const bool header = n == 1;
    out += R"({"kind": "qzusb", "number": )" + std::to_string(n) +
           (header ? R"(, "vendorId": "0x04A9", "productId": "0x1600")"
                   : R"(, "vendorId": "0x04C5", "productId": "0x0100")") +
           R"(, "scanner": {"vendor": "SCNBENCH", "product": ")" +
           (header ? "HeaderScan" : "BlockScan") + R"(", "serial": "Q)" + std::to_string(n) +
           R"("}},)";
  }
  return out;
}

// The same framings on still-image devices "\\.\sti0" to "\\.\sti31".
std::string StiDevices() {
  std::string out;
  for (int n = 0; n < 32; ++n) {
    // StiCalls depends on this choice in the same way: it opens sti1 for HeaderFraming and sti0
    // otherwise.
    const bool header = n == 1;
    out += R"({"kind": "sti", "name": "sti)" + std::to_string(n) + '"' +
           (header ? R"(, "vendorId": "0x04A9", "productId": "0x1600")"
                   : R"(, "vendorId": "0x04C5", "productId": "0x0100")") +
           R"(, "scanner": {"vendor": "SCNBENCH", "product": ")" +
           (header ? "HeaderScan" : "BlockScan") + R"(", "serial": "U)" + std::to_string(n) +
           R"("}},)";
  }
  return out;
}

}  // namespace

std::string BenchDescription() {
  std::string devices = ScsiDevices() + QzusbDevices() + StiDevices();
  devices.pop_back();  // the last comma
  return R"({"devices": [)" + devices + "]}";
}

// The order here is the order of the rows in the report. Each label must be unique, because the
// measured times are stored under label and op and a second one would overwrite the first.
std::vector<std::unique_ptr<DirectCalls>> MakeDirectCalls() {
  std::vector<std::unique_ptr<DirectCalls>> all;
  all.push_back(std::make_unique<ScsiCalls>());
  all.push_back(std::make_unique<QzusbCalls>(false));
  all.push_back(std::make_unique<QzusbCalls>(true));
  all.push_back(std::make_unique<StiCalls>(false));
  all.push_back(std::make_unique<StiCalls>(true));
  return all;
}

}  // namespace scn::measure
