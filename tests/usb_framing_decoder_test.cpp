// The device side of the USB framings, driven through raw handles on a
// kernel-driver USB scanner of the bench, as a misbehaving host would drive it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/bench/bench.h"
#include "support/host.h"

namespace scn::test {
namespace {

// A command packet in the header framing: 12 header bytes, then the CDB padded with zeros to 12.
// Byte 3 counts what follows the four-byte length, 24 - 4 = 20 = 0x14. A CDB longer than 12 bytes
// would run past the packet.
std::vector<uint8_t> HeaderCommand(std::initializer_list<uint8_t> cdb) {
  std::vector<uint8_t> packet(24, 0);
  packet[3] = 0x14;
  packet[5] = 0x01;
  packet[6] = 0x90;
  std::copy(cdb.begin(), cdb.end(), packet.begin() + 12);
  return packet;
}

// A command in the block framing: the CDB starts at byte 19 of 31, which leaves room for 12 bytes.
std::vector<uint8_t> BlockCommand(std::initializer_list<uint8_t> cdb) {
  std::vector<uint8_t> block(31, 0);
  block[0] = 0x43;
  std::copy(cdb.begin(), cdb.end(), block.begin() + 19);
  return block;
}

class DeviceSide : public ::testing::Test {
 protected:
  // Handles are closed while the bench still stands, except where a test has cleared it itself.
  void TearDown() override {
    for (HANDLE h : handles_) CloseHandle(h);
    bench::ClearBench();
  }
  // Puts one device on the bench. Its number 12 is the one in the path OpenDevice opens, and
  // faults is a JSON array pasted in as it is.
  void Load(const char *vendorId, const char *productId, const char *faults = "[]") {
    const std::string bench = R"({"devices": [{"kind": "qzusb", "name": "dev", "number": 12,
        "vendorId": ")" + std::string(vendorId) +
                              R"(", "productId": ")" + productId + R"(", "faults": )" + faults +
                              "}]}";
    std::string error;
    ASSERT_TRUE(bench::LoadBench(bench, &error)) << error;
  }
  HANDLE OpenDevice() {
    HANDLE h = CreateFileA("\\\\.\\QZUSBSC12", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    handles_.push_back(h);
    return h;
  }
  // The Win32 error of a failed request, 0 when it succeeded.
  static DWORD Write(HANDLE h, const std::vector<uint8_t> &bytes) {
    DWORD moved = 0;
    return WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &moved, nullptr)
               ? 0
               : GetLastError();
  }
  // Shrinks bytes to what was moved. The size on entry is the length asked for, so a vector used
  // again must be resized before the next read.
  static DWORD Read(HANDLE h, std::vector<uint8_t> &bytes) {
    DWORD moved = 0;
    const bool ok = ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &moved, nullptr);
    bytes.resize(moved);
    return ok ? 0 : GetLastError();
  }
  static DWORD Control(HANDLE h, DWORD code, void *out = nullptr, DWORD outSize = 0) {
    DWORD returned = 0;
    return DeviceIoControl(h, code, nullptr, 0, out, outSize, &returned, nullptr) ? 0
                                                                                  : GetLastError();
  }

  std::vector<HANDLE> handles_;
};

// Vendor and product come low byte first: 0x04A9 as A9 04, 0x160B as 0B 16. The 0xEE fill shows
// that the answer reaches its last byte, and a buffer one byte shorter is refused.
TEST_F(DeviceSide, AnswersTheVendorInquiryWithItsIds) {
  Load("0x04A9", "0x160B");
  HANDLE h = OpenDevice();
  uint8_t answer[256];
  std::memset(answer, 0xEE, sizeof answer);
  EXPECT_EQ(Control(h, IOCTL_QZ_USB_INQUIRY, answer, sizeof answer), 0u);
  EXPECT_EQ(answer[0], 0xA9);
  EXPECT_EQ(answer[1], 0x04);
  EXPECT_EQ(answer[2], 0x0B);
  EXPECT_EQ(answer[3], 0x16);
  EXPECT_EQ(answer[255], 0x00);
  EXPECT_EQ(Control(h, IOCTL_QZ_USB_INQUIRY, answer, 255), DWORD{ERROR_INSUFFICIENT_BUFFER});
  EXPECT_EQ(Control(h, 0x222008), DWORD{ERROR_INVALID_FUNCTION});
}

