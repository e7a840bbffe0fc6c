// SP_USB against still-image devices of the bench: the device list and its
// probing, opening with the framing of each vendor, commands under the device
// lock with their time-outs, sense retrieval, and the recovery after a
// transfer failure that closes both slots and reopens them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/bench/bench.h"
#include "platform/instrument/instrument.h"
#include "platform/bench/sti_device.h"
#include "support/host.h"

namespace scn::test {
namespace {

using nlohmann::json;

constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kTestUnitReady = 0x00;

json Sti(const char *name, const char *port, uint16_t vendorId, uint16_t productId,
         const char *vendor, const char *product, json extra = json::object()) {
  json device = {{"kind", "sti"},          {"name", name},
                 {"portName", port},       {"vendorId", vendorId},
                 {"productId", productId}, {"scanner", {{"vendor", vendor}, {"product", product}}}};
  device.update(extra);
  return device;
}

// One device of each framing.
json Header(json extra = json::object()) {
  return Sti("header", R"(\\.\Usbscan0)", 0x04A9, 0x1601, "HDR", "Header Scan", extra);
}
json BlockC(json extra = json::object()) {
  return Sti("blockc", R"(\\.\Usbscan1)", 0x04C5, 0x0010, "BLKC", "Block C", extra);
}
json Kfxc(json extra = json::object()) {
  return Sti("kfxc", R"(\\.\Usbscan2)", 0x1402, 0x0001, "KFX", "Kfxc", extra);
}

json Bench(std::vector<json> devices, json stillImage = nullptr) {
  json bench = {{"devices", devices}};
  if (!stillImage.is_null()) bench["stillImage"] = stillImage;
  return bench;
}

json Faults(std::vector<json> rules) { return {{"faults", rules}}; }

// The lines a device saw that begin with one of the prefixes.
std::vector<std::string> EventsOf(const char *name, std::initializer_list<const char *> prefixes) {
  std::vector<std::string> out;
  for (const std::string &e : bench::FindStiDevice(name)->Events())
    for (const char *p : prefixes)
      if (e.rfind(p, 0) == 0) out.push_back(e);
  return out;
}

Dev_Desc_t Filter(const char *vendor, int unit = 0) {
  Dev_Desc_t d = AnyDevice();
  std::snprintf(d.vendor, sizeof d.vendor, "%s", vendor);
  d.unit = static_cast<uint8_t>(unit);
  return d;
}

class StiUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLog();
    before_ = instrument::Snapshot();
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(api().CloseDriver(handle_), SCN_OK);
    }
    // Nothing the library took is left behind.
    const instrument::Counters after = instrument::Snapshot();
    EXPECT_EQ(after.openHandles, before_.openHandles);
    EXPECT_EQ(after.liveInterfaces, before_.liveInterfaces);
    EXPECT_EQ(after.memoryBlocks, before_.memoryBlocks);
    instrument::SetTraceSink(nullptr);
    bench::ClearBench();
  }

  void Load(const json &bench) {
    std::string error;
    ASSERT_TRUE(bench::LoadBench(bench.dump(), &error)) << error;
  }
  void OpenDriver() {
    handle_ = api().OpenDriver(RecordLog);
    ASSERT_NE(handle_, nullptr) << LogText();
  }
  int OpenDevice(Dev_Desc_t filter) { return api().OpenDevice(handle_, &filter); }
  std::vector<Dev_Desc_t> Walk() {
    std::vector<Dev_Desc_t> found;
    Dev_Desc_t d = AnyDevice();
    for (int rescan = 1; api().GetNextDevice(handle_, rescan, &d) == 1; rescan = 0) {
      found.push_back(d);
      d = AnyDevice();
    }
    return found;
  }
  const tools::Driver &api() const { return library_.api(); }

  Library library_{"SP_USB"};
  void *handle_ = nullptr;
  instrument::Counters before_;
};

