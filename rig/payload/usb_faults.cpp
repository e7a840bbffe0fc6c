// What goes wrong on a real USB road: the still-image framework's list, time-outs
// and lock between processes, a stalled pipe that a reset clears, and the
// gadget going away and coming back; and the USB benchmarks beside a bare
// libusb loop on the same gadget.
#include <libusb-1.0/libusb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/linux/machine.h"
#include "usb.h"
// The device records need the Win32 types first.
#include "platform/devices.h"

namespace scn::rig {

namespace {

std::u16string Wide(const char *text) {
  std::u16string out;
  for (const char *p = text; *p != 0; ++p) out += static_cast<char16_t>(*p);
  return out;
}

std::string Narrow(const SCN_WCHAR *text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

struct Session : LibrarySession {
  using LibrarySession::LibrarySession;
  int Tur() { return Cmd(MakeCommand({0x00, 0, 0, 0, 0, 0})); }
};

void StillImageChecks(Checks &checks) {
  const UsbFramingCase &c = UsbFramingCases()[0];
  Gadget gadget;
  if (!checks.Expect(gadget.Start(c.vendor, c.product, c.productText),
                     "still image: the gadget comes up"))
    return;
  IStillImageW *sti = nullptr;
  const HRESULT created = StiCreateInstanceW(nullptr, STI_VERSION, &sti, nullptr);
  DWORD count = 0;
  void *list = nullptr;
  const HRESULT listed =
      created >= 0 ? sti->lpVtbl->GetDeviceList(sti, 0, 0, &count, &list) : created;
  std::string port, local, internal;
  if (listed >= 0 && count >= 1) {
    const auto *record = static_cast<STI_DEVICE_INFORMATIONW *>(list);
    port = Narrow(record->pszPortName);
    local = Narrow(record->pszLocalName);
    internal = Narrow(record->szDeviceInternalName);
  }
  if (list != nullptr) LocalFree(list);
  checks.Expect(listed >= 0 && count == 1 && port == R"(\\.\Usbscan-1-1)" && local == c.productText,
                "still image: the list names the gadget by its place on the bus, its product "
                "string as friendly name",
                std::to_string(count) + " " + port + " " + local + " " + internal);

  const std::u16string portName = Wide(port.c_str());
  HANDLE h = CreateFileW(portName.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  DEVICE_DESCRIPTOR descriptor{};
  DWORD returned = 0;
  const bool described =
      DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, &descriptor, sizeof descriptor, &descriptor,
                      sizeof descriptor, &returned, nullptr) != 0;
  checks.Expect(
      described && descriptor.usVendorId == c.vendor && descriptor.usProductId == c.product,
      "still image: IOCTL_GET_DEVICE_DESCRIPTOR gives the ids");
  // Nothing to read: the read waits out the time-out set for it.
  USBSCAN_TIMEOUT timeouts{1, 1, 0};
  DeviceIoControl(h, IOCTL_SET_TIMEOUT, &timeouts, sizeof timeouts, nullptr, 0, &returned, nullptr);
  uint8_t buffer[64];
  const auto start = std::chrono::steady_clock::now();
  const bool gotData = ReadFile(h, buffer, sizeof buffer, &returned, nullptr) != 0;
  const DWORD readError = GetLastError();
  const double took = Seconds(std::chrono::steady_clock::now() - start);
  checks.Expect(!gotData && readError == ERROR_SEM_TIMEOUT && took >= 0.9 && took < 5,
                "still image: a read with nothing to send fails with 121 after the 1 s set",
                std::to_string(readError) + " after " + std::to_string(took) + " s");
  DWORD pipe = READ_DATA_PIPE;
  checks.Expect(
      DeviceIoControl(h, IOCTL_RESET_PIPE, &pipe, sizeof pipe, nullptr, 0, &returned, nullptr) != 0,
      "still image: IOCTL_RESET_PIPE of the read pipe");
  CloseHandle(h);

  // The device lock: a second holder waits at most its time-out.
  const std::u16string name = Wide(internal.c_str());
  IStiDevice *first = nullptr;
  IStiDevice *second = nullptr;
  sti->lpVtbl->CreateDevice(sti, const_cast<SCN_WCHAR *>(name.c_str()), STI_DEVICE_CREATE_DATA,
                            &first, nullptr);
  sti->lpVtbl->CreateDevice(sti, const_cast<SCN_WCHAR *>(name.c_str()), STI_DEVICE_CREATE_DATA,
                            &second, nullptr);
  if (checks.Expect(first != nullptr && second != nullptr, "still image: CreateDevice")) {
    const HRESULT a = first->lpVtbl->LockDevice(first, 1000);
    const auto t0 = std::chrono::steady_clock::now();
    const HRESULT b = second->lpVtbl->LockDevice(second, 500);
    const double waited = Seconds(std::chrono::steady_clock::now() - t0);
    first->lpVtbl->UnLockDevice(first);
    const HRESULT c2 = second->lpVtbl->LockDevice(second, 500);
    second->lpVtbl->UnLockDevice(second);
    checks.Expect(a == 0 && b == HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION) && waited >= 0.45 &&
                      waited < 2 && c2 == 0,
                  "still image: a second holder waits 0.5 s and fails, then gets the lock",
                  std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c2) +
                      " after " + std::to_string(waited) + " s");
    // Between processes: a child holds the lock for a second.
    int ready[2];
    if (pipe2(ready, 0) == 0) {
      const pid_t child = fork();
      if (child == 0) {
        // The lock alone: libusb does not cross a fork.
        auto mine = platform::MachineDeviceLock(name);
        const bool locked = mine->Lock(1000) == 0;
        [[maybe_unused]] ssize_t n = write(ready[1], locked ? "L" : "F", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        mine->Unlock();
        _exit(0);
      }
      char byte = 0;
      [[maybe_unused]] ssize_t n = read(ready[0], &byte, 1);
      const HRESULT refused = first->lpVtbl->LockDevice(first, 200);
      const auto t1 = std::chrono::steady_clock::now();
      const HRESULT granted = first->lpVtbl->LockDevice(first, 5000);
      const double after = Seconds(std::chrono::steady_clock::now() - t1);
      first->lpVtbl->UnLockDevice(first);
      waitpid(child, nullptr, 0);
      close(ready[0]);
      close(ready[1]);
      checks.Expect(byte == 'L' && refused == HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION) &&
                        granted == 0 && after > 0.3 && after < 4,
                    "still image: the lock holds between processes and is granted once given back",
                    std::string(1, byte) + " " + std::to_string(refused) + " " +
                        std::to_string(granted) + " after " + std::to_string(after) + " s");
    }
  }
  if (first != nullptr) first->lpVtbl->Release(first);
  if (second != nullptr) second->lpVtbl->Release(second);
  if (sti != nullptr) sti->lpVtbl->Release(sti);
}

// The first data read after the probe's INQUIRY fails on the device, which
// stalls its bulk-in pipe.
const char *kStallFirstCommandRead =
    R"([{"op": "read", "phase": "data", "error": 31, "times": 1, "skip": 1}])";

struct StallCase {
  const char *library;
  size_t framing;    // index in UsbFramingCases()
  int result;        // of the INQUIRY that meets the stall
  const char *said;  // the log line's text after the library and device name
  bool recovers;     // the library resets the pipes, and commands run again
};

}  // namespace

