// SP_SCSI as a host meets it, against SCSI scanner class devices of the bench:
// the scan and its probe, the choice between pass-through and the class
// driver's command request, maxTransfer, the command records the devices
// receive, status and sense handling, time-outs and reopening.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/bench/bench.h"
#include "platform/bench/scsi_device.h"
#include "platform/instrument/instrument.h"
#include "scsi/transport.h"
#include "support/host.h"

namespace scn::test {
namespace {

using bench::ScsiClassDevice;
using bench::ScsiRequest;

// Each test describes its devices in JSON, loads them with Start(), drives the library through its
// function table and then reads back two records: the requests each bench device received and the
// lines the library logged. Start() has to come before any driver call, and Device() finds a
// device by its bench name. Tests clear the log or the requests just before the step they examine,
// because opening a device also scans and leaves entries in both. TearDown() closes the driver and
// compares the number of open handles with the count from before the test.
constexpr uint8_t kInquiry[] = {0x12, 0, 0, 0, 36, 0};

class ScsiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLog();
    // Taken before any driver exists, so the comparison in TearDown() counts the handles of this
    // test alone.
    handlesBefore_ = instrument::Snapshot().openHandles;
  }
  void TearDown() override {
    // Null when the test never started a driver or has closed it itself. The driver must be closed
    // before the handles are counted, as it may still hold devices.
    if (handle_ != nullptr) {
      EXPECT_EQ(api().CloseDriver(handle_), SCN_OK);
    }
    EXPECT_EQ(instrument::Snapshot().openHandles, handlesBefore_) << "a device handle was left open";
    bench::ClearBench();
  }

  const tools::Driver &api() const { return library_.api(); }

  // Loads the bench and opens a driver instance on it.
  void Start(const std::string &json) {
    // Calling Start() twice in one test needs a CloseDriver() and a null handle_ in between;
    // otherwise the first instance is lost and nothing closes it.
    std::string error;
    ASSERT_TRUE(bench::LoadBench(json, &error)) << error;
    handle_ = api().OpenDriver(RecordLog);
    ASSERT_NE(handle_, nullptr);
  }

  static ScsiClassDevice &Device(const char *name) {
    // The cast gives null both for an unknown name and for a device of another kind, so either
    // mistake in a test ends in the exception and not in a null reference.
    auto *device = dynamic_cast<ScsiClassDevice *>(bench::FindDevice(name));
    if (device == nullptr) throw std::runtime_error(std::string("no scsi device ") + name);
    return *device;
  }

  // The requests of one code that a device received.
  static std::vector<ScsiRequest> Sent(const char *name, DWORD code) {
    // Holds copies, so the result stays usable after the device's requests are cleared.
    std::vector<ScsiRequest> out;
    for (const ScsiRequest &r : Device(name).Requests())
      if (r.code == code) out.push_back(r);
    return out;
  }

  // The logged texts since the last ClearLog, without the instance lines.
  static std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const LogLine &line : Log())
      if (line.level != SCN_LOG_INSTANCE) out.push_back(line.text);
    return out;
  }

  // The catalogue as the walk returns it.
  std::vector<Dev_Desc_t> Walk() {
    std::vector<Dev_Desc_t> out;
    Dev_Desc_t d = AnyDevice();
    // The first call asks for a fresh scan and the later ones continue through its result, so
    // rescan drops to 0 after one round. The descriptor goes in as a filter and comes back as the
    // device found; without the reset, each device would become the filter for the next call.
    for (int rescan = 1; api().GetNextDevice(handle_, rescan, &d) == 1; rescan = 0) {
      out.push_back(d);
      d = AnyDevice();
    }
    return out;
  }

  int OpenAny() {
    Dev_Desc_t d = AnyDevice();
    return api().OpenDevice(handle_, &d);
  }

  int Run(Command_t &command) { return api().Cmd(handle_, &command); }

  // A member of the fixture, so the library stays loaded until after TearDown() has closed the
  // driver through it.
  Library library_{"SP_SCSI"};
  void *handle_ = nullptr;
  long handlesBefore_ = 0;
};

TEST_F(ScsiTest, ScanWithoutDevicesFindsNothingQuietly) {
  Start(R"({"devices": []})");
  EXPECT_TRUE(Walk().empty());
  EXPECT_EQ(Lines(), std::vector<std::string>{"SP_SCSI: no Scanner found"});
  EXPECT_EQ(OpenAny(), SCN_E_HANDLE);
}

