// The frame against a transport of the tests' own: the device walk with its
// filter and shared cursor, the slot rules and hints of SCN_H_OpenDevice,
// MatchAndOpen, the routing of SCN_H_CMD and the instance lifecycle.
#include "frame/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/host.h"

namespace scn::test {
namespace {

// What the test transport saw, one word an operation.
std::vector<std::string> calls;

// One device the transport pretends is plugged in. Its place in the devices list becomes its
// catalogue order, its "DEVn" name and the index its entry carries, so tests can tell devices
// apart by number.
struct FakeDevice {
  const char *vendor;
  const char *product;
  uint8_t unit;
  uint8_t bus;  // the hint: slot 1 only takes a device on slot 0's bus
  bool opens = true;
};
std::vector<FakeDevice> devices;
bool initSucceeds = true;

// Declared ahead because TestEntry's commandRoutine takes a TestInstance pointer, while
// TestInstance is itself built from TestEntry.
struct TestEntry;
using TestInstance = DriverInstance<TestEntry>;

struct TestEntry {
  uint32_t inUse;
  HANDLE deviceHandle;
  int32_t (*commandRoutine)(TestInstance *, TestEntry *, Command_t *);
  Dev_Desc_t descriptor;
  uint8_t bus;  // 0xFF in a slot: any bus
  int index;    // which fake device
};

// The hooks Frame is instantiated with. Init, fini, scan, open, command and close each add a word
// to calls, so a test can compare the exact order in which the frame ran them; the hint and copy
// hooks leave no trace there.
struct TestTransport {
  using Entry = TestEntry;
  using State = NoInstanceState;
  // The tests look for these texts in the log. With NameModelUnit the open line is filled from
  // device name, model and unit: DEV0 gives "TEST DEV0 ACME_Flat 1_0 is open".
  static constexpr LibraryTexts texts{
      .instanceCreated = "TEST created ",
      .instanceClosed = "TEST closed ",
      .foundFormat = "TEST %s %s found",
      .openFormat = "TEST %s %s_%d is open",
      .openArguments = OpenLineArguments::NameModelUnit,
      .messageFallback = "?",
      .configureDriverTestsHandle = true,
      .copyDescriptorAfterOpen = true,
      .noInstance = "TEST no instance",
  };

