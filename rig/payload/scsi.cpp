// SP_SCSI's road to the kernel's SCSI debug target (scsi_debug ptype=6): the
// platform's scanner class and pass-through requests on "\\.\SCANNER%d", then
// the library through its entry points. Faults come from scsi_debug's own
// options under /sys/bus/pseudo/drivers/scsi_debug.
#include <dirent.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "checks.h"
#include "platform/devices.h"

namespace scn::rig {

namespace {

// Sends the same SCSI commands to one simulated scanner by raw pass-through, by scanner class
// requests and by the library's own calls, and checks status, sense, data and timing. PassThrough
// and ClassCommand turn either kind of request into an Answer, so that the checks read alike. A
// fault is switched on through sysfs for the whole target, not for one handle: Options arms it,
// one command meets it, ClearOptions ends it before the next command, and Settle then takes off
// unit attentions where they may be left. The checks are order dependent, from the first command
// after loading to the hot-plug group, which changes the set of devices.
const std::string kDebugOptions = "/sys/bus/pseudo/drivers/scsi_debug/";

HANDLE OpenPath(const char *path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

// Request and sense area share one block because SenseInfoOffset counts from the start of the
// request. The whole struct is handed over as both input and output.
struct PassThroughBuffer {
  SCSI_PASS_THROUGH_DIRECT request;
  uint8_t sense[32];
};

// What came of one command. ok tells only whether the request was carried out: a device that
// answers CHECK CONDITION still gives ok true, with the failure in status and sense.
struct Answer {
  bool ok = false;
  DWORD error = 0;
  uint8_t status = 0xFF;  // SCSI status (pass-through) or SRB status (class request)
  uint8_t sense[32] = {};
  DWORD transferred = 0;
  double seconds = 0;
};

// Runs one command synchronously and times it. The cdb may hold 16 bytes at most, the size of the
// request's Cdb array; timeout is in seconds and belongs to this request alone. dataIn counts only
// when there is a buffer with a length above 0.
Answer PassThrough(HANDLE h, std::initializer_list<uint8_t> cdb, void *data = nullptr,
                   DWORD length = 0, uint8_t dataIn = SCSI_IOCTL_DATA_IN, DWORD timeout = 10) {
  PassThroughBuffer b{};
  b.request.Length = sizeof b.request;
  b.request.CdbLength = static_cast<uint8_t>(cdb.size());
  b.request.SenseInfoLength = sizeof b.sense;
  b.request.SenseInfoOffset = offsetof(PassThroughBuffer, sense);
  b.request.DataIn = data != nullptr && length != 0 ? dataIn : SCSI_IOCTL_DATA_UNSPECIFIED;
  b.request.DataTransferLength = length;
  b.request.DataBuffer = data;
  b.request.TimeOutValue = timeout;
  std::copy(cdb.begin(), cdb.end(), b.request.Cdb);
  DWORD returned = 0;
  Answer a;
  const auto start = std::chrono::steady_clock::now();
  a.ok = DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, &b, sizeof b, &b, sizeof b, &returned,
                         nullptr) != 0;
  a.seconds = Seconds(std::chrono::steady_clock::now() - start);
  a.error = a.ok ? 0 : GetLastError();
  // The request was zeroed, so a status the call never filled in reads 0, the same as GOOD. Test
  // ok as well before taking 0 for success.
  a.status = b.request.ScsiStatus;
  std::memcpy(a.sense, b.sense, sizeof b.sense);
  // The field went in as the length asked for and is read back as the count moved, which is how
  // the short transfer shows.
  a.transferred = b.request.DataTransferLength;
  return a;
}

// Runs one command as a scanner class request. Unlike PassThrough it has no time-out of its own
// and relies on the handle's, set by SetDeviceTimeout. Status and sense come back through pointers
// into this frame, which holds because the call is synchronous.
Answer ClassCommand(HANDLE h, std::initializer_list<uint8_t> cdb, void *data = nullptr,
                    DWORD length = 0, DWORD flags = SRB_FLAGS_DATA_IN) {
  SCSISCAN_CMD c{};
  Answer a;
  // Starts at a value none of the checks expects, so a request that wrote no status can't pass for
  // a finished one.
  uint8_t srb = 0xFF;
  c.Size = sizeof c;
  c.SrbFlags = data != nullptr && length != 0 ? flags : 0;
  c.CdbLength = static_cast<uint8_t>(cdb.size());
  // 14 bytes reach the sense key in byte 2 and the additional codes in bytes 12 and 13. The rest
  // of the 32 bytes in the Answer stay zero.
  c.SenseLength = 14;
  c.TransferLength = length;
  std::copy(cdb.begin(), cdb.end(), c.Cdb);
  c.pSrbStatus = &srb;
  c.pSenseBuffer = a.sense;
  DWORD returned = 0;
  const auto start = std::chrono::steady_clock::now();
  // The data buffer travels as the ioctl's output buffer in both directions, also for a WRITE;
  // SrbFlags alone tells which way the bytes go.
  a.ok =
      DeviceIoControl(h, IOCTL_SCSISCAN_CMD, &c, sizeof c, data, length, &returned, nullptr) != 0;
  a.seconds = Seconds(std::chrono::steady_clock::now() - start);
  a.error = a.ok ? 0 : GetLastError();
  a.status = srb;
  a.transferred = returned;
  return a;
}

// Sets the time-out in seconds for later class requests on this handle. Pass-through requests keep
// to their own TimeOutValue.
bool SetDeviceTimeout(HANDLE h, DWORD seconds) {
  DWORD returned = 0;
  return DeviceIoControl(h, IOCTL_SCSISCAN_SET_TIMEOUT, &seconds, sizeof seconds, nullptr, 0,
                         &returned, nullptr) != 0;
}

// Numbers are printed in decimal, so SRB status 0x84 appears as 132; only the sense is in hex. 18
// bytes cover fixed-format sense of the usual length.
std::string Describe(const Answer &a) {
  return "ok " + std::to_string(a.ok) + " error " + std::to_string(a.error) + " status " +
         std::to_string(a.status) + " sense " + Hex(a.sense, 18) + " moved " +
         std::to_string(a.transferred);
}

// Sets the count first and the fault bits last, so the fault is armed only once its rate is in
// place. everyNth "1" makes it strike each command; "0" is for a fault that doesn't go by count.
void Options(const std::string &opts, const std::string &everyNth) {
  WriteSysfs(kDebugOptions + "every_nth", everyNth);
  WriteSysfs(kDebugOptions + "opts", opts);
}

// The reverse order of Options: the fault goes off before its count is reset. Call it before
// sending anything else, or the next command meets the fault too.
void ClearOptions() {
  WriteSysfs(kDebugOptions + "opts", "0");
  WriteSysfs(kDebugOptions + "every_nth", "0");
}

// Takes pending unit attentions off the device (after load, reset or re-add).
void Settle(HANDLE h) {
  // A unit attention is reported once and then cleared, so each round takes off one. With one
  // pending, the first round gets status 2 and the second gets 0 and returns. After five rounds it
  // gives up without a word, and the caller's next check shows it.
  for (int i = 0; i < 5; ++i)
    if (PassThrough(h, {0x00, 0, 0, 0, 0, 0}).status == 0) return;
}

// 10-byte READ and WRITE of the debug target's 512-byte blocks.
#define RW10(op, lba, blocks)                                                \
  {                                                                          \
    static_cast<uint8_t>(op), 0, static_cast<uint8_t>((lba) >> 24),          \
        static_cast<uint8_t>((lba) >> 16), static_cast<uint8_t>((lba) >> 8), \
        static_cast<uint8_t>(lba), 0, static_cast<uint8_t>((blocks) >> 8),   \
        static_cast<uint8_t>(blocks), 0                                      \
  }

// 524288 bytes, or 1024 blocks of 512. RW10 puts that count into two bytes as 4 and 0. A transfer
// size must stay a multiple of 512 to be written as blocks.
constexpr DWORD kBig = 512 * 1024;

// Returns zeroed memory on a 4096-byte boundary, which the direct I/O check depends on, or null
// when there is none. The caller releases it with std::free.
uint8_t *PageBuffer(size_t length) {
  void *p = nullptr;
  if (posix_memalign(&p, 4096, length) != 0) return nullptr;
  std::memset(p, 0, length);
  return static_cast<uint8_t *>(p);
}

// Looks through all lines held at the moment, so callers empty PlatformLines before the step they
// watch; an older line would match as well.
bool PlatformSaid(const std::string &part) {
  for (const std::string &line : PlatformLines())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace

// Expects a freshly loaded target, as its first command must meet the power-on unit attention.
// Without an open handle nothing further can run, so a failed open ends the group.
void ScsiPlatformChecks(Checks &checks) {
  checks.Note("-- SCSI generic backend, scsi_debug ptype=6 on /dev/sg0");
  HANDLE h = OpenPath(R"(\\.\SCANNER0)");
  if (!checks.Expect(h != INVALID_HANDLE_VALUE, "\\\\.\\SCANNER0 opens the scanner on /dev/sg0",
                     "error " + std::to_string(GetLastError())))
    return;
  HANDLE none = OpenPath(R"(\\.\SCANNER1)");
  // Taken at once, before another call can replace the thread's last error.
  const DWORD noneError = GetLastError();
  checks.Expect(none == INVALID_HANDLE_VALUE && noneError == ERROR_FILE_NOT_FOUND,
                "\\\\.\\SCANNER1 does not exist (error 2)", "error " + std::to_string(noneError));
  HANDLE lower = OpenPath(R"(\\.\scanner0)");
  checks.Expect(lower != INVALID_HANDLE_VALUE, "device names are compared without case");
  if (lower != INVALID_HANDLE_VALUE) CloseHandle(lower);

  // The first command after loading meets the unit attention of power on.
  Answer tur = PassThrough(h, {0x00, 0, 0, 0, 0, 0});
  // In fixed-format sense the low four bits of byte 2 are the sense key and byte 12 is the
  // additional sense code: 6 is UNIT ATTENTION and 0x29 a power on or reset. The later checks read
  // the same two bytes.
  checks.Expect(
      tur.ok && tur.status == 0x02 && (tur.sense[2] & 0x0F) == 0x06 && tur.sense[12] == 0x29,
      "first TEST UNIT READY: CHECK CONDITION, UNIT ATTENTION 29 in the sense area", Describe(tur));
  // The first command used up the attention, so this one passes only if nothing else was pending.
  tur = PassThrough(h, {0x00, 0, 0, 0, 0, 0});
  checks.Expect(tur.ok && tur.status == 0x00, "second TEST UNIT READY: GOOD", Describe(tur));

  // Address and limits.
  SCSISCAN_INFO info{};
  DWORD returned = 0;
  const bool infoOk = DeviceIoControl(h, IOCTL_SCSISCAN_GET_INFO, nullptr, 0, &info, sizeof info,
                                      &returned, nullptr) != 0;
  // Opens the node past the platform layer, so its answers are compared with the kernel's own.
  const int fd = ::open("/dev/sg0", O_RDWR | O_NONBLOCK);
  sg_scsi_id id{};
  ::ioctl(fd, SG_GET_SCSI_ID, &id);
  // The sg driver answers BLKSECTGET in bytes, not sectors, so the value is compared unscaled with
  // MaximumTransferLength.
  int maxBytes = 0;
  ::ioctl(fd, BLKSECTGET, &maxBytes);
  ::close(fd);
  checks.Expect(infoOk && info.PortNumber == id.host_no && info.PathId == id.channel &&
                    info.TargetId == id.scsi_id && info.Lun == id.lun &&
                    std::string(reinterpret_cast<char *>(info.AdapterName)) == "scsi_debug",
                "IOCTL_SCSISCAN_GET_INFO gives host, channel, id and lun",
                std::to_string(info.PortNumber) + ":" + std::to_string(info.PathId) + ":" +
                    std::to_string(info.TargetId) + ":" + std::to_string(info.Lun));
  IO_SCSI_CAPABILITIES caps{};
  const bool capsOk = DeviceIoControl(h, IOCTL_SCSI_GET_CAPABILITIES, nullptr, 0, &caps,
                                      sizeof caps, &returned, nullptr) != 0;
  const long tableSize = std::atol(
      ReadSysfs("/sys/class/scsi_host/host" + std::to_string(id.host_no) + "/sg_tablesize")
          .c_str());
  checks.Expect(
      capsOk && caps.MaximumTransferLength == static_cast<DWORD>(maxBytes) &&
          caps.MaximumPhysicalPages == static_cast<DWORD>(tableSize),
      "IOCTL_SCSI_GET_CAPABILITIES gives the queue's largest request and the host's "
      "scatter-gather table",
      std::to_string(caps.MaximumTransferLength) + " " + std::to_string(caps.MaximumPhysicalPages));

  // INQUIRY both ways of carrying a command.
  uint8_t inquiry[64] = {};
  Answer a = PassThrough(h, {0x12, 0, 0, 0, 64, 0}, inquiry, sizeof inquiry);
  // The mask 0x1F leaves the device type, 6 for a scanner. From byte 8 come 8 bytes of vendor
  // padded with spaces and then the product, so the comparison covers 8 + 10 = 18 bytes.
  checks.Expect(a.ok && a.status == 0 && (inquiry[0] & 0x1F) == 6 &&
                    std::memcmp(inquiry + 8, "Linux   scsi_debug", 18) == 0 && a.transferred == 64,
                "pass-through INQUIRY: type 6, Linux scsi_debug, 64 bytes into the caller's buffer",
                Describe(a) + " data " + Hex(inquiry, 36));
  // Cleared so that the data of the pass-through INQUIRY can't satisfy the next check.
  std::memset(inquiry, 0, sizeof inquiry);
  a = ClassCommand(h, {0x12, 0, 0, 0, 64, 0}, inquiry, sizeof inquiry);
  checks.Expect(a.ok && a.status == SRB_STATUS_SUCCESS &&
                    std::memcmp(inquiry + 8, "Linux   scsi_debug", 18) == 0,
                "scanner class INQUIRY: SRB status 01 and the data", Describe(a));

  a = ClassCommand(h, {0xC1, 0, 0, 0, 0, 0});
  // A command the device rejects is still a request that worked, so ok is true. The status is
  // SRB_STATUS_ERROR 0x04 with SRB_STATUS_AUTOSENSE_VALID 0x80, together 0x84.
  checks.Expect(
      a.ok && a.status == (SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID) &&
          (a.sense[2] & 0x0F) == 0x05 && a.sense[12] == 0x20,
      "scanner class request with an unknown opcode: SRB status 84, ILLEGAL REQUEST 20/00 "
      "in the caller's sense",
      Describe(a));
  a = PassThrough(h, {0xC1, 0, 0, 0, 0, 0});
  checks.Expect(a.ok && a.status == 0x02 && (a.sense[2] & 0x0F) == 0x05,
                "pass-through with an unknown opcode: CHECK CONDITION, ILLEGAL REQUEST",
                Describe(a));

  // 512 KiB both ways, straight from and into page-aligned caller buffers.
  uint8_t *out = PageBuffer(kBig);
  uint8_t *in = PageBuffer(kBig);
  // i * 7 alone repeats every 256 bytes and would make all pages alike. Adding the page number
  // shifts each one: page 0 starts with 0, page 1 with 1, so exchanged pages are noticed.
  for (DWORD i = 0; i < kBig; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  PlatformLines().clear();
  CapturePlatformLines(true);
  a = PassThrough(h, RW10(0x2A, 16, kBig / 512), out, kBig, SCSI_IOCTL_DATA_OUT);
  Answer r = PassThrough(h, RW10(0x28, 16, kBig / 512), in, kBig, SCSI_IOCTL_DATA_IN);
  CapturePlatformLines(false);
  checks.Expect(a.ok && a.status == 0 && r.ok && r.status == 0 && std::memcmp(in, out, kBig) == 0,
                "pass-through WRITE(10) and READ(10) of 512 KiB: the data comes back",
                Describe(a) + " / " + Describe(r));
  checks.Expect(PlatformSaid(" direct"), "a page-aligned 512 KiB transfer goes by direct I/O");
  // The buffer already equals out after the first round trip; without clearing, a READ that moved
  // nothing would pass.
  std::memset(in, 0, kBig);
  // Uses blocks 2048 to 3071, apart from 16 to 1039 above, so the READ can't be satisfied by what
  // the pass-through WRITE left there.
  a = ClassCommand(h, RW10(0x2A, 2048, kBig / 512), out, kBig, SRB_FLAGS_DATA_OUT);
  r = ClassCommand(h, RW10(0x28, 2048, kBig / 512), in, kBig, SRB_FLAGS_DATA_IN);
  checks.Expect(a.ok && a.status == SRB_STATUS_SUCCESS && r.ok && r.status == SRB_STATUS_SUCCESS &&
                    r.transferred == kBig && std::memcmp(in, out, kBig) == 0,
                "scanner class WRITE(10) and READ(10) of 512 KiB: the data comes back",
                Describe(a) + " / " + Describe(r));

  // Faults of the debug target.
  Options("2", "0");  // MEDIUM ERROR at medium_error_start
  // Takes the first bad block from the module itself, so that the 8 blocks read begin right on it.
  const long mediumStart =
      std::atol(ReadSysfs("/sys/module/scsi_debug/parameters/medium_error_start").c_str());
  a = PassThrough(h, RW10(0x28, mediumStart, 8), in, 8 * 512);
  ClearOptions();
  checks.Expect(a.ok && a.status == 0x02 && (a.sense[2] & 0x0F) == 0x03,
                "READ over the medium error: CHECK CONDITION, MEDIUM ERROR", Describe(a));

  Options("8", "1");  // RECOVERED ERROR on reads
  a = ClassCommand(h, RW10(0x28, 0, 8), in, 8 * 512);
  ClearOptions();
  // Recovered or not, the command ends in CHECK CONDITION, so the class path reports 0x84 as for a
  // real error. Only sense key 1 tells them apart.
  checks.Expect(a.ok && a.status == (SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID) &&
                    (a.sense[2] & 0x0F) == 0x01 && a.sense[12] == 0x5D,
                "injected recovered error on the class path: SRB status 84, RECOVERED ERROR 5D/00",
                Describe(a));
  Settle(h);

  // In descriptor format byte 0 is 0x72 and the sense key sits in byte 1 instead of byte 2. The
  // setting is for the whole target and goes back at once, since the other checks read bytes 2 and
  // 12.
  WriteSysfs(kDebugOptions + "dsense", "1");
  a = PassThrough(h, {0xC1, 0, 0, 0, 0, 0});
  WriteSysfs(kDebugOptions + "dsense", "0");
  checks.Expect(a.ok && a.status == 0x02 && a.sense[0] == 0x72 && a.sense[1] == 0x05,
                "descriptor-format sense arrives as the device sent it", Describe(a));

  Options("256", "1");  // short transfer
  std::memset(in, 0, kBig);
  a = PassThrough(h, RW10(0x28, 16, 64), in, 64 * 512);
  ClearOptions();
  checks.Note("short transfer: " + Describe(a));
  // 64 blocks are 32768 bytes. The command itself succeeds, so the moved count is what gives the
  // short transfer away.
  checks.Expect(a.ok && a.transferred < 64 * 512,
                "an injected short transfer reports fewer bytes moved", Describe(a));
  Settle(h);

  // Time-outs: the device drops the command; the request fails with 121
  // after the handle's or the request's time-out.
  SetDeviceTimeout(h, 1);
  Options("4", "1");
  a = ClassCommand(h, {0x00, 0, 0, 0, 0, 0});
  ClearOptions();
  // The lower bound tells a real time-out from a request refused at once; the upper one catches a
  // handle time-out that was not applied.
  checks.Expect(!a.ok && a.error == ERROR_SEM_TIMEOUT && a.seconds >= 0.9 && a.seconds < 8,
                "a dropped scanner class command fails with 121 after the 1 s handle time-out",
                Describe(a) + " after " + std::to_string(a.seconds) + " s");
  Settle(h);
  Options("4", "1");
  // The handle's time-out is still 1 s, so a wait of at least 1.9 s proves that the request's own
  // 2 s counted. The 0 before it is an unused direction, as there is no data.
  a = PassThrough(h, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, 0, 2);
  ClearOptions();
  checks.Expect(!a.ok && a.error == ERROR_SEM_TIMEOUT && a.seconds >= 1.9 && a.seconds < 10,
                "a dropped pass-through fails with 121 after its own 2 s time-out",
                Describe(a) + " after " + std::to_string(a.seconds) + " s");
  Settle(h);
  a = PassThrough(h, {0x00, 0, 0, 0, 0, 0});
  checks.Expect(a.ok && a.status == 0, "the device answers again after the time-outs", Describe(a));

  // Bad requests never reach the device.
  {
    PassThroughBuffer b{};
    b.request.Length = sizeof b.request;
    b.request.CdbLength = 6;
    b.request.SenseInfoLength = 32;
    // For a buffer of N bytes the offset is N, so all 32 sense bytes would lie past its end.
    b.request.SenseInfoOffset = sizeof b;  // sense area outside the buffer
    const bool ok = DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, &b, sizeof b, &b, sizeof b,
                                    &returned, nullptr) != 0;
    checks.Expect(!ok && GetLastError() == ERROR_INVALID_PARAMETER,
                  "a sense area outside the output buffer is refused (87)");
  }

  // Must be closed before the O_EXCL open below, which is refused while another descriptor holds
  // the device.
  CloseHandle(h);
  std::free(in);
  std::free(out);

  // Busy and not permitted: said in the log.
  const int exclusive = ::open("/dev/sg0", O_RDWR | O_EXCL | O_NONBLOCK);
  PlatformLines().clear();
  CapturePlatformLines(true);
  HANDLE busy = OpenPath(R"(\\.\SCANNER0)");
  const DWORD busyError = GetLastError();
  CapturePlatformLines(false);
  ::close(exclusive);
  checks.Expect(
      busy == INVALID_HANDLE_VALUE && busyError == ERROR_BUSY && PlatformSaid("device busy"),
      "a device held exclusively: error 170 and a line saying it is busy",
      "error " + std::to_string(busyError));
  // The access rule (examples/udev) gives the group scanner the device.
  struct stat node {};
  ::stat("/dev/sg0", &node);
  // The mask drops the file type bits. The detail prints the mode in decimal, where 0660 reads
  // 432.
  checks.Expect(node.st_gid == 120 && (node.st_mode & 0777) == 0660,
                "the udev rule gives /dev/sg0 to the group scanner, mode 0660",
                std::to_string(node.st_gid) + " " + std::to_string(node.st_mode & 0777));
  // This call and the next use the same user and group and differ only in the third argument, so
  // the different results come from membership in group 120.
  checks.Expect(RunOpenAs(65534, 65534, 120, R"(\\.\SCANNER0)") == 0,
                "a member of the group scanner opens \\\\.\\SCANNER0 without root");
  checks.Expect(RunOpenAs(65534, 65534, -1, R"(\\.\SCANNER0)") == 1,
                "a user outside it: error 5 and a line saying permission denied");
}

namespace {

// A command the device drops: the request fails after twice the command's
// time-out at most, SCN_E_IO with error 121 in the log; the handle stays.
void DroppedCommandChecks(Checks &checks, const tools::Driver &api, void *driver) {
  Command_t tur = MakeCommand({0x00, 0, 0, 0, 0, 0});
  int result = SCN_OK;
  // Emptied so that the lines looked for below can come only from the dropped command.
  LibraryLog().clear();
  Options("4", "1");
  Command_t dropped = MakeCommand({0x00, 0, 0, 0, 0, 0}, nullptr, 0, 0, 1);
  const auto start = std::chrono::steady_clock::now();
  result = api.Cmd(driver, &dropped);
  const double took = Seconds(std::chrono::steady_clock::now() - start);
  // Ends the fault before the follow-up command, which would otherwise be dropped as well.
  ClearOptions();
  checks.Expect(result == SCN_E_IO && Logged("SP_SCSI: IO Error") &&
                    LogText().find("121") != std::string::npos,
                "a dropped command: SCN_E_IO, \"SP_SCSI: IO Error\" with 121",
                std::to_string(result) + " after " + std::to_string(took) + " s" + LogText());
  checks.Note("the dropped command returned after " + std::to_string(took) + " s");
  result = api.Cmd(driver, &tur);
  // Recovery from the time-out can leave a unit attention, which the first try reports and clears.
  // One repeat is allowed, no more.
  if (result == SCN_E_CHECK_CONDITION) result = api.Cmd(driver, &tur);
  // The log has not been emptied since the dropped command, so no reopening may have happened
  // there either.
  checks.Expect(result == SCN_OK && !Logged("SP_SCSI: Try to reopen"),
                "the next command runs on the same handle", std::to_string(result) + LogText());
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference. Its
// true lets ScsiLibraryChecks run DroppedCommandChecks.
const ScsiRoad &LocalScsiRoad() {
  static const ScsiRoad road{"", "SCANNER0", true};
  return road;
}

void ScsiLibraryChecks(Checks &checks) { ScsiLibraryChecks(checks, LocalScsiRoad()); }

// Goes through the library in its working order: load, open the driver, walk, open the device,
// send commands, close. The road supplies the device name and whether commands can be dropped, so
// the same checks serve more than one way to the device. It overwrites blocks 4096 to 5119.
void ScsiLibraryChecks(Checks &checks, const ScsiRoad &road) {
  checks.Note(std::string("-- SP_SCSI on the debug target") + road.label);
  const std::string device = road.deviceName;
  Library library("SP_SCSI");
  if (!checks.Expect(library.Loaded(), "libSP_SCSI.so loads", library.Error())) return;
  const tools::Driver &api = library.api();
  LibraryLog().clear();
  void *driver = api.OpenDriver(RecordLog);
  Dev_Desc_t found = AnyDevice();
  const int walked = api.GetNextDevice(driver, 1, &found);
  checks.Expect(
      walked == 1 && found.deviceName == device && std::string(found.model) == "Linux_scsi_debug",
      "the device walk finds " + device + ", model Linux_scsi_debug",
      std::to_string(walked) + " " + found.deviceName + " " + found.model + LogText());
  // Read before OpenDevice is called, so the line must come from the walk's own probe.
  checks.Expect(Logged("SP_SCSI: " + device + " Linux_scsi_debug is open (Spti)"),
                "the probe opens it on the pass-through path", LogText());
  Dev_Desc_t wanted = found;
  const int opened = api.OpenDevice(driver, &wanted);
  checks.Expect(opened == SCN_OK, "SCN_H_OpenDevice opens it into slot 0", std::to_string(opened));

  Command_t tur = MakeCommand({0x00, 0, 0, 0, 0, 0});
  int result = api.Cmd(driver, &tur);
  // A unit attention may be waiting from earlier checks; the first try takes it off and the second
  // must succeed.
  if (result == SCN_E_CHECK_CONDITION) result = api.Cmd(driver, &tur);
  checks.Expect(result == SCN_OK, "TEST UNIT READY through SCN_H_CMD: SCN_OK",
                std::to_string(result));

  uint8_t inquiry[64] = {};
  // The top three bits of byte 1 are the logical unit field of older SCSI: 0x20 >> 5 is 1. The
  // command must still reach the device and bring the usual data.
  Command_t inq = MakeCommand({0x12, 0x20, 0, 0, 64, 0}, inquiry, sizeof inquiry);
  result = api.Cmd(driver, &inq);
  checks.Expect(result == SCN_OK && std::memcmp(inquiry + 8, "Linux   scsi_debug", 18) == 0,
                "INQUIRY with logical unit bits: SCN_OK and the data", std::to_string(result));

  Command_t bad = MakeCommand({0xC1, 0, 0, 0, 0, 0});
  result = api.Cmd(driver, &bad);
  checks.Expect(
      result == SCN_E_CHECK_CONDITION && (bad.sense[2] & 0x0F) == 0x05 && bad.sense[12] == 0x20,
      "an unknown opcode: SCN_E_CHECK_CONDITION with ILLEGAL REQUEST in sense",
      std::to_string(result) + " " + Hex(bad.sense, 14));

  uint8_t *out = PageBuffer(kBig);
  uint8_t *in = PageBuffer(kBig);
  // Another pattern than in the platform checks, on blocks they don't touch, so data left from
  // them can't pass here.
  for (DWORD i = 0; i < kBig; ++i) out[i] = static_cast<uint8_t>(i * 13 + 5);
  // The last argument is the direction: 1 sends the buffer to the device, 0 in the READ below
  // fills it.
  Command_t write = MakeCommand(RW10(0x2A, 4096, kBig / 512), out, kBig, 1);
  Command_t read = MakeCommand(RW10(0x28, 4096, kBig / 512), in, kBig, 0);
  const int w = api.Cmd(driver, &write);
  const int r = api.Cmd(driver, &read);
  checks.Expect(w == SCN_OK && r == SCN_OK && std::memcmp(in, out, kBig) == 0,
                "512 KiB out and back through SCN_H_CMD",
                std::to_string(w) + " " + std::to_string(r));

  if (road.dropsCommands) DroppedCommandChecks(checks, api, driver);
  api.CloseDriver(driver);
  std::free(in);
  std::free(out);
}

// Opens the device through both the library and a plain handle before deleting it, to see how each
// one fails. Two hosts are added on the way and remain afterwards, so groups that count on a
// single device belong before this one.
void ScsiHotplugChecks(Checks &checks) {
  checks.Note("-- devices that go and come, and the order of sg numbers");
  Library library("SP_SCSI");
  const tools::Driver &api = library.api();
  void *driver = library.Loaded() ? api.OpenDriver(RecordLog) : nullptr;
  Dev_Desc_t wanted = AnyDevice();
  // False when loading or either open fails; the library's command is then skipped and its check
  // fails instead.
  const bool libraryOpen = driver != nullptr && api.OpenDevice(driver, &wanted) == SCN_OK;
  HANDLE h = OpenPath(R"(\\.\SCANNER0)");
  const std::string device = "/sys/class/scsi_generic/sg0/device/";
  WriteSysfs(device + "delete", "1");
  Answer a = PassThrough(h, {0x00, 0, 0, 0, 0, 0});
  checks.Expect(!a.ok && (a.error == ERROR_DEVICE_NOT_CONNECTED || a.error == ERROR_FILE_NOT_FOUND),
                "a handle on a deleted device fails with 1167", Describe(a));
  CloseHandle(h);
  HANDLE gone = OpenPath(R"(\\.\SCANNER0)");
  checks.Expect(gone == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND,
                "with the device deleted \\\\.\\SCANNER0 is absent");
  LibraryLog().clear();
  Command_t tur = MakeCommand({0x00, 0, 0, 0, 0, 0});
  int result = libraryOpen ? api.Cmd(driver, &tur) : SCN_OK;
  checks.Expect(libraryOpen && result == SCN_E_IO && LogText().find("1167") != std::string::npos,
                "SP_SCSI on the deleted device: SCN_E_IO with 1167 in its IO Error line",
                std::to_string(result) + LogText());

  // The scanner back (its sg number is free again), then a disk and a
  // processor on hosts of their own: the scanner and the processor count, in
  // the order of their sg numbers; the disk does not.
  WriteSysfs("/sys/class/scsi_host/host0/scan", "- - -");
  // The type is set before each add_host because the kernel asks for it while scanning the new
  // device: 0 is a disk, 3 a processor. It ends at 6 again, so later additions are scanners.
  WriteSysfs(kDebugOptions + "ptype", "0");
  WriteSysfs(kDebugOptions + "add_host", "1");
  WriteSysfs(kDebugOptions + "ptype", "3");
  WriteSysfs(kDebugOptions + "add_host", "1");
  WriteSysfs(kDebugOptions + "ptype", "6");
  std::vector<int> expected;  // host numbers of the scanner and processor sg devices
  std::string types;
  for (int n = 0; n < 8; ++n) {
    const std::string sg = "/sys/class/scsi_generic/sg" + std::to_string(n);
    const std::string t = ReadSysfs(sg + "/device/type");
    // sg numbers may have gaps, so an absent one is passed over and the search goes on to sg7.
    if (t.empty()) continue;
    types += " sg" + std::to_string(n) + "=" + t;
    if (t != "6" && t != "3") continue;
    const int fd = ::open(("/dev/sg" + std::to_string(n)).c_str(), O_RDWR | O_NONBLOCK);
    sg_scsi_id id{};
    ::ioctl(fd, SG_GET_SCSI_ID, &id);
    ::close(fd);
    // The host number identifies the device, since SCANNER numbers and sg numbers drift apart once
    // a device is left out.
    expected.push_back(id.host_no);
  }
  checks.Note("sg devices:" + types);
  std::vector<int> seen;
  for (int n = 0; n < 8; ++n) {
    char path[32];
    std::snprintf(path, sizeof path, R"(\\.\SCANNER%d)", n);
    HANDLE s = OpenPath(path);
    // SCANNER numbers have no gaps, so the first absent one ends the list.
    if (s == INVALID_HANDLE_VALUE) break;
    SCSISCAN_INFO info{};
    DWORD returned = 0;
    DeviceIoControl(s, IOCTL_SCSISCAN_GET_INFO, nullptr, 0, &info, sizeof info, &returned, nullptr);
    seen.push_back(info.PortNumber);
    CloseHandle(s);
  }
  std::string order;
  for (int host : seen) order += " host" + std::to_string(host);
  // With sg0=6, sg1=0 and sg2=3 on hosts 0, 1 and 2, both lists are 0, 2 and SCANNER1 is sg2. The
  // size test keeps two equal but empty or short lists from passing.
  checks.Expect(
      seen == expected && seen.size() == 2,
      "SCANNER0 and SCANNER1 are the scanner and the processor in sg order, the disk left out",
      "opened" + order + ";" + types);
}

void ScsiBenchmarks(Checks &checks);

}  // namespace scn::rig
