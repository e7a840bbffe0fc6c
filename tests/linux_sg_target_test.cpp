// The machine backend's SCSI generic carriage without a device: a socket pair
// stands in for the sg file, its far end answering a written request with
// the sg driver's answer, late or never.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/linux/sg_target.h"

namespace scn::platform {
namespace {

constexpr int kMargin = 200;  // milliseconds past the command's time-out

// The far end of an sg file: answers each request it reads after delay, or
// reads them and answers none.
class FakeSgFile {
 public:
  FakeSgFile(std::chrono::milliseconds delay, bool answers) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    near_ = ends[0];
    far_ = ends[1];
    thread_ = std::thread([this, delay, answers] {
      sg_io_hdr_t header{};
      while (::read(far_, &header, sizeof header) == static_cast<ssize_t>(sizeof header)) {
        ++requests_;
        if (!answers) continue;
        std::this_thread::sleep_for(delay);
        header.status = 0;
        header.host_status = header.driver_status = 0;
        header.resid = 0;
        header.sb_len_wr = 0;
        if (::write(far_, &header, sizeof header) < 0) break;
      }
    });
  }
  ~FakeSgFile() {
    ::shutdown(far_, SHUT_RDWR);
    thread_.join();
    ::close(far_);
  }
  // The near end, non-blocking as the sg file is opened; whoever takes it
  // closes it.
  int Take() {
    const int flags = ::fcntl(near_, F_GETFL);
    ::fcntl(near_, F_SETFL, flags | O_NONBLOCK);
    return near_;
  }
  int Requests() const { return requests_; }

 private:
  int near_ = -1, far_ = -1;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

FakeSgFile *reopened = nullptr;  // the file a reopening of the device gives
int reopenings = 0;

int Reopen(const std::string &, const sg_scsi_id &) {
  ++reopenings;
  return reopened != nullptr ? reopened->Take() : -1;
}

ScsiOutcome TestUnitReady(ScsiTarget &target, uint32_t timeoutSeconds) {
  static const uint8_t cdb[6] = {};
  uint8_t sense[18];
  return target.Execute(
      {cdb, 6, ScsiDirection::None, nullptr, 0, sense, sizeof sense, timeoutSeconds});
}

double SecondsOf(const std::function<void()> &work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(SgTarget, AnAnswerAtOnceOrLateWithinTheTimeOutCompletesTheCommand) {
  for (const auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(300)}) {
    FakeSgFile file(delay, true);
    reopenings = 0;
    auto target = MakeSgTarget(file.Take(), "/dev/sg9", {}, Reopen, kMargin);
    for (int i = 0; i < 3; ++i) {
      const ScsiOutcome outcome = TestUnitReady(*target, 1);
      EXPECT_EQ(outcome.error, ERROR_SUCCESS) << delay.count() << " ms";
      EXPECT_EQ(outcome.srbStatus, SRB_STATUS_SUCCESS);
    }
    EXPECT_EQ(file.Requests(), 3);
    EXPECT_EQ(reopenings, 0);
    target.reset();
  }
}

// A command whose answer never comes fails as a time-out once its time-out
// and the margin have passed; the device's file is turned over to one opened
// anew, on which the next command goes through. Where the device no longer
// opens, the handle takes no more commands.
TEST(SgTarget, ACommandNeverAnsweredTimesOutAndTheNextGoesThroughAFileOpenedAnew) {
  FakeSgFile silent(std::chrono::milliseconds(0), false);
  FakeSgFile fresh(std::chrono::milliseconds(0), true);
  reopened = &fresh;
  reopenings = 0;
  auto target = MakeSgTarget(silent.Take(), "/dev/sg9", {}, Reopen, kMargin);
  ScsiOutcome late;
  const double took = SecondsOf([&] { late = TestUnitReady(*target, 1); });
  EXPECT_EQ(late.error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  EXPECT_EQ(late.srbStatus, 0x09);  // SRB_STATUS_TIMEOUT
  EXPECT_GE(took, 1.0 + kMargin / 1000.0 - 0.01);
  EXPECT_LT(took, 1.0 + kMargin / 1000.0 + 0.5);
  EXPECT_EQ(reopenings, 1);
  EXPECT_EQ(silent.Requests(), 1);

  const ScsiOutcome next = TestUnitReady(*target, 1);
  EXPECT_EQ(next.error, ERROR_SUCCESS);
  EXPECT_EQ(fresh.Requests(), 1);

  // The device gone meanwhile: no file opens onto it.
  FakeSgFile silentAgain(std::chrono::milliseconds(0), false);
  reopened = nullptr;
  target = MakeSgTarget(silentAgain.Take(), "/dev/sg9", {}, Reopen, kMargin);
  EXPECT_EQ(TestUnitReady(*target, 1).error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  EXPECT_EQ(TestUnitReady(*target, 1).error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(silentAgain.Requests(), 1);
  target.reset();
}

}  // namespace
}  // namespace scn::platform