TEST_F(ScsiTest, ScanBuildsDescriptorsFromPaddedInquiryFields) {
  // The first device has two blanks inside its vendor and a hyphen in its product; the second has
  // a vendor of blanks alone. Together they show the trimming of fields and the making of the
  // model name.
  Start(R"({"devices": [
    {"kind": "scsi", "name": "a", "number": 3, "scanner":
      {"vendor": "AB  CD", "product": "X-1 SCAN", "revision": "2.1",
       "serial": "0102030405060708", "unit": 7}},
    {"kind": "scsi", "name": "b", "number": 12, "scanner":
      {"vendor": "        ", "product": "Flat Bed"}}]})");
  const std::vector<Dev_Desc_t> found = Walk();
  ASSERT_EQ(found.size(), 2u);
  const Dev_Desc_t &a = found[0];
  EXPECT_STREQ(a.vendor, "AB  CD");
  EXPECT_STREQ(a.product, "X-1 SCAN");
  EXPECT_STREQ(a.revision, "2.1");
  // Vendor and product are joined by an underscore, the hyphen becomes one too, and the two blanks
  // inside the vendor shrink to a single one. The vendor field itself keeps both blanks.
  EXPECT_STREQ(a.model, "AB_CD_X_1_SCAN");
  EXPECT_STREQ(a.deviceName, "SCANNER3");
  const uint8_t serial[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The bench takes the serial as hex text, but the descriptor holds eight raw bytes, so this
  // compares memory and not strings.
  EXPECT_EQ(std::memcmp(a.serial, serial, 8), 0);
  EXPECT_EQ(a.unit, 7);
  EXPECT_EQ(uint32_t{a.size}, SCN_DEV_DESC_SIZE);
  // Text fields are zero behind their NUL; nothing past maxTransfer is set.
  const auto *bytes = reinterpret_cast<const uint8_t *>(&a);
  // "AB  CD" is six characters long, so its NUL is at offset 6 and everything from there up to the
  // next field must be zero.
  for (size_t i = offsetof(Dev_Desc_t, vendor) + 6; i < offsetof(Dev_Desc_t, product); ++i)
    EXPECT_EQ(bytes[i], 0) << i;
  for (size_t i = offsetof(Dev_Desc_t, reserved); i < sizeof a; ++i) EXPECT_EQ(bytes[i], 0) << i;

  EXPECT_STREQ(found[1].vendor, "");
  // An empty vendor still leaves the joining underscore at the front.
  EXPECT_STREQ(found[1].model, "_Flat_Bed");
  EXPECT_STREQ(found[1].deviceName, "SCANNER12");

  // Each device is opened and closed before the next is tried, and the found lines follow once all
  // have been probed. The empty vendor leaves two blanks in the last line.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "SP_SCSI: SCANNER3 AB_CD_X_1_SCAN is open (Spti)",
                         "SP_SCSI: close SCANNER3",
                         "SP_SCSI: SCANNER12 _Flat_Bed is open (Spti)",
                         "SP_SCSI: close SCANNER12",
                         "SP_SCSI: Scanner AB  CD X-1 SCAN found",
                         "SP_SCSI: Scanner  Flat Bed found",
                     }));
}

TEST_F(ScsiTest, ProbeSendsReserveReleaseInquiryWithTheirCommandBlocks) {
  // Every RESERVE UNIT is answered with status 0x18, a reservation conflict, so both the single
  // retry and the steps after it become visible.
  Start(R"({"devices": [{"kind": "scsi", "name": "a", "faults": [
    {"op": "command", "opcode": "0x16", "status": "0x18"}]}]})");
  ASSERT_EQ(Walk().size(), 1u) << "a RESERVE UNIT that fails twice does not stop the probe";
  std::vector<std::vector<uint8_t>> cdbs;
  for (const ScsiRequest &r : Sent("a", IOCTL_SCSI_PASS_THROUGH_DIRECT)) {
    cdbs.emplace_back(r.cdb.begin(), r.cdb.end());
    EXPECT_EQ(r.cdbLength, 6);
    // Probing uses a time-out of 10 in the pass-through record itself, not the 20 that a command
    // with time-out 0 gets.
    EXPECT_EQ(r.timeOutValue, 10u);
  }
  // The record has room for 16 CDB bytes. Padding the six given here with zeros also checks that
  // the unused tail is clear.
  auto cdb = [](std::initializer_list<uint8_t> head) {
    std::vector<uint8_t> v(head);
    v.resize(16);
    return v;
  };
  EXPECT_EQ(cdbs, (std::vector<std::vector<uint8_t>>{
                      cdb({0x00, 0, 0, 0, 0, 0}),     // TEST UNIT READY of the open
                      cdb({0x16, 0, 0, 0, 0, 0}),     // RESERVE UNIT, conflict
                      cdb({0x16, 0, 0, 0, 0, 0}),     // once more
                      cdb({0x17, 0, 0, 0, 0, 0}),     // RELEASE UNIT
                      cdb({0x12, 0, 0, 0, 0x40, 0}),  // INQUIRY, 64 bytes
                  }));
  EXPECT_TRUE(Sent("a", IOCTL_SCSISCAN_SET_TIMEOUT).empty()) << "probing sends no time-out";
}

// How one device fares in the scan: whether it is catalogued and the lines
// the scan logs for it, in order.
struct ProbeCase {
  const char *name;
  const char *faults;  // the device's "faults" list
  bool passThrough;
  bool catalogued;
  // Leaves out the closing found line of a catalogued device, which the test removes before it
  // compares.
  std::vector<std::string> lines;
};

// googletest finds this by argument type and prints the case name; without it a failure would show
// the raw bytes of the struct.
void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

class ScsiProbe : public ScsiTest, public ::testing::WithParamInterface<ProbeCase> {};

// Lines shared by the table below. SCANNER2 follows from the number 2 the test gives its device,
// and the name is that of a bench device without a "scanner" entry.
const char *const kOpenSpti = "SP_SCSI: SCANNER2 SCNBENCH_Flatbed is open (Spti)";
const char *const kOpenScsiScan = "SP_SCSI: SCANNER2 SCNBENCH_Flatbed is open (ScsiScan)";
const char *const kClose = "SP_SCSI: close SCANNER2";
const char *const kNone = "SP_SCSI: no Scanner found";
// The blanks after the full stop belong to the logged text and have to match.
const char *const kError50 = "SP_SCSI: IO Error (50) 'The request is not supported.  '";
const char *const kError31 =
    "SP_SCSI: IO Error (31) 'A device attached to the system is not functioning.  '";

