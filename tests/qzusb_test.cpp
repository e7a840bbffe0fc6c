// SP_QZUSB as a host meets it, against kernel-driver USB scanners of the bench:
// the scan of the 32 device paths, the framing each device gets, a fresh open
// for every command, REQUEST SENSE after CHECK CONDITION, lost devices and the
// reopening of both slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/bench/bench.h"
#include "platform/instrument/instrument.h"
#include "support/host.h"

namespace scn::test {
namespace {

// The error a scripted fault gives when its entry names none, as in the phase failures below.
constexpr int kNotFunctioning = 31;

// A bench device entry of kind qzusb.
std::string Device(int number, const char *vendorId, const char *productId, const char *product,
                   const std::string &faults = "[]", const std::string &extra = "") {
  // The pieces are pasted in as raw JSON: faults must be a whole array, and extra, if given, must
  // begin with its own comma. The name, such as qz2 for number 2, is what bench::FindDevice is
  // asked for later.
  return R"({"kind": "qzusb", "name": "qz)" + std::to_string(number) + R"(", "number": )" +
         std::to_string(number) + R"(, "vendorId": ")" + vendorId + R"(", "productId": ")" +
         productId + R"(", "scanner": {"vendor": "ACME", "product": ")" + product + R"("})" +
         extra + R"(, "faults": )" + faults + "}";
}

std::string Bench(std::initializer_list<std::string> devices) {
  std::string out = R"({"devices": [)";
  bool first = true;
  for (const std::string &d : devices) {
    if (!first) out += ", ";
    out += d;
    first = false;
  }
  return out + "]}";
}

// The 0xFF overwrites the zero byte strcpy left, so the name in the filter is not ended there. The
// product must leave room for that byte in the field.
Dev_Desc_t ProductFilter(const char *product) {
  Dev_Desc_t filter = AnyDevice();
  std::strcpy(filter.product, product);
  filter.product[std::strlen(product)] = static_cast<char>(0xFF);
  return filter;
}

// The unit number sits in the top three bits of byte 1, so lun 1 gives 0x20. It picks the slot the
// command goes to.
Command_t TestUnitReady(uint8_t lun = 0) {
  return MakeCommand({0x00, static_cast<uint8_t>(lun << 5), 0, 0, 0, 0});
}

class QzusbLibrary : public ::testing::Test {
 protected:
  void SetUp() override { ClearLog(); }
  // The driver is closed before the handles are counted, since an open slot may rightly hold one
  // until then. A test that closes the driver itself must set handle_ to null, or it would be
  // closed twice.
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(api().CloseDriver(handle_), SCN_OK);
    }
    EXPECT_EQ(instrument::Snapshot().openHandles, 0) << "handles left open";
    bench::ClearBench();
  }

  // Overwrites handle_, so a test that starts several benches closes the driver between them. A
  // failed ASSERT here leaves this function but not the calling test. Lines logged while the
  // driver opens are dropped.
  void Start(const std::string &bench) {
    std::string error;
    ASSERT_TRUE(bench::LoadBench(bench, &error)) << error;
    handle_ = api().OpenDriver(RecordLog);
    ASSERT_NE(handle_, nullptr);
    ClearLog();
  }
  const tools::Driver &api() const { return library_.api(); }

  // The first call asks for a new scan with rescan 1 and the later ones go on with 0. The record
  // is filter on the way in and result on the way out, so it is reset each round; otherwise the
  // device just found would become the filter for the next.
  std::vector<Dev_Desc_t> Walk() {
    std::vector<Dev_Desc_t> found;
    Dev_Desc_t record = AnyDevice();
    for (int rescan = 1; api().GetNextDevice(handle_, rescan, &record) == 1; rescan = 0) {
      found.push_back(record);
      record = AnyDevice();
    }
    return found;
  }
  // Opens a device into the next slot; the log starts afresh behind it.
  int Open(Dev_Desc_t filter = AnyDevice()) {
    // The filter is a copy, so the record the library fills in is lost here. Tests that look at it
    // call OpenDevice themselves.
    const int result = api().OpenDevice(handle_, &filter);
    ClearLog();
    return result;
  }
  int Run(Command_t command) {
    // The command is kept in last_ because the library writes the sense into it, where tests read
    // it afterwards.
    last_ = command;
    return api().Cmd(handle_, &last_);
  }

  // TearDown still calls through this library; members are destroyed after it has run.
  Library library_{"SP_QZUSB"};
  void *handle_ = nullptr;
  Command_t last_{};
};

