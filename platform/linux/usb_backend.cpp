// USB scanners on Linux, through libusb: every USB device with a bulk-in and a
// bulk-out endpoint whose vendor the framing table knows. They stand behind two
// kinds of path:
//   "\\.\QZUSBSC%d"      the n-th such device whose product the table knows
//                        too, in the order of bus and port, as the maker's
//                        kernel driver shows it;
//   "\\.\Usbscan-B-P.P"  any such device by its place on the bus (bus B, ports
//                        P.P), as the still-image framework lists it.
// The requests of both are checked and answered by the USB device classes'
// rules (platform/classes/usb_scanner.h); this file moves the bytes.
//
// Every handle on one device shares one libusb handle with the interface
// claimed. A device stays open for a moment after its last handle closes, so
// that a host that opens the device anew for every command (the kernel
// driver's way) neither claims the interface nor walks the bus each time; a
// reaper thread lets it go for other processes after that moment. The thread
// runs only while a device lingers, and the platform library's unloading ends
// it, lets every device go and ends libusb, so that nothing of it outlives a
// host's dlclose.
#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/classes/recycled.h"
#include "platform/classes/usb_scanner.h"
#include "platform/instrument/instrument.h"
#include "platform/lasting.h"
#include "platform/linux/machine.h"
#include "platform/linux/os_errors.h"
#include "platform/linux/translate.h"
#include "platform/win32.h"
// The device records need the Win32 types first.
#include "platform/devices.h"

namespace scn::platform {

namespace {

DWORD MapUsb(int code, const std::string &what) {
  return UsbError(code, what, libusb_error_name(code));
}

// The errno a refused libusb open stands for, for the log line that says so.
int ErrnoOf(int code) {
  return code == LIBUSB_ERROR_ACCESS ? EACCES : code == LIBUSB_ERROR_BUSY ? EBUSY : 0;
}

std::string ReadLine(const std::string &file) {
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  return text;
}

// One USB scanner as the bus shows it now.
struct Found {
  libusb_device *device = nullptr;  // referenced
  uint8_t bus = 0;
  uint8_t address = 0;
  std::vector<uint8_t> ports;
  std::string location;  // "B-P.P", the kernel's own name for the place on the bus
  UsbIdentity identity;
  bool framed = false;  // the framing table knows its product too
  uint8_t productIndex = 0, vendorIndex = 0;
  int interface = -1;
  uint8_t bulkIn = 0, bulkOut = 0, eventIn = 0;
};

struct Usb {
  std::mutex mutex;
  libusb_context *context = nullptr;
  bool tried = false;
};

Usb &Global() {
  static auto *usb = Lasting(new Usb);
  return *usb;
}

libusb_context *Context() {
  Usb &u = Global();
  std::lock_guard lock(u.mutex);
  if (!u.tried) {
    u.tried = true;
    const int rc = libusb_init(&u.context);
    if (rc != 0) {
      u.context = nullptr;
      OsLog(std::string("libusb_init: ") + libusb_error_name(rc) + "; no USB scanner is reached");
    }
  }
  return u.context;
}

// The first interface with a bulk-in and a bulk-out endpoint.
bool FindEndpoints(libusb_device *device, Found &f) {
  libusb_config_descriptor *config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != 0 &&
      libusb_get_config_descriptor(device, 0, &config) != 0)
    return false;
  for (int i = 0; i < config->bNumInterfaces && f.interface < 0; ++i) {
    const libusb_interface &interface = config->interface[i];
    if (interface.num_altsetting < 1) continue;
    const libusb_interface_descriptor &alt = interface.altsetting[0];
    uint8_t in = 0, out = 0, event = 0;
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor &ep = alt.endpoint[e];
      const int type = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
      const bool isIn = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
      if (type == LIBUSB_TRANSFER_TYPE_BULK && isIn && in == 0) in = ep.bEndpointAddress;
      if (type == LIBUSB_TRANSFER_TYPE_BULK && !isIn && out == 0) out = ep.bEndpointAddress;
      if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && isIn && event == 0) event = ep.bEndpointAddress;
    }
    if (in != 0 && out != 0) {
      f.interface = alt.bInterfaceNumber;
      f.bulkIn = in;
      f.bulkOut = out;
      f.eventIn = event;
    }
  }
  libusb_free_config_descriptor(config);
  return f.interface >= 0;
}

