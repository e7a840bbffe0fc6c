// Handles that are not a live instance of the library: a closed one, a second
// close, and pointers that never were one of its instances. Each entry point
// answers SCN_E_HANDLE without reading what the handle points at (the
// sanitizer build reports any read of a freed block), and the library's live
// instances carry on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/bench/bench.h"
#include "platform/instrument/instrument.h"
#include "platform/win32.h"
#include "support/host.h"

namespace scn::test {
namespace {

struct HandleCase {
  const char *library;
  const char *device;  // the bench's one scanner, for this library
  const char *others[2];
};

void PrintTo(const HandleCase &c, std::ostream *os) { *os << c.library; }

const HandleCase kCases[] = {
    {"SP_SCSI",
     R"({"kind": "scsi", "number": 0, "target": 2, "scanner": {"product": "Stale"}})",
     {"SP_QZUSB", "SP_USB"}},
    {"SP_QZUSB",
     R"({"kind": "qzusb", "number": 0, "vendorId": "0x04A9", "productId": "0x1601",
         "scanner": {"product": "Stale"}})",
     {"SP_SCSI", "SP_USB"}},
    {"SP_USB",
     R"({"kind": "sti", "name": "stale", "vendorId": "0x04C5", "productId": "0x1042",
         "scanner": {"product": "Stale"}})",
     {"SP_SCSI", "SP_QZUSB"}},
};

class NotALiveInstance : public ::testing::TestWithParam<HandleCase> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(
        bench::LoadBench(std::string(R"({"devices": [)") + GetParam().device + "]}", &error))
        << error;
    ClearLog();
  }
  void TearDown() override { bench::ClearBench(); }

  // Every entry point that takes a handle, called with this one: each must
  // answer SCN_E_HANDLE and log nothing.
  static void ExpectRefusedEverywhere(const tools::Driver &api, void *handle, const char *what) {
    ClearLog();
    uint32_t version = 0xAAAAAAAA;
    Dev_Desc_t any = AnyDevice();
    Command_t tur = MakeCommand({0, 0, 0, 0, 0, 0});
    EXPECT_EQ(api.ConfigureDriver(handle, 0, 0, &version, 4), SCN_E_HANDLE) << what;
    EXPECT_EQ(version, 0xAAAAAAAAu) << what;
    EXPECT_EQ(api.GetNextDevice(handle, 1, &any), SCN_E_HANDLE) << what;
    EXPECT_EQ(api.OpenDevice(handle, &any), SCN_E_HANDLE) << what;
    EXPECT_EQ(api.Cmd(handle, &tur), SCN_E_HANDLE) << what;
    EXPECT_EQ(api.CloseDevices(handle), SCN_E_HANDLE) << what;
    EXPECT_EQ(api.CloseDriver(handle), SCN_E_HANDLE) << what;
    EXPECT_TRUE(Log().empty()) << what << "\n" << LogText();
  }

  // A full session on a live instance: the device is found, opens and answers.
  static void ExpectServed(const tools::Driver &api, void *handle) {
    Dev_Desc_t any = AnyDevice();
    EXPECT_EQ(api.GetNextDevice(handle, 1, &any), 1);
    any = AnyDevice();
    EXPECT_EQ(api.OpenDevice(handle, &any), SCN_OK);
    Command_t tur = MakeCommand({0, 0, 0, 0, 0, 0});
    EXPECT_EQ(api.Cmd(handle, &tur), SCN_OK);
    EXPECT_EQ(api.CloseDevices(handle), SCN_OK);
  }
};

