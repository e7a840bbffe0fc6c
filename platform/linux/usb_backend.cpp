// USB scanners on Linux, through libusb: every USB device with a bulk-in and a
// bulk-out endpoint whose vendor (and product) the framing table knows. They
// stand behind two kinds of path:
//   "\\.\QZUSBSC%d"      the n-th such device in the order of bus and port, as
//                        the maker's kernel driver shows it: the vendor inquiry,
//                        the pipe reset, bulk writes and reads;
//   "\\.\Usbscan-B-P.P"  the same device by its place on the bus (bus B, ports
//                        P.P), as the still-image framework lists it, with the
//                        USB scanner class requests.
// Every handle on one device shares one libusb handle with the interface
// claimed; the last handle to close releases it.
#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/instrument/instrument.h"
#include "platform/bench/usb_framing_decoder.h"
#include "platform/linux/machine.h"
#include "platform/linux/os_errors.h"
#include "platform/win32.h"
// The device records need the Win32 types first.
#include "platform/devices.h"

namespace scn::platform {

namespace {

// A scanner class handle's time-outs before IOCTL_SET_TIMEOUT, and those of
// the kernel driver's handles, which get none: the class driver's defaults.
constexpr DWORD kDefaultTimeoutSeconds = 120;

constexpr OsErrorMapping kLibusbTable[] = {
    {LIBUSB_ERROR_IO, ERROR_IO_DEVICE},
    {LIBUSB_ERROR_INVALID_PARAM, ERROR_INVALID_PARAMETER},
    {LIBUSB_ERROR_ACCESS, ERROR_ACCESS_DENIED},
    {LIBUSB_ERROR_NO_DEVICE, ERROR_DEVICE_NOT_CONNECTED},
    {LIBUSB_ERROR_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {LIBUSB_ERROR_BUSY, ERROR_BUSY},
    {LIBUSB_ERROR_TIMEOUT, ERROR_SEM_TIMEOUT},
    {LIBUSB_ERROR_OVERFLOW, ERROR_INSUFFICIENT_BUFFER},
    {LIBUSB_ERROR_PIPE, ERROR_GEN_FAILURE},  // the endpoint stalled
    {LIBUSB_ERROR_INTERRUPTED, ERROR_OPERATION_ABORTED},
    {LIBUSB_ERROR_NO_MEM, ERROR_NOT_ENOUGH_MEMORY},
    {LIBUSB_ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
};

DWORD MapUsb(int code, const std::string &what) {
  return MapOsError(kLibusbTable, code, what, libusb_error_name(code));
}

// The errno a refused libusb open stands for, for the log line that says so.
int ErrnoOf(int code) {
  return code == LIBUSB_ERROR_ACCESS ? EACCES : code == LIBUSB_ERROR_BUSY ? EBUSY : 0;
}

unsigned Milliseconds(DWORD seconds) {
  return seconds >= UINT_MAX / 1000 ? UINT_MAX : seconds * 1000;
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
  uint16_t vendorId = 0, productId = 0, bcdDevice = 0;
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
  static auto *usb = new Usb;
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

// The USB scanners present, in the order of bus and ports.
std::vector<Found> Scanners() {
  std::vector<Found> found;
  libusb_context *context = Context();
  if (context == nullptr) return found;
  static std::mutex mutex;
  static auto *known = new std::map<libusb_device *, Described>;  // each holds a reference
  std::lock_guard lock(mutex);
  libusb_device **list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  std::map<libusb_device *, Described> present;
  for (ssize_t i = 0; i < count; ++i) {
    auto cached = known->find(list[i]);
    if (cached != known->end()) {
      present.insert(known->extract(cached));
      continue;
    }
    Described d;
    d.found.device = libusb_ref_device(list[i]);
    libusb_device_descriptor descriptor{};
    Found &f = d.found;
    d.scanner = libusb_get_device_descriptor(list[i], &descriptor) == 0 &&
                bench::FramingOfDevice(descriptor.idVendor, descriptor.idProduct) !=
                    bench::UsbFraming::None &&
                FindEndpoints(list[i], f);
    if (d.scanner) {
      f.vendorId = descriptor.idVendor;
      f.productId = descriptor.idProduct;
      f.bcdDevice = descriptor.bcdDevice;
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
  for (auto &[device, gone] : *known) libusb_unref_device(gone.found.device);
  *known = std::move(present);
  for (const auto &[device, d] : *known) {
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
        vendorId_(f.vendorId),
        productId_(f.productId),
        bcdDevice_(f.bcdDevice),
        location_(f.location) {}
  ~UsbDevice() {
    libusb_release_interface(handle_, interface_);
    libusb_close(handle_);
  }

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
        static_cast<int>(length), &moved, Milliseconds(timeoutSeconds));
    transferred = static_cast<DWORD>(std::max(moved, 0));
    if (instrument::Tracing())
      instrument::Trace("usb", location_ + (write ? " write " : " read ") + std::to_string(length) +
                              " -> " + (rc == 0 ? std::to_string(moved) : libusb_error_name(rc)));
    if (rc == 0) return true;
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
    error = MapUsb(rc, "clear halt on " + location_);
    return false;
  }

  uint8_t BulkIn() const { return bulkIn_; }
  uint8_t BulkOut() const { return bulkOut_; }
  uint8_t EventIn() const { return eventIn_; }
  uint16_t VendorId() const { return vendorId_; }
  uint16_t ProductId() const { return productId_; }
  uint16_t BcdDevice() const { return bcdDevice_; }
  const std::string &Key() const { return key_; }

 private:
  std::string key_;
  libusb_device_handle *handle_;
  int interface_;
  uint8_t bulkIn_, bulkOut_, eventIn_;
  uint16_t vendorId_, productId_, bcdDevice_;
  std::string location_;
};

// The open devices by place and address (a device that comes back gets a new
// address, and so a libusb handle of its own). A device stays open for a
// moment after its last handle closes, so that a host that opens the device
// anew for every command (the kernel driver's way) does not claim and release
// the interface each time; then it is let go for other processes.
constexpr auto kLinger = std::chrono::seconds(2);

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<UsbDevice>> open;
  std::map<std::string,
           std::pair<std::shared_ptr<UsbDevice>, std::chrono::steady_clock::time_point>>
      lingering;
  bool reaping = false;
};

Registry &Devices() {
  static auto *registry = new Registry;
  return *registry;
}

void DropExpired(Registry &r) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = r.lingering.begin(); it != r.lingering.end();)
    it = it->second.second <= now ? r.lingering.erase(it) : std::next(it);
}

// Called as a handle closes: the device lingers.
void Linger(std::shared_ptr<UsbDevice> device) {
  Registry &r = Devices();
  std::lock_guard lock(r.mutex);
  const std::string key = device->Key();
  r.lingering[key] = {std::move(device), std::chrono::steady_clock::now() + kLinger};
  if (r.reaping) return;
  r.reaping = true;
  std::thread([] {
    Registry &r = Devices();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      std::lock_guard lock(r.mutex);
      DropExpired(r);
    }
  }).detach();
}

std::string KeyOf(const Found &f) { return f.location + "@" + std::to_string(f.address); }

std::shared_ptr<UsbDevice> OpenShared(const Found &f, std::string_view path, DWORD &error) {
  Registry &r = Devices();
  std::lock_guard lock(r.mutex);
  const std::string key = KeyOf(f);
  if (auto alive = r.open[key].lock()) return alive;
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
  r.open[key] = device;
  return device;
}

// A handle of the maker's kernel driver: the vendor inquiry, the pipe reset,
// and the bulk pipes under the driver's own time-out.
class KernelDriverHandle final : public DeviceHandle {
 public:
  explicit KernelDriverHandle(std::shared_ptr<UsbDevice> device) : device_(std::move(device)) {}
  ~KernelDriverHandle() override { Linger(std::move(device_)); }