// Without pass-through the first request fails with error 50, the one error that leads on to the
// class command; error 31 drops the device at once. Any answer to TEST UNIT READY counts as
// reaching the device, even BUSY or "no device". INQUIRY is judged differently: BUSY drops the
// device, while CHECK CONDITION keeps it with an empty name. A failing RELEASE UNIT is logged and
// has no other effect.
const ProbeCase kProbeCases[] = {
    {"PassThrough", "[]", true, true, {kOpenSpti, kClose}},
    {"CheckConditionOnTurIsAnAnswer",
     R"([{"op": "command", "opcode": 0, "status": 2, "sense": [6, 41, 0]}])",
     true,
     true,
     {kOpenSpti, kClose}},
    {"BusyOnTurIsAnAnswer",
     R"([{"op": "command", "opcode": 0, "status": 8}])",
     true,
     true,
     {kOpenSpti, kClose}},
    {"Error50FallsBackToClassCommand", "[]", false, true, {kError50, kOpenScsiScan, kClose}},
    {"NoDeviceOnClassCommandIsAnAnswer",
     R"([{"op": "command", "opcode": 0, "srbStatus": 8}])",
     false,
     true,
     {kError50, kOpenScsiScan, kClose}},
    {"OtherPassThroughErrorDropsTheDevice",
     R"([{"op": "ioctl", "code": "0x4D014", "error": 31}])",
     true,
     false,
     {kError31, kNone}},
    {"BothPathsFail",
     R"([{"op": "ioctl", "code": "0x190012", "error": 31}])",
     false,
     false,
     {kError50, kError31, kNone}},
    {"GetInfoFails",
     R"([{"op": "ioctl", "code": "0x190022", "error": 31}])",
     true,
     false,
     {"SP_SCSI: IOCTL_SCSISCAN_GET_INFO error (31) 'A device attached to the system is not "
      "functioning.  '",
      kNone}},
    {"InquiryBusyClosesTheDevice",
     R"([{"op": "command", "opcode": "0x12", "status": 8}])",
     true,
     false,
     {kClose, kNone}},
    {"InquiryCheckConditionStillCatalogues",
     R"([{"op": "command", "opcode": "0x12", "status": 2}])",
     true,
     true,
     {"SP_SCSI: SCANNER2  is open (Spti)", kClose}},
    {"FailedReleaseIsIgnored",
     R"([{"op": "ioctl", "code": "0x4D014", "opcode": "0x17", "error": 31}])",
     true,
     true,
     {kError31, kOpenSpti, kClose}},
};

TEST_P(ScsiProbe, CataloguesOrDropsTheDevice) {
  const ProbeCase &c = GetParam();
  Start(std::string(R"({"devices": [{"kind": "scsi", "name": "a", "number": 2, "passThrough": )") +
        (c.passThrough ? "true" : "false") + R"(, "faults": )" + c.faults + "}]}");
  Dev_Desc_t d = AnyDevice();
  EXPECT_EQ(api().GetNextDevice(handle_, 1, &d), c.catalogued ? 1 : 0);
  std::vector<std::string> lines = Lines();
  // A dropped device has no found line; its list ends with the line that no scanner was found,
  // which the table includes.
  if (c.catalogued) {
    ASSERT_FALSE(lines.empty());
    lines.pop_back();  // the found line
  }
  EXPECT_EQ(lines, c.lines) << LogText();
  // A device dropped on a pass-through error other than 50 never sees a
  // class command.
  if (c.passThrough && !c.catalogued) {
    EXPECT_TRUE(Sent("a", IOCTL_SCSISCAN_CMD).empty());
  }
}

// The last argument builds the test names from the case names, so these must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ScsiProbe, ::testing::ValuesIn(kProbeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScsiTest, AnInquiryWithFewerBytesLeavesTheRestZero) {
  // INQUIRY data holds the vendor in bytes 8 to 15, the product from 16 and the revision from 32.
  // Twenty bytes end after four characters of the product, just enough for "Scan", and the fields
  // behind must read as empty and not as leftovers.
  Start(R"({"devices": [{"kind": "scsi", "scanner": {"vendor": "ACME", "product": "Scan"},
    "faults": [{"op": "command", "opcode": "0x12", "length": 20}]}]})");
  const std::vector<Dev_Desc_t> found = Walk();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_STREQ(found[0].vendor, "ACME");
  EXPECT_STREQ(found[0].product, "Scan");  // bytes 16..19 only
  EXPECT_STREQ(found[0].revision, "");
  EXPECT_EQ(found[0].unit, 0);
}

struct TransferCase {
  const char *name;
  // Starts with a comma, or is empty, because it is pasted straight behind the "kind" field.
  const char *capabilities;  // bench fields
  uint32_t maxTransfer;
};

void PrintTo(const TransferCase &c, std::ostream *os) { *os << c.name; }

class ScsiMaxTransfer : public ScsiTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(ScsiMaxTransfer, FollowsTheAdapterLimits) {
  Start(std::string(R"({"devices": [{"kind": "scsi")") + GetParam().capabilities + "}]}");
  const std::vector<Dev_Desc_t> found = Walk();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(uint32_t{found[0].maxTransfer}, GetParam().maxTransfer);
  Dev_Desc_t d = AnyDevice();
  // Opening must report the same limit as the walk, since a caller may take it from either
  // descriptor.
  ASSERT_EQ(api().OpenDevice(handle_, &d), SCN_OK);
  EXPECT_EQ(uint32_t{d.maxTransfer}, GetParam().maxTransfer);
}