TEST_F(StiUsb, ListsEachFramingAndLeavesOutAnUnknownVendor) {
  Load(Bench(
      {Header({{"scanner",
                {{"vendor", "HDR"}, {"product", "Header Scan"}, {"serial", "7856341200000000"}}}}),
       Sti("stranger", R"(\\.\Usbscan9)", 0x1234, 0x0042, "ODD", "Odd"),
       Sti("refused", R"(\\.\Usbscan8)", 0x04A9, 0x1610, "ODD", "Odd"), BlockC(),
       Kfxc({{"scanner", {{"vendor", "KFX"}, {"product", "Kfxc"}, {"unit", 1}}}})}));
  OpenDriver();
  const std::vector<Dev_Desc_t> found = Walk();
  ASSERT_EQ(found.size(), 3u) << LogText();
  EXPECT_STREQ(found[0].deviceName, "Usbscan0");
  EXPECT_STREQ(found[0].model, "HDR_Header_Scan");
  EXPECT_EQ(uint32_t{found[0].maxTransfer}, 0x80000u);
  EXPECT_EQ(uint32_t{found[0].size}, 245u);
  EXPECT_STREQ(found[1].deviceName, "Usbscan1");
  EXPECT_STREQ(found[2].model, "KFX_Kfxc");
  EXPECT_EQ(found[2].unit, 1);

  std::vector<std::string> progress;
  for (const LogLine &line : Log())
    if (line.level == 5) progress.push_back(line.text);
  const std::vector<std::string> expected = {
      "SP_USB Usbscan0 HDR_Header_Scan_0 12345678 found",
      R"(SP_USB Device \\.\Usbscan9 Vid_1234,Pid_0042 unknown Vendor)",
      R"(SP_USB Device \\.\Usbscan8 Vid_04a9,Pid_1610 unknown Vendor)",
      "SP_USB Usbscan1 BLKC_Block_C_0 0 found",
      "SP_USB Usbscan2 KFX_Kfxc_1 0 found",
  };
  EXPECT_EQ(progress, expected) << LogText();
  EXPECT_EQ(Log()[1].format, "SP_USB %s %s_%d %I64x found");
  // The probes closed every device again.
  EXPECT_EQ(instrument::Snapshot().openHandles, before_.openHandles);
  EXPECT_EQ(instrument::Snapshot().liveInterfaces, before_.liveInterfaces + 1);
}

struct EmptyCase {
  const char *name;
  json stillImage;
  const char *line;  // the level-1 line
};

TEST_F(StiUsb, AnEmptyOrFailedListFindsNoScannerAndKeepsNoCatalogue) {
  const EmptyCase cases[] = {
      {"no device", nullptr, nullptr},
      {"empty list", Faults({{{"op", "list"}, {"length", 0}}}), nullptr},
      {"failed list", Faults({{{"op", "list"}, {"error", 50}}}),
       "SP_USB GetDeviceList failed or empty (50) 'The request is not supported.  '"},
  };
  for (const EmptyCase &c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    Load(Bench(c.name == std::string("no device") ? std::vector<json>{} : std::vector<json>{Kfxc()},
               c.stillImage));
    OpenDriver();
    Dev_Desc_t any = AnyDevice();
    // Without a catalogue every walk scans again; each list buffer is given
    // back, also an empty one.
    EXPECT_EQ(api().GetNextDevice(handle_, 0, &any), 0);
    EXPECT_EQ(api().GetNextDevice(handle_, 0, &any), 0);
    EXPECT_EQ(CountLogged("SP_USB    no Scanner found"), 2) << LogText();
    int listLines = 0;
    for (const LogLine &line : Log()) {
      if (line.text.rfind("SP_USB GetDeviceList failed or empty (", 0) != 0) continue;
      ++listLines;
      EXPECT_EQ(line.level, 1);
      EXPECT_EQ(line.format, "SP_USB %s (%d) '%s'");
      if (c.line != nullptr) {
        EXPECT_EQ(line.text, c.line);
      }
    }
    EXPECT_EQ(listLines, 2) << LogText();
    EXPECT_EQ(api().OpenDevice(handle_, &any), SCN_E_HANDLE);
    EXPECT_EQ(api().CloseDriver(handle_), SCN_OK);
    handle_ = nullptr;
    EXPECT_EQ(instrument::Snapshot().memoryBlocks, before_.memoryBlocks);
  }
}

