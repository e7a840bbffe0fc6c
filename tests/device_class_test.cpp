// The device classes' rules, which every backend shares: the SCSI scanner
// class device and the two USB device classes, checked through the Win32
// front on bench devices (what a host sees) and against a target of the
// tests' own where the answer of the device matters.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/bench/bench.h"
#include "platform/bench/scsi_device.h"
#include "platform/classes/scsi_scanner.h"
#include "platform/classes/usb_scanner.h"
#include "platform/win32.h"

namespace scn::platform {
namespace {

using json = nlohmann::json;

// A SCSI target that records the command it is given and answers as told.
class ScriptedTarget final : public ScsiTarget {
 public:
  // Handed back unchanged for each command until a test replaces it. The default answer lets a
  // command without data succeed.
  ScsiOutcome answer;
  // Copies in order of arrival. The class can refuse a request before Execute runs, so an empty
  // list proves that nothing got through.
  std::vector<ScsiCommand> seen;
  uint32_t maxTransfer = 0;  // 0: the adapter does not say

  bool Address(SCSISCAN_INFO &, DWORD &) override { return true; }
  // With maxTransfer at 0 the query itself fails, so the class has to work without a known limit.
  // Any other value is reported as the adapter's limit.
  bool Capabilities(IO_SCSI_CAPABILITIES &c, DWORD &error) override {
    if (maxTransfer == 0) {
      error = ERROR_INVALID_FUNCTION;
      return false;
    }
    c.MaximumTransferLength = maxTransfer;
    return true;
  }
  ScsiOutcome Execute(const ScsiCommand &command) override {
    seen.push_back(command);
    return answer;
  }
};

// A well-formed class command that a test can then spoil. The record points at srb and sense
// inside the same object, so use it in place: a copy would still point into the original.
struct ClassCommand {
  SCSISCAN_CMD record{};
  // None of the expected statuses is 0xEE, so a status byte the class forgot to write shows up as
  // a mismatch.
  uint8_t srb = 0xEE;
  uint8_t sense[18] = {};

  explicit ClassCommand(DWORD flags = 0, DWORD length = 0) {
    record.Size = sizeof record;
    record.SrbFlags = flags;
    record.CdbLength = 6;
    // The length the record claims, independent of the buffer size given to Control; the refusal
    // test sets the two apart, 64 against 32.
    record.TransferLength = length;
    record.SenseLength = sizeof sense;
    record.pSrbStatus = &srb;
    record.pSenseBuffer = sense;
  }
};

// A pass-through request with its sense area behind the record in one block. The block serves as
// both input and output buffer of Control, so sense data can come back in it.
struct PassThrough {
  struct {
    SCSI_PASS_THROUGH_DIRECT record;
    uint32_t filler;
    uint8_t sense[32];
  } buffer{};

  // Pointer and length are taken separately so that a request can claim data and yet carry no
  // buffer.
  PassThrough(uint8_t dataIn, void *data, uint32_t length) {
    buffer.record.Length = sizeof buffer.record;
    buffer.record.CdbLength = 6;
    buffer.record.DataIn = dataIn;
    buffer.record.DataBuffer = data;
    buffer.record.DataTransferLength = length;
    buffer.record.SenseInfoLength = sizeof buffer.sense;
    // The sense area is given as an offset from the start of the block, not as a pointer. It is
    // taken from the struct itself, so it stays right if the filler or the record changes size.
    buffer.record.SenseInfoOffset = offsetof(decltype(buffer), sense);
  }
};

class ScsiClass : public ::testing::Test {
 protected:
  ScsiClass() {
    auto owned = std::make_unique<ScriptedTarget>();
    // The handle takes ownership of the target in the next step, so the plain pointer must be
    // fetched first. It stays usable as long as handle_ lives, which here is the whole test.
    target_ = owned.get();
    handle_ = MakeScsiScannerHandle(std::move(owned));
  }