// The page limit is one page less than the adapter's count, times 4096: 17 pages give 16 x 4096 =
// 0x10000, below the length limit. With 64 pages the product is 0x3F000, so the length 0x20000
// wins, and a single page leaves 0. For 0x100001 pages the product is 2 to the power of 32, one
// more than 32 bits can hold. The smaller of the two limits counts, and a device that reports no
// capabilities gets 0x10000.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScsiMaxTransfer,
    ::testing::Values(
        TransferCase{"PageLimit", R"(, "maxTransferLength": "0x20000", "maxPhysicalPages": 17)",
                     0x10000},
        TransferCase{"LengthLimit", R"(, "maxTransferLength": "0x20000", "maxPhysicalPages": 64)",
                     0x20000},
        TransferCase{"NoPageLimit", R"(, "maxTransferLength": "0x30000", "maxPhysicalPages": 0)",
                     0x30000},
        // No page limit means no page limit, up to the largest length.
        TransferCase{"NoPageLimitLargestLength",
                     R"(, "maxTransferLength": "0xFFFFFFFF", "maxPhysicalPages": 0)", 0xFFFFFFFF},
        // A page count whose byte size does not fit 32 bits limits nothing.
        TransferCase{"PagesBeyond32Bits",
                     R"(, "maxTransferLength": "0x20000", "maxPhysicalPages": "0x100001")",
                     0x20000},
        TransferCase{"OnePage", R"(, "maxTransferLength": "0x20000", "maxPhysicalPages": 1)", 0},
        TransferCase{"NoCapabilities", "", 0x10000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScsiTest, TimeOutsAreSentOnlyWhenTheyChange) {
  Start(R"({"devices": [{"kind": "scsi", "name": "a"}]})");
  ASSERT_EQ(OpenAny(), SCN_OK);
  Device("a").ClearRequests();
  struct Step {
    int32_t timeout;
    std::vector<DWORD> sent;  // time-out requests
    DWORD timeOutValue;       // of the pass-through
  };
  // The steps depend on their order, since each compares with the time-out sent before it. The
  // class driver is sent twice the command's value: 0 stands for 20 and sends 40, then 10 sends
  // 20, and a repeated value sends nothing. Doubling 0x7FFFFFFF gives 0xFFFFFFFE, which still
  // fits; -1 is read as 0xFFFFFFFF, whose double does not.
  const Step steps[] = {
      {0, {40}, 20},
      {0, {}, 20},
      {10, {20}, 10},
      {10, {}, 10},
      // Twice a time-out that does not fit 32 bits stays at the largest.
      {0x7FFFFFFF, {0xFFFFFFFE}, 0x7FFFFFFF},
      {-1, {0xFFFFFFFF}, 0xFFFFFFFF},
  };
  for (const Step &step : steps) {
    // Clears the earlier step's requests, so an empty list means that this step sent no time-out.
    Device("a").ClearRequests();
    Command_t c = MakeCommand({0, 0, 0, 0, 0, 0}, nullptr, 0, 0, step.timeout);
    EXPECT_EQ(Run(c), SCN_OK);
    std::vector<DWORD> sent;
    for (const ScsiRequest &r : Sent("a", IOCTL_SCSISCAN_SET_TIMEOUT)) sent.push_back(r.timeout);
    EXPECT_EQ(sent, step.sent) << "timeout " << step.timeout;
    const auto commands = Sent("a", IOCTL_SCSI_PASS_THROUGH_DIRECT);
    // Must hold before the next line takes the first element.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].timeOutValue, step.timeOutValue) << "timeout " << step.timeout;
  }
}

TEST_F(ScsiTest, PassThroughRecordCarriesTheCommandAndTheDevicesAddress) {
  // Path, target and unit have different values, so a mix-up between the address fields cannot go
  // unnoticed.
  Start(R"({"devices": [{"kind": "scsi", "name": "a", "port": 2, "path": 1, "target": 4,
    "lun": 3}]})");
  ASSERT_EQ(OpenAny(), SCN_OK);
  uint8_t data[36] = {};
  struct Case {
    void *data;
    uint32_t length;
    int32_t dataOut;
    uint8_t dataIn;
  };
  // A direction is set only when there is both a buffer and a length; dataOut then picks which.
  // The last row has a length without a buffer: its direction is unspecified, yet the length still
  // reaches the record unchanged.
  const Case cases[] = {
      {data, sizeof data, 0, SCSI_IOCTL_DATA_IN},
      {data, sizeof data, 1, SCSI_IOCTL_DATA_OUT},
      {data, 0, 0, SCSI_IOCTL_DATA_UNSPECIFIED},
      {nullptr, sizeof data, 0, SCSI_IOCTL_DATA_UNSPECIFIED},
  };
  for (const Case &c : cases) {
    Device("a").ClearRequests();
    // Logical unit bits 1 in the CDB: slot 1 is not in use, so slot 0 runs it.
    Command_t command = MakeCommand({0x12, 0x25, 0, 0, 36, 0}, c.data, c.length, c.dataOut);
    // The result is not checked, because the test is about the record the device received, not its
    // answer.
    Run(command);
    EXPECT_EQ(command.cdb[1], 0x25) << "the caller's CDB is not changed";
    const auto sent = Sent("a", IOCTL_SCSI_PASS_THROUGH_DIRECT);
    ASSERT_EQ(sent.size(), 1u);
    const ScsiRequest &r = sent[0];
    // The request covers the pass-through structure together with the sense area behind it, in
    // both directions, so that the sense can come back in the same buffer.
    EXPECT_EQ(r.inSize, sizeof(scsi::PassThroughBuffer));
    EXPECT_EQ(r.outSize, sizeof(scsi::PassThroughBuffer));
    EXPECT_EQ(r.length, sizeof(SCSI_PASS_THROUGH_DIRECT));
    EXPECT_EQ(r.pathId, 1);
    EXPECT_EQ(r.targetId, 4);
    EXPECT_EQ(r.lun, 3) << "the device's own LUN, not the CDB's";
    EXPECT_EQ(r.cdbLength, 6);
    // 0x25 is 001 00101 in bits. The top three name logical unit 1 and are cleared in the copy
    // that is sent, which leaves 0x05.
    const std::array<uint8_t, 16> cdb = {0x12, 0x05, 0, 0, 36, 0};
    EXPECT_EQ(r.cdb, cdb);
    EXPECT_EQ(r.dataIn, c.dataIn) << "length " << c.length << " out " << c.dataOut;
    EXPECT_EQ(r.transferLength, c.length);
    EXPECT_EQ(r.data, c.data) << "the data phase uses the caller's buffer";
    EXPECT_EQ(r.senseLength, 14);
    // The offset points into the library's own buffer, unlike the class command, where the device
    // writes sense directly into the caller's command.
    EXPECT_EQ(r.senseInfoOffset, offsetof(scsi::PassThroughBuffer, sense));
  }
}