void UsbStallChecks(Checks &checks, const UsbRoad &road) {
  const StallCase cases[] = {
      // The header framing resets the pipes and fetches the sense.
      {"SP_QZUSB", 0, SCN_E_CHECK_CONDITION, "", true},
      {"SP_USB", 0, SCN_E_CHECK_CONDITION, "", true},
      // "C": a transfer failure; the recovery resets both slots' pipes.
      {"SP_USB", 1, SCN_E_TRANSFER, "SCNRIG_Rig_C_0 Read Data Failed", true},
      // "KFXC": the REQUEST SENSE meets the stall too and ends in CHECK
      // CONDITION as well, which counts as fetched; nothing resets the pipe,
      // so later commands meet what the device still holds.
      {"SP_USB", 3, SCN_E_CHECK_CONDITION, "SCNRIG_Rig_KFXC_0 Read Data Failed", false},
  };
  for (const StallCase &s : cases) {
    const UsbFramingCase &c = UsbFramingCases()[s.framing];
    const std::string tag = std::string(s.library) + " " + c.name + road.label + ": ";
    const std::string said =
        *s.said == 0 ? "" : std::string(s.library) + " " + road.stiName + " " + s.said;
    Gadget gadget;
    if (!checks.Expect(road.bringUp(gadget, c, kStallFirstCommandRead),
                       tag + "the gadget comes up with a stall planned"))
      continue;
    LibraryLog().clear();
    Session session(s.library);
    const bool open = session.OpenFirst();
    uint8_t inquiry[64] = {};
    const int r = session.Cmd(MakeCommand({0x12, 0, 0, 0, 64, 0}, inquiry, sizeof inquiry));
    // A device whose pipe stalled may still hold an answer it could not send;
    // what the host meets until the pipes are reset is the device's affair.
    std::string after;
    bool runs = !s.recovers;
    for (int i = 0; i < 4 && !runs; ++i) {
      const int t = session.Tur();
      after += " " + std::to_string(t);
      runs = t == SCN_OK;
    }
    checks.Expect(open && r == s.result && Logged(said) && runs,
                  tag + "a stalled data pipe: " + tools::ResultName(s.result) +
                      (s.recovers ? ", and once the pipes are reset commands run again" : ""),
                  std::to_string(r) + " then" + after + LogText());
  }
}