TEST_F(DeviceSide, AMalformedCommandPacketStallsThePipesUntilTheyAreReset) {
  Load("0x04A9", "0x1600");
  HANDLE h = OpenDevice();
  std::vector<uint8_t> wrongType = HeaderCommand({0x00});
  wrongType[5] = 0x02;
  std::vector<uint8_t> cutShort = HeaderCommand({0x00});
  cutShort.pop_back();
  // One packet with another type byte, one of 23 bytes instead of 24, and one from the block
  // framing, which this device does not speak.
  const std::vector<std::vector<uint8_t>> malformed = {wrongType, cutShort, BlockCommand({0x00})};
  for (const auto &packet : malformed) {
    EXPECT_EQ(Write(h, packet), 0u) << "the packet itself is taken off the wire";
    // The write succeeds, so the stall first shows here. It then holds for writes too, until the
    // reset.
    std::vector<uint8_t> status(4);
    EXPECT_EQ(Read(h, status), DWORD{ERROR_GEN_FAILURE});
    EXPECT_EQ(Write(h, HeaderCommand({0x00})), DWORD{ERROR_GEN_FAILURE});
    EXPECT_EQ(Control(h, IOCTL_QZ_USB_RESETPIPES), 0u);
    EXPECT_EQ(Write(h, HeaderCommand({0x00})), 0u);
    // The failed read changed the vector's size, so it is set back to the four bytes of a status.
    status.resize(4);
    EXPECT_EQ(Read(h, status), 0u);
    EXPECT_EQ(status.size(), 4u);
  }
}

// The packet has 15 bytes, 11 of them after the length field, but byte 3 says 0x0C, which is 12.
// As with a malformed command, the write itself succeeds and the next read reports the stall.
TEST_F(DeviceSide, AHeaderDataOutPacketMustCountItsBytes) {
  Load("0x04A9", "0x1600");
  HANDLE h = OpenDevice();
  ASSERT_EQ(Write(h, HeaderCommand({0x2A})), 0u);
  EXPECT_EQ(Write(h, {0, 0, 0, 0x0C, 0, 0x02, 0xB0, 0, 0, 0, 0, 0, 0xD0, 0xD1, 0xD2}), 0u);
  std::vector<uint8_t> status(4);
  EXPECT_EQ(Read(h, status), DWORD{ERROR_GEN_FAILURE}) << "stalled: the count said 12, not 11";
}

TEST_F(DeviceSide, BlockStatusCarriesCheckConditionAndTheSenseWaits) {
  Load("0x0525", "0x0001");
  HANDLE h = OpenDevice();
  // An opcode the scanner does not know: ILLEGAL REQUEST, no data.
  ASSERT_EQ(Write(h, BlockCommand({0xE7, 0, 0, 0, 36, 0})), 0u);
  // The CDB allows 36 bytes of data, but a refused command sends none, so the first read already
  // gets the status block.
  std::vector<uint8_t> status(13);
  ASSERT_EQ(Read(h, status), 0u);
  ASSERT_EQ(status.size(), 13u);
  EXPECT_EQ(status[0], 0x43);
  EXPECT_EQ(status[9], 0x02);
  // REQUEST SENSE, which has a data phase of 14 bytes and then a status of its own. Sense key 5 is
  // ILLEGAL REQUEST and code 0x20 an invalid operation code.
  ASSERT_EQ(Write(h, BlockCommand({0x03, 0, 0, 0, 14, 0})), 0u);
  std::vector<uint8_t> sense(14);
  ASSERT_EQ(Read(h, sense), 0u);
  EXPECT_EQ(sense[2], 0x05);
  EXPECT_EQ(sense[12], 0x20);
  // Filled with 0xFF so that the zero expected in byte 9 must come from the device.
  status.assign(13, 0xFF);
  ASSERT_EQ(Read(h, status), 0u);
  EXPECT_EQ(status[9], 0x00);
  std::vector<uint8_t> nothing(13);
  EXPECT_EQ(Read(h, nothing), DWORD{ERROR_SEM_TIMEOUT}) << "no command pending";
}