TEST_F(ScsiTest, ClassCommandRecordCarriesTheCommand) {
  Start(R"({"devices": [{"kind": "scsi", "name": "a", "passThrough": false}]})");
  ASSERT_EQ(OpenAny(), SCN_OK);
  uint8_t data[36] = {};
  struct Case {
    void *data;
    uint32_t length;
    int32_t dataOut;
    DWORD srbFlags;
  };
  // The direction flags depend on the length: with none, neither flag is set, even when dataOut is
  // 1.
  const Case cases[] = {
      {data, sizeof data, 0, SRB_FLAGS_DATA_IN},
      {data, sizeof data, 1, SRB_FLAGS_DATA_OUT},
      {data, 0, 0, 0},
      {nullptr, 0, 1, 0},
  };
  for (const Case &c : cases) {
    Device("a").ClearRequests();
    // 0xE0 has all three logical unit bits set and nothing else, so the byte sent must be 0.
    Command_t command = MakeCommand({0x12, 0xE0, 0, 0, 36, 0}, c.data, c.length, c.dataOut);
    Run(command);
    const auto sent = Sent("a", IOCTL_SCSISCAN_CMD);
    ASSERT_EQ(sent.size(), 1u);
    const ScsiRequest &r = sent[0];
    EXPECT_EQ(r.inSize, sizeof(SCSISCAN_CMD));
    EXPECT_EQ(r.length, sizeof(SCSISCAN_CMD));
    EXPECT_EQ(r.srbFlags, c.srbFlags) << "length " << c.length << " out " << c.dataOut;
    EXPECT_EQ(r.cdb[1], 0x00) << "logical unit bits cleared";
    EXPECT_EQ(r.cdbLength, 6);
    EXPECT_EQ(r.transferLength, c.length);
    // Here the caller's buffer is the output buffer of the request itself, so the output size is
    // the data length and not that of a record.
    EXPECT_EQ(r.outSize, c.length);
    EXPECT_EQ(r.data, c.data) << "the output buffer is the caller's";
    EXPECT_EQ(r.senseBuffer, command.sense) << "sense goes straight to the caller";
    EXPECT_EQ(r.senseLength, 14);
  }
}

TEST_F(ScsiTest, InquiryDataArrivesInTheCallersBuffer) {
  // Runs the same command over both paths, each with a bench and driver of its own.
  for (const char *passThrough : {"true", "false"}) {
    Start(std::string(R"({"devices": [{"kind": "scsi", "passThrough": )") + passThrough +
          R"(, "scanner": {"vendor": "ACME", "product": "FlatScan"}}]})");
    ASSERT_EQ(OpenAny(), SCN_OK);
    uint8_t data[36];
    // A fill that differs from the expected bytes proves that they came from the device.
    std::memset(data, 0xEE, sizeof data);
    Command_t c = MakeCommand({0x12, 0, 0, 0, 36, 0}, data, sizeof data);
    EXPECT_EQ(Run(c), SCN_OK) << passThrough;
    EXPECT_EQ(data[0], 6) << "a scanner";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data + 8), 16), "ACME    FlatScan");
    EXPECT_EQ(api().CloseDriver(handle_), SCN_OK);
    // Keeps TearDown() from closing the driver a second time if the next round stops before it has
    // opened one.
    handle_ = nullptr;
  }
}

// One device answer and what the host sees of it.
struct StatusCase {
  const char *name;
  bool passThrough;
  const char *fault;  // a "command" rule's outcome for TEST UNIT READY
  int result;
  // When false, the caller's sense bytes must keep the fill they had before the command.
  bool senseWritten;    // sense bytes 0..13 hold the CHECK CONDITION's sense
  uint32_t senseBytes;  // how many of them the device supplied
};

void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }

class ScsiStatus : public ScsiTest, public ::testing::WithParamInterface<StatusCase> {};