void Release(std::vector<Found> &list) {
  for (Found &f : list) libusb_unref_device(f.device);
  list.clear();
}

// What a device's descriptors say of it, kept while the device is present:
// reading its configuration costs a trip to sysfs.
struct Described {
  bool scanner = false;
  Found found;
};

struct Bus {
  std::mutex mutex;
  std::map<libusb_device *, Described> known;  // each holds a reference
};

Bus &TheBus() {
  static auto *bus = Lasting(new Bus);
  return *bus;
}

// The USB scanners present, in the order of bus and ports.
std::vector<Found> Scanners() {
  std::vector<Found> found;
  libusb_context *context = Context();
  if (context == nullptr) return found;
  Bus &bus = TheBus();
  std::lock_guard lock(bus.mutex);
  libusb_device **list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  std::map<libusb_device *, Described> present;
  for (ssize_t i = 0; i < count; ++i) {
    auto cached = bus.known.find(list[i]);
    if (cached != bus.known.end()) {
      present.insert(bus.known.extract(cached));
      continue;
    }
    Described d;
    d.found.device = libusb_ref_device(list[i]);
    libusb_device_descriptor descriptor{};
    Found &f = d.found;
    d.scanner = libusb_get_device_descriptor(list[i], &descriptor) == 0 &&
                KnownScannerVendor(descriptor.idVendor) && FindEndpoints(list[i], f);
    if (d.scanner) {
      f.identity = {descriptor.idVendor, descriptor.idProduct, descriptor.bcdDevice};
      f.framed = FramingOfDevice(descriptor.idVendor, descriptor.idProduct) != UsbFraming::None;
      f.productIndex = descriptor.iProduct;
      f.vendorIndex = descriptor.iManufacturer;
      f.bus = libusb_get_bus_number(list[i]);
      f.address = libusb_get_device_address(list[i]);
      uint8_t ports[8];
      const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
      f.ports.assign(ports, ports + std::max(depth, 0));
      f.location = std::to_string(f.bus) + "-";
      for (size_t p = 0; p < f.ports.size(); ++p)
        f.location += (p == 0 ? "" : ".") + std::to_string(f.ports[p]);
    }
    present.emplace(list[i], std::move(d));
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  for (auto &[device, gone] : bus.known) libusb_unref_device(gone.found.device);
  bus.known = std::move(present);
  for (const auto &[device, d] : bus.known) {
    if (!d.scanner) continue;
    Found copy = d.found;
    copy.device = libusb_ref_device(d.found.device);
    found.push_back(std::move(copy));
  }
  std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
    return a.bus != b.bus ? a.bus < b.bus : a.ports < b.ports;
  });
  return found;
}

// One open device, shared by every handle on it.
class UsbDevice {
 public:
  UsbDevice(const Found &f, libusb_device_handle *handle, std::string key)
      : key_(std::move(key)),
        handle_(handle),
        interface_(f.interface),
        bulkIn_(f.bulkIn),
        bulkOut_(f.bulkOut),
        eventIn_(f.eventIn),
        identity_(f.identity),
        location_(f.location) {}
  ~UsbDevice() {
    libusb_release_interface(handle_, interface_);
    libusb_close(handle_);
  }
  UsbDevice(const UsbDevice &) = delete;
  UsbDevice &operator=(const UsbDevice &) = delete;

  bool Transfer(bool write, void *buffer, DWORD length, DWORD timeoutSeconds, DWORD &transferred,
                DWORD &error) {
    transferred = 0;
    if (length > static_cast<DWORD>(INT_MAX)) {
      error = ERROR_INVALID_PARAMETER;
      return false;
    }
    int moved = 0;
    const int rc = libusb_bulk_transfer(
        handle_, write ? bulkOut_ : bulkIn_, static_cast<unsigned char *>(buffer),
        static_cast<int>(length), &moved, SgTimeoutMilliseconds(timeoutSeconds));
    transferred = static_cast<DWORD>(std::max(moved, 0));
    if (instrument::Tracing())
      instrument::Trace("usb", location_ + (write ? " write " : " read ") + std::to_string(length) +
                                   " -> " +
                                   (rc == 0 ? std::to_string(moved) : libusb_error_name(rc)));
    if (rc == 0) return true;
    if (rc == LIBUSB_ERROR_NO_DEVICE) gone_ = true;
    error = MapUsb(rc, std::string("bulk ") + (write ? "write" : "read") + " on " + location_);
    return false;
  }

