/*
 * Simulates a USB still-image scanner, from the framework's device list and lock down to the
 * transfers on its pipes. A request enters through a StiHandle, which checks that the device is
 * still the one it opened, takes the device's mutex and passes the call to the class rules; these
 * come back through StiPipes to StiDevice::Transfer, which applies faults and feeds the framing
 * decoder and the model behind it. Handles and locks keep only a weak token, so they fail once the
 * device is gone. The device's mutex guards its names, lock levels, stalls, event log and
 * simulated clock, and is taken again by nested calls such as Record, so it has to be recursive.
 * The framework-wide faults have a separate mutex.
 */
#include "platform/bench/sti_device.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/bench/bench.h"
#include "platform/classes/scsi_scanner.h"
#include "platform/instrument/instrument.h"
#include "platform/lasting.h"
#include "platform/locks.h"
#include "platform/recording/player.h"
#include "platform/utf16.h"

namespace scn::bench {

namespace {

constexpr DWORD kLockViolation = 33;  // ERROR_LOCK_VIOLATION: STIERR_DEVICE_LOCKED
constexpr DWORD kNotLocked = 158;     // ERROR_NOT_LOCKED: STIERR_NEEDS_LOCK

// Built on first use, because the section registration below is a static object and other static
// initialisers may get here before this file's own have run.
scn::platform::Mutex &StillImageFaultsMutex() {
  static auto *mutex = platform::Lasting(new scn::platform::Mutex);
  return *mutex;
}

FaultList &StillImageFaultList() {
  static auto *faults = platform::Lasting(new FaultList);
  return *faults;
}

// Parses into a local list first, so a bad section throws before the faults in force are touched.
// A null section installs an empty list, which clears whatever an earlier bench file had set.
const SectionRegistration stillImageSection("stillImage", [](const nlohmann::json &section) {
  FaultList faults;
  if (!section.is_null()) {
    if (!section.is_object()) throw std::invalid_argument("must be an object");
    for (const auto &[key, value] : section.items())
      if (key != "faults") throw std::invalid_argument("unknown key \"" + key + "\"");
    if (section.contains("faults")) faults.Load(section["faults"], {"create", "list"});
  }
  std::lock_guard lock(StillImageFaultsMutex());
  StillImageFaultList() = std::move(faults);
});

// Tells three cases apart: an absent key gives the fallback, an explicit null gives no name at
// all, and otherwise the text is converted. So "localName": null hides the friendly name, while
// leaving the key out yields vendor and product.
std::optional<std::u16string> NameFrom(const nlohmann::json &entry, const char *key,
                                       std::optional<std::u16string> fallback) {
  if (!entry.contains(key)) return fallback;
  if (entry[key].is_null()) return std::nullopt;
  return Utf16FromUtf8(entry[key].get<std::string>());
}

std::string Hex32(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

// The device's pipes as the class rules reach them; the handle has checked
// the device and holds its mutex.
class StiPipes final : public platform::UsbPipes {
 public:
  explicit StiPipes(std::weak_ptr<StiDevice *> token) : token_(std::move(token)) {}
  platform::UsbIdentity Identity() override {
    StiDevice &device = Device();
    device.Record("descriptor");
    return device.UsbIds();
  }
  bool Transfer(platform::UsbPipe pipe, void *buffer, DWORD length, DWORD timeout,
                DWORD &transferred, DWORD &error) override {
    return Device().Transfer(pipe == platform::UsbPipe::Write, buffer, length, timeout, transferred,
                             error);
  }
  // A reset cannot fail here, so the error parameter is left alone.
  bool ResetPipe(platform::UsbPipe pipe, DWORD &) override {
    Device().ResetPipe(pipe);
    return true;
  }
  void TimeoutsSet(const USBSCAN_TIMEOUT &t) override {
    Device().Record("timeout " + std::to_string(t.TimeoutRead) + " " +
                    std::to_string(t.TimeoutWrite) + " " + std::to_string(t.TimeoutEvent));
  }

 private:
  // The temporary shared pointer dies with this expression, but the reference is to the device
  // itself and not to the token's cell. The token is not checked, so this may only run inside a
  // handle call that has already passed Reach.
  StiDevice &Device() { return **token_.lock(); }
  std::weak_ptr<StiDevice *> token_;
};

// One open handle on the device, on the generation of the device it was
// opened on. The device's "ioctl" faults strike first; the class rules answer
// the rest.
class StiHandle final : public platform::DeviceHandle {
 public:
  // The generation is taken at opening and never refreshed: after an unplug this handle stays dead
  // even if the device is plugged in again, and the caller has to open a new one.
  explicit StiHandle(StiDevice &device)
      : token_(device.Token()),
        generation_(device.Generation()),
        rules_(platform::MakeUsbScannerHandle(std::make_unique<StiPipes>(device.Token()))) {}
  ~StiHandle() override {
    if (const auto alive = token_.lock()) (*alive)->Record("close");
  }

  bool Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD &returned,
               DWORD &error) override {
    returned = 0;
    const auto alive = Reach(error);
    if (!alive) return false;
    std::lock_guard lock((*alive)->Mutex());
    // Strikes before the class rules see the request, so a faulted request is neither checked nor
    // passed on to the pipes.
    if ((*alive)->IoctlFault(code, error)) return false;
    return rules_->Control(code, in, inSize, out, outSize, returned, error);
  }
  // No "ioctl" fault is consulted for reads and writes; their faults strike later, in
  // StiDevice::Transfer, once the rules have let the transfer through.
  bool Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    transferred = 0;
    const auto alive = Reach(error);
    if (!alive) return false;
    std::lock_guard lock((*alive)->Mutex());
    return rules_->Read(buffer, length, transferred, error);
  }
  bool Write(const void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    transferred = 0;
    const auto alive = Reach(error);
    if (!alive) return false;
    std::lock_guard lock((*alive)->Mutex());
    return rules_->Write(buffer, length, transferred, error);
  }