  bool Control(DWORD code, void *, DWORD, void *out, DWORD outSize, DWORD &returned,
               DWORD &error) override {
    if (code == IOCTL_QZ_USB_INQUIRY) {
      if (out == nullptr || outSize < 4) {
        error = ERROR_INSUFFICIENT_BUFFER;
        return false;
      }
      uint8_t answer[QZ_USB_INQUIRY_SIZE] = {};
      const uint16_t ids[3] = {device_->VendorId(), device_->ProductId(), device_->BcdDevice()};
      for (int i = 0; i < 3; ++i) {
        answer[2 * i] = static_cast<uint8_t>(ids[i]);
        answer[2 * i + 1] = static_cast<uint8_t>(ids[i] >> 8);
      }
      returned = std::min<DWORD>(outSize, sizeof answer);
      std::memcpy(out, answer, returned);
      return true;
    }
    if (code == IOCTL_QZ_USB_RESETPIPES) {
      DWORD inError = ERROR_SUCCESS;
      const bool in = device_->ClearHalt(device_->BulkIn(), inError);
      const bool outOk = device_->ClearHalt(device_->BulkOut(), error);
      if (!in) error = inError;
      return in && outOk;
    }
    error = ERROR_INVALID_FUNCTION;
    return false;
  }

  bool Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    return device_->Transfer(false, buffer, length, kDefaultTimeoutSeconds, transferred, error);
  }
  bool Write(const void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    return device_->Transfer(true, const_cast<void *>(buffer), length, kDefaultTimeoutSeconds,
                             transferred, error);
  }