  static bool TransportInit(TestInstance *) {
    calls.push_back("init");
    return initSucceeds;
  }
  static void TransportFini(TestInstance *) { calls.push_back("fini"); }
  // Rebuilds the catalogue from the devices list. Cursor and count go back to zero first, because
  // the loop appends at entryCount and a walk must start again at the first entry.
  static uint32_t ScanDevices(TestInstance *instance) {
    calls.push_back("scan");
    instance->cursor = 0;
    instance->entryCount = 0;
    // The 8 is the room asked for and also the bound of the loop below, so the two must change
    // together.
    TestEntry *catalogue = Frame<TestTransport>::KeepCatalogue(instance, 8);
    for (size_t i = 0; i < devices.size() && i < 8; ++i) {
      TestEntry &e = catalogue[instance->entryCount++];
      std::strcpy(e.descriptor.vendor, devices[i].vendor);
      std::strcpy(e.descriptor.product, devices[i].product);
      std::snprintf(e.descriptor.model, sizeof e.descriptor.model, "%s_%s", devices[i].vendor,
                    devices[i].product);
      std::snprintf(e.descriptor.deviceName, sizeof e.descriptor.deviceName, "DEV%zu", i);
      e.descriptor.unit = devices[i].unit;
      e.bus = devices[i].bus;
      e.index = static_cast<int>(i);
    }
    return instance->entryCount;
  }
  static bool OpenEntry(TestInstance *, TestEntry *entry) {
    calls.push_back("open " + std::to_string(entry->index));
    if (!devices[entry->index].opens) return false;
    // Counting from 100 keeps device 0's handle non-null; CloseEntry takes a null handle to mean
    // that nothing is open.
    entry->deviceHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(100 + entry->index));
    return true;
  }
  // Tells the slots apart by address and returns 7, a value the tests can recognise as having come
  // through Cmd unchanged.
  static int32_t ExecuteCommand(TestInstance *instance, TestEntry *entry, Command_t *) {
    calls.push_back(entry == &instance->slot[1] ? "command slot 1" : "command slot 0");
    return 7;
  }
  static void CloseEntry(TestInstance *instance, TestEntry *entry) {
    // An empty slot adds no word, so each "close" in calls stands for a handle that was really
    // held.
    if (entry->deviceHandle == nullptr) return;
    calls.push_back(entry == &instance->slot[1] ? "close slot 1" : "close slot 0");
    entry->deviceHandle = nullptr;
  }
  static void ClearHint(TestEntry *slot) { slot->bus = 0xFF; }
  static void CopyHint(TestEntry *slot1, const TestEntry *slot0) { slot1->bus = slot0->bus; }
  // 0xFF in the slot accepts any bus. Once slot 0 holds DEV0 (bus 1) and its hint is copied, slot
  // 1 refuses DEV1 on bus 2 and takes DEV3 on bus 1.
  static bool HintMatches(const TestEntry *slot, const TestEntry *entry) {
    return slot->bus == 0xFF || slot->bus == entry->bus;
  }
  static void CopyEntryToSlot(TestEntry *slot, const TestEntry *entry) {
    slot->index = entry->index;
    slot->bus = entry->bus;
  }
};

using F = Frame<TestTransport>;

// Gives each test a fresh instance over the same four devices. No scan has run yet when a test
// body starts, so the first walk or open has to build the catalogue.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    ClearLog();
    initSucceeds = true;
    // ACME is a prefix of ACMEX, which separates prefix from exact matching; DEV1 alone is on bus
    // 2, and DEV3 alone has a unit above 1.
    devices = {{"ACME", "Flat 1", 0, 1},
               {"ACME", "Flat 2", 1, 2},
               {"ACMEX", "Sheet", 0, 1},
               {"Other", "Thing", 5, 1}};
    handle = F::OpenDriver(RecordLog);
    ASSERT_NE(handle, nullptr);
    instance = static_cast<TestInstance *>(handle);
    // Drops the "init" of the OpenDriver above, so a test sees only the words its own calls cause.
    calls.clear();
  }
  void TearDown() override {
    if (handle != nullptr) F::CloseDriver(handle);
  }

  // The device names the walk returns for a filter, from a fresh scan.
  std::vector<std::string> Walk(const Dev_Desc_t &filter) {
    std::vector<std::string> names;
    Dev_Desc_t record = filter;
    for (int rescan = 1; F::GetNextDevice(handle, rescan, &record) == 1; rescan = 0) {
      names.push_back(record.deviceName);
      EXPECT_EQ(record.size, SCN_DEV_DESC_SIZE);
      // The call has overwritten the record with the device it found; without this reset the next
      // call would filter on that device.
      record = filter;
    }
    return names;
  }

  void *handle = nullptr;
  TestInstance *instance = nullptr;
};

// Builds a filter on vendor and unit. With exact set, a 0xFF byte replaces the terminator after
// the text: "ACME" then matches ACME but not ACMEX.
Dev_Desc_t Filter(const char *vendor, bool exact = false, int unit = 0) {
  Dev_Desc_t d = AnyDevice();
  std::strcpy(d.vendor, vendor);
  if (exact) d.vendor[std::strlen(vendor)] = static_cast<char>(0xFF);
  d.unit = static_cast<uint8_t>(unit);
  return d;
}

TEST_F(FrameTest, FilterSelectsByPrefixExactTextAndUnit) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(Walk(AnyDevice()), (Names{"DEV0", "DEV1", "DEV2", "DEV3"}));
  // Unit 0 in a filter does not restrict: DEV1 has unit 1 and is still returned.
  EXPECT_EQ(Walk(Filter("ACME")), (Names{"DEV0", "DEV1", "DEV2"}));
  EXPECT_EQ(Walk(Filter("ACME", true)), (Names{"DEV0", "DEV1"}));
  // Unit 0xFF is not a plain wildcard: it returns the devices with units 0 and 1 and leaves out
  // DEV3 with unit 5.
  EXPECT_EQ(Walk(Filter("", false, 0xFF)), (Names{"DEV0", "DEV1", "DEV2"}));
  EXPECT_EQ(Walk(Filter("", false, 5)), (Names{"DEV3"}));
  EXPECT_EQ(Walk(Filter("Nobody")), Names{});
}