TEST_F(StiUsb, AFailedInstanceCreationGivesNoHandle) {
  Load(Bench({Kfxc()}, Faults({{{"op", "create"}, {"error", 31}}})));
  EXPECT_EQ(api().OpenDriver(RecordLog), nullptr);
  ASSERT_EQ(Log().size(), 1u) << LogText();
  EXPECT_EQ(Log()[0].level, 1);
  EXPECT_EQ(Log()[0].text,
            "SP_USB CreateInstance failed (31) 'A device attached to the system is not "
            "functioning.  '");
}

struct OpenFailure {
  const char *name;
  json faults;
  const char *line;
};

// While it is probed a device has neither model nor device name: the failure
// lines name it by its friendly name.
TEST_F(StiUsb, AnOpenFailureLeavesTheDeviceOutAndNothingOpen) {
  const OpenFailure cases[] = {
      {"create device", json::array({{{"op", "createDevice"}, {"error", 31}}}),
       "SP_USB KFX Kfxc Create Device failed (31)'A device attached to the system is not "
       "functioning.  '"},
      {"create file", json::array({{{"op", "open"}, {"error", 2}}}),
       "SP_USB KFX Kfxc CreateFile  failed (2)'The system cannot find the file specified.  '"},
      {"descriptor", json::array({{{"op", "ioctl"}, {"code", "0x80002018"}, {"error", 31}}}),
       "SP_USB KFX Kfxc Device Io Control failed (31)'A device attached to the system is not "
       "functioning.  '"},
  };
  for (const OpenFailure &c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    Load(Bench({Kfxc({{"faults", c.faults}}), BlockC()}));
    OpenDriver();
    const std::vector<Dev_Desc_t> found = Walk();
    ASSERT_EQ(found.size(), 1u) << LogText();
    EXPECT_STREQ(found[0].deviceName, "Usbscan1");
    EXPECT_TRUE(Logged(c.line)) << LogText();
    EXPECT_EQ(api().CloseDriver(handle_), SCN_OK);
    handle_ = nullptr;
    EXPECT_EQ(instrument::Snapshot().openHandles, before_.openHandles);
    EXPECT_EQ(instrument::Snapshot().liveInterfaces, before_.liveInterfaces);
  }
}

// Names that do not fit: a device that cannot be reached under a cut name is
// left out, a friendly name is cut to its field, a device name to 31
// characters, and a port name without its four-character prefix names nothing.
TEST_F(StiUsb, NamesNeverOverflowTheirFields) {
  const std::string longPort = R"(\\.\)" + std::string(124, 'P');  // 128 units
  const std::string longLocal(200, 'L');
  Load(Bench({
      Sti("noport", "", 0x04C5, 1, "A", "A", {{"portName", nullptr}, {"internalName", "STI\\x"}}),
      Sti("longport", longPort.c_str(), 0x04C5, 1, "B", "B"),
      Sti("nolocal", R"(\\.\Usbscan3)", 0x04C5, 1, "C", "C", {{"localName", nullptr}}),
      Sti("longlocal", R"(\\.\Usbscan4)", 0x04C5, 1, "D", "D",
          {{"localName", longLocal}, {"faults", json::array({{{"op", "createDevice"}}})}}),
      Sti("longname", (R"(\\.\)" + std::string(40, 'N')).c_str(), 0x04C5, 1, "E", "E"),
      Sti("short", R"(\\.)", 0x04C5, 1, "F", "F"),
  }));
  OpenDriver();
  const std::vector<Dev_Desc_t> found = Walk();
  ASSERT_EQ(found.size(), 3u) << LogText();
  EXPECT_STREQ(found[0].deviceName, "Usbscan3");
  EXPECT_EQ(std::string(found[1].deviceName), std::string(31, 'N'));
  EXPECT_STREQ(found[2].deviceName, "");
  EXPECT_STREQ(found[2].model, "F_F");
  EXPECT_TRUE(Logged("SP_USB " + std::string(127, 'L') +
                     " Create Device failed (31)'A device attached to the system is not "
                     "functioning.  '"))
      << LogText();
}

struct TimeoutCase {
  int32_t timeout;
  std::vector<std::string> lock;      // lock and unlock lines
  std::vector<std::string> timeouts;  // the first time-out records
};