 private:
  std::shared_ptr<UsbDevice> device_;
};

// A handle of the USB scanner class driver on a still-image port name.
class ScannerClassHandle final : public DeviceHandle {
 public:
  explicit ScannerClassHandle(std::shared_ptr<UsbDevice> device) : device_(std::move(device)) {}
  ~ScannerClassHandle() override { Linger(std::move(device_)); }

  bool Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD &returned,
               DWORD &error) override {
    switch (code) {
      case IOCTL_GET_DEVICE_DESCRIPTOR: {
        if (out == nullptr || outSize < sizeof(DEVICE_DESCRIPTOR)) {
          error = ERROR_INSUFFICIENT_BUFFER;
          return false;
        }
        const DEVICE_DESCRIPTOR answer{device_->VendorId(), device_->ProductId(),
                                       device_->BcdDevice(), 0x0409};
        std::memcpy(out, &answer, sizeof answer);
        returned = sizeof answer;
        return true;
      }
      case IOCTL_SET_TIMEOUT: {
        USBSCAN_TIMEOUT t{};
        if (in == nullptr || inSize < sizeof t) {
          error = ERROR_INVALID_PARAMETER;
          return false;
        }
        std::memcpy(&t, in, sizeof t);
        readTimeout_ = t.TimeoutRead;
        writeTimeout_ = t.TimeoutWrite;
        return true;
      }
      case IOCTL_RESET_PIPE: {
        DWORD pipe = 0;
        if (in == nullptr || inSize < sizeof pipe) {
          error = ERROR_INVALID_PARAMETER;
          return false;
        }
        std::memcpy(&pipe, in, sizeof pipe);
        switch (pipe) {
          case EVENT_PIPE:
            return device_->ClearHalt(device_->EventIn(), error);
          case READ_DATA_PIPE:
            return device_->ClearHalt(device_->BulkIn(), error);
          case WRITE_DATA_PIPE:
            return device_->ClearHalt(device_->BulkOut(), error);
          case ALL_PIPE:
            return device_->ClearHalt(device_->EventIn(), error) &&
                   device_->ClearHalt(device_->BulkIn(), error) &&
                   device_->ClearHalt(device_->BulkOut(), error);
          default:
            error = ERROR_INVALID_PARAMETER;
            return false;
        }
      }
      default:
        error = ERROR_INVALID_FUNCTION;
        return false;
    }
  }