// Pass-through cases are judged by the SCSI status, class command cases by the SRB status. In the
// latter the two top bits do not change the result: 0x81 counts as 1, success, and 0x84 and 0x44
// both count as 4, a CHECK CONDITION. Statuses without a result code of their own, such as 4 and
// 0x18, become SCN_E_STATUS.
const StatusCase kStatusCases[] = {
    {"SptiGood", true, nullptr, SCN_OK, false, 0},
    {"SptiCheckCondition", true, R"("status": 2, "sense": [2, 4, 1])", SCN_E_CHECK_CONDITION, true,
     14},
    {"SptiShortSense", true, R"("status": 2, "sense": [2, 4, 1])", SCN_E_CHECK_CONDITION, true, 8},
    {"SptiBusy", true, R"("status": 8)", SCN_E_BUSY, false, 0},
    {"SptiReservationConflict", true, R"("status": "0x18")", SCN_E_STATUS, false, 0},
    {"SptiConditionMet", true, R"("status": 4)", SCN_E_STATUS, false, 0},
    {"ScsiScanGood", false, nullptr, SCN_OK, false, 0},
    {"ScsiScanCheckCondition", false, R"("status": 2, "sense": [2, 4, 1])", SCN_E_CHECK_CONDITION,
     true, 14},
    // The class driver reports BUSY as SRB_STATUS_BUSY, which the library
    // does not know.
    {"ScsiScanBusy", false, R"("status": 8)", SCN_E_STATUS, false, 0},
    {"Srb81", false, R"("srbStatus": "0x81")", SCN_OK, false, 0},
    {"Srb84", false, R"("srbStatus": "0x84", "sense": [2, 4, 1])", SCN_E_CHECK_CONDITION, true, 14},
    {"Srb44", false, R"("srbStatus": "0x44")", SCN_E_CHECK_CONDITION, false, 0},
    {"SrbNoDevice", false, R"("srbStatus": 8)", SCN_E_NO_DEVICE, false, 0},
    {"SrbBusy", false, R"("srbStatus": 5)", SCN_E_STATUS, false, 0},
    {"SrbOverrun", false, R"("srbStatus": "0x12")", SCN_E_STATUS, false, 0},
};

TEST_P(ScsiStatus, MapsToTheResultCode) {
  const StatusCase &c = GetParam();
  std::string faults = "[]";
  if (c.fault != nullptr) {
    faults = std::string(R"([{"op": "command", "opcode": 0, )") + c.fault + "}";
    // A second rule cuts the sense short. It is added only for lengths from 1 to 13, since 14
    // bytes is what the host asks for and needs no rule.
    if (c.senseBytes != 0 && c.senseBytes < 14)
      faults += R"(, {"op": "sense", "length": )" + std::to_string(c.senseBytes) + "}";
    faults += "]";
  }
  Start(std::string(R"({"devices": [{"kind": "scsi", "passThrough": )") +
        (c.passThrough ? "true" : "false") + R"(, "faults": )" + faults + "}]}");
  ASSERT_EQ(OpenAny(), SCN_OK);
  Command_t command = MakeCommand({0, 0, 0, 0, 0, 0});
  // Marks all the sense bytes, so that bytes written as zero can be told from bytes left alone.
  std::memset(command.sense, 0xEE, sizeof command.sense);
  EXPECT_EQ(Run(command), c.result);
  uint8_t expected[14];
  std::memset(expected, 0xEE, sizeof expected);
  // With pass-through all 14 bytes are written and any not supplied are zero. In the short case 8
  // bytes arrive, 70 0 2 0 0 0 0 10, so the key in byte 2 survives while the 4 and 1 in bytes 12
  // and 13 read as 0.
  if (c.senseWritten) {
    const uint8_t sense[14] = {0x70, 0, 2, 0, 0, 0, 0, 10, 0, 0, 0, 0, 4, 1};
    std::memset(expected, 0, sizeof expected);
    std::memcpy(expected, sense, c.senseBytes);
    // The class driver writes only what the device supplied.
    if (!c.passThrough) std::memset(expected + c.senseBytes, 0xEE, 14 - c.senseBytes);
  }
  EXPECT_EQ(std::vector<uint8_t>(command.sense, command.sense + 14),
            std::vector<uint8_t>(expected, expected + 14));
}

INSTANTIATE_TEST_SUITE_P(Cases, ScsiStatus, ::testing::ValuesIn(kStatusCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScsiTest, UnsupportedCommandGivesIllegalRequestAndPendingSense) {
  Start(R"({"devices": [{"kind": "scsi"}]})");
  ASSERT_EQ(OpenAny(), SCN_OK);
  Command_t command = MakeCommand({0xC5, 0, 0, 0, 0, 0});
  ASSERT_EQ(Run(command), SCN_E_CHECK_CONDITION);
  EXPECT_EQ(command.sense[2], 0x05);   // ILLEGAL REQUEST
  EXPECT_EQ(command.sense[12], 0x20);  // invalid command operation code
  uint8_t sense[18] = {};
  // REQUEST SENSE returns the same sense again, so its delivery with the failed command has not
  // used it up on the device.
  Command_t request = MakeCommand({0x03, 0, 0, 0, 18, 0}, sense, sizeof sense);
  ASSERT_EQ(Run(request), SCN_OK);
  EXPECT_EQ(sense[2], 0x05);
  EXPECT_EQ(sense[12], 0x20);
}

TEST_F(ScsiTest, AFailedRequestKeepsTheHandle) {
  // The fault fails the request itself, not the SCSI command, so no status or sense comes back and
  // the result is SCN_E_IO.
  Start(R"({"devices": [{"kind": "scsi", "name": "a", "faults": [
    {"op": "ioctl", "code": "0x4D014", "opcode": "0x1B", "error": 31}]}]})");
  ASSERT_EQ(OpenAny(), SCN_OK);
  ClearLog();
  Command_t failing = MakeCommand({0x1B, 0, 0, 0, 0, 0});
  EXPECT_EQ(Run(failing), SCN_E_IO);
  Command_t next = MakeCommand({0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Run(next), SCN_OK);
  // One line for two commands: the second ran on the same handle, with no reopen and nothing
  // logged.
  EXPECT_EQ(Lines(), std::vector<std::string>{kError31}) << LogText();
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].level, SCN_LOG_SYSTEM_ERROR);

  // An unplugged device fails every request on the handle, without a reopen.
  Device("a").Unplug();
  // Run() leaves the command fit for use again, so the same one serves for all three attempts.
  EXPECT_EQ(Run(next), SCN_E_IO);
  Device("a").Plug();
  EXPECT_EQ(Run(next), SCN_E_IO) << "a handle from before the unplug stays dead";
  EXPECT_EQ(CountLogged("SP_SCSI: Try to reopen"), 0);
  EXPECT_TRUE(Logged("SP_SCSI: IO Error (1167) 'The device is not connected.  '")) << LogText();
}