 private:
  // The device while it is the one this handle was opened on; none with
  // ERROR_DEVICE_NOT_CONNECTED once it went away or left the bench.
  std::shared_ptr<StiDevice *> Reach(DWORD &error) {
    // The generation check catches a device that went away and came back between two calls, which
    // Plugged alone would miss.
    auto alive = token_.lock();
    if (!alive || !(*alive)->Plugged() || (*alive)->Generation() != generation_) {
      error = ERROR_DEVICE_NOT_CONNECTED;
      return nullptr;
    }
    return alive;
  }

  std::weak_ptr<StiDevice *> token_;
  uint64_t generation_;
  std::unique_ptr<platform::DeviceHandle> rules_;
};

// The framework's lock of one device, for one IStiDevice.
class BenchLock final : public platform::DeviceLock {
 public:
  explicit BenchLock(std::weak_ptr<StiDevice *> token) : token_(std::move(token)) {}
  ~BenchLock() override {
    if (const auto alive = token_.lock()) {
      (*alive)->Forget(this);
      (*alive)->Record("release");
    }
  }
  HRESULT Lock(DWORD milliseconds) override {
    const auto alive = token_.lock();
    // Unlike a handle, the lock does not compare generations, so it goes on working after the
    // device has come back under another port name.
    if (!alive || !(*alive)->Plugged()) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    return (*alive)->Lock(this, milliseconds);
  }
  // Does not ask whether the device is plugged in, so a holder can still give back its levels
  // after an unplug.
  HRESULT Unlock() override {
    const auto alive = token_.lock();
    if (!alive) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    return (*alive)->Unlock(this);
  }

 private:
  std::weak_ptr<StiDevice *> token_;
};

}  // namespace

FaultList &StillImageFaults() { return StillImageFaultList(); }

// The scn:: qualifier matters: without it the function would call itself.
std::u16string Utf16FromUtf8(std::string_view text) { return scn::Utf16FromUtf8(text); }