// Every command gets read 1, write 1 for its packet; then the command's own
// read time-out (20 for 0), write at most 3, for the data and status phases.
// Only a positive time-out takes the lock, for that many seconds.
TEST_F(StiUsb, SendsTheTimeoutsAndTakesTheLockOfEachCommand) {
  const TimeoutCase cases[] = {
      {0, {}, {"timeout 1 1 0", "timeout 20 3 0", "timeout 20 3 0"}},
      {1, {"lock 1000", "unlock"}, {"timeout 1 1 0", "timeout 1 1 0", "timeout 1 1 0"}},
      {4, {"lock 4000", "unlock"}, {"timeout 1 1 0", "timeout 4 3 0", "timeout 4 3 0"}},
      // The class driver does not wait that long: the data read times out.
      {-1, {}, {"timeout 1 1 0", "timeout 4294967295 3 0"}},
      // The lock wait is held to the longest a 32-bit wait can be.
      {5000000, {"lock 4294967294", "unlock"}, {"timeout 1 1 0", "timeout 5000000 3 0"}},
  };
  Load(Bench({Kfxc()}));
  OpenDriver();
  ASSERT_EQ(OpenDevice(AnyDevice()), SCN_OK) << LogText();
  for (const TimeoutCase &c : cases) {
    SCOPED_TRACE(c.timeout);
    bench::FindStiDevice("kfxc")->ClearEvents();
    uint8_t data[36] = {};
    Command_t inquiry = MakeCommand({kInquiry, 0, 0, 0, 36, 0}, data, sizeof data, 0, c.timeout);
    api().Cmd(handle_, &inquiry);
    EXPECT_EQ(EventsOf("kfxc", {"lock", "unlock"}), c.lock);
    const std::vector<std::string> timeouts = EventsOf("kfxc", {"timeout"});
    ASSERT_GE(timeouts.size(), c.timeouts.size());
    EXPECT_EQ(std::vector<std::string>(timeouts.begin(), timeouts.begin() + c.timeouts.size()),
              c.timeouts);
    EXPECT_EQ(bench::FindStiDevice("kfxc")->LockLevels(), 0);
  }
}

struct LockedFailure {
  const char *name;
  json device;
  int32_t result;
};

// A command with a positive time-out gives the lock back exactly once after
// its framing, whatever failed: the lock itself, a phase, the sense.
TEST_F(StiUsb, GivesTheLockBackOnceWhateverFailed) {
  const LockedFailure cases[] = {
      {"lock", Kfxc(Faults({{{"op", "lock"}}})), SCN_OK},
      {"command packet", BlockC(Faults({{{"op", "write"}, {"phase", "command"}}})), SCN_E_TRANSFER},
      {"status read", Header(Faults({{{"op", "read"}, {"phase", "status"}, {"times", 1}}})),
       SCN_E_CHECK_CONDITION},
      {"busy", Kfxc(Faults({{{"op", "read"}, {"phase", "status"}, {"status", 8}}})), SCN_E_BUSY},
  };
  for (const LockedFailure &c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    Load(Bench({c.device}));
    OpenDriver();
    const std::string name = c.device["name"];
    // Opening probes the device with INQUIRY first; the faults strike later.
    bench::FindStiDevice(name)->Faults().Clear();
    ASSERT_EQ(OpenDevice(AnyDevice()), SCN_OK) << LogText();
    bench::FindStiDevice(name)->Faults().Load(c.device["faults"]);
    bench::FindStiDevice(name)->ClearEvents();
    Command_t tur = MakeCommand({kTestUnitReady, 0, 0, 0, 0, 0}, nullptr, 0, 0, 5);
    EXPECT_EQ(api().Cmd(handle_, &tur), c.result) << LogText();
    // A lock that was not had is given back all the same.
    const bool refused = c.name == std::string("lock");
    const std::vector<std::string> expected = {refused ? "lock 5000 failed" : "lock 5000",
                                               refused ? "unlock not held" : "unlock"};
    EXPECT_EQ(EventsOf(name.c_str(), {"lock", "unlock"}), expected);
    EXPECT_EQ(api().CloseDriver(handle_), SCN_OK);
    handle_ = nullptr;
  }
}