TEST_F(QzusbLibrary, ScansTheThirtyTwoPathsAndCataloguesOnlyFramedScanners) {
  Start(Bench({
      Device(3, "0x04A9", "0x160F", "Header"),
      Device(5, "0x04A9", "0x1610", "Refused"),
      Device(6, "0x0525", "0x0001", "Broken",
             R"([{"op": "ioctl", "code": "0x222000", "error": 31}])"),
      Device(7, "0x1402", "0x0001", "Kfxc"),
      Device(8, "0x04C5", "0x0001", "Silent",
             R"([{"op": "ioctl", "code": "0x222000", "length": 0}])"),
      Device(31, "0x23FB", "0xFFFF", "Last"),
  }));
  // Three of the six drop out: number 5 for its product id, number 6 because its vendor inquiry
  // fails, and number 8 because that inquiry succeeds with no bytes. The names keep the path's
  // number, so gaps stay visible, and 31 is the last path tried.
  const auto found = Walk();
  ASSERT_EQ(found.size(), 3u) << LogText();
  EXPECT_STREQ(found[0].deviceName, "QZUSB3");
  EXPECT_STREQ(found[1].deviceName, "QZUSB7");
  EXPECT_STREQ(found[2].deviceName, "QZUSB31");
  EXPECT_STREQ(found[0].model, "ACME_Header");
  for (const Dev_Desc_t &d : found) {
    const uint32_t maxTransfer = d.maxTransfer;
    EXPECT_EQ(maxTransfer, 524288u);
  }
  // The failed vendor inquiry is the only line besides the found lines.
  ASSERT_EQ(Log().size(), 4u) << LogText();
  // The failure of path 6 comes before the found line of path 3, so the paths are probed before
  // the first device is reported.
  EXPECT_EQ(Log()[0].level, 1);
  EXPECT_EQ(Log()[0].text,
            "SP_QZUSB : IOCTL_QZ_USB_INQUIRY failed (31) 'A device attached to the system is not "
            "functioning.  '");
  EXPECT_EQ(Log()[1].text, "SP_QZUSB USB Device ACME Header found");
  EXPECT_EQ(instrument::Snapshot().openHandles, 0);
}

TEST_F(QzusbLibrary, AnInquiryEndingInCheckConditionStillCataloguesTheDevice) {
  // Opcode 18 is INQUIRY (0x12), and status 2 is CHECK CONDITION. The device name comes from the
  // path, so it is there even though the vendor stays empty.
  Start(Bench({Device(0, "0x0525", "0x0001", "Checked",
                      R"([{"op": "command", "opcode": 18, "status": 2, "times": 1}])")}));
  const auto found = Walk();
  ASSERT_EQ(found.size(), 1u) << LogText();
  EXPECT_STREQ(found[0].vendor, "") << "no INQUIRY data arrived";
  EXPECT_STREQ(found[0].deviceName, "QZUSB0");
}

TEST_F(QzusbLibrary, NoScannerIsLogged) {
  // The vendor id is one the scan accepts with other products, so the product id decides here. The
  // exact log shows that refusing a device writes no line of its own.
  Start(Bench({Device(2, "0x04A9", "0x1234", "Refused")}));
  EXPECT_TRUE(Walk().empty());
  EXPECT_EQ(LogText(), "[5] SP_QZUSB no Scanner found\n");
}