  // Sends the record as the input buffer and the data as the output buffer, whichever way the data
  // moves. The returned byte count is dropped; tests judge by the result, the error and the status
  // byte.
  bool Command(ClassCommand &c, void *data, DWORD size, DWORD &error) {
    DWORD returned = 0;
    return handle_->Control(IOCTL_SCSISCAN_CMD, &c.record, sizeof c.record, data, size, returned,
                            error);
  }

  ScriptedTarget *target_;
  std::unique_ptr<DeviceHandle> handle_;
};

// How the class reports each answer of the device on the class-command path.
TEST_F(ScsiClass, ReportsTheDevicesAnswerAsAnSrbStatus) {
  struct Case {
    const char *what;
    ScsiOutcome outcome;
    bool ok;
    uint8_t srb;
  };
  // Each command asks for 64 bytes, so 36 transferred with GOOD gives 0x12, a length mismatch.
  // CHECK CONDITION gives 0x04, and valid sense adds the flag 0x80, making 0x84. Only an adapter
  // error makes the request itself fail, and even then the status byte is filled in.
  const Case cases[] = {
      {"GOOD, all bytes", {.transferred = 64}, true, 0x01},
      {"GOOD, fewer bytes than asked", {.transferred = 36}, true, 0x12},
      {"BUSY", {.status = 0x08}, true, 0x05},
      {"TASK SET FULL", {.status = 0x28}, true, 0x05},
      {"CHECK CONDITION with sense", {.status = 0x02, .senseLength = 18}, true, 0x84},
      {"CHECK CONDITION without sense", {.status = 0x02}, true, 0x04},
      {"RESERVATION CONFLICT", {.status = 0x18}, true, 0x04},
      {"the adapter's own status", {.srbStatus = 0x08}, true, 0x08},
      {"the adapter failed", {.error = ERROR_SEM_TIMEOUT, .srbStatus = 0x09}, false, 0x09},
  };
  for (const Case &c : cases) {
    target_->answer = c.outcome;
    // Built anew for each case so that the status byte starts at 0xEE again and cannot pass on the
    // previous case's value.
    ClassCommand command(SRB_FLAGS_DATA_IN, 64);
    uint8_t data[64];
    DWORD error = 0;
    EXPECT_EQ(Command(command, data, sizeof data, error), c.ok) << c.what;
    EXPECT_EQ(command.srb, c.srb) << c.what;
    if (!c.ok) {
      EXPECT_EQ(error, c.outcome.error) << c.what;
    }
  }
}

// A fresh handle gives class commands 20 s, as the libraries assume; the
// time-out request sets the handle's own and answers the previous one.
TEST_F(ScsiClass, AFreshHandleWaitsTwentySecondsUntilItIsGivenATimeOut) {
  ClassCommand command;
  DWORD error = 0;
  ASSERT_TRUE(Command(command, nullptr, 0, error));
  DWORD timeout = 40, previous = 0, returned = 0;
  // The new time-out goes in through the input buffer and the old one comes out through the output
  // buffer, in seconds.
  ASSERT_TRUE(handle_->Control(IOCTL_SCSISCAN_SET_TIMEOUT, &timeout, sizeof timeout, &previous,
                               sizeof previous, returned, error));
  EXPECT_EQ(previous, 20u);
  ASSERT_TRUE(Command(command, nullptr, 0, error));
  // Two entries, not three: the time-out request is settled in the handle and never reaches the
  // target.
  ASSERT_EQ(target_->seen.size(), 2u);
  EXPECT_EQ(target_->seen[0].timeoutSeconds, 20u);
  EXPECT_EQ(target_->seen[1].timeoutSeconds, 40u);
}

// Records that do not hold together never reach the device.
TEST_F(ScsiClass, RefusesRecordsThatDoNotHoldTogether) {
  uint8_t data[64];
  struct Case {
    const char *what;
    void (*spoil)(ClassCommand &);
    DWORD size;
  };
  // Each case breaks one thing in a record that would otherwise pass. The last leaves the record
  // whole and offers 32 bytes of buffer for the 64 it claims.
  const Case cases[] = {
      {"a sense length without a sense buffer", [](ClassCommand &c) { c.record.pSenseBuffer = nullptr; }, 64},
      {"no status byte", [](ClassCommand &c) { c.record.pSrbStatus = nullptr; }, 64},
      {"a CDB of 17 bytes", [](ClassCommand &c) { c.record.CdbLength = 17; }, 64},
      {"a record of another size", [](ClassCommand &c) { c.record.Size = 44; }, 64},
      {"an output buffer smaller than the data", [](ClassCommand &) {}, 32},
  };
  for (const Case &c : cases) {
    ClassCommand command(SRB_FLAGS_DATA_IN, 64);
    c.spoil(command);
    DWORD error = 0;
    EXPECT_FALSE(Command(command, data, c.size, error)) << c.what;
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.what;
  }
  // Pass-through: data without a buffer, and more than the adapter takes.
  target_->maxTransfer = 32;
  // The first request stays within the limit of 32 bytes, so only its missing buffer can be the
  // reason for refusal. The second has a real buffer, and only its 64 bytes are too many.
  for (auto [buffer, length] : {std::pair<void *, uint32_t>{nullptr, 16}, {data, 64}}) {
    PassThrough request(SCSI_IOCTL_DATA_IN, buffer, length);
    DWORD returned = 0, error = 0;
    EXPECT_FALSE(handle_->Control(IOCTL_SCSI_PASS_THROUGH_DIRECT, &request.buffer,
                                  sizeof request.buffer, &request.buffer, sizeof request.buffer,
                                  returned, error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // Checked once at the end, which covers the class commands and the pass-through requests
  // together.
  EXPECT_TRUE(target_->seen.empty());
}

// Both direction flags, or pass-through's unspecified direction, leave the
// direction to the device.
TEST_F(ScsiClass, BothDirectionFlagsLeaveTheDirectionToTheDevice) {
  uint8_t data[8];
  ClassCommand command(SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT, sizeof data);
  DWORD error = 0;
  ASSERT_TRUE(Command(command, data, sizeof data, error));
  PassThrough request(SCSI_IOCTL_DATA_UNSPECIFIED, data, sizeof data);
  DWORD returned = 0;
  ASSERT_TRUE(handle_->Control(IOCTL_SCSI_PASS_THROUGH_DIRECT, &request.buffer,
                               sizeof request.buffer, &request.buffer, sizeof request.buffer,
                               returned, error));
  ASSERT_EQ(target_->seen.size(), 2u);
  for (const ScsiCommand &seen : target_->seen) {
    EXPECT_EQ(seen.direction, ScsiDirection::Unspecified);
    // The same address, not just equal bytes: both paths hand the caller's buffer on without a
    // copy in between.
    EXPECT_EQ(seen.data, data);
  }
}

// The same rules through the Win32 front, on the bench: an unknown request
// code is an incorrect function on every device class.
TEST(DeviceClasses, AnUnknownRequestCodeIsAnIncorrectFunction) {
  ASSERT_TRUE(bench::LoadBench(json{{"devices",
                                     {{{"kind", "scsi"}, {"number", 0}},
                                      {{"kind", "qzusb"}, {"vendorId", "0x04C5"}, {"productId", 1}},
                                      {{"kind", "sti"}, {"portName", R"(\\.\Usbscan0)"}}}}}
                                     .dump()));
  for (const char *path : {R"(\\.\SCANNER0)", R"(\\.\QZUSBSC0)", R"(\\.\Usbscan0)"}) {
    HANDLE handle = CreateFileA(path, 0, 0, nullptr, 0, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << path;
    uint8_t out[256];
    DWORD returned = 0;
    // Clears the thread's last error so that the code checked below can only come from this
    // request.
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(handle, 0x00220FFC, nullptr, 0, out, sizeof out, &returned,
                                 nullptr))
        << path;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION)) << path;
    CloseHandle(handle);
  }
  bench::ClearBench();
}

// A bench device keeps only its latest requests, so that a long run stays flat.
TEST(DeviceClasses, ABenchDeviceKeepsItsLatestRequestsOnly) {
  ASSERT_TRUE(bench::LoadBench(R"({"devices": [{"kind": "scsi", "name": "a"}]})"));
  // The cast holds because the bench above declares "a" with kind "scsi".
  auto *device = static_cast<bench::ScsiClassDevice *>(bench::FindDevice("a"));
  HANDLE handle = CreateFileA(R"(\\.\SCANNER0)", 0, 0, nullptr, 0, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  const size_t sent = bench::ScsiClassDevice::kKeptRequests + 100;
  // The time-out doubles as a serial number: request n carries the value n, so the entries kept
  // show which ones were dropped.
  for (DWORD timeout = 1; timeout <= sent; ++timeout) {
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(handle, IOCTL_SCSISCAN_SET_TIMEOUT, &timeout, sizeof timeout,
                                nullptr, 0, &returned, nullptr));
  }
  CloseHandle(handle);
  // The device belongs to the bench, not to the handle, so its requests can still be read after
  // CloseHandle, until ClearBench.
  const std::vector<bench::ScsiRequest> kept = device->Requests();
  ASSERT_EQ(kept.size(), bench::ScsiClassDevice::kKeptRequests);
  // With 100 requests more than are kept, numbers 1 to 100 are gone and 101 is the oldest left.
  EXPECT_EQ(kept.front().timeout, 101u);
  EXPECT_EQ(kept.back().timeout, sent);
  bench::ClearBench();
}

// A USB scanner's pipes that record what reaches them.
class RecordingPipes final : public UsbPipes {
 public:
  // The handle owns the pipes, so the log lives in the test and is only referred to here. Declare
  // the vector before the handle so that it outlives it.
  explicit RecordingPipes(std::vector<std::string> &seen) : seen_(seen) {}
  UsbIdentity Identity() override { return {0x04C5, 0x1234, 0x0205}; }
  // Moves no data: it logs direction, length and time-out in seconds, and reports the full length
  // as transferred.
  bool Transfer(UsbPipe pipe, void *, DWORD length, DWORD timeout, DWORD &transferred,
                DWORD &) override {
    seen_.push_back((pipe == UsbPipe::Write ? "write " : "read ") + std::to_string(length) +
                    " in " + std::to_string(timeout));
    transferred = length;
    return true;
  }
  bool ResetPipe(UsbPipe pipe, DWORD &) override {
    seen_.push_back("reset " + std::to_string(static_cast<int>(pipe)));
    return true;
  }

 private:
  std::vector<std::string> &seen_;
};

TEST(UsbClasses, TheKernelDriverAnswersItsInquiryWithTheDevicesIds) {
  std::vector<std::string> seen;
  auto handle = MakeKernelDriverHandle(std::make_unique<RecordingPipes>(seen));
  uint8_t answer[256];
  // Filled with a pattern so that the two zero bytes after the ids must have been written by the
  // driver.
  std::memset(answer, 0xAA, sizeof answer);
  DWORD returned = 0, error = 0;
  ASSERT_TRUE(handle->Control(IOCTL_QZ_USB_INQUIRY, nullptr, 0, answer, sizeof answer, returned,
                              error));
  EXPECT_EQ(returned, 256u);
  // Vendor, product and device release as 16-bit values, low byte first: 0x04C5 becomes C5 04.
  const uint8_t ids[] = {0xC5, 0x04, 0x34, 0x12, 0x05, 0x02, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(answer, ids, sizeof ids), 0);
  // One byte short of the 256-byte answer is refused outright, not cut off.
  EXPECT_FALSE(handle->Control(IOCTL_QZ_USB_INQUIRY, nullptr, 0, answer, 255, returned, error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_TRUE(handle->Control(IOCTL_QZ_USB_RESETPIPES, nullptr, 0, nullptr, 0, returned, error));
  uint8_t packet[31] = {};
  DWORD moved = 0;
  ASSERT_TRUE(handle->Write(packet, sizeof packet, moved, error));
  // The pipe reset touches both bulk pipes but not pipe 0, and a write without any time-out set
  // gets 120 s. The inquiries leave no entry, as they move nothing through the pipes.
  EXPECT_EQ(seen, (std::vector<std::string>{"reset 1", "reset 2", "write 31 in 120"}));
}

// The scanner class driver's time-outs: 120 s until set, and one it cannot
// wait (above 214 s) times the transfer out before it reaches the device.
TEST(UsbClasses, TheScannerClassDriverKeepsTheHandlesTimeOuts) {
  std::vector<std::string> seen;
  auto handle = MakeUsbScannerHandle(std::make_unique<RecordingPipes>(seen));
  uint8_t buffer[13];
  DWORD moved = 0, error = 0, returned = 0;
  ASSERT_TRUE(handle->Read(buffer, sizeof buffer, moved, error));
  // Read, write and event time-outs in that order: 215 s is just beyond what can be waited, while
  // the write's 3 s is usable.
  USBSCAN_TIMEOUT timeouts{215, 3, 0};
  ASSERT_TRUE(handle->Control(IOCTL_SET_TIMEOUT, &timeouts, sizeof timeouts, nullptr, 0, returned,
                              error));
  EXPECT_FALSE(handle->Read(buffer, sizeof buffer, moved, error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  // The read's unusable time-out does not affect writes on the same handle.
  ASSERT_TRUE(handle->Write(buffer, sizeof buffer, moved, error));
  for (DWORD pipe : {ALL_PIPE, READ_DATA_PIPE})
    ASSERT_TRUE(handle->Control(IOCTL_RESET_PIPE, &pipe, sizeof pipe, nullptr, 0, returned, error));
  // The pipe numbers end with ALL_PIPE at 3, so 4 is the first invalid one.
  DWORD bad = 4;
  EXPECT_FALSE(handle->Control(IOCTL_RESET_PIPE, &bad, sizeof bad, nullptr, 0, returned, error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DEVICE_DESCRIPTOR descriptor{};
  ASSERT_TRUE(handle->Control(IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &descriptor,
                              sizeof descriptor, returned, error));
  EXPECT_EQ(descriptor.usBcdDevice, 0x0205);
  // The pipes' identity carries no language, so this value comes from the class driver itself.
  EXPECT_EQ(descriptor.usLanguageId, 0x0409);
  // The timed-out read has no entry. ALL_PIPE accounts for resets 0, 1 and 2, and READ_DATA_PIPE
  // for the last one.
  EXPECT_EQ(seen, (std::vector<std::string>{"read 13 in 120", "write 13 in 3", "reset 0",
                                            "reset 1", "reset 2", "reset 1"}));
}

TEST(UsbClasses, TheVendorTableKnowsVendorsWhateverTheProduct) {
  // The framing depends on the product as well: the same vendor gives Header for 0x1601 and None
  // for 0x2200, yet counts as a known vendor either way.
  EXPECT_EQ(FramingOfDevice(0x04A9, 0x1601), UsbFraming::Header);
  EXPECT_EQ(FramingOfDevice(0x04A9, 0x2200), UsbFraming::None);
  EXPECT_TRUE(KnownScannerVendor(0x04A9));
  EXPECT_TRUE(KnownScannerVendor(0x1402));
  EXPECT_FALSE(KnownScannerVendor(0x046D));
  // The name is matched without regard to case. 31 is the highest number accepted; 32 gives no
  // number at all.
  EXPECT_EQ(KernelDriverNumber(R"(\\.\qzusbsc31)"), 31u);
  EXPECT_EQ(KernelDriverNumber(R"(\\.\QZUSBSC32)"), std::nullopt);
}

}  // namespace
}  // namespace scn::platform