TEST_F(FrameTest, WalkReturnsEachEntryOnceAndSharesItsCursorAcrossFilters) {
  Dev_Desc_t record = AnyDevice();
  ASSERT_EQ(F::GetNextDevice(handle, 0, &record), 1);  // builds the catalogue
  EXPECT_STREQ(record.deviceName, "DEV0");
  record = Filter("Other");
  ASSERT_EQ(F::GetNextDevice(handle, 0, &record), 1);  // skips DEV1 and DEV2
  EXPECT_STREQ(record.deviceName, "DEV3");
  record = AnyDevice();
  EXPECT_EQ(F::GetNextDevice(handle, 0, &record), 0);  // the cursor is at the end
  EXPECT_EQ(F::GetNextDevice(handle, 0, &record), 0);
  EXPECT_EQ(F::GetNextDevice(handle, 1, &record), 1);  // a rescan starts again
  EXPECT_STREQ(record.deviceName, "DEV0");
  // One scan for the first call, which found no catalogue although rescan was 0, and one for the
  // explicit rescan.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "scan"), 2);
  EXPECT_TRUE(Logged("TEST ACME Flat 1 found")) << LogText();
}

TEST_F(FrameTest, WalkRefusesASmallRecordWithoutScanning) {
  Dev_Desc_t record = AnyDevice();
  record.size = 244;
  EXPECT_EQ(F::GetNextDevice(handle, 1, &record), 0);
  // No "scan" even though rescan was 1: the size is tested before anything else happens. A size
  // larger than needed is accepted and comes back as SCN_DEV_DESC_SIZE.
  EXPECT_TRUE(calls.empty());
  record.size = 1000;
  EXPECT_EQ(F::GetNextDevice(handle, 1, &record), 1);
  EXPECT_EQ(record.size, SCN_DEV_DESC_SIZE);
}

TEST_F(FrameTest, OpenDeviceScansOnlyAnEmptyCatalogueAndReturnsTheRecordWithSizeZero) {
  Dev_Desc_t record = Filter("ACME");
  ASSERT_EQ(F::OpenDevice(handle, &record), SCN_OK);
  EXPECT_EQ(record.size, 0u);
  EXPECT_STREQ(record.product, "Flat 1");
  EXPECT_EQ(instance->slot[0].inUse, 1u);
  EXPECT_TRUE(Logged("TEST DEV0 ACME_Flat 1_0 is open")) << LogText();
  F::CloseDevices(handle);
  devices.clear();  // unplugged: the catalogue still holds the entries
  record = Filter("ACME");
  EXPECT_EQ(F::OpenDevice(handle, &record), SCN_OK);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "scan"), 1);
}

TEST_F(FrameTest, SlotOneTakesOnlyADeviceThatPassesSlotZerosHint) {
  Dev_Desc_t first = Filter("ACME", true);
  ASSERT_EQ(F::OpenDevice(handle, &first), SCN_OK);  // DEV0 on bus 1
  Dev_Desc_t second = Filter("", false, 1);          // unit 1 is DEV1, on bus 2
  EXPECT_EQ(F::OpenDevice(handle, &second), SCN_E_HANDLE);
  EXPECT_EQ(instance->slot[1].inUse, 0u);
  EXPECT_STREQ(second.vendor, "");  // the caller's record is unchanged
  Dev_Desc_t other = Filter("Other");
  ASSERT_EQ(F::OpenDevice(handle, &other), SCN_OK);  // DEV3 is on bus 1
  EXPECT_EQ(instance->slot[1].index, 3);
  // This filter would match DEV0, so the refusal comes from the full slots and not from the
  // search.
  Dev_Desc_t third = AnyDevice();
  EXPECT_EQ(F::OpenDevice(handle, &third), SCN_E_HANDLE);  // both slots in use
  EXPECT_EQ(instance->slot[0].index, 0);
  EXPECT_EQ(instance->slot[1].index, 3);
}

TEST_F(FrameTest, TheFirstEntryThatPassesDecidesEvenWhenItFailsToOpen) {
  devices[0].opens = false;
  Dev_Desc_t record = Filter("ACME");
  EXPECT_EQ(F::OpenDevice(handle, &record), SCN_E_HANDLE);
  // DEV1 and DEV2 pass the filter too, but the open neither retries DEV0 nor falls through to
  // them.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open 0"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open 1"), 0);
  EXPECT_EQ(instance->slot[0].inUse, 0u);
}

