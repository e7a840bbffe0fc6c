// The still-image framework of the platform library as its callers meet it:
// the device list in one block with its strings, interfaces that count their
// references, and the device lock counted in levels, which a second holder
// waits for and does not get.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/bench/bench.h"
#include "platform/instrument/instrument.h"
#include "platform/bench/sti_device.h"
#include "platform/win32.h"

namespace scn::test {
namespace {

// Each test loads the same three-device bench, creates one still-image interface and calls it
// through its function table. Counter snapshots around the test body turn a forgotten Release or
// LocalFree into a failure in TearDown, so each test must give back whatever it obtained. Device
// names, counts and lock levels expected below all follow from this bench text.
constexpr const char *kBench = R"({"devices": [
  {"kind": "sti", "name": "one", "portName": "\\\\.\\Usbscan4", "localName": "First one",
   "internalName": "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0004"},
  {"kind": "sti", "name": "two", "portName": null, "localName": null},
  {"kind": "sti", "name": "gone", "plugged": false, "comesBack": 2}
]})";

class StiFramework : public ::testing::Test {
 protected:
  // The snapshot comes after the bench is loaded, so whatever loading adds belongs to the
  // baseline, and before the interface is created, so that interface must be gone again at the
  // end.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(bench::LoadBench(kBench, &error)) << error;
    before_ = instrument::Snapshot();
    ASSERT_EQ(StiCreateInstanceW(GetModuleHandleW(nullptr), STI_VERSION, &still_, nullptr), S_OK);
  }
  // Runs even when SetUp stopped at a failed assertion, hence the null check. The interface has to
  // be released before the counters are compared, and a count of 0 shows that no test left a
  // reference on it.
  void TearDown() override {
    if (still_ != nullptr) {
      EXPECT_EQ(still_->lpVtbl->Release(still_), 0u);
    }
    const instrument::Counters after = instrument::Snapshot();
    EXPECT_EQ(after.liveInterfaces, before_.liveInterfaces);
    EXPECT_EQ(after.memoryBlocks, before_.memoryBlocks);
    bench::ClearBench();
  }
  // Passes a writable copy because the call takes a non-const string. The check is an EXPECT since
  // a fatal assertion cannot be used in a function that returns a value, so callers test the
  // pointer themselves. They own one reference and must release it.
  IStiDevice *Create(const std::u16string &name) {
    IStiDevice *device = nullptr;
    std::u16string copy = name;
    EXPECT_EQ(
        still_->lpVtbl->CreateDevice(still_, copy.data(), STI_DEVICE_CREATE_DATA, &device, nullptr),
        S_OK);
    return device;
  }

  IStillImageW *still_ = nullptr;
  instrument::Counters before_;
};