// A time-out request the class driver refuses is logged, and the framing goes
// on with its phase.
TEST_F(StiUsb, ARefusedTimeoutRequestIsLoggedAndTheCommandRuns) {
  Load(Bench({Kfxc()}));
  OpenDriver();
  ASSERT_EQ(OpenDevice(AnyDevice()), SCN_OK) << LogText();
  bench::FindStiDevice("kfxc")->Faults().Load(
      json::array({{{"op", "ioctl"}, {"code", "0x8000202C"}, {"error", 87}}}));
  ClearLog();
  uint8_t data[36] = {};
  Command_t inquiry = MakeCommand({kInquiry, 0, 0, 0, 36, 0}, data, sizeof data);
  EXPECT_EQ(api().Cmd(handle_, &inquiry), SCN_OK);
  EXPECT_EQ(CountLogged("SP_USB Usbscan2 KFX_Kfxc_0 IOCTL_SET_TIMEOUT failed (87)'The parameter "
                        "is incorrect.  '"),
            3)
      << LogText();
  EXPECT_EQ(Log().front().level, 1);
  EXPECT_EQ(data[8], 'K');
}

// A CHECK CONDITION fetches 14 sense bytes at once through the same framing,
// with time-out 1 and a CDB whose byte 1 is 0 even for another logical unit.
TEST_F(StiUsb, FetchesTheSenseWithTimeoutOneAndNoLogicalUnit) {
  for (const json &device : {Header(), BlockC(), Kfxc()}) {
    const std::string name = device["name"];
    SCOPED_TRACE(name);
    Load(Bench({device}));
    OpenDriver();
    ASSERT_EQ(OpenDevice(AnyDevice()), SCN_OK) << LogText();
    bench::FindStiDevice(name)->Faults().Load(
        json::array({{{"op", "command"}, {"opcode", 0}, {"status", 2}, {"sense", {5, 0x24, 0}}}}));
    bench::FindStiDevice(name)->ClearEvents();
    Command_t tur = MakeCommand({kTestUnitReady, 0x20, 0, 0, 0, 0}, nullptr, 0, 0, 7);
    EXPECT_EQ(api().Cmd(handle_, &tur), SCN_E_CHECK_CONDITION) << LogText();
    EXPECT_EQ(tur.sense[2], 0x05);
    EXPECT_EQ(tur.sense[12], 0x24);
    const std::vector<std::string> commands = EventsOf(name.c_str(), {"write command"});
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_NE(commands[0].find("cdb 00 00 00 00 00 00"), std::string::npos) << commands[0];
    EXPECT_NE(commands[1].find("cdb 03 00 00 00 0e 00 00 00 00 00 00 00"), std::string::npos)
        << commands[1];
    // The sense command's own phases wait 1 second each way.
    const std::vector<std::string> events = bench::FindStiDevice(name)->Events();
    const auto sense = std::find(events.begin(), events.end(), commands[1]);
    ASSERT_NE(sense, events.end());
    EXPECT_EQ(std::count(sense, events.end(), "timeout 1 1 0"), 2);
    EXPECT_EQ(api().CloseDriver(handle_), SCN_OK);
    handle_ = nullptr;
  }
}

TEST_F(StiUsb, AFailedSenseIsATransferFailure) {
  Load(Bench({Kfxc()}));
  OpenDriver();
  ASSERT_EQ(OpenDevice(AnyDevice()), SCN_OK) << LogText();
  // CHECK CONDITION, and the sense command's status says BUSY.
  bench::FindStiDevice("kfxc")->Faults().Load(
      json::array({{{"op", "command"}, {"opcode", 0}, {"status", 2}},
                   {{"op", "read"}, {"phase", "status"}, {"skip", 1}, {"status", 8}}}));
  Command_t tur = MakeCommand({kTestUnitReady, 0, 0, 0, 0, 0});
  EXPECT_EQ(api().Cmd(handle_, &tur), SCN_E_TRANSFER);
  EXPECT_TRUE(Logged("SP_USB Usbscan2 KFX_Kfxc_0 Request Sense returned -1284 ")) << LogText();
  EXPECT_EQ(Log().back().level, 4);
  EXPECT_EQ(instrument::Snapshot().openHandles, before_.openHandles);
}