// An instance closed with its device open, beside two live ones of the same
// library (the closed one in the middle of the library's set): the closed
// handle is refused everywhere, a second close included, while the others
// keep working and everything is given back at the end.
TEST_P(NotALiveInstance, AClosedHandleIsRefusedAndTheOthersCarryOn) {
  Library library(GetParam().library);
  const tools::Driver &api = library.api();
  const instrument::Counters before = instrument::Snapshot();
  void *first = api.OpenDriver(RecordLog);
  void *closed = api.OpenDriver(RecordLog);
  void *last = api.OpenDriver(RecordLog);
  ASSERT_TRUE(first != nullptr && closed != nullptr && last != nullptr);

  Dev_Desc_t any = AnyDevice();
  ASSERT_EQ(api.GetNextDevice(closed, 1, &any), 1);
  any = AnyDevice();
  ASSERT_EQ(api.OpenDevice(closed, &any), SCN_OK) << LogText();
  EXPECT_EQ(api.CloseDriver(closed), SCN_OK);
  ExpectRefusedEverywhere(api, closed, "closed handle");

  // SP_SCSI's ConfigureDriver tests no handle: it serves a closed one as it
  // serves a null one. The others refuse it.
  using Configure = int (*)(void *, uint32_t, int, void *, uint32_t);
  auto configure = reinterpret_cast<Configure>(library.Symbol(kConfigureDriverName));
  ASSERT_NE(configure, nullptr);
  uint32_t version = 0;
  const bool scsi = std::string(GetParam().library) == "SP_SCSI";
  EXPECT_EQ(configure(closed, 0, 0, &version, 4), scsi ? SCN_OK : SCN_E_HANDLE);
  EXPECT_EQ(version != 0, scsi);

  for (void *live : {first, last}) {
    ExpectServed(api, live);
    EXPECT_EQ(api.CloseDriver(live), SCN_OK);
    ExpectRefusedEverywhere(api, live, "closed handle");
  }
  const instrument::Counters after = instrument::Snapshot();
  EXPECT_EQ(after.memoryBlocks, before.memoryBlocks);
  EXPECT_EQ(after.openHandles, before.openHandles);
  EXPECT_EQ(after.liveInterfaces, before.liveInterfaces);
}

// Pointers that never were an instance of this library: a freed block, a
// block of bytes that could pass for an instance, addresses nothing lives at,
// and the live instances of the other two libraries.
TEST_P(NotALiveInstance, APointerThatNeverWasAnInstanceIsRefused) {
  Library library(GetParam().library);
  Library other0(GetParam().others[0]);
  Library other1(GetParam().others[1]);
  void *mine = library.api().OpenDriver(RecordLog);
  void *foreign0 = other0.api().OpenDriver(RecordLog);
  void *foreign1 = other1.api().OpenDriver(RecordLog);
  ASSERT_TRUE(mine != nullptr && foreign0 != nullptr && foreign1 != nullptr);

  // A block the size of any instance, taken from and given back to the
  // platform as an instance's block is.
  void *freed = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, 4096);
  ASSERT_NE(freed, nullptr);
  GlobalFree(freed);
  alignas(8) unsigned char lookalike[4096];
  std::memset(lookalike, 0xA5, sizeof lookalike);
  const struct {
    const char *what;
    void *handle;
  } pointers[] = {
      {"freed block", freed},
      {"look-alike block", lookalike},
      {"address 1", reinterpret_cast<void *>(uintptr_t{1})},
      {"last address", reinterpret_cast<void *>(~uintptr_t{0})},
      {"one past an instance", static_cast<unsigned char *>(mine) + 1},
      {GetParam().others[0], foreign0},
      {GetParam().others[1], foreign1},
  };
  for (const auto &p : pointers) ExpectRefusedEverywhere(library.api(), p.handle, p.what);

  ExpectServed(library.api(), mine);
  EXPECT_EQ(library.api().CloseDriver(mine), SCN_OK);
  EXPECT_EQ(other0.api().CloseDriver(foreign0), SCN_OK);
  EXPECT_EQ(other1.api().CloseDriver(foreign1), SCN_OK);
}

INSTANTIATE_TEST_SUITE_P(Libraries, NotALiveInstance, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.library); });

}  // namespace
}  // namespace scn::test
