// The three libraries in one process, each in a thread of its own, started at
// the same moment on a bench that the environment names: whichever asks first
// loads the bench, the others see it whole, and every answer is right.
// ThreadSanitizer runs this too (SCN_SANITIZE=thread).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/host.h"
#include "support/records.h"

namespace scn::test {
namespace {

void SCN_CALL Quiet(int, const char *, ...) {}

struct Outcome {
  std::string failure;  // empty: every answer was right
  int commands = 0;
};

// One library's session: an instance, the walk, the first device opened, and
// INQUIRY and TEST UNIT READY in turns, each answer checked.
Outcome Session(const Library &library, const char *vendor, std::atomic<int> &ready, int threads,
                int rounds) {
  Outcome outcome;
  const tools::Driver &api = library.api();
  ++ready;
  while (ready.load() < threads) std::this_thread::yield();
  void *handle = api.OpenDriver(Quiet);
  if (handle == nullptr) return {"no driver instance"};
  Dev_Desc_t device = AnyDevice();
  if (api.GetNextDevice(handle, 1, &device) != 1) {
    api.CloseDriver(handle);
    return {"the walk found no device"};
  }
  if (api.OpenDevice(handle, &device) != SCN_OK) {
    api.CloseDriver(handle);
    return {"the device did not open"};
  }
  uint8_t data[64];
  for (int i = 0; i < rounds && outcome.failure.empty(); ++i) {
    std::memset(data, 0, sizeof data);
    Command_t inquiry = MakeCommand({0x12, 0, 0, 0, sizeof data, 0}, data, sizeof data);
    Command_t unitReady = MakeCommand({0x00, 0, 0, 0, 0, 0});
    if (api.Cmd(handle, &inquiry) != SCN_OK) outcome.failure = "INQUIRY failed";
    else if (std::memcmp(data + 8, vendor, std::strlen(vendor)) != 0)
      outcome.failure = "INQUIRY answered another vendor";
    else if (api.Cmd(handle, &unitReady) != SCN_OK)
      outcome.failure = "TEST UNIT READY failed";
    outcome.commands += 2;
  }
  if (api.CloseDriver(handle) != SCN_OK && outcome.failure.empty())
    outcome.failure = "the driver did not close";
  return outcome;
}

TEST(Threads, TheThreeLibrariesRunAtOnceFromAColdStart) {
  // Nothing in this process has asked the platform anything yet.
  setenv("SCN_BENCH", SCN_SOURCE_DIR "/examples/bench.json", 1);
  const Library scsi("SP_SCSI"), qzusb("SP_QZUSB"), usb("SP_USB");
  struct Run {
    const Library &library;
    const char *vendor;
    Outcome outcome;
  };
  std::vector<Run> runs = {{scsi, "ACME", {}}, {qzusb, "QZBENCH", {}}, {usb, "PHOTO", {}}};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (Run &run : runs)
    threads.emplace_back([&run, &ready] {
      run.outcome = Session(run.library, run.vendor, ready, 3, 500);
    });
  for (std::thread &t : threads) t.join();
  for (const Run &run : runs) {
    EXPECT_EQ(run.outcome.failure, "") << run.library.path();
    EXPECT_EQ(run.outcome.commands, 1000) << run.library.path();
  }
}

}  // namespace
}  // namespace scn::test