TEST_F(FrameTest, MatchAndOpenClosesWhatTheSlotStillHoldsBeforeFillingIt) {
  Dev_Desc_t record = AnyDevice();
  ASSERT_EQ(F::OpenDevice(handle, &record), SCN_OK);
  // The slot now counts as free but still holds handle 100. It has to be closed before "open 3",
  // or the new handle would replace the old one and nothing could close it.
  instance->slot[0].inUse = 0;  // as after a reopen that followed SCN_H_CloseDevices
  calls.clear();
  record = Filter("Other");
  ASSERT_EQ(F::OpenDevice(handle, &record), SCN_OK);
  EXPECT_EQ(calls, (std::vector<std::string>{"close slot 0", "open 3"}));
}

TEST_F(FrameTest, CommandsGoToSlotOneOnlyWithLunBitsWhileItIsInUse) {
  Command_t command = MakeCommand({0x00, 0x20, 0, 0, 0, 0});
  EXPECT_EQ(F::Cmd(handle, &command), 7);  // slot 1 not in use: slot 0
  Dev_Desc_t a = Filter("ACME", true), b = Filter("Other");
  ASSERT_EQ(F::OpenDevice(handle, &a), SCN_OK);
  ASSERT_EQ(F::OpenDevice(handle, &b), SCN_OK);
  calls.clear();
  // Any of the top three bits selects slot 1, whatever number they form: 0x40 and 0x80 go there
  // just as 0x20 does. 0x1F sets only the lower five bits and stays with slot 0.
  for (uint8_t byte1 : {0x20, 0x40, 0x80, 0x1F, 0x00}) {
    command.cdb[1] = byte1;
    F::Cmd(handle, &command);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"command slot 1", "command slot 1", "command slot 1",
                                             "command slot 0", "command slot 0"}));
  command.cdbLength = 16;
  EXPECT_EQ(F::Cmd(handle, &command), 7);
}

TEST_F(FrameTest, CloseDevicesAndCloseDriverCloseTheSlotsInTheirOrder) {
  EXPECT_EQ(F::CloseDevices(handle), SCN_OK);  // nothing open: nothing done
  EXPECT_TRUE(calls.empty());
  Dev_Desc_t a = Filter("ACME", true), b = Filter("Other");
  ASSERT_EQ(F::OpenDevice(handle, &a), SCN_OK);
  ASSERT_EQ(F::OpenDevice(handle, &b), SCN_OK);
  calls.clear();
  EXPECT_EQ(F::CloseDevices(handle), SCN_OK);
  EXPECT_EQ(calls, (std::vector<std::string>{"close slot 0", "close slot 1"}));
  EXPECT_EQ(instance->slot[0].inUse + instance->slot[1].inUse, 0u);
  EXPECT_NE(instance->catalogue, nullptr);  // the catalogue stays
  // Both records still hold what the first opens returned, full descriptors with size 0, and they
  // serve as filters again.
  ASSERT_EQ(F::OpenDevice(handle, &a), SCN_OK);
  ASSERT_EQ(F::OpenDevice(handle, &b), SCN_OK);
  calls.clear();
  ClearLog();
  EXPECT_EQ(F::CloseDriver(handle), SCN_OK);
  // Keeps TearDown from closing the same instance a second time.
  handle = nullptr;
  // The reverse of CloseDevices: slot 1 goes before slot 0, and the transport is shut down only
  // after both.
  EXPECT_EQ(calls, (std::vector<std::string>{"close slot 1", "close slot 0", "fini"}));
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].level, 9);
  EXPECT_EQ(Log()[0].text, "TEST closed ");
}

TEST_F(FrameTest, AFailedTransportInitGivesNoInstanceAndNoCreatedLine) {
  // SetUp has already opened an instance with a working init, so this concerns a second one;
  // TearDown still closes the first.
  initSucceeds = false;
  ClearLog();
  EXPECT_EQ(F::OpenDriver(RecordLog), nullptr);
  EXPECT_TRUE(Log().empty());
}

}  // namespace
}  // namespace scn::test