// The model is given this device's own fault list, so the model's rules and the pipe rules come
// from one place. The token stores the address of this object, which therefore must stay where it
// was built.
StiDevice::StiDevice(const nlohmann::json &entry)
    : model_(ScannerModel::SetupFrom(entry.value("scanner", nlohmann::json())), &Faults()),
      token_(std::make_shared<StiDevice *>(this)) {
  // Remembers that the key was present, even as null, because portName_ is empty both for a null
  // and for an absent key, and only the absent one gets the default name.
  portGiven_ = entry.contains("portName");
  portName_ = NameFrom(entry, "portName", std::nullopt);
  if (entry.contains("internalName"))
    internalName_ = Utf16FromUtf8(entry["internalName"].get<std::string>());
  const ScannerIdentity &id = model_.Identity();
  localName_ = NameFrom(entry, "localName", Utf16FromUtf8(id.vendor + " " + id.product));
  if (entry.contains("replugPortName"))
    replugPortName_ = Utf16FromUtf8(entry["replugPortName"].get<std::string>());
  identity_.vendorId = UsbIdField(entry, "vendorId", 0x04C5);
  identity_.productId = UsbIdField(entry, "productId", 0x0001);
  identity_.bcdDevice = UsbIdField(entry, "bcdDevice", 0x0100);
  // Has to follow the two ids, which choose the framing when the entry does not name one.
  const UsbFraming framing = FramingField(entry, identity_.vendorId, identity_.productId);
  decoder_ = std::make_unique<UsbFramingDecoder>(*this, model_, framing);
}

StiDevice::~StiDevice() = default;

std::optional<std::u16string> StiDevice::PortName() const {
  std::lock_guard lock(Mutex());
  if (portGiven_) return portName_;
  return Utf16FromUtf8("\\\\.\\" + Name());
}

// Without a given name it is built from the last part of the port name: "\\.\Usbscan0" gives
// "STI\Usbscan0", and a null port name gives "STI\device". Such a derived name changes when the
// device is replugged under a new port, so a caller has to list the devices again to find it.
std::u16string StiDevice::InternalName() const {
  std::lock_guard lock(Mutex());
  if (internalName_) return *internalName_;
  std::u16string port = PortName().value_or(u"device");
  const size_t slash = port.find_last_of(u'\\');
  if (slash != std::u16string::npos) port = port.substr(slash + 1);
  return u"STI\\" + port;
}

// A device whose port name is null answers no path, so it cannot be opened by name.
bool StiDevice::Answers(std::string_view path) const {
  const std::optional<std::u16string> port = PortName();
  return port && platform::SamePath(path, platform::Utf8FromUtf16(port->c_str()));
}

std::unique_ptr<platform::DeviceHandle> StiDevice::Open(DWORD &) {
  Record("open");
  return std::make_unique<StiHandle>(*this);
}

void StiDevice::SetPortName(std::u16string portName) {
  std::lock_guard lock(Mutex());
  portGiven_ = true;
  portName_ = std::move(portName);
}

// The same holder may lock repeatedly, each time adding a level. If A locks twice and unlocks
// once, one level is left and B still fails with error 33 as an HRESULT. The wait is only added to
// the simulated clock.
HRESULT StiDevice::Lock(const void *holder, DWORD milliseconds) {
  std::lock_guard lock(Mutex());
  const FaultRule *fault = Faults().Strike({.op = "lock"});
  // A fault refuses even the current holder, and leaves the levels it already has as they were.
  if (fault != nullptr || (lockHolder_ != nullptr && lockHolder_ != holder)) {
    // Someone else holds the lock: wait it out, then give up.
    elapsedMilliseconds_ += milliseconds;
    Record("lock " + std::to_string(milliseconds) + " failed");
    const DWORD error = fault != nullptr ? fault->error.value_or(kLockViolation) : kLockViolation;
    return HRESULT_FROM_WIN32(error);
  }
  lockHolder_ = holder;
  ++lockLevels_;
  Record("lock " + std::to_string(milliseconds));
  return S_OK;
}

