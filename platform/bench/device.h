// A device of the simulated bench, and the registry of device kinds. Each kind
// ("scsi", "qzusb", "sti", ...) lives in a file of its own that registers a
// factory; the bench builds a device of that kind for every bench file entry
// that names it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/backend.h"
#include "platform/bench/faults.h"
#include "platform/classes/usb_scanner.h"
#include "platform/locks.h"

namespace scn::bench {

// The latest entries of a device's log, at most N of them: a ring that stops
// allocating once it is full, so that a long run stays flat.
template <typename T, size_t N>
class BoundedLog {
 public:
  void Add(T entry) {
    if (items_.size() < N) {
      items_.push_back(std::move(entry));
      return;
    }
    items_[next_] = std::move(entry);
    next_ = (next_ + 1) % N;
  }
  // Oldest first.
  std::vector<T> Items() const {
    std::vector<T> out(items_.begin() + static_cast<std::ptrdiff_t>(next_), items_.end());
    out.insert(out.end(), items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(next_));
    return out;
  }
  void Clear() {
    items_.clear();
    next_ = 0;
  }

 private:
  std::vector<T> items_;
  size_t next_ = 0;  // the oldest entry once full
};

class BenchDevice {
 public:
  virtual ~BenchDevice() = default;

  virtual std::string_view Kind() const = 0;
  // True when this device sits behind the path (Windows spelling).
  virtual bool Answers(std::string_view path) const = 0;
  // A new handle on the device; the bench has already checked that the device
  // is plugged in and that no "open" fault strikes.
  virtual std::unique_ptr<platform::DeviceHandle> Open(DWORD &error) = 0;
  // The same for a device that stands behind several paths (a replayed
  // recording): which path is opened.
  virtual std::unique_ptr<platform::DeviceHandle> OpenPath(std::string_view path, DWORD &error) {
    (void)path;
    return Open(error);
  }

  const std::string &Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  // A device that is unplugged cannot be opened, and handles opened before it
  // went away fail every request with ERROR_DEVICE_NOT_CONNECTED, even after
  // it is plugged back in.
  bool Plugged() const { return plugged_.load(std::memory_order_acquire); }
  void Unplug() {
    std::lock_guard lock(mutex_);
    plugged_ = false;
    ++generation_;
    awayFor_ = comesBack_;
    PoweredOff();
  }
  void Plug() { plugged_ = true; }
  // A device that comes back by itself: once unplugged, it is plugged back in
  // after that many attempts to open it have failed (0: it stays away).
  void SetComesBack(uint32_t opens) { comesBack_ = opens; }
  // The bench counts an attempt to open the device while it is unplugged.
  void OpenedWhileAway() {
    std::lock_guard lock(mutex_);
    if (awayFor_ != 0 && --awayFor_ == 0) plugged_ = true;
  }
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  FaultList &Faults() { return faults_; }

  // Held by every request that reaches the device, from any handle or
  // thread, so that the device, its model and its faults see one request at
  // a time.
  scn::platform::RecursiveMutex &Mutex() const { return mutex_; }

 protected:
  // The device lost power (it was unplugged): its scanner starts afresh.
  virtual void PoweredOff() {}

 private:
  mutable scn::platform::RecursiveMutex mutex_;
  std::string name_;
  std::atomic<bool> plugged_{true};
  std::atomic<uint64_t> generation_{0};
  uint32_t comesBack_ = 0;
  uint32_t awayFor_ = 0;
  FaultList faults_;
};

// Builds a device from its bench file entry; throws std::exception with a
// message for a malformed entry.
using DeviceFactory = std::function<std::unique_ptr<BenchDevice>(const nlohmann::json &)>;

// What a bench file entry of a kind may hold besides the keys of every device
// ("kind", "name", "plugged", "faults", "comesBack"), and the fault operations
// its devices consult besides "open", "command" and "sense". Anything else is
// refused, naming the key.
struct KindRules {
  std::vector<std::string> keys;
  std::vector<std::string> faultOps;
  bool strict = true;  // false: any key and any fault operation (test kinds)
};

// Registers a device kind; used as a static object in the kind's own file.
// Without rules, the kind's entries are not checked for unknown keys.
struct KindRegistration {
  KindRegistration(const char *kind, KindRules rules, DeviceFactory factory);
  KindRegistration(const char *kind, DeviceFactory factory)
      : KindRegistration(kind, KindRules{.keys = {}, .faultOps = {}, .strict = false},
                         std::move(factory)) {}
};

// Reads a top-level section of a bench file: a process-wide setting of a device
// class (the still-image framework's "stillImage", ...). Called at every load
// with the section's value, or null when the bench has none, and with null when
// the bench is cleared; throws std::exception with a message for a malformed
// section, and then must have changed nothing.
using SectionReader = std::function<void(const nlohmann::json &)>;

// Registers a section reader; used as a static object in the class's own file.
struct SectionRegistration {
  SectionRegistration(const char *key, SectionReader reader);
};

}  // namespace scn::bench

namespace scn::recording {
class Player;
}

namespace scn::bench {

// The player of a bench device of kind "replay"; none for other kinds.
recording::Player *ReplayOf(BenchDevice &device);

}  // namespace scn::bench