TEST_F(ScsiTest, ACommandAfterCloseDevicesReopensTheSameDevice) {
  // The device to be reopened is the second in the scan, so a reopen that simply took the first
  // would reach the wrong one.
  Start(R"({"devices": [
    {"kind": "scsi", "name": "a", "number": 1, "scanner": {"product": "One"}},
    {"kind": "scsi", "name": "b", "number": 4, "target": 1, "scanner": {"product": "Two"}}]})");
  Dev_Desc_t filter = AnyDevice();
  std::strcpy(filter.product, "Two");
  ASSERT_EQ(api().OpenDevice(handle_, &filter), SCN_OK);
  // Closes the handle but keeps the descriptor of the device last opened; the next command uses it
  // to find that device again.
  ASSERT_EQ(api().CloseDevices(handle_), SCN_OK);
  ClearLog();
  Device("b").ClearRequests();
  Command_t command = MakeCommand({0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Run(command), SCN_OK);
  // The reopen scans afresh, so both devices are probed and closed before the saved one is opened.
  // The last line comes from the reopen itself and ends in a blank where the probe names its path.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "SP_SCSI: Try to reopen",
                         "SP_SCSI: SCANNER1 SCNBENCH_One is open (Spti)",
                         "SP_SCSI: close SCANNER1",
                         "SP_SCSI: SCANNER4 SCNBENCH_Two is open (Spti)",
                         "SP_SCSI: close SCANNER4",
                         "SP_SCSI: SCANNER4 SCNBENCH_Two is open ",
                     }));
  // The command reached b after its reopen.
  EXPECT_EQ(Device("b").Requests().back().code, IOCTL_SCSI_PASS_THROUGH_DIRECT);
  EXPECT_EQ(Device("b").Requests().back().cdb[0], 0x00);
  // Slot 0 stayed free: two opens both find a free slot.
  EXPECT_EQ(OpenAny(), SCN_OK);
  EXPECT_EQ(OpenAny(), SCN_OK);
}

TEST_F(ScsiTest, WithNoScannerTheReopenFailsUntilOneIsBack) {
  Start(R"({"devices": [{"kind": "scsi", "name": "a"}]})");
  ASSERT_EQ(OpenAny(), SCN_OK);
  ASSERT_EQ(api().CloseDevices(handle_), SCN_OK);
  Device("a").Unplug();
  ClearLog();
  Command_t command = MakeCommand({0, 0, 0, 0, 0, 0});
  // The command fails without harming the instance: the descriptor is kept, each later command
  // tries again, and the last one succeeds as soon as the device is back.
  EXPECT_EQ(Run(command), SCN_E_DEVICE_LOST);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"SP_SCSI: Try to reopen", kNone, kNone}));
  EXPECT_EQ(Run(command), SCN_E_DEVICE_LOST);
  Device("a").Plug();
  EXPECT_EQ(Run(command), SCN_OK);
}

TEST_F(ScsiTest, ACommandBeforeAnyOpenTakesTheDeviceAtAddressZero) {
  // A command with nothing opened also takes the reopen path, but with a slot that no device has
  // filled. That slot matches the scanner at target 0 and not the one at target 3.
  for (const char *target : {"0", "3"}) {
    Start(std::string(R"({"devices": [{"kind": "scsi", "target": )") + target + "}]}");
    Command_t command = MakeCommand({0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Run(command), target[0] == '0' ? SCN_OK : SCN_E_DEVICE_LOST) << target;
    EXPECT_EQ(api().CloseDriver(handle_), SCN_OK);
    handle_ = nullptr;
  }
}

TEST_F(ScsiTest, ADescriptorWithByteFFCannotBeFoundAgain) {
  // The reopen searches with the saved descriptor as its filter, where byte FF is a marker and not
  // plain data; ByProduct() below uses it that way. A serial number containing FF therefore fails
  // to match its own device.
  Start(R"({"devices": [{"kind": "scsi", "scanner": {"serial": "00000000000000FF"}}]})");
  ASSERT_EQ(OpenAny(), SCN_OK);
  ASSERT_EQ(api().CloseDevices(handle_), SCN_OK);
  Command_t command = MakeCommand({0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Run(command), SCN_E_DEVICE_LOST);
}

// Two devices on one adapter port and bus, a third on another port.
constexpr const char *kTwoSlotBench = R"({"devices": [
  {"kind": "scsi", "name": "a", "number": 0, "port": 1, "target": 3, "scanner": {"product": "A"}},
  {"kind": "scsi", "name": "c", "number": 1, "port": 2, "target": 3, "scanner": {"product": "C"}},
  {"kind": "scsi", "name": "b", "number": 2, "port": 1, "target": 5, "scanner": {"product": "B"}}
]})";