// The read asks for 200 bytes, but the INQUIRY allows 36, set in byte 23, the fifth of the CDB at
// 19. The fault then cuts the 13-byte status to five: the four signature bytes and one more, so
// the status in byte 9 never arrives.
TEST_F(DeviceSide, DataInIsShortWhenTheDeviceHasLessOrAFaultCutsIt) {
  Load("0x1402", "0x0001", R"([{"op": "read", "phase": "status", "length": 5}])");
  HANDLE h = OpenDevice();
  std::vector<uint8_t> block(31, 0);
  std::memcpy(block.data(), "KFXC", 4);
  block[19] = 0x12;
  block[23] = 36;
  ASSERT_EQ(Write(h, block), 0u);
  std::vector<uint8_t> data(200);
  ASSERT_EQ(Read(h, data), 0u);
  EXPECT_EQ(data.size(), 36u);
  std::vector<uint8_t> status(13);
  ASSERT_EQ(Read(h, status), 0u);
  EXPECT_EQ(status, (std::vector<uint8_t>{0x4B, 0x46, 0x58, 0x43, 0}));
}

// Plugging the device in again does not revive older handles, not even through a pipe reset; only
// a handle opened afterwards works.
TEST_F(DeviceSide, HandlesFromBeforeAnUnplugStayDead) {
  Load("0x04C5", "0x0001");
  HANDLE first = OpenDevice();
  HANDLE second = OpenDevice();
  EXPECT_EQ(Write(second, BlockCommand({0x00})), 0u) << "several handles at a time";
  bench::BenchDevice *device = bench::FindDevice("dev");
  device->Unplug();
  // Opened directly because OpenDevice expects success.
  EXPECT_EQ(CreateFileA("\\\\.\\QZUSBSC12", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        0, nullptr),
            INVALID_HANDLE_VALUE);
  device->Plug();
  EXPECT_EQ(Write(first, BlockCommand({0x00})), DWORD{ERROR_DEVICE_NOT_CONNECTED});
  EXPECT_EQ(Control(first, IOCTL_QZ_USB_RESETPIPES), DWORD{ERROR_DEVICE_NOT_CONNECTED});
  HANDLE fresh = OpenDevice();
  EXPECT_EQ(Write(fresh, BlockCommand({0x00})), 0u);
  // A device taken off the bench leaves its handles failing, not dangling.
  bench::ClearBench();
  EXPECT_EQ(Write(fresh, BlockCommand({0x00})), DWORD{ERROR_DEVICE_NOT_CONNECTED});
}

// The first fault fails one data write with error 23, which is ERROR_CRC. The second has skip 1,
// so the first status read passes and the next one unplugs the device.
TEST_F(DeviceSide, FaultsStrikeTheirPhase) {
  Load("0x04C5", "0x0001",
       R"([{"op": "write", "phase": "data", "error": 23, "times": 1},
           {"op": "read", "phase": "status", "unplug": true, "skip": 1}])");
  HANDLE h = OpenDevice();
  ASSERT_EQ(Write(h, BlockCommand({0x2A})), 0u);
  EXPECT_EQ(Write(h, {1, 2, 3}), DWORD{ERROR_CRC});
  ASSERT_EQ(Write(h, BlockCommand({0x00})), 0u) << "the failed phase ended the command";
  std::vector<uint8_t> status(13);
  EXPECT_EQ(Read(h, status), 0u);
  ASSERT_EQ(Write(h, BlockCommand({0x00})), 0u);
  EXPECT_EQ(Read(h, status), DWORD{ERROR_DEVICE_NOT_CONNECTED});
  EXPECT_FALSE(bench::FindDevice("dev")->Plugged());
}

}  // namespace
}  // namespace scn::test