TEST_F(StiFramework, ListsPluggedDevicesInOneBlockWithTheirStrings) {
  DWORD count = 0;
  void *buffer = nullptr;
  ASSERT_EQ(still_->lpVtbl->GetDeviceList(still_, StiDeviceTypeDefault, STIEDFL_ALLDEVICES, &count,
                                          &buffer),
            S_OK);
  ASSERT_EQ(count, 2u);
  const auto *records = static_cast<const STI_DEVICE_INFORMATIONW *>(buffer);
  EXPECT_EQ(records[0].dwSize, sizeof(STI_DEVICE_INFORMATIONW));
  EXPECT_EQ(std::u16string(records[0].szDeviceInternalName),
            u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0004");
  EXPECT_EQ(std::u16string(records[0].pszPortName), u"\\\\.\\Usbscan4");
  EXPECT_EQ(std::u16string(records[0].pszLocalName), u"First one");
  // A null in the bench arrives as a null pointer, not as an empty string, so it must be checked
  // before a string is built from it.
  EXPECT_EQ(records[1].pszPortName, nullptr);
  EXPECT_EQ(records[1].pszLocalName, nullptr);
  EXPECT_EQ(std::u16string(records[1].szDeviceInternalName), u"STI\\device");
  // The strings live inside the block the caller gives back.
  const auto *begin = static_cast<const uint8_t *>(buffer);
  const auto *port = reinterpret_cast<const uint8_t *>(records[0].pszPortName);
  // With two records listed, no string may start before the end of the second one.
  EXPECT_GE(port, begin + 2 * sizeof(STI_DEVICE_INFORMATIONW));
  // Exactly one block more than the baseline: records and strings share it, so the single
  // LocalFree ends the life of both.
  EXPECT_EQ(instrument::Snapshot().memoryBlocks, before_.memoryBlocks + 1);
  LocalFree(buffer);
}

TEST_F(StiFramework, CountsLockLevelsAndMakesASecondHolderWaitAndFail) {
  const std::u16string name = u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0004";
  IStiDevice *first = Create(name);
  IStiDevice *second = Create(name);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  bench::StiDevice *device = bench::FindStiDevice("one");
  const uint64_t waited = device->ElapsedMilliseconds();
  EXPECT_EQ(first->lpVtbl->LockDevice(first, 1000), S_OK);
  EXPECT_EQ(first->lpVtbl->LockDevice(first, 1000), S_OK);
  EXPECT_EQ(device->LockLevels(), 2);
  // The refused holder waits out its full 3000 ms on the device's own clock, which the next check
  // measures.
  EXPECT_LT(second->lpVtbl->LockDevice(second, 3000), 0);
  EXPECT_EQ(device->ElapsedMilliseconds() - waited, 3000u);
  // A refused unlock must not lower the count: the levels go 2, 1, 0 through the first holder's
  // calls alone, and at 1 the second is still kept out.
  EXPECT_LT(second->lpVtbl->UnLockDevice(second), 0);
  EXPECT_EQ(first->lpVtbl->UnLockDevice(first), S_OK);
  EXPECT_LT(second->lpVtbl->LockDevice(second, 1000), 0);
  EXPECT_EQ(first->lpVtbl->UnLockDevice(first), S_OK);
  EXPECT_EQ(second->lpVtbl->LockDevice(second, 1000), S_OK);
  // An interface that goes away gives back the levels it held.
  EXPECT_EQ(second->lpVtbl->AddRef(second), 2u);
  EXPECT_EQ(second->lpVtbl->Release(second), 1u);
  EXPECT_EQ(second->lpVtbl->Release(second), 0u);
  EXPECT_EQ(device->LockLevels(), 0);
  // Succeeds only because the second interface's level is gone; this time the holder is released
  // while still locked.
  EXPECT_EQ(first->lpVtbl->LockDevice(first, 1000), S_OK);
  EXPECT_EQ(first->lpVtbl->Release(first), 0u);
}

TEST_F(StiFramework, RefusesUnknownAndUnpluggedDevices) {
  // A non-null dummy, never dereferenced, so that the null check below proves the failed call
  // cleared the output.
  IStiDevice *device = reinterpret_cast<IStiDevice *>(1);
  std::u16string unknown = u"STI\\nothing";
  EXPECT_LT(still_->lpVtbl->CreateDevice(still_, unknown.data(), STI_DEVICE_CREATE_DATA, &device,
                                         nullptr),
            0);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  std::u16string gone = u"STI\\gone";
  EXPECT_LT(
      still_->lpVtbl->CreateDevice(still_, gone.data(), STI_DEVICE_CREATE_DATA, &device, nullptr),
      0);
}

TEST_F(StiFramework, ADeviceThatComesBackIsListedAgain) {
  // With comesBack at 2, the first listing shows two devices and the second all three.
  for (DWORD expected : {2u, 3u}) {
    DWORD count = 0;
    void *buffer = nullptr;
    ASSERT_EQ(still_->lpVtbl->GetDeviceList(still_, StiDeviceTypeDefault, STIEDFL_ALLDEVICES,
                                            &count, &buffer),
              S_OK);
    EXPECT_EQ(count, expected);
    LocalFree(buffer);
  }
}

}  // namespace
}  // namespace scn::test