Dev_Desc_t ByProduct(const char *product) {
  Dev_Desc_t d = AnyDevice();
  std::strcpy(d.product, product);
  // For "A" this sets byte 2, right behind the NUL in byte 1. Without the mark the filter would
  // accept any product that begins with the text, so the text must leave room for two more bytes
  // in the field.
  d.product[std::strlen(product) + 1] = static_cast<char>(0xFF);  // exactly this text
  return d;
}

TEST_F(ScsiTest, SlotOneTakesOnlyADeviceOnSlotZerosPortAndBus) {
  Start(kTwoSlotBench);
  Dev_Desc_t a = ByProduct("A");
  ASSERT_EQ(api().OpenDevice(handle_, &a), SCN_OK);
  Dev_Desc_t c = ByProduct("C");
  // The refusal leaves slot 1 free, which is why B, on port 1 like A, can be opened next.
  EXPECT_EQ(api().OpenDevice(handle_, &c), SCN_E_HANDLE) << "port 2 is not slot 0's port";
  Dev_Desc_t b = ByProduct("B");
  ASSERT_EQ(api().OpenDevice(handle_, &b), SCN_OK);
  // OpenDevice() writes the device it opened back into the descriptor, so this confirms which one
  // was taken.
  EXPECT_STREQ(b.product, "B");

  Device("a").ClearRequests();
  Device("b").ClearRequests();
  // The top three bits of CDB byte 1 choose the slot: 0x20 is 001 00000, so slot 1. They are
  // cleared before sending, and B receives 0.
  Command_t toSlot1 = MakeCommand({0, 0x20, 0, 0, 0, 0});
  EXPECT_EQ(Run(toSlot1), SCN_OK);
  Command_t toSlot0 = MakeCommand({0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Run(toSlot0), SCN_OK);
  ASSERT_EQ(Sent("b", IOCTL_SCSI_PASS_THROUGH_DIRECT).size(), 1u);
  EXPECT_EQ(Sent("b", IOCTL_SCSI_PASS_THROUGH_DIRECT)[0].cdb[1], 0);
  EXPECT_EQ(Sent("a", IOCTL_SCSI_PASS_THROUGH_DIRECT).size(), 1u);
}

TEST_F(ScsiTest, ReopenFillsBothSlotsAndSlotOneStaysInUse) {
  Start(kTwoSlotBench);
  Dev_Desc_t a = ByProduct("A");
  ASSERT_EQ(api().OpenDevice(handle_, &a), SCN_OK);
  Dev_Desc_t b = ByProduct("B");
  ASSERT_EQ(api().OpenDevice(handle_, &b), SCN_OK);
  // SP_SCSI keeps a slot's handle while the slot is in use; a slot that lost
  // its device while in use is made here by hand.
  auto *instance = static_cast<scsi::Instance *>(handle_);
  for (scsi::Entry &slot : instance->slot) {
    // Closing the handle before clearing it keeps the count in TearDown() right. inUse is left
    // set, and together with the null handle that is the state under test.
    CloseHandle(slot.deviceHandle);
    slot.deviceHandle = nullptr;
  }
  ClearLog();
  Device("b").ClearRequests();
  Command_t toSlot1 = MakeCommand({0, 0x20, 0, 0, 0, 0});
  // One command to slot 1 restores both slots, and the single reopen line shows that they were
  // handled in one pass.
  EXPECT_EQ(Run(toSlot1), SCN_OK);
  EXPECT_EQ(CountLogged("SP_SCSI: Try to reopen"), 1);
  EXPECT_TRUE(Logged("SP_SCSI: SCANNER0 SCNBENCH_A is open ")) << LogText();
  EXPECT_TRUE(Logged("SP_SCSI: SCANNER2 SCNBENCH_B is open ")) << LogText();
  EXPECT_EQ(instance->slot[0].inUse, 1u);
  EXPECT_EQ(instance->slot[1].inUse, 1u);
  EXPECT_EQ(Device("b").Requests().back().cdb[0], 0x00) << "the command went to slot 1";

  // When slot 1's device cannot be reopened, both slots end without handles.
  for (scsi::Entry &slot : instance->slot) {
    CloseHandle(slot.deviceHandle);
    slot.deviceHandle = nullptr;
  }
  Device("b").Unplug();
  ClearLog();
  EXPECT_EQ(Run(toSlot1), SCN_E_DEVICE_LOST);
  // Slot 0 is reopened first and succeeds; when slot 1 then fails, it is closed again, so the two
  // slots have handles together or not at all.
  EXPECT_EQ(Lines().back(), "SP_SCSI: close SCANNER0") << LogText();
  EXPECT_EQ(instance->slot[0].deviceHandle, nullptr);
  EXPECT_EQ(instance->slot[1].deviceHandle, nullptr);
  // The slot stays in use without a handle, so a later command for it does not fall back to slot
  // 0.
  EXPECT_EQ(instance->slot[1].inUse, 1u);
}

}  // namespace
}  // namespace scn::test