HRESULT StiDevice::Unlock(const void *holder) {
  std::lock_guard lock(Mutex());
  if (lockHolder_ != holder || lockLevels_ == 0) {
    Record("unlock not held");
    return HRESULT_FROM_WIN32(kNotLocked);
  }
  // The holder is cleared only with the last level, which is what lets another one in.
  if (--lockLevels_ == 0) lockHolder_ = nullptr;
  Record("unlock");
  return S_OK;
}

void StiDevice::Forget(const void *holder) {
  std::lock_guard lock(Mutex());
  // A holder without the lock returns here unrecorded, so "unlock by release" appears only when
  // levels were really given back.
  if (lockHolder_ != holder) return;
  lockHolder_ = nullptr;
  lockLevels_ = 0;
  Record("unlock by release");
}

int StiDevice::LockLevels() const {
  std::lock_guard lock(Mutex());
  return lockLevels_;
}

std::vector<std::string> StiDevice::Events() const {
  std::lock_guard lock(Mutex());
  return events_.Items();
}

void StiDevice::ClearEvents() {
  std::lock_guard lock(Mutex());
  events_.Clear();
}

uint64_t StiDevice::ElapsedMilliseconds() const {
  std::lock_guard lock(Mutex());
  return elapsedMilliseconds_;
}

bool StiDevice::Stalled(Pipe pipe) const {
  std::lock_guard lock(Mutex());
  return pipe >= 0 && pipe < 3 && stalled_[pipe];
}

void StiDevice::Record(std::string event) {
  std::lock_guard lock(Mutex());
  // Traced before the next line moves the text into the log.
  if (instrument::Tracing()) instrument::Trace("sti " + Name(), event);
  events_.Add(std::move(event));
}

// The unplug comes first, so that Replug can plug the device in again when a new port name is
// waiting. Without one the device stays away.
void StiDevice::GoAway() {
  Unplug();
  Replug();
}

// Clears what a power loss would clear on the pipes, the half-read command and the stalls, whether
// or not the device returns. The new port name serves once: the second unplug finds none and
// leaves the device away.
void StiDevice::Replug() {
  decoder_->Reset();
  std::fill(std::begin(stalled_), std::end(stalled_), false);
  if (!replugPortName_) return;
  portGiven_ = true;
  portName_ = std::move(*replugPortName_);
  // Moving the text out leaves the optional engaged, so it needs this reset to count as used.
  replugPortName_.reset();
  Record("replugged as " + platform::Utf8FromUtf16(portName_->c_str()));
  Plug();
}

bool StiDevice::IoctlFault(DWORD code, DWORD &error) {
  std::lock_guard lock(Mutex());
  const FaultRule *fault = Faults().Strike({.op = "ioctl", .code = code});
  if (fault == nullptr) return false;
  // Recorded before GoAway, so the log shows the failure ahead of the "replugged as" line it
  // causes.
  Record("ioctl " + Hex32(code) + " failed");
  if (fault->unplug) GoAway();
  error = fault->error.value_or(fault->unplug ? ERROR_DEVICE_NOT_CONNECTED : ERROR_GEN_FAILURE);
  return true;
}

void StiDevice::ResetPipe(platform::UsbPipe pipe) {
  std::lock_guard lock(Mutex());
  // The platform's pipe value is used directly as the index into stalled_, so its numbering has to
  // match the Pipe enum: event 0, read 1, write 2.
  const auto n = static_cast<size_t>(pipe);
  Record("reset " + std::to_string(n));
  stalled_[n] = false;
  // Whatever of a command was under way on a data pipe is gone.
  if (pipe != platform::UsbPipe::Event) decoder_->Reset();
}