TEST_F(QzusbLibrary, OpensAndClosesTheDeviceAroundEveryCommand) {
  Start(Bench({Device(4, "0x04C5", "0x0001", "Block")}));
  Dev_Desc_t record = AnyDevice();
  ASSERT_EQ(api().OpenDevice(handle_, &record), SCN_OK);
  EXPECT_EQ(LogText(), "[5] SP_QZUSB Device ACME Block (QZUSB4) is open\n");
  EXPECT_EQ(record.size, 0u);
  EXPECT_STREQ(record.deviceName, "QZUSB4");
  EXPECT_EQ(instrument::Snapshot().openHandles, 1) << "opening the slot leaves its handle";
  // Counting starts with the slot's handle already open. The first command closes that one and the
  // one it opens itself, giving one CreateFileA and two CloseHandle calls; the second opens and
  // closes one, bringing the totals to 2 and 3.
  instrument::ResetCallCounts();
  EXPECT_EQ(Run(TestUnitReady()), SCN_OK);
  EXPECT_EQ(instrument::Snapshot().openHandles, 0);
  EXPECT_EQ(instrument::Snapshot().calls["CreateFileA"], 1);
  EXPECT_EQ(instrument::Snapshot().calls["CloseHandle"], 2);
  uint8_t inquiry[36] = {};
  EXPECT_EQ(Run(MakeCommand({0x12, 0, 0, 0, 36, 0}, inquiry, 36)), SCN_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(inquiry + 8), 4), "ACME");
  EXPECT_EQ(instrument::Snapshot().calls["CreateFileA"], 2);
  EXPECT_EQ(instrument::Snapshot().calls["CloseHandle"], 3);
  EXPECT_EQ(instrument::Snapshot().openHandles, 0);
}

TEST_F(QzusbLibrary, ChecksConditionAndFetchesTheSenseInEachFraming) {
  for (auto [vendor, product] : {std::pair{"0x04A9", "0x1600"}, std::pair{"0x0525", "0x0001"},
                                 std::pair{"0x1402", "0x0001"}}) {
    SCOPED_TRACE(vendor);
    // The sense triple is key, additional code and qualifier, found at bytes 2, 12 and 13 of
    // fixed-format sense, whose first byte is 0x70. The fault fires once, so the same command
    // succeeds the second time.
    Start(Bench({Device(0, vendor, product, "Sensed",
                        R"([{"op": "command", "opcode": 0, "status": 2, "sense": [2, 4, 1],
                             "times": 1}])")}));
    ASSERT_EQ(Open(), SCN_OK);
    EXPECT_EQ(Run(TestUnitReady()), SCN_E_CHECK_CONDITION) << LogText();
    EXPECT_EQ(last_.sense[0], 0x70);
    EXPECT_EQ(last_.sense[2], 0x02);
    EXPECT_EQ(last_.sense[12], 0x04);
    EXPECT_EQ(last_.sense[13], 0x01);
    ClearLog();
    EXPECT_EQ(Run(TestUnitReady()), SCN_OK);
    EXPECT_TRUE(Log().empty()) << LogText();
    EXPECT_EQ(api().CloseDriver(handle_), SCN_OK);
    // Keeps TearDown from closing the driver again after the last round.
    handle_ = nullptr;
  }
}

TEST_F(QzusbLibrary, CarriesDataPhasesInEachFraming) {
  for (auto [vendor, product] : {std::pair{"0x04A9", "0x1600"}, std::pair{"0x23FB", "0x0001"},
                                 std::pair{"0x1402", "0x0001"}}) {
    SCOPED_TRACE(vendor);
    Start(Bench({Device(0, vendor, product, "Data")}));
    ASSERT_EQ(Open(), SCN_OK);
    // Data-in straight into the caller's buffer; the device sends less than asked.
    std::vector<uint8_t> inquiry(4096, 0xEE);
    // The command block asks for 255 bytes and the buffer holds 4096, yet the short answer is a
    // success. The fill of 0xEE shows where the device's data ended.
    EXPECT_EQ(Run(MakeCommand({0x12, 0, 0, 0, 0xFF, 0}, inquiry.data(), 4096)), SCN_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&inquiry[16]), 4), "Data");
    EXPECT_EQ(inquiry[64], 0xEE) << "bytes the device did not send keep their contents";
    std::vector<uint8_t> table(1024, 7);
    // Bytes 6 to 8 hold the length, 0x000400 = 1024, which matches the table. The last argument
    // marks the data as going out to the device.
    EXPECT_EQ(Run(MakeCommand({0x2A, 0, 0, 0, 0, 0, 0, 0x04, 0x00, 0}, table.data(), 1024, 1)),
              SCN_OK);
    EXPECT_TRUE(Log().empty()) << LogText();
    EXPECT_EQ(api().CloseDriver(handle_), SCN_OK);
    handle_ = nullptr;
  }
}

