// What our road costs beside a bare one: the same commands on the same device,
// once as a bare loop of the system's own requests and once through the
// scanner library (and, for the fixed cost, once as the platform's request by
// hand), alternated in rounds; the median of the rounds' ratios is the figure.
#include <fcntl.h>
#include <poll.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "checks.h"
// The device records need the Win32 types first.
#include "platform/devices.h"

namespace scn::rig {

namespace {

// Rounds of alternated batches: a SCSI batch takes milliseconds, so many
// rounds fit in a few seconds of the emulated machine.
constexpr int kPairs = 201;
constexpr uint32_t kBig = 512 * 1024;

// Seconds per call over one batch.
double Batch(const std::function<bool()> &call, int calls, bool &ok) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) ok = call() && ok;
  return Seconds(std::chrono::steady_clock::now() - start) / calls;
}

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Batches of the bare loop and of ours, alternated in pairs (which goes first
// alternates too), so that both meet the same state of a shared, emulated
// machine; the median of the pairs' ratios is the figure, robust to the
// pauses a busy host gives the virtual machine.
void Compare(Checks &checks, const std::string &what, const std::string &bareName,
             const std::function<bool()> &bare, const std::string &oursName,
             const std::function<bool()> &ours, int perBatch, double bytes) {
  bool bareOk = true;
  bool oursOk = true;
  Batch(bare, perBatch, bareOk);
  Batch(ours, perBatch, oursOk);
  std::vector<double> ratios, bareTimes, ourTimes;
  for (int pair = 0; pair < kPairs; ++pair) {
    double b = 0;
    double o = 0;
    if (pair % 2 == 0) {
      b = Batch(bare, perBatch, bareOk);
      o = Batch(ours, perBatch, oursOk);
    } else {
      o = Batch(ours, perBatch, oursOk);
      b = Batch(bare, perBatch, bareOk);
    }
    ratios.push_back(o / b);
    bareTimes.push_back(b);
    ourTimes.push_back(o);
  }
  const double ratio = Median(ratios);
  const double b = Median(bareTimes);
  const double o = Median(ourTimes);
  char line[400];
  if (bytes > 0)
    std::snprintf(
        line, sizeof line,
        "benchmark %-26s %s %7.1f MiB/s  %s %7.1f MiB/s  ratio %.3f (goal within 2 %%: %s)",
        what.c_str(), bareName.c_str(), bytes / b / 1048576, oursName.c_str(), bytes / o / 1048576,
        ratio, ratio <= 1.02 ? "met" : "missed");
  else
    std::snprintf(line, sizeof line,
                  "benchmark %-26s %s %7.1f us  %s %7.1f us  ratio %.3f, %+.1f us a call (goal "
                  "within 5 %%: %s)",
                  what.c_str(), bareName.c_str(), b * 1e6, oursName.c_str(), o * 1e6, ratio,
                  (ratio - 1) * b * 1e6, ratio <= 1.05 ? "met" : "missed");
  checks.Note(line);
  checks.Expect(bareOk && oursOk, "benchmark " + what + ": every call succeeded");
  // Far off the goal in throughput means a copy of the data crept in, not
  // noise. A command's fixed cost is only reported: under emulation it is
  // all the machine's load.
  if (bytes > 0)
    checks.Expect(ratio < 1.5, "benchmark " + what + ": no copy of the data",
                  std::to_string(ratio));
}

// One way of making a command (or a part of one) for CompareWays.
struct Way {
  const char *name;
  std::function<bool()> call;
};

// A command's fixed cost in several ways at once: the bare loop first, the
// library last, the parts of our road between; their batches in turns (the
// order turns round too, and runs backwards every other round). The medians
// of each round's ratios to the bare loop give the figure and where the
// difference goes. The way before the library is the carriage by hand: the
// bare loop of the bounded road the library must take.
void CompareWays(Checks &checks, const std::string &what, const std::vector<Way> &ways,
                 int perBatch) {
  bool ok = true;
  const size_t n = ways.size();
  for (const Way &way : ways) Batch(way.call, perBatch, ok);
  std::vector<std::vector<double>> times(n), ratios(n);
  std::vector<double> libraryOverPlatform, libraryOverCarriage;
  for (int round = 0; round < kPairs; ++round) {
    std::vector<double> t(n);
    for (size_t i = 0; i < n; ++i) {
      const size_t step = static_cast<size_t>(round / 2);
      const size_t which = round % 2 == 0 ? (step + i) % n : (step + n - i) % n;
      t[which] = Batch(ways[which].call, perBatch, ok);
    }
    for (size_t i = 0; i < n; ++i) {
      times[i].push_back(t[i]);
      ratios[i].push_back(t[i] / t[0]);
    }
    libraryOverPlatform.push_back(t[n - 1] / t[1]);
    libraryOverCarriage.push_back(t[n - 1] / t[n - 2]);
  }
  const double ratio = Median(ratios[n - 1]);
  const double b = Median(times[0]);
  char line[400];
  std::snprintf(
      line, sizeof line,
      "benchmark %-26s bare SG_IO %7.1f us  SP_SCSI %7.1f us  ratio %.3f, %+.1f us a call "
      "(goal within 5 %%: %s)",
      what.c_str(), b * 1e6, Median(times[n - 1]) * 1e6, ratio, (ratio - 1) * b * 1e6,
      ratio <= 1.05 ? "met" : "missed");
  checks.Note(line);
  const double bounded = Median(libraryOverCarriage);
  std::snprintf(line, sizeof line,
                "  beside the bounded carriage by hand (write and read): ratio %.3f (goal within "
                "5 %%: %s)",
                bounded, bounded <= 1.05 ? "met" : "missed");
  checks.Note(line);
  std::snprintf(line, sizeof line,
                "  where it goes, medians of %d rounds (the library beside the platform's request "
                "by hand: ratio %.3f):",
                kPairs, Median(libraryOverPlatform));
  checks.Note(line);
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "  %-58s %7.2f us  ratio %.3f", ways[i].name,
                  Median(times[i]) * 1e6, Median(ratios[i]));
    checks.Note(line);
  }
  checks.Expect(ok, "benchmark " + what + ": every call succeeded");
}

