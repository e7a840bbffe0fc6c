// Every platform call of a full session made to fail, once each: for each
// library (and each framing of the USB libraries) a session scans, opens two
// slots, runs commands with every data direction and a CHECK CONDITION on
// both slots, and closes. With the k-th call of each name failing in turn, the
// session must reach the result that failure gives, carry on with results the
// library can give, and give back every handle, memory block and interface.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/bench/bench.h"
#include "platform/instrument/instrument.h"
#include "support/host.h"

namespace scn::test {
namespace {

using nlohmann::json;

enum class Step { OpenDriver, Walk, OpenDevice, Command, CloseDevices, CloseDriver };

// What the session did at one step, and the platform calls it had made by
// then (by name, since the session began).
struct Outcome {
  Step step;
  int result;
  std::map<std::string, long> callsSoFar;
};

// The platform calls whose failure a library does not act on: the result is
// the one of the session without the failure.
const std::set<std::string> kIgnored = {"CloseHandle",         "FormatMessageA",
                                        "LockDevice",          "UnLockDevice",
                                        "IStiDevice::Release", "IStillImageW::Release"};

using Failures = std::map<std::string, std::set<int>>;

struct MatrixCase {
  const char *name;
  const char *library;
  json devices;  // two devices that may share the slots
  // Every result a command of this library may give.
  std::set<int> commandResults;
  // The results a command gives when the named call fails inside it ("WriteFile
  // later": a write after the command's first).
  std::map<std::string, std::set<int>> failedCommand;
};

void PrintTo(const MatrixCase &c, std::ostream *os) { *os << c.name; }

const std::set<int> kScsiResults = {SCN_OK,       SCN_E_CHECK_CONDITION, SCN_E_BUSY,       SCN_E_IO,
                                    SCN_E_STATUS, SCN_E_NO_DEVICE,       SCN_E_DEVICE_LOST};
const std::set<int> kQzusbResults = {SCN_OK,          SCN_E_CHECK_CONDITION, SCN_E_BUSY,
                                     SCN_E_NOT_BOUND, SCN_E_NO_MEMORY,       SCN_E_DEVICE_LOST};
const std::set<int> kUsbResults = {SCN_OK,          SCN_E_CHECK_CONDITION, SCN_E_BUSY,
                                   SCN_E_NOT_BOUND, SCN_E_NO_MEMORY,       SCN_E_TRANSFER};

json Scsi(int number, const char *serial, bool passThrough) {
  return {{"kind", "scsi"},
          {"number", number},
          {"target", number},
          {"passThrough", passThrough},
          {"maxTransferLength", 0x100000},
          {"scanner", {{"product", "Matrix"}, {"serial", serial}}}};
}

json Qzusb(int number, const char *serial, int vendorId, int productId) {
  return {{"kind", "qzusb"},
          {"number", number},
          {"vendorId", vendorId},
          {"productId", productId},
          {"scanner", {{"product", "Matrix"}, {"serial", serial}}}};
}

json Sti(int number, const char *serial, int vendorId, int productId) {
  return {{"kind", "sti"},
          {"name", "matrix" + std::to_string(number)},
          {"vendorId", vendorId},
          {"productId", productId},
          {"scanner", {{"product", "Matrix"}, {"serial", serial}}}};
}

// What a failed call inside a command gives, by the framings' and the
// transports' tables. The first write of a command is its command packet; a
// later write is a data-out phase or the packet of the automatic REQUEST
// SENSE; a read is a data-in or status phase, of the command or of the
// REQUEST SENSE.
Failures QzusbFailures() {
  return {{"CreateFileA", {SCN_E_DEVICE_LOST}},
          {"WriteFile", {SCN_E_DEVICE_LOST}},
          {"WriteFile later", {SCN_E_CHECK_CONDITION, SCN_E_DEVICE_LOST}},
          {"ReadFile", {SCN_E_CHECK_CONDITION}},
          // The pipes stay stalled when their reset fails; the REQUEST SENSE
          // then fails too and the slot is lost.
          {"DeviceIoControl", {SCN_E_DEVICE_LOST}}};
}

// SP_USB: a failed phase of BlockFraming "C" is a transfer failure; under
// "KFXC" and HeaderFraming a CHECK CONDITION, whose REQUEST SENSE follows.
Failures UsbFailures(bool blockC) {
  if (blockC)
    return {{"WriteFile", {SCN_E_TRANSFER}},
            {"WriteFile later", {SCN_E_TRANSFER}},
            {"ReadFile", {SCN_E_TRANSFER}}};
  return {{"WriteFile", {SCN_E_TRANSFER}},
          {"WriteFile later", {SCN_E_CHECK_CONDITION, SCN_E_TRANSFER}},
          {"ReadFile", {SCN_E_CHECK_CONDITION}}};
}

const MatrixCase kCases[] = {
    {"ScsiPassThrough",
     "SP_SCSI",
     {Scsi(0, "A", true), Scsi(1, "B", true)},
     kScsiResults,
     // The command request fails (a refused time-out request changes nothing).
     {{"DeviceIoControl", {SCN_E_IO}}}},
    {"ScsiClassDriver",
     "SP_SCSI",
     {Scsi(0, "A", false), Scsi(1, "B", false)},
     kScsiResults,
     {{"DeviceIoControl", {SCN_E_IO}}}},
    {"QzusbBlockC",
     "SP_QZUSB",
     {Qzusb(0, "A", 0x04C5, 1), Qzusb(1, "B", 0x04C5, 2)},
     kQzusbResults,
     QzusbFailures()},
    {"QzusbKfxc",
     "SP_QZUSB",
     {Qzusb(0, "A", 0x1402, 1), Qzusb(1, "B", 0x1402, 2)},
     kQzusbResults,
     QzusbFailures()},
    {"QzusbHeader",
     "SP_QZUSB",
     {Qzusb(0, "A", 0x04A9, 0x1600), Qzusb(1, "B", 0x04A9, 0x1601)},
     kQzusbResults,
     QzusbFailures()},
    {"UsbBlockC",
     "SP_USB",
     {Sti(0, "A", 0x04C5, 1), Sti(1, "B", 0x04C5, 2)},
     kUsbResults,
     UsbFailures(true)},
    {"UsbKfxc",
     "SP_USB",
     {Sti(0, "A", 0x1402, 1), Sti(1, "B", 0x1402, 2)},
     kUsbResults,
     UsbFailures(false)},
    {"UsbHeader",
     "SP_USB",
     {Sti(0, "A", 0x04A9, 0x1600), Sti(1, "B", 0x04A9, 0x1601)},
     kUsbResults,
     UsbFailures(false)},
};

constexpr uint32_t kBlock = 4096;

Dev_Desc_t BySerial(char serial) {
  Dev_Desc_t d = AnyDevice();
  d.serial[0] = static_cast<uint8_t>(serial);
  return d;
}

Command_t Buffer(uint8_t opcode, uint8_t *data, int32_t dataOut, int32_t timeout) {
  // WRITE BUFFER / READ BUFFER, mode 02h (data), offset 0.
  return MakeCommand({opcode, 0x02, 0, 0, 0, 0, 0, kBlock >> 8, kBlock & 0xFF, 0}, data, kBlock,
                     dataOut, timeout);
}

// One session, each step's result appended to outcomes. The commands keep
// their data apart so that the clean session can compare them.
struct Session {
  std::vector<Outcome> outcomes;
  uint8_t inquiry[64] = {};
  uint8_t written[kBlock];
  uint8_t read[kBlock] = {};
  uint8_t sense[14] = {};