namespace {

void AwayAndBackChecks(Checks &checks) {
  const UsbFramingCase &c = UsbFramingCases()[1];
  for (const char *library : {"SP_QZUSB", "SP_USB"}) {
    const std::string tag = std::string(library) + " " + c.name + ": ";
    Gadget gadget;
    if (!checks.Expect(gadget.Start(c.vendor, c.product, c.productText),
                       tag + "the gadget comes up"))
      continue;
    LibraryLog().clear();
    Session session(library);
    const bool open = session.OpenFirst() && session.Tur() == SCN_OK;
    HANDLE raw = CreateFileA(R"(\\.\QZUSBSC0)", GENERIC_READ | GENERIC_WRITE, 3, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    gadget.Stop();
    DWORD written = 0;
    const bool wrote = WriteFile(raw, "x", 1, &written, nullptr) != 0;
    const DWORD writeError = GetLastError();
    CloseHandle(raw);
    if (std::string(library) == "SP_QZUSB")
      checks.Expect(!wrote && writeError == ERROR_DEVICE_NOT_CONNECTED,
                    "a handle on a device that went away fails with 1167",
                    std::to_string(writeError));
    const int gone = session.Tur();
    const int stillGone = session.Tur();
    const int expectGone = std::string(library) == "SP_QZUSB" ? SCN_E_DEVICE_LOST : SCN_E_TRANSFER;
    checks.Expect(open && gone == expectGone && stillGone == expectGone,
                  tag + "the gadget gone: " + tools::ResultName(expectGone),
                  std::to_string(gone) + " " + std::to_string(stillGone) + LogText());
    const bool back = gadget.Start(c.vendor, c.product, c.productText);
    LibraryLog().clear();
    const int again = session.Tur();
    checks.Expect(back && again == SCN_OK && Logged(std::string(library) + " Try to reopen"),
                  tag + "the gadget back: the next command reopens and runs",
                  std::to_string(again) + LogText());
  }
}

}  // namespace

void UsbFaultChecks(Checks &checks) {
  checks.Note("-- USB: still image, stalls, the gadget going away and coming back");
  StillImageChecks(checks);
  UsbStallChecks(checks, LocalUsbRoad());
  AwayAndBackChecks(checks);
}

// --- benchmarks ---

namespace {

constexpr uint32_t kBig = 512 * 1024;

// A bare loop on the gadget: libusb and the "C" framing's packets by hand.
class BareUsb {
 public:
  bool Open(uint16_t vendor, uint16_t product) {
    if (libusb_init(&context_) != 0) return false;
    handle_ = libusb_open_device_with_vid_pid(context_, vendor, product);
    if (handle_ == nullptr) return false;
    // The library's handle lets the interface go a moment after its last close.
    for (int i = 0; i < 100; ++i) {
      if (libusb_claim_interface(handle_, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  ~BareUsb() {
    if (handle_ != nullptr) {
      libusb_release_interface(handle_, 0);
      libusb_close(handle_);
    }
    if (context_ != nullptr) libusb_exit(context_);
  }
  bool Command(std::initializer_list<uint8_t> cdb, uint8_t *data, uint32_t length, bool out) {
    uint8_t block[31] = {0x43};
    std::copy(cdb.begin(), cdb.end(), block + 19);
    int moved = 0;
    if (libusb_bulk_transfer(handle_, 0x02, block, sizeof block, &moved, 20000) != 0) return false;
    if (length != 0 && libusb_bulk_transfer(handle_, out ? 0x02 : 0x81, data,
                                            static_cast<int>(length), &moved, 20000) != 0)
      return false;
    uint8_t status[13];
    return libusb_bulk_transfer(handle_, 0x81, status, sizeof status, &moved, 20000) == 0 &&
           status[9] == 0;
  }

 private:
  libusb_context *context_ = nullptr;
  libusb_device_handle *handle_ = nullptr;
};

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Seconds per call over one batch.
double Batch(int calls, const std::function<bool()> &call, bool &ok) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) ok = call() && ok;
  return Seconds(std::chrono::steady_clock::now() - start) / calls;
}

void Report(Checks &checks, const std::string &what, const std::vector<double> &bare,
            const std::vector<double> &ours, const std::vector<double> &ratios, double bytes,
            bool ok) {
  const double b = Median(bare);
  const double o = Median(ours);
  const double ratio = Median(ratios);
  char line[400];
  if (bytes > 0)
    std::snprintf(line, sizeof line,
                  "benchmark %-26s bare libusb %7.1f MiB/s  ours %7.1f MiB/s  ratio %.3f (goal "
                  "within 2 %%: %s)",
                  what.c_str(), bytes / b / 1048576, bytes / o / 1048576, ratio,
                  ratio <= 1.02 ? "met" : "missed");
  else
    std::snprintf(
        line, sizeof line,
        "benchmark %-26s bare libusb %7.1f us  ours %7.1f us  ratio %.3f, %+.1f us a call "
        "(goal within 5 %%: %s)",
        what.c_str(), b * 1e6, o * 1e6, ratio, (ratio - 1) * b * 1e6,
        ratio <= 1.05 ? "met" : "missed");
  checks.Note(line);
  checks.Expect(ok, "benchmark " + what + ": every call succeeded");
  // Far off the goal in throughput means a copy of the data crept in, not
  // noise. A command's fixed cost is only reported: under emulation it is
  // all the machine's load.
  if (bytes > 0)
    checks.Expect(ratio < 1.5, "benchmark " + what + ": no copy of the data",
                  std::to_string(ratio));
}

// A breakdown line: the median time of one part of a command.
void Part(Checks &checks, const std::string &what, const std::vector<double> &times) {
  char line[200];
  std::snprintf(line, sizeof line, "  %-58s %7.1f us", what.c_str(), Median(times) * 1e6);
  checks.Note(line);
}

// The "C" framing's TEST UNIT READY through the platform by hand, on a
// handle: the command block out, the status block in.
bool PlatformTur(HANDLE h) {
  uint8_t block[31] = {0x43};
  uint8_t status[13] = {};
  DWORD moved = 0;
  return WriteFile(h, block, sizeof block, &moved, nullptr) != 0 &&
         ReadFile(h, status, sizeof status, &moved, nullptr) != 0 && status[9] == 0;
}

// The "C" framing's SEND(10) of length bytes by hand: the command block, the
// data, the status block.
bool PlatformSend(HANDLE h, uint8_t *data, uint32_t length) {
  uint8_t block[31] = {0x43};
  const uint8_t cdb[10] = {0x2A, 0, 0x03, 0, 0, 0, 0x08, 0x00, 0x00, 0};
  std::copy(cdb, cdb + sizeof cdb, block + 19);
  uint8_t status[13] = {};
  DWORD moved = 0;
  return WriteFile(h, block, sizeof block, &moved, nullptr) != 0 &&
         WriteFile(h, data, length, &moved, nullptr) != 0 &&
         ReadFile(h, status, sizeof status, &moved, nullptr) != 0 && status[9] == 0;
}

}  // namespace

// The bare loop and the library cannot hold the interface at once, so each
// round is one window of the bare loop and one of the library (the library's
// window first in every other round), the library's device let go at the end
// of its window; the figure is the median of the rounds' ratios. The
// library's window also times the platform's parts of a command, for the
// breakdown of the difference.
void UsbBenchmarks(Checks &checks) {
  const UsbFramingCase &c = UsbFramingCases()[1];  // "C"
  checks.Note(std::string("-- benchmarks: SP_QZUSB and SP_USB beside a bare libusb loop, ") +
              c.name);
  Gadget gadget;
  if (!checks.Expect(gadget.Start(c.vendor, c.product, c.productText),
                     "bench: the gadget comes up"))
    return;
  std::vector<uint8_t> data(kBig);
  for (uint32_t i = 0; i < kBig; ++i) data[i] = static_cast<uint8_t>(i);
  constexpr int kRounds = 41;
  constexpr int kTurs = 20;
  constexpr int kTurns = 4;
  constexpr int kSends = 8;
  const Command_t send =
      MakeCommand({0x2A, 0, 0x03, 0, 0, 0, 0x08, 0x00, 0x00, 0}, data.data(), kBig, 1);
  for (const char *library : {"SP_QZUSB", "SP_USB"}) {
    const bool qz = std::string(library) == "SP_QZUSB";
    const char *path = qz ? R"(\\.\QZUSBSC0)" : R"(\\.\Usbscan-1-1)";
    const std::u16string wide(path, path + std::strlen(path));
    std::vector<double> bareTur, oursTur, bareSend, oursSend, turRatios, sendRatios;
    std::vector<double> sendOverPlatform;
    std::vector<double> kept, keptRatios, wholes, openClose, opens, closes, clock, locks,
        timeoutSets, own;
    bool ok = true;
    for (int round = 0; round < kRounds; ++round) {
      double b = 0, o = 0, bs = 0, os = 0, k = 0, oc = 0;
      for (int window = 0; window < 2; ++window) {
        if ((window == 0) == (round % 2 == 0)) {
          BareUsb bare;
          ok = bare.Open(c.vendor, c.product) && ok;
          // A few commands first: the first after a claim are slower.
          Batch(
              5,
              [&] {
                return bare.Command({0x00, 0, 0, 0, 0, 0}, nullptr, 0, false);
              },
              ok);
          b = Batch(
              kTurs,
              [&] {
                return bare.Command({0x00, 0, 0, 0, 0, 0}, nullptr, 0, false);
              },
              ok);
          bs = Batch(
              kSends,
              [&] {
                return bare.Command({0x2A, 0, 0x03, 0, 0, 0, 0x08, 0x00, 0x00, 0}, data.data(),
                                    kBig, true);
              },
              ok);
          continue;
        }
        {
          Session session(library);
          ok = session.OpenFirst() && ok;
          // The platform's parts, on the device the library holds (or lets
          // linger), between the library's batches.
          HANDLE h = INVALID_HANDLE_VALUE;
          const auto open = [&] {
            h = qz ? CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0,
                                 nullptr)
                   : CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
            return h != INVALID_HANDLE_VALUE;
          };
          Batch(
              5, [&] { return session.Tur() == SCN_OK; }, ok);
          ok = open() && ok;
          // SP_USB takes the still-image device lock around each command.
          IStillImageW *sti = nullptr;
          IStiDevice *device = nullptr;
          if (!qz && StiCreateInstanceW(nullptr, STI_VERSION, &sti, nullptr) >= 0) {
            const std::u16string name = u"Usbscan-1-1";
            sti->lpVtbl->CreateDevice(sti, const_cast<SCN_WCHAR *>(name.c_str()),
                                      STI_DEVICE_CREATE_DATA, &device, nullptr);
            // Once before the batches, as SP_USB's first command does: the
            // first lock of an IStiDevice opens the lock's file.
            if (device != nullptr && device->lpVtbl->LockDevice(device, 1000) == 0)
              device->lpVtbl->UnLockDevice(device);
          }
          // The library and the platform's parts in turns, so that both meet
          // the same moments of the machine.
          double lk = 0, st = 0, whole = 0;
          for (int turn = 0; turn < kTurns; ++turn) {
            o += Batch(
                     kTurs / kTurns, [&] { return session.Tur() == SCN_OK; }, ok) /
                 kTurns;
            k += Batch(
                     kTurs / kTurns, [&] { return PlatformTur(h); }, ok) /
                 kTurns;
            if (qz)
              whole += Batch(
                           kTurs / kTurns,
                           [&] {
                             HANDLE one = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 3,
                                                      nullptr, OPEN_EXISTING, 0, nullptr);
                             const bool done = one != INVALID_HANDLE_VALUE && PlatformTur(one);
                             CloseHandle(one);
                             return done;
                           },
                           ok) /
                       kTurns;
            if (!qz)
              st += Batch(
                        kTurs / kTurns,
                        [&] {
                          USBSCAN_TIMEOUT timeouts{1, 1, 0};
                          DWORD returned = 0;
                          return DeviceIoControl(h, IOCTL_SET_TIMEOUT, &timeouts, sizeof timeouts,
                                                 nullptr, 0, &returned, nullptr) != 0;
                        },
                        ok) /
                    kTurns;
            if (device != nullptr)
              lk += Batch(
                        kTurs / kTurns,
                        [&] {
                          return device->lpVtbl->LockDevice(device, 1000) == 0 &&
                                 device->lpVtbl->UnLockDevice(device) == 0;
                        },
                        ok) /
                    kTurns;
          }
          if (device != nullptr) device->lpVtbl->Release(device);
          if (sti != nullptr) sti->lpVtbl->Release(sti);
          double ls = 0, ps = 0;
          // SEND(10) by the library and by hand in turns, which goes first
          // turning round with each pair.
          for (int i = 0; i < kSends; ++i) {
            const auto library = [&] {
              ls += Batch(
                        1, [&] { return session.Cmd(send) == SCN_OK; }, ok) /
                    kSends;
            };
            const auto byHand = [&] {
              ps += Batch(
                        1, [&] { return PlatformSend(h, data.data(), kBig); }, ok) /
                    kSends;
            };
            if ((i + round) % 2 == 0) {
              library();
              byHand();
            } else {
              byHand();
              library();
            }
          }
          sendOverPlatform.push_back(ls / ps);
          if (qz) wholes.push_back(whole);
          if (!qz) {
            locks.push_back(lk);
            timeoutSets.push_back(st);
          }
          CloseHandle(h);
          if (qz) {
            oc = Batch(
                kTurs, [&] { return open() && CloseHandle(h) != 0; }, ok);
            double opening = 0, closing = 0;
            for (int i = 0; i < kTurs; ++i) {
              const auto t0 = std::chrono::steady_clock::now();
              ok = open() && ok;
              const auto t1 = std::chrono::steady_clock::now();
              CloseHandle(h);
              const auto t2 = std::chrono::steady_clock::now();
              opening += Seconds(t1 - t0);
              closing += Seconds(t2 - t1);
            }
            opens.push_back(opening / kTurs);
            closes.push_back(closing / kTurs);
            clock.push_back(Batch(
                kTurs,
                [] { return std::chrono::steady_clock::now().time_since_epoch().count() != 0; },
                ok));
          }
          os = Batch(
              kSends, [&] { return session.Cmd(send) == SCN_OK; }, ok);
        }
        platform::LetLingeringUsbDevicesGo();
      }
      turRatios.push_back(o / b);
      sendRatios.push_back(os / bs);
      keptRatios.push_back(k / b);
      bareTur.push_back(b);
      oursTur.push_back(o);
      bareSend.push_back(bs);
      oursSend.push_back(os);
      kept.push_back(k);
      own.push_back(o - k - oc - (qz ? 0 : locks.back() + 2 * timeoutSets.back()));
      if (qz) openClose.push_back(oc);
    }
    Report(checks, std::string(library) + " TEST UNIT READY", bareTur, oursTur, turRatios, 0, ok);
    char line[200];
    std::snprintf(line, sizeof line,
                  "  where a TEST UNIT READY's time goes, medians of %d rounds (platform's "
                  "transfers / bare: ratio %.3f):",
                  kRounds, Median(keptRatios));
    checks.Note(line);
    Part(checks, "bare libusb: the command's two transfers", bareTur);
    Part(checks, "platform: the same two transfers on an open handle", kept);
    if (qz) {
      Part(checks, "platform: CreateFileA, the two transfers, CloseHandle", wholes);
      Part(checks, "platform: CreateFileA and CloseHandle of the path", openClose);
      Part(checks, "  CreateFileA alone (timed with the clock below)", opens);
      Part(checks, "  CloseHandle alone (timed with the clock below)", closes);
      Part(checks, "  one reading of the clock", clock);
    } else {
      Part(checks, "platform: the still-image device lock taken and given back", locks);
      std::vector<double> twice;
      for (double t : timeoutSets) twice.push_back(2 * t);
      Part(checks, "platform: IOCTL_SET_TIMEOUT, twice a command", twice);
    }
    Part(checks, std::string(library) + ": the library's own work (the rest)", own);
    Report(checks, std::string(library) + " SEND(10) 512 KiB", bareSend, oursSend, sendRatios, kBig,
           ok);
    std::snprintf(line, sizeof line,
                  "  SEND(10) 512 KiB by the library beside the same transfers by hand through "
                  "the platform, in turns: ratio %.3f",
                  Median(sendOverPlatform));
    checks.Note(line);
  }
}

}  // namespace scn::rig