  // Clears a halt of one endpoint (0: the event pipe, absent on most scanners).
  bool ClearHalt(uint8_t endpoint, DWORD &error) {
    if (endpoint == 0) return true;
    const int rc = libusb_clear_halt(handle_, endpoint);
    if (instrument::Tracing())
      instrument::Trace("usb", location_ + " clear halt " + std::to_string(endpoint) + " -> " +
                                   (rc == 0 ? "ok" : libusb_error_name(rc)));
    if (rc == 0) return true;
    if (rc == LIBUSB_ERROR_NO_DEVICE) gone_ = true;
    error = MapUsb(rc, "clear halt on " + location_);
    return false;
  }

  uint8_t Endpoint(UsbPipe pipe) const {
    return pipe == UsbPipe::Read ? bulkIn_ : pipe == UsbPipe::Write ? bulkOut_ : eventIn_;
  }
  const UsbIdentity &Identity() const { return identity_; }
  const std::string &Key() const { return key_; }
  // False once the device has gone from the bus (it may be back under a new
  // address, which is another device). One request to the kernel on the open
  // device, which fails once the device has gone, however soon it came back;
  // no walk of the bus or of sysfs.
  bool Present() {
    if (gone_) return false;
    if (libusb_kernel_driver_active(handle_, interface_) == LIBUSB_ERROR_NO_DEVICE) gone_ = true;
    return !gone_;
  }
  bool Gone() const { return gone_; }

 private:
  std::string key_;
  libusb_device_handle *handle_;
  int interface_;
  uint8_t bulkIn_, bulkOut_, eventIn_;
  UsbIdentity identity_;
  std::string location_;
  std::atomic<bool> gone_{false};

 public:
  // Under the registry's lock: the handles open on the device, and since
  // when none is.
  int handles = 0;
  std::chrono::steady_clock::time_point idleSince;
};

// The devices open or lingering, by place and address (a device that comes
// back gets a new address, and so a libusb handle of its own), and which device
// each path reached last. A device stays here while handles are open on it and
// for a moment after the last one closes; a handle opening or closing on a
// device held here allocates nothing.
constexpr auto kLinger = std::chrono::seconds(2);
using Clock = std::chrono::steady_clock;

// The coarse monotonic clock, which costs no reading of the time stamp
// counter: a lingering moment of two seconds needs no finer one.
Clock::time_point CoarseNow() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::shared_ptr<UsbDevice>, std::less<>> devices;  // by key
  std::map<std::string, std::string, std::less<>> paths;                   // path -> key
  std::thread reaper;
  bool reaping = false;
  bool stopping = false;
};

Registry &Devices() {
  static auto *registry = Lasting(new Registry);
  return *registry;
}

// Lets lingering devices go once their moment has passed; ends when none
// lingers (or the library unloads).
void Reap() {
  Registry &r = Devices();
  std::unique_lock lock(r.mutex);
  while (!r.stopping) {
    auto next = Clock::time_point::max();
    const auto now = Clock::now();
    std::vector<std::shared_ptr<UsbDevice>> expired;
    for (auto it = r.devices.begin(); it != r.devices.end();) {
      const UsbDevice &device = *it->second;
      const auto end = device.idleSince + kLinger;
      if (device.handles > 0) {
        ++it;
      } else if (end <= now || device.Gone()) {
        expired.push_back(std::move(it->second));
        it = r.devices.erase(it);
      } else {
        next = std::min(next, end);
        ++it;
      }
    }
    if (!expired.empty()) {
      // Closing a device may take a moment: not under the lock.
      lock.unlock();
      expired.clear();
      lock.lock();
      continue;
    }
    if (next == Clock::time_point::max()) break;  // none lingers
    r.changed.wait_until(lock, next);
  }
  r.reaping = false;
}

// A handle on the device closes: the last one leaves it lingering, or lets it
// go at once when it has left the bus.
void Release(const std::shared_ptr<UsbDevice> &device) {
  Registry &r = Devices();
  std::shared_ptr<UsbDevice> gone;  // closed after the lock is given back
  std::lock_guard lock(r.mutex);
  if (--device->handles > 0 || r.stopping) return;
  if (device->Gone()) {
    const auto held = r.devices.find(device->Key());
    if (held != r.devices.end() && held->second == device) {
      gone = std::move(held->second);
      r.devices.erase(held);
    }
    return;
  }
  device->idleSince = CoarseNow();
  if (r.reaping) return;
  if (r.reaper.joinable()) r.reaper.join();  // a reaper that ended by itself
  r.reaping = true;
  r.reaper = std::thread(Reap);
}