  explicit Session(const tools::Driver &api) {
    for (uint32_t i = 0; i < kBlock; ++i) written[i] = static_cast<uint8_t>(i * 7 + 3);
    instrument::ResetCallCounts();
    Run(api);
  }

  void Note(Step step, int result) {
    outcomes.push_back({step, result, instrument::Snapshot().calls});
  }

  // The calls of a name made by the end of a step.
  long CallsAfter(size_t step, const std::string &name) const {
    const auto found = outcomes[step].callsSoFar.find(name);
    return found == outcomes[step].callsSoFar.end() ? 0 : found->second;
  }

  // The step in which the k-th call of a name was made.
  size_t StepOf(const std::string &name, long k) const {
    for (size_t i = 0; i < outcomes.size(); ++i)
      if (CallsAfter(i, name) >= k) return i;
    return outcomes.size();
  }

  void Run(const tools::Driver &api) {
    void *handle = api.OpenDriver(RecordLog);
    Note(Step::OpenDriver, handle != nullptr ? SCN_OK : SCN_E_HANDLE);
    if (handle == nullptr) return;
    int found = 0;
    for (int rescan = 1;; rescan = 0) {
      Dev_Desc_t any = AnyDevice();
      if (api.GetNextDevice(handle, rescan, &any) != 1) break;
      ++found;
    }
    Note(Step::Walk, found);
    Dev_Desc_t first = BySerial('A');
    Note(Step::OpenDevice, api.OpenDevice(handle, &first));
    Dev_Desc_t second = BySerial('B');
    Note(Step::OpenDevice, api.OpenDevice(handle, &second));

    auto command = [&](Command_t c) { Note(Step::Command, api.Cmd(handle, &c)); };
    command(MakeCommand({0x00, 0, 0, 0, 0, 0}));
    command(MakeCommand({0x12, 0, 0, 0, 64, 0}, inquiry, sizeof inquiry));
    command(Buffer(0x3B, written, 1, 20));
    command(Buffer(0x3C, read, 0, 10));
    Command_t unknown = MakeCommand({0xC1, 0, 0, 0, 0, 0});
    Note(Step::Command, api.Cmd(handle, &unknown));
    std::memcpy(sense, unknown.sense, sizeof sense);
    // Slot 1, chosen by the logical unit bits.
    command(MakeCommand({0x00, 0x20, 0, 0, 0, 0}));
    command(MakeCommand({0x12, 0x20, 0, 0, 64, 0}, inquiry, sizeof inquiry));
    command(MakeCommand({0x00, 0, 0, 0, 0, 0}));

    Note(Step::CloseDevices, api.CloseDevices(handle));
    Note(Step::CloseDriver, api.CloseDriver(handle));
  }
};

bool InRange(Step step, int result, const MatrixCase &c) {
  switch (step) {
    case Step::OpenDriver:
    case Step::CloseDevices:
    case Step::CloseDriver:
      return result == SCN_OK || (step == Step::OpenDriver && result == SCN_E_HANDLE);
    case Step::Walk:
      return result >= 0 && result <= 2;
    case Step::OpenDevice:
      return result == SCN_OK || result == SCN_E_HANDLE;
    case Step::Command:
      return c.commandResults.count(result) != 0;
  }
  return false;
}

class FaultMatrix : public ::testing::TestWithParam<MatrixCase> {
 protected:
  void SetUp() override {
    instrument::FailCallAt("", 0);
    Fresh();
  }
  void TearDown() override {
    instrument::FailCallAt("", 0);
    bench::ClearBench();
  }
  void Fresh() {
    ASSERT_TRUE(bench::LoadBench(json{{"devices", GetParam().devices}}.dump()));
    ClearLog();
  }
};

TEST_P(FaultMatrix, EveryFailedCallEndsInItsResultAndGivesEverythingBack) {
  const MatrixCase &c = GetParam();
  Library library(c.library);
  const instrument::Counters before = instrument::Snapshot();

  // The session without a failure: what each step gives and the calls it makes.
  const Session clean(library.api());
  ASSERT_EQ(clean.outcomes.size(), 14u);
  // Open, walk, two opens; on slot 0 TEST UNIT READY, INQUIRY, WRITE BUFFER,
  // READ BUFFER, an unknown opcode; on slot 1 TEST UNIT READY, INQUIRY; on
  // slot 0 TEST UNIT READY; the closes.
  const std::vector<int> expected = {
      SCN_OK, 2,      SCN_OK, SCN_OK, SCN_OK, SCN_OK, SCN_OK, SCN_OK, SCN_E_CHECK_CONDITION,
      SCN_OK, SCN_OK, SCN_OK, SCN_OK, SCN_OK};
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(clean.outcomes[i].result, expected[i]) << "step " << i << "\n" << LogText();
  EXPECT_EQ(std::memcmp(clean.read, clean.written, kBlock), 0) << "the data read back differs";
  EXPECT_EQ(clean.sense[2] & 0x0F, 0x5) << "ILLEGAL REQUEST for an unknown opcode";
  const std::map<std::string, long> totals = clean.outcomes.back().callsSoFar;

  for (const auto &[name, count] : totals) {
    for (long k = 1; k <= count; ++k) {
      SCOPED_TRACE(name + " #" + std::to_string(k));
      Fresh();
      instrument::FailCallAt(name, k);
      const Session failed(library.api());
      instrument::FailCallAt("", 0);
      const size_t at = clean.StepOf(name, k);
      ASSERT_LT(at, clean.outcomes.size());
      ASSERT_GT(failed.outcomes.size(), at);
      for (size_t i = 0; i < failed.outcomes.size(); ++i) {
        const Outcome &o = failed.outcomes[i];
        // Before the step that made the failed call everything went as
        // without it; after it the session goes on with results the library
        // gives.
        if (i < at) {
          EXPECT_EQ(o.result, clean.outcomes[i].result) << "step " << i << " before the failure";
        } else {
          EXPECT_TRUE(InRange(o.step, o.result, c)) << "step " << i << ": " << o.result << "\n"
                                                    << LogText();
        }
      }
      // The step that made it gives what that failure gives.
      const Outcome &o = failed.outcomes[at];
      const int cleanResult = clean.outcomes[at].result;
      if (kIgnored.count(name) != 0) {
        EXPECT_EQ(o.result, cleanResult) << "the failure of " << name << " changes nothing\n"
                                         << LogText();
      } else if (o.step == Step::Command && o.result != cleanResult) {
        // Which call of its name inside the step it was.
        const long earlier = at == 0 ? 0 : clean.CallsAfter(at - 1, name);
        const std::string key = name == "WriteFile" && k - earlier > 1 ? "WriteFile later" : name;
        const auto allowed = c.failedCommand.find(key);
        ASSERT_NE(allowed, c.failedCommand.end())
            << "a failed " << name << " made command step " << at << " give " << o.result << "\n"
            << LogText();
        EXPECT_EQ(allowed->second.count(o.result), 1u)
            << "a failed " << key << " made command step " << at << " give " << o.result << "\n"
            << LogText();
      } else if (o.step == Step::OpenDriver) {
        // No instance without its memory or the still-image framework (on
        // Windows its load and entry point are platform calls too).
        EXPECT_EQ(o.result == SCN_E_HANDLE, name == "GlobalAlloc" || name == "StiCreateInstanceW" ||
                                                name == "LoadLibraryA" || name == "GetProcAddress")
            << name;
      } else if (o.step == Step::Walk) {
        // A failed catalogue block or device list finds nothing; any other
        // failure costs the device being probed at most.
        if (name == "GlobalAlloc" || name == "GetDeviceList")
          EXPECT_EQ(o.result, 0);
        else
          EXPECT_GE(o.result, cleanResult - 1);
      }
      const instrument::Counters after = instrument::Snapshot();
      EXPECT_EQ(after.openHandles, before.openHandles) << "handles left open\n" << LogText();
      EXPECT_EQ(after.memoryBlocks, before.memoryBlocks) << "memory blocks kept\n" << LogText();
      EXPECT_EQ(after.liveInterfaces, before.liveInterfaces) << "interfaces kept\n" << LogText();
    }

    // One call more than the session makes fails nothing.
    Fresh();
    instrument::FailCallAt(name, count + 1);
    const Session untouched(library.api());
    instrument::FailCallAt("", 0);
    for (size_t i = 0; i < untouched.outcomes.size(); ++i)
      EXPECT_EQ(untouched.outcomes[i].result, clean.outcomes[i].result) << name << " step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sessions, FaultMatrix, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace scn::test