// Two devices of one vendor in the two slots; a transfer failure on slot 1
// resets the pipes of slot 1 and slot 0 and closes both, and the next command
// reopens slot 0, then slot 1, after a rescan that names every device it opens.
TEST_F(StiUsb, RecoversFromATransferFailureOnTheNextCommand) {
  Load(Bench({
      Sti("first", R"(\\.\Usbscan0)", 0x04C5, 0x0010, "BLKC", "First"),
      Sti("second", R"(\\.\Usbscan1)", 0x04C5, 0x0011, "BLKC", "Second",
          {{"replugPortName", R"(\\.\Usbscan7)"}}),
  }));
  OpenDriver();
  ASSERT_EQ(OpenDevice(Filter("BLKC")), SCN_OK) << LogText();
  Dev_Desc_t second = Filter("BLKC");
  std::snprintf(second.product, sizeof second.product, "Second");
  ASSERT_EQ(OpenDevice(second), SCN_OK) << LogText();
  std::vector<std::string> trace;
  instrument::SetTraceSink([&trace](const instrument::TraceRecord &r) {
    if (r.call.rfind("sti ", 0) == 0 && (r.detail.rfind("reset", 0) == 0 || r.detail == "close"))
      trace.push_back(r.call.substr(4) + " " + r.detail);
  });
  const auto progress = [] {
    std::vector<std::string> lines;
    for (const LogLine &line : Log())
      if (line.level == 5) lines.push_back(line.text);
    return lines;
  };
  Command_t onSlot0 = MakeCommand({kTestUnitReady, 0, 0, 0, 0, 0});
  Command_t onSlot1 = MakeCommand({kTestUnitReady, 0x20, 0, 0, 0, 0});

  bench::FindStiDevice("second")->Faults().Load(
      json::array({{{"op", "write"}, {"phase", "command"}, {"times", 1}}}));
  EXPECT_EQ(api().Cmd(handle_, &onSlot1), SCN_E_TRANSFER);
  EXPECT_TRUE(
      Logged("SP_USB Usbscan1 BLKC_Second_0 Write CDB Failed (31)'A device attached to "
             "the system is not functioning.  '"))
      << LogText();
  const std::vector<std::string> recovery = {"second reset 1", "second reset 2", "first reset 1",
                                             "first reset 2",  "second close",   "first close"};
  EXPECT_EQ(trace, recovery);
  instrument::SetTraceSink(nullptr);
  EXPECT_EQ(instrument::Snapshot().openHandles, before_.openHandles);

  ClearLog();
  EXPECT_EQ(api().Cmd(handle_, &onSlot0), SCN_OK) << LogText();
  const std::vector<std::string> reopened = {
      R"(SP_USB Device \\.\Usbscan0 Vid_04c5,Pid_0010 found)",
      "SP_USB Usbscan0 BLKC_First_0 0 found",
      R"(SP_USB Device \\.\Usbscan1 Vid_04c5,Pid_0011 found)",
      "SP_USB Usbscan1 BLKC_Second_0 0 found",
      "SP_USB Try to reopen BLKC_First_0",
      "SP_USB Usbscan0 BLKC_First_0 is open",
      "SP_USB Try to reopen BLKC_Second_0",
      "SP_USB Usbscan1 BLKC_Second_0 is open",
  };
  EXPECT_EQ(progress(), reopened);
  EXPECT_EQ(api().Cmd(handle_, &onSlot1), SCN_OK);

  // Slot 1's device goes away and comes back under another port name: it is
  // found again by its description and takes the new name.
  bench::FindStiDevice("second")->Faults().Load(
      json::array({{{"op", "write"}, {"phase", "command"}, {"unplug", true}, {"times", 1}}}));
  EXPECT_EQ(api().Cmd(handle_, &onSlot1), SCN_E_TRANSFER);
  ClearLog();
  EXPECT_EQ(api().Cmd(handle_, &onSlot1), SCN_OK) << LogText();
  EXPECT_TRUE(Logged("SP_USB Usbscan7 BLKC_Second_0 is open")) << LogText();
  Dev_Desc_t any = AnyDevice();
  ASSERT_EQ(api().GetNextDevice(handle_, 0, &any), 1) << LogText();
  any = AnyDevice();
  ASSERT_EQ(api().GetNextDevice(handle_, 0, &any), 1) << LogText();
  EXPECT_STREQ(any.deviceName, "Usbscan7");
}

