// The USB framings against a channel that records every byte written and
// answers reads from a script, with a policy that records its hooks in the same
// trace: the wire bytes, the calling order, the status and failure tables of
// both libraries' data, and the vendor table.
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/bench/bench.h"
#include "platform/instrument/instrument.h"
#include "support/host.h"
#include "usbframing/framing.h"

namespace scn::test {
namespace {

using usb::Framing;

// The one list that the channel and the policy hooks both append to, so its order is the calling
// order across the two. Tests that run several cases clear it before each.
std::vector<std::string> &Trace() {
  static std::vector<std::string> trace;
  return trace;
}

// What the next reads answer, one entry per read; a read beyond them moves
// no byte.
std::deque<std::vector<uint8_t>> &Answers() {
  static std::deque<std::vector<uint8_t>> answers;
  return answers;
}

// Its reads and writes never fail by themselves; failures are injected through
// instrument::FailCallAt. It holds no state of its own, so each handle opened sees the same trace
// and script.
class RecordingChannel final : public platform::DeviceHandle {
 public:
  // Refuses every control request. A pipe reset shows in the trace through the policy's ResetPipes
  // hook instead.
  bool Control(DWORD, void *, DWORD, void *, DWORD, DWORD &, DWORD &error) override {
    error = ERROR_INVALID_FUNCTION;
    return false;
  }
  bool Read(void *buffer, DWORD length, DWORD &transferred, DWORD &) override {
    Trace().push_back("read " + std::to_string(length));
    transferred = 0;
    if (!Answers().empty()) {
      const std::vector<uint8_t> answer = Answers().front();
      Answers().pop_front();
      // An answer longer than the request is cut and its rest dropped, not kept for the next read:
      // a 13-byte status block answers a four-byte read with its first four bytes.
      transferred = std::min<DWORD>(length, static_cast<DWORD>(answer.size()));
      if (transferred != 0) std::memcpy(buffer, answer.data(), transferred);
    }
    return true;
  }
  bool Write(const void *buffer, DWORD length, DWORD &transferred, DWORD &) override {
    Trace().push_back("write " + instrument::Hex(buffer, length, 1024));
    transferred = length;
    return true;
  }
};

// Makes the recording channel reachable by a path, so that the framings get a real handle from
// CreateFileA and go through the same calls as on a bench scanner.
class RecordingDevice final : public bench::BenchDevice {
 public:
  std::string_view Kind() const override { return "recording"; }
  bool Answers(std::string_view path) const override { return path == "\\\\.\\RECORDING"; }
  std::unique_ptr<platform::DeviceHandle> Open(DWORD &) override {
    return std::make_unique<RecordingChannel>();
  }
};

// Registered while the program's globals are set up, before any test runs, so that the LoadBench
// call in SetUp knows the kind "recording".
const bench::KindRegistration kRecording("recording", [](const nlohmann::json &) {
  return std::make_unique<RecordingDevice>();
});

// The framings use nothing of the instance and only deviceHandle of the entry, so these stand in
// for the libraries' own types.
struct TestInstance {};
struct TestEntry {
  HANDLE deviceHandle;
};

// One policy for both libraries: the hooks are the same and only the framing data F differs, so a
// difference between two runs comes from that data.
template <const usb::LibraryFraming &F>
struct RecordingPolicy {
  using Instance = TestInstance;
  using Entry = TestEntry;
  static constexpr const usb::LibraryFraming &framing = F;
  static void SetCommandTimeouts(Instance *, Entry *) { Trace().push_back("SetCommandTimeouts"); }
  static void SetPhaseTimeouts(Instance *, Entry *, int32_t timeout) {
    Trace().push_back("SetPhaseTimeouts " + std::to_string(timeout));
  }
  static void ResetPipes(Instance *, Entry *) { Trace().push_back("ResetPipes"); }
  // Records the last error as it is when the hook is called, so a framing that let another call
  // overwrite it before logging would fail the comparison.
  static void LogPhaseFailure(Instance *, Entry *, int level, const char *text) {
    Trace().push_back("log " + std::to_string(level) + " " + text + " error " +
                      std::to_string(GetLastError()));
  }
};

using Qzusb = RecordingPolicy<usb::kQzusbFraming>;
using Stiusb = RecordingPolicy<usb::kStiusbFraming>;

enum class Lib { Qzusb, Stiusb };

// Runs one command on a handle of its own and returns the framing's result. The library and the
// framing are chosen at run time, but both are template arguments, so every combination is
// instantiated here.
int32_t RunFraming(Lib lib, Framing framing, Command_t &command) {
  TestInstance instance;
  TestEntry entry{CreateFileA("\\\\.\\RECORDING", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr)};
  EXPECT_NE(entry.deviceHandle, INVALID_HANDLE_VALUE);
  // The policy object is passed only for its type, which decltype takes back out.
  auto pick = [&](auto policy) -> int32_t {
    using P = decltype(policy);
    switch (framing) {
      case Framing::Header:
        return usb::HeaderFraming<P>(&instance, &entry, &command);
      case Framing::BlockC:
        return usb::BlockFraming<P, false>(&instance, &entry, &command);
      case Framing::BlockKfxc:
        return usb::BlockFraming<P, true>(&instance, &entry, &command);
      case Framing::None:
        break;
    }
    // Reached for Framing::None alone. It takes no policy, so the library makes no difference.
    return usb::UnboundCommand(&instance, &entry, &command);
  };
  const int32_t result = lib == Lib::Qzusb ? pick(Qzusb{}) : pick(Stiusb{});
  CloseHandle(entry.deviceHandle);
  return result;
}

class FramingTest : public ::testing::Test {
 protected:
  // The trace and the script are function-wide statics and outlive a test, so each test has to
  // start by emptying them.
  void SetUp() override {
    ASSERT_TRUE(bench::LoadBench(R"({"devices": [{"kind": "recording"}]})"));
    Trace().clear();
    Answers().clear();
  }
  void TearDown() override {
    // Disarms a failure that a test left set, also when the test ended early on a failed
    // assertion, so that it cannot strike in the next one.
    instrument::FailCallAt("", 0);
    bench::ClearBench();
  }
};

// A status block as a device sends it, zero except for the status in byte 9. A read that gets
// fewer than ten bytes does not deliver it.
std::vector<uint8_t> StatusBlock(uint8_t status) {
  std::vector<uint8_t> block(13, 0);
  block[9] = status;
  return block;
}

// Twelve header bytes, then the CDB padded to 12. The length 0x14 is 20, the bytes after the first
// four.
const std::string kInquiryHeaderPacket =
    "00 00 00 14 00 01 90 00 00 00 00 00 12 00 00 00 24 00 00 00 00 00 00 00";
const std::string kInquiryBlockCdb = "12 00 00 00 24 00 00 00 00 00 00 00";
// Bytes 4 to 18 of a block command. With the four signature bytes they put the CDB at 19, and 4 +
// 15 + 12 gives the 31 bytes of the block.
const std::string kFifteenZeros = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// The order is the same in all three framings: command timeouts, command, phase timeouts, data,
// phase timeouts again, status. Only the packet and the length of the status read differ. The
// CDB's second byte goes in as 0x20 and out as 0x00, because the logical unit in its top three
// bits is cleared in the packet, not in the caller's record.
TEST_F(FramingTest, InquiryGoesOutInEachFramingInTheHooksOrder) {
  struct Case {
    Framing framing;
    std::string packet;
    std::string statusRead;
  } cases[] = {
      {Framing::Header, kInquiryHeaderPacket, "read 4"},
      {Framing::BlockC, "43 00 00 00 " + kFifteenZeros + " " + kInquiryBlockCdb, "read 13"},
      {Framing::BlockKfxc, "4b 46 58 43 " + kFifteenZeros + " " + kInquiryBlockCdb, "read 13"},
  };
  for (const Case &c : cases) {
    Trace().clear();
    Answers() = {std::vector<uint8_t>(36, 0x41), StatusBlock(0)};
    uint8_t data[36] = {};
    // The timeout of 7 differs from MakeCommand's default of 10, so the trace shows that the
    // command's own value is passed on.
    Command_t inquiry = MakeCommand({0x12, 0x20, 0x00, 0x00, 0x24, 0x00}, data, 36, 0, 7);
    EXPECT_EQ(RunFraming(Lib::Qzusb, c.framing, inquiry), SCN_OK);
    EXPECT_EQ(Trace(), (std::vector<std::string>{"SetCommandTimeouts", "write " + c.packet,
                                                 "SetPhaseTimeouts 7", "read 36",
                                                 "SetPhaseTimeouts 7", c.statusRead}));
    EXPECT_EQ(data[35], 0x41);
    EXPECT_EQ(inquiry.cdb[1], 0x20) << "the caller's CDB keeps its logical unit";
  }
}

// Header and data must leave in a single write of 12 + 3 bytes. The count 0x0b is 11, the 15 bytes
// less the four of the length field. No answer is scripted, so the status read moves nothing,
// which this framing accepts.
TEST_F(FramingTest, HeaderDataOutIsOneWriteBehindItsHeader) {
  uint8_t data[] = {0xD0, 0xD1, 0xD2};
  Command_t write = MakeCommand({0x2A, 0, 0, 0, 0, 0, 0, 0, 3, 0}, data, 3, 1);
  EXPECT_EQ(RunFraming(Lib::Qzusb, Framing::Header, write), SCN_OK);
  ASSERT_EQ(Trace().size(), 6u);
  EXPECT_EQ(Trace()[3], "write 00 00 00 0b 00 02 b0 00 00 00 00 00 d0 d1 d2");
  EXPECT_EQ(Trace()[5], "read 4");
}

// The same command in a block framing: the data goes out without any header in front. Entry 3 is
// the data phase, after the command timeouts, the command and the first phase timeouts.
TEST_F(FramingTest, BlockDataOutIsRaw) {
  uint8_t data[] = {0xD0, 0xD1, 0xD2};
  Command_t write = MakeCommand({0x2A, 0, 0, 0, 0, 0, 0, 0, 3, 0}, data, 3, 1);
  Answers() = {StatusBlock(0)};
  EXPECT_EQ(RunFraming(Lib::Stiusb, Framing::BlockKfxc, write), SCN_OK);
  ASSERT_EQ(Trace().size(), 6u);
  EXPECT_EQ(Trace()[3], "write d0 d1 d2");
}

// The last four of the 16 bytes, CC to FF, are dropped, and 0xE1 goes out as 0x01 without its
// logical unit bits. The same record is then sent through the other framing, with the same 12
// bytes expected.
TEST_F(FramingTest, ALongCdbIsCutToTwelveBytes) {
  Command_t command = MakeCommand({0xA8, 0xE1, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                   0x0B, 0xCC, 0xDD, 0xEE, 0xFF});
  Answers() = {StatusBlock(0)};
  EXPECT_EQ(RunFraming(Lib::Qzusb, Framing::BlockC, command), SCN_OK);
  EXPECT_EQ(Trace()[1],
            "write 43 00 00 00 " + kFifteenZeros + " a8 01 02 03 04 05 06 07 08 09 0a 0b");
  Trace().clear();
  EXPECT_EQ(RunFraming(Lib::Qzusb, Framing::Header, command), SCN_OK);
  EXPECT_EQ(Trace()[1],
            "write 00 00 00 14 00 01 90 00 00 00 00 00 a8 01 02 03 04 05 06 07 08 09 0a 0b");
}

// One command has a buffer but length 0, the other length 64 but no buffer. Both go straight from
// the command to the status, leaving four trace entries with a single SetPhaseTimeouts.
TEST_F(FramingTest, NoDataPhaseWithoutBothLengthAndBuffer) {
  uint8_t data[4] = {};
  Command_t noLength = MakeCommand({0x00, 0, 0, 0, 0, 0}, data, 0, 1);
  Command_t noBuffer = MakeCommand({0x00, 0, 0, 0, 0, 0}, nullptr, 64, 0);
  for (Command_t *command : {&noLength, &noBuffer}) {
    for (Framing framing : {Framing::Header, Framing::BlockC}) {
      Trace().clear();
      EXPECT_EQ(RunFraming(Lib::Stiusb, framing, *command), SCN_OK);
      ASSERT_EQ(Trace().size(), 4u);
      EXPECT_EQ(Trace()[2], "SetPhaseTimeouts 10");
      EXPECT_EQ(Trace()[3], framing == Framing::Header ? "read 4" : "read 13");
    }
  }
}

// Both libraries read 0x00, 0x02 and 0x08 alike. They part on the other values tried:
// SCN_E_DEVICE_LOST from Qzusb, SCN_E_TRANSFER from Stiusb. The five 0xFF bytes end before byte 9,
// so they count as a good status.
TEST_F(FramingTest, StatusByteMapsPerLibrary) {
  struct Case {
    Lib lib;
    Framing framing;
    std::vector<uint8_t> status;  // the bytes the status read gets
    int32_t result;
  } cases[] = {
      {Lib::Qzusb, Framing::BlockC, StatusBlock(0x00), SCN_OK},
      {Lib::Qzusb, Framing::BlockKfxc, StatusBlock(0x02), SCN_E_CHECK_CONDITION},
      {Lib::Stiusb, Framing::BlockC, StatusBlock(0x02), SCN_E_CHECK_CONDITION},
      {Lib::Qzusb, Framing::BlockC, StatusBlock(0x08), SCN_E_BUSY},
      {Lib::Stiusb, Framing::BlockKfxc, StatusBlock(0x08), SCN_E_BUSY},
      {Lib::Qzusb, Framing::BlockC, StatusBlock(0x01), SCN_E_DEVICE_LOST},
      {Lib::Qzusb, Framing::BlockKfxc, StatusBlock(0x18), SCN_E_DEVICE_LOST},
      {Lib::Stiusb, Framing::BlockC, StatusBlock(0x01), SCN_E_TRANSFER},
      {Lib::Stiusb, Framing::BlockKfxc, StatusBlock(0xFF), SCN_E_TRANSFER},
      // A short block leaves the status byte as filled before the read.
      {Lib::Qzusb, Framing::BlockC, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, SCN_OK},
      {Lib::Stiusb, Framing::BlockC, {}, SCN_OK},
      // HeaderFraming does not look at its status.
      {Lib::Qzusb, Framing::Header, {0xFF, 0x02, 0x08, 0x01}, SCN_OK},
      {Lib::Stiusb, Framing::Header, {0x02, 0x02, 0x02, 0x02}, SCN_OK},
  };
  int i = 0;
  for (const Case &c : cases) {
    Trace().clear();
    Answers() = {c.status};
    Command_t command = MakeCommand({0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(RunFraming(c.lib, c.framing, command), c.result) << "case " << i;
    // A bad status is an answer and not a failed transfer, so the pipes are left alone.
    EXPECT_EQ(std::count(Trace().begin(), Trace().end(), "ResetPipes"), 0) << "case " << i;
    ++i;
  }
}

enum class Phase { Command, DataOut, DataIn, Status };

// A failed command write gives SCN_E_DEVICE_LOST in Qzusb and SCN_E_TRANSFER in Stiusb. Later
// phases give SCN_E_CHECK_CONDITION, except in Stiusb's BlockC, where they give SCN_E_TRANSFER
// too. Header framing resets the pipes after each failure but logs only the command's; the block
// framings log each failure and never reset.
TEST_F(FramingTest, FailedPhasesGiveEachLibrarysCodeLineAndReset) {
  const std::string qzCdb = "log 4 SP_QZUSB Write CDB Failed error 31";
  const std::string qzData = "log 4 SP_QZUSB Write Data Failed error 31";
  const std::string qzRead = "log 4 SP_QZUSB Read Data Failed error 31";
  const std::string qzStatus = "log 4 SP_QZUSB Read Status Failed error 31";
  const std::string usbCdb = "log 4 Write CDB Failed error 31";
  const std::string usbData = "log 4 Write Data Failed error 31";
  const std::string usbRead = "log 4 Read Data Failed error 31";
  const std::string usbStatus = "log 4 Read Status Failed error 31";
  struct Case {
    Lib lib;
    Framing framing;
    Phase phase;
    int32_t result;
    std::string line;  // empty: none
    bool reset;
  } cases[] = {
      {Lib::Qzusb, Framing::Header, Phase::Command, SCN_E_DEVICE_LOST, qzCdb, true},
      {Lib::Qzusb, Framing::Header, Phase::DataOut, SCN_E_CHECK_CONDITION, "", true},
      {Lib::Qzusb, Framing::Header, Phase::DataIn, SCN_E_CHECK_CONDITION, "", true},
      {Lib::Qzusb, Framing::Header, Phase::Status, SCN_E_CHECK_CONDITION, "", true},
      {Lib::Qzusb, Framing::BlockC, Phase::Command, SCN_E_DEVICE_LOST, qzCdb, false},
      {Lib::Qzusb, Framing::BlockC, Phase::DataOut, SCN_E_CHECK_CONDITION, qzData, false},
      {Lib::Qzusb, Framing::BlockC, Phase::DataIn, SCN_E_CHECK_CONDITION, qzRead, false},
      {Lib::Qzusb, Framing::BlockC, Phase::Status, SCN_E_CHECK_CONDITION, qzStatus, false},
      {Lib::Qzusb, Framing::BlockKfxc, Phase::Command, SCN_E_DEVICE_LOST, qzCdb, false},
      {Lib::Qzusb, Framing::BlockKfxc, Phase::DataOut, SCN_E_CHECK_CONDITION, qzData, false},
      {Lib::Qzusb, Framing::BlockKfxc, Phase::DataIn, SCN_E_CHECK_CONDITION, qzRead, false},
      {Lib::Qzusb, Framing::BlockKfxc, Phase::Status, SCN_E_CHECK_CONDITION, qzStatus, false},
      {Lib::Stiusb, Framing::Header, Phase::Command, SCN_E_TRANSFER, usbCdb, true},
      {Lib::Stiusb, Framing::Header, Phase::DataOut, SCN_E_CHECK_CONDITION, "", true},
      {Lib::Stiusb, Framing::Header, Phase::DataIn, SCN_E_CHECK_CONDITION, "", true},
      {Lib::Stiusb, Framing::Header, Phase::Status, SCN_E_CHECK_CONDITION, "", true},
      {Lib::Stiusb, Framing::BlockKfxc, Phase::Command, SCN_E_TRANSFER, usbCdb, false},
      {Lib::Stiusb, Framing::BlockKfxc, Phase::DataOut, SCN_E_CHECK_CONDITION, usbData, false},
      {Lib::Stiusb, Framing::BlockKfxc, Phase::DataIn, SCN_E_CHECK_CONDITION, usbRead, false},
      {Lib::Stiusb, Framing::BlockKfxc, Phase::Status, SCN_E_CHECK_CONDITION, usbStatus, false},
      {Lib::Stiusb, Framing::BlockC, Phase::Command, SCN_E_TRANSFER, usbCdb, false},
      {Lib::Stiusb, Framing::BlockC, Phase::DataOut, SCN_E_TRANSFER, usbData, false},
      {Lib::Stiusb, Framing::BlockC, Phase::DataIn, SCN_E_TRANSFER, usbRead, false},
      {Lib::Stiusb, Framing::BlockC, Phase::Status, SCN_E_TRANSFER, usbStatus, false},
  };
  int i = 0;
  for (const Case &c : cases) {
    Trace().clear();
    uint8_t data[8] = {};
    const bool out = c.phase == Phase::DataOut;
    const bool in = c.phase == Phase::DataIn;
    // The direction follows from dataOut alone: the data-in cases send the same opcode 0x2A. A
    // status case has no data, so that its first read is the status read.
    Command_t command = out || in ? MakeCommand({0x2A, 0, 0, 0, 0, 0}, data, 8, out ? 1 : 0)
                                  : MakeCommand({0x00, 0, 0, 0, 0, 0});
    // The failing request fails with error 31 (device not functioning).
    if (c.phase == Phase::Command)
      instrument::FailCallAt("WriteFile", 1);
    else if (out)
      instrument::FailCallAt("WriteFile", 2);
    else
      instrument::FailCallAt("ReadFile",
                        1);  // the data read, or the status read of a command without data
    EXPECT_EQ(RunFraming(c.lib, c.framing, command), c.result) << "case " << i;
    // Disarmed right after the run, so that nothing carries over into the next case.
    instrument::FailCallAt("", 0);
    std::vector<std::string> expected;
    if (!c.line.empty()) expected.push_back(c.line);
    if (c.reset) expected.push_back("ResetPipes");
    // Keeps only log lines and resets, in their order, so the comparison also shows that the log
    // line comes before the reset.
    std::vector<std::string> tail;
    for (const std::string &t : Trace())
      if (t.starts_with("log ") || t == "ResetPipes") tail.push_back(t);
    EXPECT_EQ(tail, expected) << "case " << i;
    // Nothing is tried after the failed phase.
    EXPECT_TRUE(Trace().back() == "ResetPipes" || Trace().back().starts_with("log "))
        << "case " << i;
    ++i;
  }
}

// The command packet has already gone out when the data packet cannot be had, so the pipes are
// reset, with no data write and no log line. The buffer is one byte long whatever dataLength says,
// so the framing has to give up before it copies from it.
TEST_F(FramingTest, ADataOutPacketBeyondThirtyTwoBitsCannotBeHad) {
  uint8_t data[1] = {};
  for (Lib lib : {Lib::Qzusb, Lib::Stiusb}) {
    Trace().clear();
    Command_t command = MakeCommand({0x2A, 0, 0, 0, 0, 0}, data, UINT32_MAX - 43, 1);
    EXPECT_EQ(RunFraming(lib, Framing::Header, command), SCN_E_NO_MEMORY);
    ASSERT_EQ(Trace().size(), 4u);
    EXPECT_TRUE(Trace()[1].starts_with("write 00 00 00 14 "));
    EXPECT_EQ(Trace()[2], "SetPhaseTimeouts 10");
    EXPECT_EQ(Trace()[3], "ResetPipes");
  }
}

// The trace stays empty: not even the timeouts are set before the command is refused.
TEST_F(FramingTest, UnboundCommandDoesNothing) {
  Command_t command = MakeCommand({0x00, 0, 0, 0, 0, 0});
  EXPECT_EQ(RunFraming(Lib::Qzusb, Framing::None, command), SCN_E_NOT_BOUND);
  EXPECT_TRUE(Trace().empty());
}

// For vendor 0x04A9 the cases take both ends of the product range, 0x1600 and 0x160F, and the
// neighbours 0x15FF and 0x1610, which get no framing. Product 0x1600 under vendor 0x23FB or 0x04A8
// shows that the range means nothing for them.
TEST(VendorTable, PicksTheFramingByVendorAndForOneVendorByProduct) {
  struct Case {
    uint16_t vendor, product;
    Framing framing;
  } cases[] = {
      {0x04A9, 0x1600, Framing::Header},    {0x04A9, 0x160F, Framing::Header},
      {0x04A9, 0x1610, Framing::None},      {0x04A9, 0x15FF, Framing::None},
      {0x04A9, 0x1234, Framing::None},      {0x04C5, 0x0000, Framing::BlockC},
      {0x0525, 0xFFFF, Framing::BlockC},    {0x23FB, 0x1600, Framing::BlockC},
      {0x1402, 0x0000, Framing::BlockKfxc}, {0x1402, 0x160F, Framing::BlockKfxc},
      {0x04A8, 0x1600, Framing::None},      {0x0000, 0x0000, Framing::None},
      {0x00FF, 0x0000, Framing::None},      {0xFFFF, 0xFFFF, Framing::None},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(usb::ChooseFramingKind(c.vendor, c.product), c.framing)
        << std::hex << c.vendor << " " << c.product;
  }
  // ChooseFraming turns the kind into the function made for the policy, or nullptr where there is
  // none. The extra parentheses below keep the comma between template arguments from splitting the
  // macro's argument.
  EXPECT_EQ(usb::ChooseFraming<Qzusb>(0x04A9, 0x160F), &usb::HeaderFraming<Qzusb>);
  EXPECT_EQ(usb::ChooseFraming<Qzusb>(0x0525, 1), (&usb::BlockFraming<Qzusb, false>));
  EXPECT_EQ(usb::ChooseFraming<Stiusb>(0x1402, 1), (&usb::BlockFraming<Stiusb, true>));
  EXPECT_EQ(usb::ChooseFraming<Stiusb>(0x04A9, 0x1610), nullptr);
}

}  // namespace
}  // namespace scn::test