// Applies the "stall" and "slow" faults before the decoder sees the transfer; false means it fails
// with error set. Stall is tried first, so when both match, no delay is counted.
bool StiDevice::StrikePhase(std::string_view phase, Pipe pipe, DWORD timeout, DWORD &error) {
  if (const FaultRule *fault = Faults().Strike({.op = "stall", .phase = phase})) {
    // Set before GoAway, whose Replug clears it again: a device that was unplugged comes back with
    // its pipes free.
    stalled_[pipe] = true;
    error = fault->error.value_or(ERROR_GEN_FAILURE);
    if (fault->unplug) GoAway();
    return false;
  }
  if (const FaultRule *fault = Faults().Strike({.op = "slow", .phase = phase})) {
    const DWORD delay = fault->delay.value_or(0);
    // A time-out of 0 means no limit. With a delay of 5 and a time-out of 3 seconds the clock
    // advances 3000 ms and the transfer fails; with a time-out of 10 it advances 5000 ms and goes
    // on.
    if (timeout != 0 && delay > timeout) {
      elapsedMilliseconds_ += uint64_t{timeout} * 1000;
      error = ERROR_SEM_TIMEOUT;
      return false;
    }
    elapsedMilliseconds_ += uint64_t{delay} * 1000;
  }
  return true;
}

// Checks run in a fixed order: a stalled pipe, then phase faults, then the decoder. The phase is
// asked for before anything moves, since the transfer itself may advance the decoder to the next
// one.
bool StiDevice::Transfer(bool write, void *buffer, DWORD length, DWORD timeout, DWORD &transferred,
                         DWORD &error) {
  std::lock_guard lock(Mutex());
  const Pipe pipe = write ? kWritePipe : kReadPipe;
  const std::string_view phase = decoder_->NextPhase(write);
  std::string what =
      std::string(write ? "write " : "read ") + std::string(phase) + " " + std::to_string(length);
  // A command packet shows its CDB area.
  const DWORD cdbAt = length == 24 ? 12 : length == 31 ? 19 : 0;
  // Both offsets leave exactly twelve bytes to the end of the packet, 12 + 12 = 24 and 19 + 12 =
  // 31, so the dump never reads past the buffer. Other lengths are recorded without it.
  if (write && phase == "command" && cdbAt != 0 && buffer != nullptr)
    what += " cdb " + instrument::Hex(static_cast<const uint8_t *>(buffer) + cdbAt, 12);
  transferred = 0;
  // A stalled pipe fails before any fault is consulted and without touching the decoder; only a
  // pipe reset or a replug frees it.
  if (stalled_[pipe]) {
    Record(what + " stalled");
    error = ERROR_GEN_FAILURE;
    return false;
  }
  if (!StrikePhase(phase, pipe, timeout, error)) {
    Record(what + " failed " + std::to_string(error));
    // Drops the command under way, so the host's next transfer is not taken as the continuation of
    // a failed one.
    decoder_->Reset();
    return false;
  }
  // Sampled after StrikePhase, which has already dealt with its own unplugs. A change seen below
  // therefore comes from the decoder or the model, and Replug then finishes what that unplug
  // began.
  const uint64_t generation = Generation();
  const bool ok = write ? decoder_->Write(buffer, length, transferred, error)
                        : decoder_->Read(buffer, length, transferred, error);
  // A device with nothing to send lets the read wait out its time-out.
  if (!ok && error == ERROR_SEM_TIMEOUT) elapsedMilliseconds_ += uint64_t{timeout} * 1000;
  Record(ok ? what : what + " failed " + std::to_string(error));
  if (Generation() != generation) Replug();
  return ok;
}

std::vector<StiDevice *> StiDevices() {
  std::vector<StiDevice *> out;
  // Matching the kind is what makes the downcast valid.
  for (BenchDevice *d : Devices())
    if (d->Kind() == StiDevice::kKind) out.push_back(static_cast<StiDevice *>(d));
  return out;
}

StiDevice *FindStiDevice(std::string_view name) {
  for (StiDevice *d : StiDevices())
    if (d->Name() == name) return d;
  return nullptr;
}