  bool Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    return device_->Transfer(false, buffer, length, readTimeout_, transferred, error);
  }
  bool Write(const void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    return device_->Transfer(true, const_cast<void *>(buffer), length, writeTimeout_, transferred,
                             error);
  }

 private:
  std::shared_ptr<UsbDevice> device_;
  DWORD readTimeout_ = kDefaultTimeoutSeconds;
  DWORD writeTimeout_ = kDefaultTimeoutSeconds;
};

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
  std::vector<Found> found = Scanners();
  std::unique_ptr<DeviceHandle> handle;
  if (n >= found.size()) {
    error = ERROR_FILE_NOT_FOUND;
  } else if (auto device = OpenShared(found[n], path, error)) {
    handle = std::make_unique<KernelDriverHandle>(std::move(device));
  }
  Release(found);
  return handle;
}

std::unique_ptr<DeviceHandle> OpenStillImagePort(std::string_view path, DWORD &error) {
  const std::string location = PortLocation(path);
  std::vector<Found> found = Scanners();
  std::unique_ptr<DeviceHandle> handle;
  error = ERROR_FILE_NOT_FOUND;
  for (const Found &f : found) {
    if (location.empty() || f.location != location) continue;
    if (auto device = OpenShared(f, path, error))
      handle = std::make_unique<ScannerClassHandle>(std::move(device));
    break;
  }
  Release(found);
  return handle;
}

bool IsStillImagePort(std::string_view path) { return !PortLocation(path).empty(); }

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
      std::snprintf(ids, sizeof ids, "USB scanner %04x:%04x", f.vendorId, f.productId);
      product = ids;
    }
    const std::string name = "Usbscan-" + f.location;
    listing.push_back({Utf16(name), Utf16(std::string(R"(\\.\)") + name), Utf16(product),
                       Utf16(vendor), Utf16(product)});
  }
  Release(found);
  return listing;
}

// --- the framework's device lock between processes ---

namespace {

std::string LockDirectory() {
  for (const char *dir : {"/run/lock", "/var/lock", "/tmp"})
    if (::access(dir, W_OK) == 0) return dir;
  return "/tmp";
}

class FileLock final : public DeviceLock {
 public:
  explicit FileLock(std::string file) : file_(std::move(file)) {}
  ~FileLock() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Waits at most the time-out for the lock, polling; a holder that already
  // has it takes another level.
  HRESULT Lock(DWORD milliseconds) override {
    if (levels_ > 0) {
      ++levels_;
      return S_OK;
    }
    if (fd_ < 0) {
      fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd_ < 0) {
        const int e = errno;
        OsLog("device lock " + file_ + ": " + std::strerror(e));
        return HRESULT_FROM_WIN32(e == EACCES ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
      }
      ::fchmod(fd_, 0666);  // so that every user of the scanner can take it
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        levels_ = 1;
        return S_OK;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        OsLog("device lock " + file_ + ": " + std::strerror(errno));
        return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
      }
      if (std::chrono::steady_clock::now() >= deadline)
        return HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  HRESULT Unlock() override {
    if (levels_ == 0) return HRESULT_FROM_WIN32(ERROR_NOT_LOCKED);
    if (--levels_ == 0) ::flock(fd_, LOCK_UN);
    return S_OK;
  }

 private:
  std::string file_;
  int fd_ = -1;
  int levels_ = 0;
};

}  // namespace

std::unique_ptr<DeviceLock> MachineDeviceLock(const std::u16string &internalName) {
  std::string name;
  for (char16_t c : internalName)
    name += (c < 0x80 && (std::isalnum(c) || c == '-' || c == '.')) ? static_cast<char>(c) : '_';
  return std::make_unique<FileLock>(LockDirectory() + "/scn-" + name + ".lock");
}

}  // namespace scn::platform
