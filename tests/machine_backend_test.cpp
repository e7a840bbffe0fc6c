// The machine's own devices, where the real kernel's devices are not at hand:
// how device paths are read, and what a path without a device answers. The
// real devices themselves are driven by the rig (rig/run) inside a virtual
// machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "platform/instrument/instrument.h"
#include "platform/linux/machine.h"
#include "platform/linux/os_errors.h"

namespace scn::platform {
namespace {

TEST(DeviceNumber, ReadsTheNumberBehindThePrefix) {
  struct Case {
    const char *path;
    std::optional<unsigned> number;
  };
  const Case cases[] = {
      {R"(\\.\SCANNER0)", 0u},     {R"(\\.\SCANNER15)", 15u}, {R"(\\.\scanner3)", 3u},
      {R"(\\.\SCANNER)", {}},      {R"(\\.\SCANNER1a)", {}},  {R"(\\.\SCANNER-1)", {}},
      {R"(\\.\SCANNER12345)", {}}, {R"(\\.\QZUSBSC0)", {}},   {"SCANNER0", {}},
  };
  for (const Case &c : cases) EXPECT_EQ(DeviceNumber(c.path, R"(\\.\SCANNER)"), c.number) << c.path;
}

TEST(MachineBackend, APathWithoutADeviceIsNotFound) {
  // No machine the unit tests run on has a thousandth scanner.
  for (const char *path : {R"(\\.\SCANNER999)", R"(\\.\NOSUCHDEVICE0)", ""}) {
    DWORD error = 0;
    EXPECT_EQ(MachineBackend().Open(path, error), nullptr) << path;
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << path;
  }
}

TEST(MachineBackend, StillImagePortNamesAreTheirOwnKind) {
  EXPECT_TRUE(IsStillImagePort(R"(\\.\Usbscan-1-1.2)"));
  EXPECT_TRUE(IsStillImagePort(R"(\\.\USBSCAN-3-4)"));
  EXPECT_FALSE(IsStillImagePort(R"(\\.\Usbscan-)"));
  EXPECT_FALSE(IsStillImagePort(R"(\\.\QZUSBSC0)"));
  DWORD error = 0;
  EXPECT_EQ(MachineBackend().Open(R"(\\.\Usbscan-9-9)", error), nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(OsErrors, AnErrorWithoutAMappingIsLoggedAndReportedAs31) {
  constexpr OsErrorMapping table[] = {{EACCES, ERROR_ACCESS_DENIED}, {EBUSY, ERROR_BUSY}};
  std::vector<std::string> lines;
  instrument::SetTraceSink(
      [&lines](const instrument::TraceRecord &r) { lines.push_back(r.detail); });
  EXPECT_EQ(MapErrno(table, EBUSY, "open /dev/sg0"), static_cast<DWORD>(ERROR_BUSY));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(MapErrno(table, ENOSPC, "open /dev/sg0"), static_cast<DWORD>(ERROR_GEN_FAILURE));
  instrument::SetTraceSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("open /dev/sg0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("has no Win32 code"), std::string::npos) << lines[0];
}

// The still-image device lock is a lock between holders, here two of one
// process, as between processes: each waits at most its time-out.
TEST(DeviceLock, ASecondHolderWaitsItsTimeOutAndGetsTheLockOnceGivenBack) {
  const std::u16string name = u"test-" + std::u16string(1, u'0' + getpid() % 10) + u"-lock";
  auto first = MachineDeviceLock(name);
  auto second = MachineDeviceLock(name);
  ASSERT_EQ(first->Lock(0), S_OK);
  ASSERT_EQ(first->Lock(0), S_OK);  // a second level
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(second->Lock(150), HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(first->Unlock(), S_OK);
  EXPECT_EQ(second->Lock(0), HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION));  // one level left
  EXPECT_EQ(first->Unlock(), S_OK);
  EXPECT_EQ(second->Lock(0), S_OK);
  EXPECT_EQ(second->Unlock(), S_OK);
  EXPECT_EQ(second->Unlock(), HRESULT_FROM_WIN32(ERROR_NOT_LOCKED));
}

// Another process holds the lock: this one waits its time-out out and fails.
// The holder is killed holding it and not yet reaped, and the lock is free at
// once; so it is after a holder that let its lock object go holding levels.
TEST(DeviceLock, AnotherProcessHoldsItUntilItEndsOrLetsGo) {
  const std::u16string name = u"test-" + std::u16string(1, u'0' + getpid() % 10) + u"-dies";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = MachineDeviceLock(name);
    const bool locked = held->Lock(1000) == S_OK && held->Lock(0) == S_OK;
    [[maybe_unused]] const ssize_t n = write(ready[1], locked ? "L" : "F", 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'L');
  auto mine = MachineDeviceLock(name);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mine->Lock(100), HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  kill(child, SIGKILL);
  // The child is a zombie until it is reaped; it holds nothing any more.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(mine->Lock(0), S_OK);
  EXPECT_EQ(mine->Unlock(), S_OK);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);

  // Levels held when the lock object goes are given back with it.
  auto other = MachineDeviceLock(name);
  ASSERT_EQ(mine->Lock(0), S_OK);
  ASSERT_EQ(mine->Lock(0), S_OK);
  EXPECT_EQ(other->Lock(0), HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION));
  mine.reset();
  EXPECT_EQ(other->Lock(0), S_OK);
  EXPECT_EQ(other->Unlock(), S_OK);
}

}  // namespace
}  // namespace scn::platform