// Slot 1 only takes a device of slot 0's USB vendor, even when a device of
// another vendor comes first and passes its filter; slot 0 takes any vendor.
TEST_F(StiUsb, SlotOneTakesOnlyADeviceOfSlotZerosVendor) {
  Load(Bench({
      Sti("other", R"(\\.\Usbscan1)", 0x04C5, 0x0010, "BLKC", "Second"),
      Kfxc(),
      Sti("kfxc2", R"(\\.\Usbscan3)", 0x1402, 0x0002, "KFX", "Second"),
  }));
  OpenDriver();
  ASSERT_EQ(OpenDevice(Filter("KFX")), SCN_OK) << LogText();
  EXPECT_EQ(OpenDevice(Filter("BLKC")), SCN_E_HANDLE) << LogText();
  Dev_Desc_t second = AnyDevice();
  std::snprintf(second.product, sizeof second.product, "Second");
  ClearLog();
  bench::FindStiDevice("other")->ClearEvents();
  ASSERT_EQ(api().OpenDevice(handle_, &second), SCN_OK) << LogText();
  EXPECT_STREQ(second.model, "KFX_Second");
  EXPECT_TRUE(Logged("SP_USB Usbscan3 KFX_Second_0 is open")) << LogText();
  EXPECT_EQ(EventsOf("other", {"create", "open"}), std::vector<std::string>{});

  EXPECT_EQ(api().CloseDevices(handle_), SCN_OK);
  EXPECT_EQ(OpenDevice(Filter("BLKC")), SCN_OK) << LogText();
}

// A device that is gone for good: slot 0 is tried, slot 1 is not, and no
// command is sent. On an instance that never opened a device the same path
// tries slot 0's empty description.
TEST_F(StiUsb, AFailedReopenSendsNoCommand) {
  Load(Bench({BlockC()}));
  OpenDriver();
  Command_t tur = MakeCommand({kTestUnitReady, 0, 0, 0, 0, 0});
  EXPECT_EQ(api().Cmd(handle_, &tur), SCN_E_TRANSFER);
  EXPECT_TRUE(Logged("SP_USB Try to reopen _0")) << LogText();

  ASSERT_EQ(OpenDevice(AnyDevice()), SCN_OK) << LogText();
  bench::FindStiDevice("blockc")->Faults().Load(
      json::array({{{"op", "read"}, {"phase", "status"}, {"times", 1}}}));
  EXPECT_EQ(api().Cmd(handle_, &tur), SCN_E_TRANSFER);
  bench::FindStiDevice("blockc")->Unplug();
  ClearLog();
  bench::FindStiDevice("blockc")->ClearEvents();
  EXPECT_EQ(api().Cmd(handle_, &tur), SCN_E_TRANSFER);
  EXPECT_EQ(CountLogged("SP_USB Try to reopen BLKC_Block_C_0"), 1) << LogText();
  EXPECT_EQ(CountLogged("SP_USB    no Scanner found"), 2) << LogText();
  EXPECT_TRUE(bench::FindStiDevice("blockc")->Events().empty());
}

// A rescan whose INQUIRY to one device ends in a transfer failure closes the
// open slots too; the next command reopens them.
TEST_F(StiUsb, AProbeTransferFailureClosesTheOpenSlots) {
  Load(Bench({Kfxc(), BlockC()}));
  OpenDriver();
  ASSERT_EQ(OpenDevice(Filter("KFX")), SCN_OK) << LogText();
  const long open = instrument::Snapshot().openHandles;
  bench::FindStiDevice("blockc")->Faults().Load(
      json::array({{{"op", "write"}, {"phase", "command"}, {"times", 1}}}));
  const std::vector<Dev_Desc_t> found = Walk();
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(instrument::Snapshot().openHandles, open - 1);
  ClearLog();
  Command_t tur = MakeCommand({kTestUnitReady, 0, 0, 0, 0, 0});
  EXPECT_EQ(api().Cmd(handle_, &tur), SCN_OK) << LogText();
  EXPECT_TRUE(Logged("SP_USB Usbscan2 KFX_Kfxc_0 is open")) << LogText();
}

