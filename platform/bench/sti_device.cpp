#include "platform/bench/sti_device.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/bench/bench.h"
#include "platform/instrument/instrument.h"

namespace scn::bench {

namespace {

// The class driver takes time-outs up to this many seconds; a longer one makes
// every transfer time out.
constexpr DWORD kLongestTimeout = 214;

constexpr DWORD kLockViolation = 33;  // ERROR_LOCK_VIOLATION: STIERR_DEVICE_LOCKED
constexpr DWORD kNotLocked = 158;     // ERROR_NOT_LOCKED: STIERR_NEEDS_LOCK

FaultList &StillImageFaultList() {
  static auto *faults = new FaultList;
  return *faults;
}

const SectionRegistration stillImageSection("stillImage", [](const nlohmann::json &section) {
  FaultList faults;
  if (!section.is_null()) {
    if (!section.is_object()) throw std::invalid_argument("must be an object");
    if (section.contains("faults")) faults.Load(section["faults"]);
  }
  StillImageFaultList() = std::move(faults);
});

std::optional<std::u16string> NameFrom(const nlohmann::json &entry, const char *key,
                                       std::optional<std::u16string> fallback) {
  if (!entry.contains(key)) return fallback;
  if (entry[key].is_null()) return std::nullopt;
  return Utf16FromUtf8(entry[key].get<std::string>());
}

uint16_t IdFrom(const nlohmann::json &entry, const char *key, uint16_t fallback) {
  if (!entry.contains(key)) return fallback;
  const uint32_t id = NumberFrom(entry[key]);
  if (id > 0xFFFF) throw std::invalid_argument(std::string(key) + " is a 16-bit number");
  return static_cast<uint16_t>(id);
}

bool SamePath(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string Hex32(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// One open handle on the device: its own time-outs, and the generation of the
// device it was opened on.
class StiHandle final : public platform::DeviceHandle {
 public:
  explicit StiHandle(StiDevice &device)
      : token_(device.Token()), generation_(device.Generation()) {}
  ~StiHandle() override {
    if (const auto alive = token_.lock()) (*alive)->Record("close");
  }

  bool Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD &returned,
               DWORD &error) override {
    StiDevice *device = Reach(error);
    return device != nullptr &&
           device->Control(timeouts_, code, in, inSize, out, outSize, returned, error);
  }
  bool Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    StiDevice *device = Reach(error);
    return device != nullptr &&
           device->Transfer(timeouts_, false, buffer, length, transferred, error);
  }
  bool Write(const void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    StiDevice *device = Reach(error);
    return device != nullptr && device->Transfer(timeouts_, true, const_cast<void *>(buffer),
                                                 length, transferred, error);
  }

 private:
  StiDevice *Reach(DWORD &error) {
    const auto alive = token_.lock();
    if (!alive || !(*alive)->Plugged() || (*alive)->Generation() != generation_) {
      error = ERROR_DEVICE_NOT_CONNECTED;
      return nullptr;
    }
    return *alive;
  }

  std::weak_ptr<StiDevice *> token_;
  uint64_t generation_;
  StiDevice::Timeouts timeouts_;
};

}  // namespace

FaultList &StillImageFaults() { return StillImageFaultList(); }

std::u16string Utf16FromUtf8(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    uint32_t code = c;
    size_t length = 1;
    if (c >= 0xF0 && i + 3 < text.size()) {
      code = (c & 0x07u) << 18 | (text[i + 1] & 0x3Fu) << 12 | (text[i + 2] & 0x3Fu) << 6 |
             (text[i + 3] & 0x3Fu);
      length = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      code = (c & 0x0Fu) << 12 | (text[i + 1] & 0x3Fu) << 6 | (text[i + 2] & 0x3Fu);
      length = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      code = (c & 0x1Fu) << 6 | (text[i + 1] & 0x3Fu);
      length = 2;
    } else if (c >= 0x80) {
      code = 0xFFFD;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    i += length;
  }
  return out;
}

StiDevice::StiDevice(const nlohmann::json &entry)
    : model_(ScannerModel::IdentityFrom(entry.value("scanner", nlohmann::json())), &Faults()),
      token_(std::make_shared<StiDevice *>(this)) {
  portGiven_ = entry.contains("portName");
  portName_ = NameFrom(entry, "portName", std::nullopt);
  if (entry.contains("internalName"))
    internalName_ = Utf16FromUtf8(entry["internalName"].get<std::string>());
  const ScannerIdentity &id = model_.Identity();
  localName_ = NameFrom(entry, "localName", Utf16FromUtf8(id.vendor + " " + id.product));
  if (entry.contains("replugPortName"))
    replugPortName_ = Utf16FromUtf8(entry["replugPortName"].get<std::string>());
  vendorId_ = IdFrom(entry, "vendorId", 0x04C5);
  productId_ = IdFrom(entry, "productId", 0x0001);
  const UsbFraming framing = entry.contains("framing")
                                 ? FramingFromName(entry["framing"].get<std::string>())
                                 : FramingOfDevice(vendorId_, productId_);
  decoder_ = std::make_unique<UsbFramingDecoder>(*this, model_, framing);
}

StiDevice::~StiDevice() = default;

std::optional<std::u16string> StiDevice::PortName() const {
  std::lock_guard lock(mutex_);
  if (portGiven_) return portName_;
  return Utf16FromUtf8("\\\\.\\" + Name());
}

std::u16string StiDevice::InternalName() const {
  std::lock_guard lock(mutex_);
  if (internalName_) return *internalName_;
  std::u16string port = PortName().value_or(u"device");
  const size_t slash = port.find_last_of(u'\\');
  if (slash != std::u16string::npos) port = port.substr(slash + 1);
  return u"STI\\" + port;
}

bool StiDevice::Answers(std::string_view path) const {
  const std::optional<std::u16string> port = PortName();
  return port && SamePath(path, platform::Utf8FromUtf16(port->c_str()));
}

std::unique_ptr<platform::DeviceHandle> StiDevice::Open(DWORD &) {
  Record("open");
  return std::make_unique<StiHandle>(*this);
}

void StiDevice::SetPortName(std::u16string portName) {
  std::lock_guard lock(mutex_);
  portGiven_ = true;
  portName_ = std::move(portName);
}

HRESULT StiDevice::Lock(const void *holder, DWORD milliseconds) {
  std::lock_guard lock(mutex_);
  const FaultRule *fault = Faults().Strike({.op = "lock"});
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
  std::lock_guard lock(mutex_);
  if (lockHolder_ != holder || lockLevels_ == 0) {
    Record("unlock not held");
    return HRESULT_FROM_WIN32(kNotLocked);
  }
  if (--lockLevels_ == 0) lockHolder_ = nullptr;
  Record("unlock");
  return S_OK;
}

void StiDevice::Forget(const void *holder) {
  std::lock_guard lock(mutex_);
  if (lockHolder_ != holder) return;
  lockHolder_ = nullptr;
  lockLevels_ = 0;
  Record("unlock by release");
}

int StiDevice::LockLevels() const {
  std::lock_guard lock(mutex_);
  return lockLevels_;
}

std::vector<std::string> StiDevice::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void StiDevice::ClearEvents() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

uint64_t StiDevice::ElapsedMilliseconds() const {
  std::lock_guard lock(mutex_);
  return elapsedMilliseconds_;
}

bool StiDevice::Stalled(Pipe pipe) const {
  std::lock_guard lock(mutex_);
  return pipe >= 0 && pipe < 3 && stalled_[pipe];
}

void StiDevice::Record(std::string event) {
  std::lock_guard lock(mutex_);
  if (instrument::Tracing()) instrument::Trace("sti " + Name(), event);
  events_.push_back(std::move(event));
}

void StiDevice::GoAway() {
  Unplug();
  Replug();
}

void StiDevice::Replug() {
  decoder_->Reset();
  std::fill(std::begin(stalled_), std::end(stalled_), false);
  if (!replugPortName_) return;
  portGiven_ = true;
  portName_ = std::move(*replugPortName_);
  replugPortName_.reset();
  Record("replugged as " + platform::Utf8FromUtf16(portName_->c_str()));
  Plug();
}

bool StiDevice::Control(Timeouts &timeouts, DWORD code, const void *in, DWORD inSize, void *out,
                        DWORD outSize, DWORD &returned, DWORD &error) {
  std::lock_guard lock(mutex_);
  if (const FaultRule *fault = Faults().Strike({.op = "ioctl", .code = code})) {
    Record("ioctl " + Hex32(code) + " failed");
    if (fault->unplug) GoAway();
    error = fault->error.value_or(fault->unplug ? ERROR_DEVICE_NOT_CONNECTED : ERROR_GEN_FAILURE);
    return false;
  }
  switch (code) {
    case IOCTL_GET_DEVICE_DESCRIPTOR: {
      if (out == nullptr || outSize < sizeof(DEVICE_DESCRIPTOR)) {
        error = ERROR_INSUFFICIENT_BUFFER;
        return false;
      }
      const DEVICE_DESCRIPTOR answer{vendorId_, productId_, 0x0100, 0x0409};
      std::memcpy(out, &answer, sizeof answer);
      returned = sizeof answer;
      Record("descriptor");
      return true;
    }
    case IOCTL_SET_TIMEOUT: {
      USBSCAN_TIMEOUT t{};
      if (in == nullptr || inSize < sizeof t) {
        error = ERROR_INVALID_PARAMETER;
        return false;
      }
      std::memcpy(&t, in, sizeof t);
      timeouts = {t.TimeoutRead, t.TimeoutWrite, t.TimeoutEvent};
      Record("timeout " + std::to_string(t.TimeoutRead) + " " + std::to_string(t.TimeoutWrite) +
             " " + std::to_string(t.TimeoutEvent));
      return true;
    }
    case IOCTL_RESET_PIPE: {
      DWORD pipe = 0;
      if (in == nullptr || inSize < sizeof pipe) {
        error = ERROR_INVALID_PARAMETER;
        return false;
      }
      std::memcpy(&pipe, in, sizeof pipe);
      if (pipe > ALL_PIPE) {
        error = ERROR_INVALID_PARAMETER;
        return false;
      }
      Record("reset " + std::to_string(pipe));
      if (pipe == ALL_PIPE) {
        std::fill(std::begin(stalled_), std::end(stalled_), false);
      } else {
        stalled_[pipe] = false;
      }
      // Whatever of a command was under way on a data pipe is gone.
      if (pipe != EVENT_PIPE) decoder_->Reset();
      return true;
    }
    default:
      error = ERROR_NOT_SUPPORTED;
      return false;
  }
}

bool StiDevice::StrikePhase(std::string_view phase, Pipe pipe, DWORD timeout, DWORD &error) {
  if (const FaultRule *fault = Faults().Strike({.op = "stall", .phase = phase})) {
    stalled_[pipe] = true;
    error = fault->error.value_or(ERROR_GEN_FAILURE);
    if (fault->unplug) GoAway();
    return false;
  }
  if (const FaultRule *fault = Faults().Strike({.op = "slow", .phase = phase})) {
    const DWORD delay = fault->delay.value_or(0);
    if (timeout != 0 && delay > timeout) {
      elapsedMilliseconds_ += uint64_t{timeout} * 1000;
      error = ERROR_SEM_TIMEOUT;
      return false;
    }
    elapsedMilliseconds_ += uint64_t{delay} * 1000;
  }
  return true;
}

bool StiDevice::Transfer(const Timeouts &timeouts, bool write, void *buffer, DWORD length,
                         DWORD &transferred, DWORD &error) {
  std::lock_guard lock(mutex_);
  const Pipe pipe = write ? kWritePipe : kReadPipe;
  const DWORD timeout = write ? timeouts.write : timeouts.read;
  const std::string_view phase = decoder_->NextPhase(write);
  std::string what =
      std::string(write ? "write " : "read ") + std::string(phase) + " " + std::to_string(length);
  // A command packet shows its CDB area.
  const DWORD cdbAt = length == 24 ? 12 : length == 31 ? 19 : 0;
  if (write && phase == "command" && cdbAt != 0 && buffer != nullptr)
    what += " cdb " + instrument::Hex(static_cast<const uint8_t *>(buffer) + cdbAt, 12);
  transferred = 0;
  if (stalled_[pipe]) {
    Record(what + " stalled");
    error = ERROR_GEN_FAILURE;
    return false;
  }
  if (!StrikePhase(phase, pipe, timeout, error)) {
    Record(what + " failed " + std::to_string(error));
    decoder_->Reset();
    return false;
  }
  if (timeout > kLongestTimeout) {
    // The class driver cannot wait that long: the transfer times out at once.
    Record(what + " failed " + std::to_string(ERROR_SEM_TIMEOUT));
    decoder_->Reset();
    error = ERROR_SEM_TIMEOUT;
    return false;
  }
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
  for (BenchDevice *d : Devices())
    if (d->Kind() == StiDevice::kKind) out.push_back(static_cast<StiDevice *>(d));
  return out;
}

StiDevice *FindStiDevice(std::string_view name) {
  for (StiDevice *d : StiDevices())
    if (d->Name() == name) return d;
  return nullptr;
}

namespace {
const KindRegistration stiKind("sti", [](const nlohmann::json &entry) {
  return std::make_unique<StiDevice>(entry);
});
}  // namespace

}  // namespace scn::bench