// Lists recorded and simulated devices in bench order. A "list" rule with an error fails the call
// and leaves the caller's list untouched; one without an error caps the list at its length, so
// length 1 keeps the first entry and no length gives an empty list.
bool ListStillImageDevices(const std::vector<BenchDevice *> &devices,
                           std::vector<platform::StillImageListing> &list, DWORD &error) {
  size_t limit = SIZE_MAX;
  {
    std::lock_guard lock(StillImageFaultsMutex());
    if (const FaultRule *fault = StillImageFaultList().Strike({.op = "list"})) {
      if (fault->error) {
        error = *fault->error;
        return false;
      }
      limit = fault->length.value_or(0);
    }
  }
  list.clear();
  for (BenchDevice *d : devices) {
    if (recording::Player *replay = ReplayOf(*d)) {
      for (platform::StillImageListing &listed : replay->Listing())
        if (list.size() < limit) list.push_back(std::move(listed));
      continue;
    }
    if (d->Kind() != StiDevice::kKind) continue;
    auto *device = static_cast<StiDevice *>(d);
    // Looking for a device that is away counts as trying to reach it.
    if (!device->Plugged()) device->OpenedWhileAway();
    // Plugged is asked again because the call above may have brought the device back, in which
    // case it is listed in this same pass. The loop does not stop at the limit, so absent devices
    // further on are still counted as looked for.
    if (!device->Plugged() || list.size() >= limit) continue;
    const ScannerIdentity &id = device->Model().Identity();
    list.push_back({device->InternalName(), device->PortName(), device->LocalName(),
                    Utf16FromUtf8(id.vendor), Utf16FromUtf8(id.product)});
  }
  return true;
}

// Finds the device by its current internal name and gives out a lock object for it, without
// locking anything yet. A matching recording answers at once with its own lock; among simulated
// devices sharing a name, the last plugged one is taken.
std::unique_ptr<platform::DeviceLock> MakeStillImageLock(const std::vector<BenchDevice *> &devices,
                                                         std::u16string_view internalName,
                                                         DWORD &error) {
  StiDevice *found = nullptr;
  for (BenchDevice *d : devices) {
    if (recording::Player *replay = ReplayOf(*d)) {
      for (const platform::StillImageListing &listed : replay->Listing())
        if (listed.internalName == internalName) return replay->MakeDeviceLock(internalName, error);
      continue;
    }
    if (d->Kind() != StiDevice::kKind) continue;
    auto *device = static_cast<StiDevice *>(d);
    // A device that is away is passed over, so asking for it ends in ERROR_FILE_NOT_FOUND. Unlike
    // listing, this does not count as trying to reach it.
    if (device->Plugged() && device->InternalName() == internalName) found = device;
  }
  if (found == nullptr) {
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  std::lock_guard lock(found->Mutex());
  if (const FaultRule *fault = found->Faults().Strike({.op = "createDevice"})) {
    found->Record("create failed");
    error = fault->error.value_or(ERROR_GEN_FAILURE);
    return nullptr;
  }
  found->Record("create");
  // The new object's address is what identifies the holder in Lock, Unlock and Forget, so each one
  // made here competes with the others for the device.
  return std::make_unique<BenchLock>(found->Token());
}

// Creates nothing; it only reports whether a "create" fault forbids an instance.
bool CreateStillImage(DWORD &error) {
  std::lock_guard lock(StillImageFaultsMutex());
  if (const FaultRule *fault = StillImageFaultList().Strike({.op = "create"})) {
    error = fault->error.value_or(ERROR_GEN_FAILURE);
    return false;
  }
  return true;
}

namespace {
// The kind name has to equal StiDevice::kKind, by which the functions above recognise these
// devices. The keys are the ones the constructor reads, and the fault operations include "write"
// and "read", which the framing decoder handles.
const KindRegistration stiKind(
    "sti",
    {.keys = {"portName", "internalName", "localName", "vendorId", "productId", "bcdDevice",
              "framing", "replugPortName", "scanner"},
     .faultOps = {"createDevice", "ioctl", "lock", "stall", "slow", "write", "read"}},
    [](const nlohmann::json &entry) { return std::make_unique<StiDevice>(entry); });
}  // namespace

}  // namespace scn::bench