std::string KeyOf(const Found &f) { return f.location + "@" + std::to_string(f.address); }

// The device a path reached last, while it is open or lingering and still on
// the bus, with one more handle counted on it: opening it again walks no bus.
std::shared_ptr<UsbDevice> Known(std::string_view path) {
  Registry &r = Devices();
  std::lock_guard lock(r.mutex);
  const auto named = r.paths.find(path);
  if (named == r.paths.end()) return nullptr;
  const auto held = r.devices.find(named->second);
  if (held == r.devices.end() || !held->second->Present()) return nullptr;
  ++held->second->handles;
  return held->second;
}

// The device found on the bus, opened and its interface claimed unless it is
// held already, with one more handle counted on it.
std::shared_ptr<UsbDevice> OpenShared(const Found &f, std::string_view path, DWORD &error) {
  Registry &r = Devices();
  std::lock_guard lock(r.mutex);
  const std::string key = KeyOf(f);
  const auto named = r.paths.find(path);
  if (named == r.paths.end())
    r.paths.emplace(std::string(path), key);
  else if (named->second != key)
    named->second = key;
  const auto held = r.devices.find(key);
  if (held != r.devices.end() && !held->second->Gone()) {
    ++held->second->handles;
    return held->second;
  }
  libusb_device_handle *handle = nullptr;
  int rc = libusb_open(f.device, &handle);
  if (rc == 0) {
    libusb_set_auto_detach_kernel_driver(handle, 1);
    rc = libusb_claim_interface(handle, f.interface);
    if (rc != 0) libusb_close(handle);
  }
  if (rc != 0) {
    LogOpenRefusal("USB device " + f.location, std::string(path), ErrnoOf(rc));
    error = MapUsb(rc, "open USB device " + f.location);
    return nullptr;
  }
  auto device = std::make_shared<UsbDevice>(f, handle, key);
  device->handles = 1;
  // A device gone from the bus stays with the handles still open on it.
  if (held != r.devices.end())
    held->second = device;
  else
    r.devices.emplace(key, device);
  return device;
}

// One handle's hold on its device, as the class rules reach its pipes; the
// opener counted it on the device.
class Lease final : public UsbPipes, public Recycled<Lease> {
 public:
  explicit Lease(std::shared_ptr<UsbDevice> device) : device_(std::move(device)) {}
  ~Lease() override { Release(device_); }

  UsbIdentity Identity() override { return device_->Identity(); }
  bool Transfer(UsbPipe pipe, void *buffer, DWORD length, DWORD timeoutSeconds, DWORD &transferred,
                DWORD &error) override {
    return device_->Transfer(pipe == UsbPipe::Write, buffer, length, timeoutSeconds, transferred,
                             error);
  }
  bool ResetPipe(UsbPipe pipe, DWORD &error) override {
    return device_->ClearHalt(device_->Endpoint(pipe), error);
  }

 private:
  std::shared_ptr<UsbDevice> device_;
};

// The platform library unloads (a host's dlclose, or the process ends): the
// reaper ends, every device is let go and libusb ends with it.
void ShutDownUsb() {
  {
    Registry &r = Devices();
    std::thread reaper;
    std::map<std::string, std::shared_ptr<UsbDevice>, std::less<>> devices;
    {
      std::lock_guard lock(r.mutex);
      r.stopping = true;
      reaper = std::move(r.reaper);
      devices.swap(r.devices);
      r.changed.notify_all();
    }
    if (reaper.joinable()) reaper.join();
    devices.clear();
    Recycled<Lease>::LetBlocksGo();
    LetRecycledUsbHandlesGo();
    Bus &bus = TheBus();
    {
      std::lock_guard lock(bus.mutex);
      for (auto &[device, d] : bus.known) libusb_unref_device(d.found.device);
      bus.known.clear();
    }
    Usb &u = Global();
    std::lock_guard lock(u.mutex);
    if (u.context != nullptr) libusb_exit(u.context);
    u.context = nullptr;
  }
}
const bool shutDownAtUnload = (AtUnload(ShutDownUsb), true);