TEST_F(QzusbLibrary, ACommandTheDeviceDoesNotKnowComesBackWithItsSense) {
  // The header framing's device stalls the status of a failed command, so the
  // library resets the pipes and asks for the sense.
  Start(Bench({Device(0, "0x04A9", "0x1600", "Header")}));
  ASSERT_EQ(Open(), SCN_OK);
  uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(Run(MakeCommand({0xE7, 0, 0, 0, 0, 0, 0, 0, 3, 0}, data, 3, 1)), SCN_E_CHECK_CONDITION);
  EXPECT_EQ(last_.sense[2], 0x05);   // ILLEGAL REQUEST
  EXPECT_EQ(last_.sense[12], 0x20);  // invalid command operation code
  // An error the device reports itself reaches the host through the result and the sense, not
  // through the log.
  EXPECT_TRUE(Log().empty()) << LogText();
}

TEST_F(QzusbLibrary, AFailedHeaderDataReadResetsThePipesAndFetchesTheSense) {
  // The skip lets the data read made while opening pass, so the command's own read fails; firing
  // once, the fault then leaves the REQUEST SENSE data alone. The pipe reset fault has no such
  // limit and fails whenever it is asked for.
  Start(Bench({Device(0, "0x04A9", "0x1600", "Header",
                      R"([{"op": "read", "phase": "data", "error": 31, "skip": 1, "times": 1},
                          {"op": "ioctl", "code": "0x222004", "error": 31}])")}));
  ASSERT_EQ(Open(), SCN_OK);
  uint8_t inquiry[36] = {};
  last_.sense[13] = 0xEE;
  EXPECT_EQ(Run(MakeCommand({0x12, 0, 0, 0, 36, 0}, inquiry, 36)), SCN_E_CHECK_CONDITION);
  EXPECT_EQ(last_.sense[13], 0x00) << "the REQUEST SENSE ran";
  // The pipe reset was asked for and its failure logged; the command went on.
  ASSERT_EQ(Log().size(), 1u) << LogText();
  EXPECT_EQ(Log()[0].level, 1);
  EXPECT_EQ(Log()[0].text,
            "SP_QZUSB: IOCTL_QZ_USB_RESETPIPES failed (31) 'A device attached to the system is "
            "not functioning.  '");
}

TEST_F(QzusbLibrary, PhaseFailuresAreLoggedWithTheLibrarysName) {
  // Each skip spares the command sent while opening. A failed write of the command loses the
  // device, while a failed status read still leads to the sense. A status that arrives but reports
  // a failed phase loses the device without a log line, which the null line stands for.
  struct Case {
    const char *faults;
    int32_t result;
    const char *line;
  } cases[] = {
      {R"([{"op": "write", "phase": "command", "skip": 1, "times": 1}])", SCN_E_DEVICE_LOST,
       "SP_QZUSB Write CDB Failed"},
      {R"([{"op": "read", "phase": "status", "skip": 1, "times": 1}])", SCN_E_CHECK_CONDITION,
       "SP_QZUSB Read Status Failed"},
      {R"([{"op": "read", "phase": "status", "status": 1, "skip": 1, "times": 1}])",
       SCN_E_DEVICE_LOST, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.faults);
    Start(Bench({Device(0, "0x04C5", "0x0001", "Block", c.faults)}));
    ASSERT_EQ(Open(), SCN_OK);
    EXPECT_EQ(Run(TestUnitReady()), c.result);
    if (c.line != nullptr) {
      ASSERT_FALSE(Log().empty());
      EXPECT_EQ(Log()[0].level, 4);
      EXPECT_EQ(Log()[0].text, std::string(c.line) + " (" + std::to_string(kNotFunctioning) +
                                   ") 'A device attached to the system is not functioning.  '");
    } else {
      EXPECT_TRUE(Log().empty()) << LogText();
    }
    EXPECT_EQ(api().CloseDriver(handle_), SCN_OK);
    handle_ = nullptr;
  }
}

TEST_F(QzusbLibrary, AFailedRequestSenseMarksTheSlotLostAndTheNextCommandReopens) {
  // Opcode 3 is REQUEST SENSE. The first command ends in CHECK CONDITION and fetching its sense
  // fails too, so there is nothing to hand to the host but a lost device.
  Start(Bench({Device(0, "0x0525", "0x0001", "Block",
                      R"([{"op": "command", "opcode": 0, "status": 2, "times": 1},
                          {"op": "command", "opcode": 3, "status": 8, "times": 1}])")}));
  ASSERT_EQ(Open(), SCN_OK);
  ClearLog();
  EXPECT_EQ(Run(TestUnitReady()), SCN_E_DEVICE_LOST);
  ASSERT_EQ(Log().size(), 1u) << LogText();
  EXPECT_EQ(Log()[0].level, 4);
  EXPECT_EQ(Log()[0].format, "SP_QZUSB Request Sense returned %d ");
  EXPECT_EQ(Log()[0].text, "SP_QZUSB Request Sense returned -1284 ");
  ClearLog();
  // Both faults are used up by now. The reopening and the command itself happen within this one
  // call, so the host need not repeat it.
  EXPECT_EQ(Run(TestUnitReady()), SCN_OK);
  EXPECT_EQ(LogText(),
            "[5] SP_QZUSB Try to reopen\n"
            "[5] SP_QZUSB Device ACME Block (QZUSB0) is open\n");
}

TEST_F(QzusbLibrary, AnUnpluggedScannerIsReopenedOnceItIsBack) {
  Start(Bench({Device(2, "0x04C5", "0x0001", "Block")}));
  ASSERT_EQ(Open(), SCN_OK);
  bench::BenchDevice *device = bench::FindDevice("qz2");
  device->Unplug();
  ClearLog();
  // The command that discovers the loss just marks the slot and logs nothing. The two after it
  // each try to reopen, hence a count of two.
  EXPECT_EQ(Run(TestUnitReady()), SCN_E_DEVICE_LOST);
  EXPECT_TRUE(Log().empty()) << LogText();
  EXPECT_EQ(Run(TestUnitReady()), SCN_E_DEVICE_LOST);
  EXPECT_EQ(Run(TestUnitReady()), SCN_E_DEVICE_LOST);
  EXPECT_EQ(CountLogged("SP_QZUSB Try to reopen"), 2);
  device->Plug();
  ClearLog();
  EXPECT_EQ(Run(TestUnitReady()), SCN_OK);
  EXPECT_TRUE(Logged("SP_QZUSB Device ACME Block (QZUSB2) is open")) << LogText();
  EXPECT_EQ(Run(TestUnitReady()), SCN_OK);
  // The second command after the return finds the slot in order, so the count stays at one.
  EXPECT_EQ(CountLogged("SP_QZUSB Try to reopen"), 1);
}

TEST_F(QzusbLibrary, ALostSlotOneReopensBothSlots) {
  Start(Bench({Device(0, "0x04C5", "0x0001", "First"), Device(1, "0x04C5", "0x0002", "Second")}));
  ASSERT_EQ(Open(ProductFilter("First")), SCN_OK);
  ASSERT_EQ(Open(ProductFilter("Second")), SCN_OK);
  bench::FindDevice("qz1")->Unplug();
  EXPECT_EQ(Run(TestUnitReady(1)), SCN_E_DEVICE_LOST);
  bench::FindDevice("qz1")->Plug();
  ClearLog();
  EXPECT_EQ(Run(TestUnitReady(1)), SCN_OK);
  // Slot 0 was still in order but is reopened as well, and first.
  EXPECT_EQ(LogText(),
            "[5] SP_QZUSB Try to reopen\n"
            "[5] SP_QZUSB Device ACME First (QZUSB0) is open\n"
            "[5] SP_QZUSB Device ACME Second (QZUSB1) is open\n");
  // Slot 0's reopen left its handle; its next command takes a fresh one.
  EXPECT_EQ(Run(TestUnitReady(0)), SCN_OK);

  // With slot 0's device gone, slot 1 cannot be reopened either.
  bench::FindDevice("qz1")->Unplug();
  // Slot 1 is marked lost while slot 0's device is still there. Its own device is then plugged in
  // again before slot 0's goes, so the failure below can come from slot 0 alone.
  EXPECT_EQ(Run(TestUnitReady(1)), SCN_E_DEVICE_LOST);
  bench::FindDevice("qz1")->Plug();
  bench::FindDevice("qz0")->Unplug();
  ClearLog();
  EXPECT_EQ(Run(TestUnitReady(1)), SCN_E_DEVICE_LOST);
  EXPECT_EQ(CountLogged("SP_QZUSB Try to reopen"), 1);
  EXPECT_FALSE(Logged("SP_QZUSB Device ACME Second (QZUSB1) is open")) << LogText();
}

TEST_F(QzusbLibrary, SlotOneTakesOnlyADeviceOfSlotZerosVendor) {
  Start(Bench({Device(0, "0x04C5", "0x0001", "First"), Device(1, "0x0525", "0x0001", "Other")}));
  ASSERT_EQ(Open(ProductFilter("First")), SCN_OK);
  // Both scanners call themselves ACME, so it is the USB vendor id, 0x0525 against 0x04C5, that
  // keeps the second out even though the filter names it.
  EXPECT_EQ(Open(ProductFilter("Other")), SCN_E_HANDLE);
}

TEST_F(QzusbLibrary, ACommandBeforeAnyOpenFindsNoDevice) {
  Start(Bench({Device(0, "0x04C5", "0x0001", "Block")}));
  // With no slot opened yet, the first command behaves as if the device had just been lost. The
  // next one tries to reopen, but no earlier open says which device to take, so the plugged
  // scanner stays closed.
  EXPECT_EQ(Run(TestUnitReady()), SCN_E_DEVICE_LOST);
  EXPECT_TRUE(Log().empty()) << LogText();
  EXPECT_EQ(Run(TestUnitReady()), SCN_E_DEVICE_LOST);
  EXPECT_TRUE(Logged("SP_QZUSB Try to reopen")) << LogText();
  EXPECT_FALSE(Logged("SP_QZUSB Device ACME Block (QZUSB0) is open"));
}

TEST_F(QzusbLibrary, ACommandAfterClosingTheDevicesIsNotBound) {
  Start(Bench({Device(0, "0x04C5", "0x0001", "Block")}));
  ASSERT_EQ(Open(), SCN_OK);
  EXPECT_EQ(api().CloseDevices(handle_), SCN_OK);
  // Closing the devices on purpose gives a different result from losing one or from having opened
  // none.
  EXPECT_EQ(Run(TestUnitReady()), SCN_E_NOT_BOUND);
  EXPECT_EQ(instrument::Snapshot().openHandles, 0);
}

TEST_F(QzusbLibrary, ASlotWhoseOpenFailedAnswersAsUnboundOnceTheDeviceIsBack) {
  Start(Bench({Device(0, "0x04C5", "0x0001", "Block")}));
  // The walk sees the device while it is plugged in, so the open below fails on a scanner already
  // listed. That failure leaves the slot unbound rather than lost, and plugging the device in
  // again does not bring it back by itself.
  ASSERT_EQ(Walk().size(), 1u);
  bench::FindDevice("qz0")->Unplug();
  EXPECT_EQ(Open(), SCN_E_HANDLE);
  bench::FindDevice("qz0")->Plug();
  EXPECT_EQ(Run(TestUnitReady()), SCN_E_NOT_BOUND);
}

TEST_F(QzusbLibrary, TheHostsTimeoutChangesNothing) {
  Start(Bench({Device(0, "0x1402", "0x0001", "Kfxc")}));
  ASSERT_EQ(Open(), SCN_OK);
  // Zero and a negative value are among them: neither makes the command fail.
  for (int32_t timeout : {1, 600, 0, -1}) {
    Command_t command = TestUnitReady();
    command.timeout = timeout;
    EXPECT_EQ(Run(command), SCN_OK) << timeout;
  }
}

}  // namespace
}  // namespace scn::test