uint8_t *PageBuffer(size_t length) {
  void *p = nullptr;
  if (posix_memalign(&p, 4096, length) != 0) return nullptr;
  std::memset(p, 0, length);
  return static_cast<uint8_t *>(p);
}

}  // namespace

void ScsiBenchmarks(Checks &checks) {
  checks.Note("-- benchmarks: SP_SCSI beside a bare SG_IO loop on /dev/sg0");
  // Whether the kernel switches page tables on every system call (its
  // Meltdown mitigation): the emulator then forgets every page it had
  // translated, and each page a command touches costs a walk afterwards.
  checks.Note("  the kernel's page table isolation: " +
              ReadSysfs("/sys/devices/system/cpu/vulnerabilities/meltdown"));
  Library library("SP_SCSI");
  if (!library.Loaded()) return;
  const tools::Driver &api = library.api();
  void *driver = api.OpenDriver(RecordLog);
  Dev_Desc_t wanted = AnyDevice();
  if (!checks.Expect(api.OpenDevice(driver, &wanted) == SCN_OK,
                     "bench: SP_SCSI opens the scanner")) {
    api.CloseDriver(driver);
    return;
  }
  const int fd = ::open("/dev/sg0", O_RDWR | O_NONBLOCK);
  uint8_t *buffer = PageBuffer(kBig);
  uint8_t sense[32];

  const auto bareCommand = [&](std::initializer_list<uint8_t> cdb, void *data, uint32_t length) {
    uint8_t cmd[16];
    std::copy(cdb.begin(), cdb.end(), cmd);
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.cmd_len = static_cast<unsigned char>(cdb.size());
    h.cmdp = cmd;
    h.mx_sb_len = sizeof sense;
    h.sbp = sense;
    h.timeout = 20000;
    h.dxfer_direction = length != 0 ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
    h.dxferp = data;
    h.dxfer_len = length;
    h.flags = length != 0 ? SG_FLAG_DIRECT_IO : 0;
    return ::ioctl(fd, SG_IO, &h) == 0 && h.status == 0 && h.host_status == 0;
  };
  const auto oursCommand = [&](Command_t &c) { return api.Cmd(driver, &c) == SCN_OK; };
  // The platform's carriage of a command by hand: written to the open file and
  // its answer read back by id (poll only while it is not there), so that a
  // command never outlasts its time-out.
  const int carriageFd = ::open("/dev/sg0", O_RDWR | O_NONBLOCK);
  long carried = 0, late = 0;  // commands, and those whose answer the first read did not find
  int one = 1;
  ::ioctl(carriageFd, SG_SET_FORCE_PACK_ID, &one);
  const auto carriedTur = [&] {
    uint8_t cmd[6] = {};
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.cmd_len = 6;
    h.cmdp = cmd;
    h.mx_sb_len = sizeof sense;
    h.sbp = sense;
    h.timeout = 20000;
    h.dxfer_direction = SG_DXFER_NONE;
    h.pack_id = 7;
    if (::write(carriageFd, &h, sizeof h) < 0) return false;
    ++carried;
    for (bool first = true; ::read(carriageFd, &h, sizeof h) < 0; first = false) {
      if (errno != EAGAIN) return false;
      if (first) ++late;
      pollfd ready{carriageFd, POLLIN, 0};
      ::poll(&ready, 1, 25000);
    }
    return h.status == 0 && h.host_status == 0;
  };

  Command_t tur = MakeCommand({0x00, 0, 0, 0, 0, 0});
  oursCommand(tur);
  // The platform's request by hand: the record SP_SCSI sends, on a handle of
  // its own.
  HANDLE scanner = CreateFileA(R"(\\.\SCANNER0)", GENERIC_READ | GENERIC_WRITE, 3, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  struct {
    SCSI_PASS_THROUGH_DIRECT request;
    uint8_t sense[32];
  } record{};
  const auto platformTur = [&] {
    record.request = {};
    record.request.Length = sizeof record.request;
    record.request.CdbLength = 6;
    record.request.SenseInfoLength = sizeof record.sense;
    record.request.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
    record.request.TimeOutValue = 20;
    record.request.SenseInfoOffset = offsetof(decltype(record), sense);
    DWORD returned = 0;
    return DeviceIoControl(scanner, IOCTL_SCSI_PASS_THROUGH_DIRECT, &record, sizeof record, &record,
                           sizeof record, &returned, nullptr) != 0 &&
           record.request.ScsiStatus == 0;
  };
  // The platform's fixed cost without the device: a request its class
  // answers itself, and the cheapest request to the sg driver beside it.
  const auto platformOnly = [&] {
    DWORD seconds = 20;
    DWORD returned = 0;
    return DeviceIoControl(scanner, IOCTL_SCSISCAN_SET_TIMEOUT, &seconds, sizeof seconds, nullptr,
                           0, &returned, nullptr) != 0;
  };
  const auto systemCall = [&] {
    int version = 0;
    return ::ioctl(fd, SG_GET_VERSION_NUM, &version) == 0;
  };
  CompareWays(checks, "SP_SCSI TEST UNIT READY",
              {{"bare SG_IO: one ioctl",
                [&] {
                  return bareCommand({0x00, 0, 0, 0, 0, 0}, nullptr, 0);
                }},
               {"platform: the DeviceIoControl SP_SCSI makes, by hand", platformTur},
               {"platform: a DeviceIoControl answered without the device", platformOnly},
               {"one system call that does nothing (SG_GET_VERSION_NUM)", systemCall},
               // The same request after the system call: what user code costs
               // once the kernel's work has gone through the emulator.
               {"  and then the DeviceIoControl answered without the device",
                [&] { return systemCall() && platformOnly(); }},
               {"the platform's carriage by hand: write and read", carriedTur},
               {"SP_SCSI: cSCN_H_CMD", [&] { return oursCommand(tur); }}},
              100);
  CloseHandle(scanner);
  checks.Note("  the answer there at the first read: " + std::to_string(carried - late) + " of " +
              std::to_string(carried) + " (the others waited in poll)");
  ::close(carriageFd);
  Command_t read = MakeCommand({0x28, 0, 0, 0, 0, 0, 0, 0x04, 0x00, 0}, buffer, kBig);
  Compare(
      checks, "SP_SCSI READ(10) 512 KiB", "bare SG_IO",
      [&] {
        return bareCommand({0x28, 0, 0, 0, 0, 0, 0, 0x04, 0x00, 0}, buffer, kBig);
      },
      "SP_SCSI", [&] { return oursCommand(read); }, 8, kBig);
  ::close(fd);
  std::free(buffer);
  api.CloseDriver(driver);
}

}  // namespace scn::rig