constexpr std::string_view kPortPrefix = R"(\\.\Usbscan-)";

std::string PortLocation(std::string_view path) {
  if (path.size() <= kPortPrefix.size()) return {};
  for (size_t i = 0; i < kPortPrefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(path[i])) !=
        std::tolower(static_cast<unsigned char>(kPortPrefix[i])))
      return {};
  return std::string(path.substr(kPortPrefix.size()));
}

// A string descriptor of a device the process may open; empty otherwise.
std::string StringDescriptor(const Found &f, uint8_t index) {
  if (index == 0) return {};
  libusb_device_handle *handle = nullptr;
  if (libusb_open(f.device, &handle) != 0) return {};
  unsigned char text[128] = {};
  const int n = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text - 1);
  libusb_close(handle);
  return n > 0 ? std::string(reinterpret_cast<char *>(text), static_cast<size_t>(n)) : "";
}

std::u16string Utf16(const std::string &text) {
  // The names are ASCII from the device's descriptors; other bytes become '?'.
  std::u16string out;
  for (unsigned char c : text) out += c < 0x80 ? static_cast<char16_t>(c) : u'?';
  return out;
}

}  // namespace

std::unique_ptr<DeviceHandle> OpenKernelDriverScanner(unsigned n, std::string_view path,
                                                      DWORD &error) {
  if (auto known = Known(path)) return MakeKernelDriverHandle(std::make_unique<Lease>(known));
  std::vector<Found> found = Scanners();
  std::erase_if(found, [](Found &f) {
    if (f.framed) return false;
    libusb_unref_device(f.device);
    return true;
  });
  std::unique_ptr<DeviceHandle> handle;
  if (n >= found.size()) {
    error = ERROR_FILE_NOT_FOUND;
  } else if (auto device = OpenShared(found[n], path, error)) {
    handle = MakeKernelDriverHandle(std::make_unique<Lease>(std::move(device)));
  }
  Release(found);
  return handle;
}

std::unique_ptr<DeviceHandle> OpenStillImagePort(std::string_view path, DWORD &error) {
  const std::string location = PortLocation(path);
  if (location.empty()) {
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  if (auto known = Known(path)) return MakeUsbScannerHandle(std::make_unique<Lease>(known));
  std::vector<Found> found = Scanners();
  std::unique_ptr<DeviceHandle> handle;
  error = ERROR_FILE_NOT_FOUND;
  for (const Found &f : found) {
    if (f.location != location) continue;
    if (auto device = OpenShared(f, path, error))
      handle = MakeUsbScannerHandle(std::make_unique<Lease>(std::move(device)));
    break;
  }
  Release(found);
  return handle;
}

bool IsStillImagePort(std::string_view path) { return !PortLocation(path).empty(); }

void LetLingeringUsbDevicesGo() {
  Registry &r = Devices();
  std::vector<std::shared_ptr<UsbDevice>> idle;
  {
    std::lock_guard lock(r.mutex);
    for (auto it = r.devices.begin(); it != r.devices.end();) {
      if (it->second->handles == 0) {
        idle.push_back(std::move(it->second));
        it = r.devices.erase(it);
      } else {
        ++it;
      }
    }
    r.changed.notify_all();
  }
}

std::vector<StillImageListing> MachineStillImageDevices() {
  std::vector<StillImageListing> listing;
  std::vector<Found> found = Scanners();
  for (const Found &f : found) {
    const std::string sysfs = "/sys/bus/usb/devices/" + f.location + "/";
    std::string product = ReadLine(sysfs + "product");
    if (product.empty()) product = StringDescriptor(f, f.productIndex);
    std::string vendor = ReadLine(sysfs + "manufacturer");
    if (vendor.empty()) vendor = StringDescriptor(f, f.vendorIndex);
    if (product.empty()) {
      char ids[32];
      std::snprintf(ids, sizeof ids, "USB scanner %04x:%04x", f.identity.vendorId,
                    f.identity.productId);
      product = ids;
    }
    const std::string name = "Usbscan-" + f.location;
    listing.push_back({Utf16(name), Utf16(std::string(R"(\\.\)") + name), Utf16(product),
                       Utf16(vendor), Utf16(product)});
  }
  Release(found);
  return listing;
}

}  // namespace scn::platform