// A time-out the device does not meet: the phase fails with ERROR_SEM_TIMEOUT
// after that many (simulated) seconds.
TEST_F(StiUsb, APhaseTheDeviceDoesNotAnswerInTimeTimesOut) {
  Load(Bench({BlockC()}));
  OpenDriver();
  ASSERT_EQ(OpenDevice(AnyDevice()), SCN_OK) << LogText();
  bench::StiDevice *device = bench::FindStiDevice("blockc");
  device->Faults().Load(
      json::array({{{"op", "slow"}, {"phase", "status"}, {"delay", 30}, {"times", 1}}}));
  const uint64_t before = device->ElapsedMilliseconds();
  Command_t tur = MakeCommand({kTestUnitReady, 0, 0, 0, 0, 0}, nullptr, 0, 0, 8);
  EXPECT_EQ(api().Cmd(handle_, &tur), SCN_E_TRANSFER);
  EXPECT_TRUE(
      Logged("SP_USB Usbscan1 BLKC_Block_C_0 Read Status Failed (121)'The semaphore "
             "timeout period has expired.  '"))
      << LogText();
  EXPECT_EQ(device->ElapsedMilliseconds() - before, 8000u);
  EXPECT_EQ(api().Cmd(handle_, &tur), SCN_OK) << LogText();  // reopened
  // A stalled pipe fails until it is reset: the recovery's reset clears it.
  device->Faults().Load(json::array({{{"op", "stall"}, {"phase", "data"}, {"times", 1}}}));
  uint8_t data[36];
  Command_t inquiry = MakeCommand({kInquiry, 0, 0, 0, 36, 0}, data, sizeof data);
  EXPECT_EQ(api().Cmd(handle_, &inquiry), SCN_E_TRANSFER);
  EXPECT_TRUE(
      Logged("SP_USB Usbscan1 BLKC_Block_C_0 Read Data Failed (31)'A device attached to "
             "the system is not functioning.  '"))
      << LogText();
  EXPECT_FALSE(device->Stalled(bench::StiDevice::kReadPipe));
  EXPECT_EQ(api().Cmd(handle_, &inquiry), SCN_OK) << LogText();
}

// The example bench: a device of each framing lists, opens and answers, and
// the one with a stall on its first command recovers on the next.
TEST_F(StiUsb, TheExampleBenchServesEachFramingAndRecovers) {
  std::ifstream file(std::string(SCN_SOURCE_DIR) + "/examples/bench.json");
  ASSERT_TRUE(file) << "examples/bench.json";
  Load(json::parse(file, nullptr, true, true));
  OpenDriver();
  std::vector<std::string> names;
  for (const Dev_Desc_t &d : Walk()) names.push_back(d.model);
  for (const char *model : {"PHOTO_Scanner_1601", "OFFICE_Scanner_C", "FILM_Scanner_KFXC"}) {
    SCOPED_TRACE(model);
    EXPECT_NE(std::find(names.begin(), names.end(), model), names.end()) << LogText();
    Dev_Desc_t filter = AnyDevice();
    std::snprintf(filter.model, sizeof filter.model, "%s", model);
    ASSERT_EQ(OpenDevice(filter), SCN_OK) << LogText();
    uint8_t answer[36] = {};
    Command_t inquiry = MakeCommand({kInquiry, 0, 0, 0, 36, 0}, answer, sizeof answer);
    EXPECT_EQ(api().Cmd(handle_, &inquiry), SCN_OK) << LogText();
    const std::string vendor(model, std::string_view(model).find('_'));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(answer) + 8, vendor.size()), vendor);
    EXPECT_EQ(api().CloseDevices(handle_), SCN_OK);
  }
  ASSERT_EQ(OpenDevice(Filter("FLAKY")), SCN_OK) << LogText();
  Command_t tur = MakeCommand({kTestUnitReady, 0, 0, 0, 0, 0});
  EXPECT_EQ(api().Cmd(handle_, &tur), SCN_E_TRANSFER) << LogText();
  EXPECT_EQ(api().Cmd(handle_, &tur), SCN_OK) << LogText();
  EXPECT_TRUE(Logged("SP_USB Try to reopen FLAKY_Scanner_0")) << LogText();
}

}  // namespace
}  // namespace scn::test
