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
//
// No transfer waits longer than its time-out and 2 s (a time-out of none
// waits for ever, as the drivers do). On a local bus libusb cancels a
// transfer at its time-out and the host controller gives it back at once. On
// a USB/IP host controller a cancellation waits (usbfs kills the transfer and
// waits) until the far end answers; on a link gone silent the kernel gives up
// only once TCP gives the connection up. There a transfer
// still under way at its time-out (anywhere, one still under way 2 s after)
// is ended by closing the usbfs file it went out on, on a thread of its own.
// The request fails as a time-out at once; nothing of the transfer reaches the
// caller's buffer (usbfs copies data in only when a transfer is reaped, and
// libusb no longer reaps that file). While the close waits in the kernel,
// every open and request of the device would wait with it (the close holds
// the device's lock), so the next requests wait for it at most
// kCloseWaitMilliseconds and then fail as time-outs. Once it has ended, the
// device opens anew by itself.
#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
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

int64_t NowMilliseconds() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// How long a request waits for the close of a file whose transfer ran out of
// time: a local bus ends it at once, a silent link only with the kernel's
// recovery.
constexpr int kCloseWaitMilliseconds = 500;

// How long a transfer that libusb cancelled at its time-out may take to come
// back before it is ended with its file.
constexpr int64_t kMarginMilliseconds = 2000;

// Whether the device at a place on the bus ("B-P.P") hangs off a USB/IP
// virtual host controller.
bool BehindUsbIp(const std::string &location) {
  char *path = ::realpath(("/sys/bus/usb/devices/" + location).c_str(), nullptr);
  const bool vhci = path != nullptr && std::strstr(path, "/vhci_hcd") != nullptr;
  std::free(path);
  return vhci;
}

// The deadline of a request waiting at most timeoutSeconds; -1, none, for a
// time-out of none.
int64_t DeadlineOf(DWORD timeoutSeconds) {
  return timeoutSeconds == 0 ? -1 : NowMilliseconds() + int64_t{timeoutSeconds} * 1000;
}

// Closes a usbfs file that may still hold a transfer on a thread of its own:
// the kernel kills the transfer first, which ends only when the host
// controller gives it back. The thread's start routine is close itself, so
// that nothing of this library is on it: it may outlive the library's
// unloading (detached then), and it ends with the close. Signals stay with the
// host's threads. False when no thread starts; the file is closed here then.
bool CloseOnItsOwnThread(int fd, pthread_t &thread) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  // close(int) as a thread's start routine: the descriptor travels in the
  // argument's register, as the C calling convention passes both.
  const auto start = reinterpret_cast<void *(*)(void *)>(reinterpret_cast<void (*)()>(&::close));
  const bool started =
      pthread_create(&thread, &attributes, start, reinterpret_cast<void *>(intptr_t{fd})) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attributes);
  if (!started) ::close(fd);
  return started;
}

// A usbfs file of the device node, handed to libusb, which does not close
// it: a transfer still held can be taken out of libusb's sight and its file
// let go apart. 0 or a libusb error code.
int OpenNode(libusb_context *context, const std::string &node, libusb_device_handle *&handle,
             int &fd) {
  fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return errno == EACCES || errno == EPERM                      ? LIBUSB_ERROR_ACCESS
           : errno == ENOENT || errno == ENODEV || errno == ENXIO ? LIBUSB_ERROR_NO_DEVICE
                                                                  : LIBUSB_ERROR_IO;
  const int rc = libusb_wrap_sys_device(context, static_cast<intptr_t>(fd), &handle);
  if (rc == 0) return 0;
  ::close(fd);
  fd = -1;
  handle = nullptr;
  return rc;
}

void CloseNode(libusb_device_handle *handle, int fd) {
  libusb_close(handle);
  ::close(fd);
}

// One transfer in flight, as the thread that waits for it sees it.
struct Flight {
  libusb_transfer *transfer = nullptr;
  int done = 0;            // the transfer ended, or was abandoned
  bool abandoned = false;  // let go with its file: the kernel still holds it
  uint64_t file = 0;       // the device's file it was submitted on
};

void LIBUSB_CALL Ended(libusb_transfer *transfer) {
  static_cast<Flight *>(transfer->user_data)->done = 1;
}

// libusb's result of an ended transfer, as its synchronous transfers give it.
int ResultOf(const libusb_transfer &t) {
  switch (t.status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
      return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_OVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return LIBUSB_ERROR_NO_DEVICE;
    default:
      return LIBUSB_ERROR_IO;
  }
}

// Handles the context's events until the flight has ended or its deadline
// (-1: none) has passed; false at the deadline.
bool AwaitFlight(libusb_context *context, Flight &flight, int64_t deadline) {
  while (!flight.done) {
    timeval wait{60, 0};
    if (deadline >= 0) {
      const int64_t left = deadline - NowMilliseconds();
      if (left <= 0) return false;
      wait = {static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
    }
    libusb_handle_events_timeout_completed(context, &wait, &flight.done);
  }
  return true;
}

// One open device, shared by every handle on it.
//
// Its transfers are libusb's asynchronous ones on the device's usbfs file,
// waited for by the caller's thread until their deadlines. One still under way
// then is ended with the file (libusb_close takes the file's transfers out of
// libusb's sight and leaves the file open; CloseOnItsOwnThread closes it);
// another thread's transfer on that file ends with it and fails at once. The
// first request after the close has ended opens the device anew. Requests that
// use the file (submitting, clearing a halt, asking for the device's driver)
// hold the device's lock; transfers are waited for without.
class UsbDevice {
 public:
  UsbDevice(const Found &f, libusb_context *context, libusb_device_handle *handle, int fd,
            std::string node, std::string key)
      : key_(std::move(key)),
        context_(context),
        handle_(handle),
        fd_(fd),
        node_(std::move(node)),
        interface_(f.interface),
        bulkIn_(f.bulkIn),
        bulkOut_(f.bulkOut),
        eventIn_(f.eventIn),
        identity_(f.identity),
        location_(f.location),
        remote_(BehindUsbIp(f.location)) {}
  ~UsbDevice() {
    for (libusb_transfer *t : spare_) libusb_free_transfer(t);
    // A close still waiting in the kernel goes on by itself.
    if (closing_ && pthread_tryjoin_np(closer_, nullptr) != 0) pthread_detach(closer_);
    if (handle_ == nullptr) return;
    libusb_release_interface(handle_, interface_);
    CloseNode(handle_, fd_);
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
    const char *what = write ? "bulk write" : "bulk read";
    // A local host controller gives a cancelled transfer back at once:
    // libusb cancels it at its time-out, and only one still under way the
    // margin later is ended with its file. On USB/IP the cancellation waits
    // for the far end: the file is closed at the time-out.
    const int64_t deadline =
        DeadlineOf(timeoutSeconds) + (remote_ || timeoutSeconds == 0 ? 0 : kMarginMilliseconds);
    Flight flight;
    int rc = 0;
    {
      std::lock_guard lock(mutex_);
      if (!Usable(what, error)) return false;
      if (spare_.empty()) {
        flight.transfer = libusb_alloc_transfer(0);
        if (flight.transfer == nullptr) {
          error = ERROR_NOT_ENOUGH_MEMORY;
          return false;
        }
      } else {
        flight.transfer = spare_.back();
        spare_.pop_back();
      }
      libusb_fill_bulk_transfer(flight.transfer, handle_, write ? bulkOut_ : bulkIn_,
                                static_cast<unsigned char *>(buffer), static_cast<int>(length),
                                Ended, &flight,
                                remote_ ? 0 : SgTimeoutMilliseconds(timeoutSeconds));
      rc = libusb_submit_transfer(flight.transfer);
      if (rc == 0) {
        flight.file = file_;
        flying_.push_back(&flight);
      } else {
        spare_.push_back(flight.transfer);
      }
    }
    if (rc == 0) {
      if (!AwaitFlight(context_, flight, deadline)) Abandon(flight, what);
      std::lock_guard lock(mutex_);
      std::erase(flying_, &flight);
      if (flight.abandoned) {
        // libusb no longer knows it; the kernel's record of it goes with the
        // closing file.
        libusb_free_transfer(flight.transfer);
        rc = LIBUSB_ERROR_TIMEOUT;
      } else {
        rc = ResultOf(*flight.transfer);
        transferred = static_cast<DWORD>(std::max(flight.transfer->actual_length, 0));
        spare_.push_back(flight.transfer);
      }
    }
    if (instrument::Tracing())
      instrument::Trace("usb", location_ + (write ? " write " : " read ") + std::to_string(length) +
                                   " -> " +
                                   (rc == 0 ? std::to_string(transferred) : libusb_error_name(rc)));
    if (rc == 0) return true;
    if (rc == LIBUSB_ERROR_NO_DEVICE) gone_ = true;
    error = MapUsb(rc, std::string(what) + " on " + location_);
    return false;
  }

  // Clears a halt of one endpoint (0: the event pipe, absent on most scanners).
  // A reset has no time-out of its own: on a device whose abandoned transfer
  // the kernel still holds, it fails at once as a time-out.
  bool ClearHalt(uint8_t endpoint, DWORD &error) {
    if (endpoint == 0) return true;
    std::lock_guard lock(mutex_);
    if (!Usable("clear halt", error)) return false;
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
    std::lock_guard lock(mutex_);
    if (handle_ != nullptr
            ? libusb_kernel_driver_active(handle_, interface_) == LIBUSB_ERROR_NO_DEVICE
            : ::access(node_.c_str(), F_OK) != 0)
      gone_ = true;
    return !gone_;
  }
  bool Gone() const { return gone_; }

  // The close of a file with a transfer that ran out of time is still
  // waiting in the kernel (the device is kept until it has ended: a device
  // let go and opened again would wait in the kernel's open).
  bool Holding() {
    std::lock_guard lock(mutex_);
    return Closing();
  }

 private:
  // Under the lock: whether the file of a transfer that ran out of time is
  // still being closed, waiting up to milliseconds for the close to end.
  bool Closing(int milliseconds = 0) {
    if (!closing_) return false;
    timespec until{};
    ::clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += int64_t{milliseconds} * 1000000;
    until.tv_sec += until.tv_nsec / 1000000000;
    until.tv_nsec %= 1000000000;
    if (pthread_timedjoin_np(closer_, nullptr, &until) == 0) closing_ = false;
    return closing_;
  }

  // Under the lock: true once the device's file is open. After a transfer
  // that ran out of time, the close of its file is waited for up to
  // kCloseWaitMilliseconds (on a local bus it ends at once); one that takes
  // longer (the kernel's recovery) fails the request as a time-out. Then the
  // device opens anew.
  bool Usable(const char *what, DWORD &error) {
    if (handle_ != nullptr) return true;
    if (gone_) {
      error = ERROR_DEVICE_NOT_CONNECTED;
      return false;
    }
    if (Closing(kCloseWaitMilliseconds)) {
      error = MapUsb(LIBUSB_ERROR_TIMEOUT, std::string(what) + " on " + location_ +
                                               ": the kernel still holds a transfer");
      return false;
    }
    libusb_device_handle *handle = nullptr;
    int fd = -1;
    int rc = OpenNode(context_, node_, handle, fd);
    if (rc == 0) {
      libusb_set_auto_detach_kernel_driver(handle, 1);
      rc = libusb_claim_interface(handle, interface_);
      if (rc != 0) CloseNode(handle, fd);
    }
    if (rc != 0) {
      if (rc == LIBUSB_ERROR_NO_DEVICE) gone_ = true;
      error = MapUsb(rc, std::string(what) + " on " + location_ + ", opened anew");
      return false;
    }
    handle_ = handle;
    fd_ = fd;
    return true;
  }

  // The flight is past its time-out: unless it has ended meanwhile, it and
  // every other transfer on its file are ended with the file.
  void Abandon(Flight &flight, const char *what) {
    std::lock_guard lock(mutex_);
    if (flight.done || flight.file != file_ || handle_ == nullptr) {
      flight.abandoned = flight.abandoned || !flight.done;
      flight.done = 1;
      return;
    }
    // libusb lets go of the file's transfers, which never complete now, and
    // keeps the file open. A transfer that ended before is one that ended.
    libusb_close(handle_);
    for (Flight *f : flying_) {
      if (f->file != file_ || f->done) continue;
      f->abandoned = true;
      f->done = 1;
    }
    libusb_interrupt_event_handler(context_);
    closing_ = CloseOnItsOwnThread(fd_, closer_);
    if (instrument::Tracing())
      instrument::Trace("usb", location_ + " " + what + ": the time-out passed; its file closes");
    handle_ = nullptr;
    fd_ = -1;
    ++file_;
  }

  std::string key_;
  libusb_context *context_;
  std::mutex mutex_;
  libusb_device_handle *handle_;  // none while an abandoned file is let go
  int fd_;
  bool closing_ = false;  // closer_ closes the file of a transfer that ran out of time
  pthread_t closer_{};
  uint64_t file_ = 0;  // counts the files the device was opened on
  std::string node_;
  int interface_;
  uint8_t bulkIn_, bulkOut_, eventIn_;
  UsbIdentity identity_;
  std::string location_;
  // On a USB/IP host controller: a transfer there is ended by closing its
  // file, elsewhere by libusb's cancellation at its time-out.
  bool remote_;
  std::atomic<bool> gone_{false};
  std::vector<Flight *> flying_;
  std::vector<libusb_transfer *> spare_;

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
      } else if (!device.Gone() && it->second->Holding()) {
        // Not let go while the kernel holds its abandoned transfer: closing
        // the file would wait in the kernel with the device's lock held, and
        // the next open of the device with it.
        next = std::min(next, now + std::chrono::milliseconds(250));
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

// The device's usbfs node.
std::string NodeOf(const Found &f) {
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", f.bus, f.address);
  return node;
}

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
  int fd = -1;
  const std::string node = NodeOf(f);
  int rc = OpenNode(Context(), node, handle, fd);
  if (rc == 0) {
    libusb_set_auto_detach_kernel_driver(handle, 1);
    rc = libusb_claim_interface(handle, f.interface);
    if (rc != 0) CloseNode(handle, fd);
  }
  if (rc != 0) {
    LogOpenRefusal("USB device " + f.location, std::string(path), ErrnoOf(rc));
    error = MapUsb(rc, "open USB device " + f.location);
    return nullptr;
  }
  auto device = std::make_shared<UsbDevice>(f, Context(), handle, fd, node, key);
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

// A string descriptor of a device the process may open, in ASCII (other
// characters '?'); empty otherwise. Each of its two control requests (the
// language, then the string) waits at most a second; one still under way then
// is ended with its file, as a transfer is.
std::string StringDescriptor(const Found &f, uint8_t index) {
  if (index == 0) return {};
  libusb_context *context = Context();
  libusb_device_handle *handle = nullptr;
  int fd = -1;
  if (OpenNode(context, NodeOf(f), handle, fd) != 0) return {};
  libusb_transfer *transfer = libusb_alloc_transfer(0);
  unsigned char request[LIBUSB_CONTROL_SETUP_SIZE + 255];
  const auto ask = [&](uint8_t which, uint16_t language) {
    if (transfer == nullptr) return -1;
    libusb_fill_control_setup(request, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                              static_cast<uint16_t>(LIBUSB_DT_STRING << 8 | which), language,
                              sizeof request - LIBUSB_CONTROL_SETUP_SIZE);
    Flight flight;
    libusb_fill_control_transfer(transfer, handle, request, Ended, &flight, 0);
    if (libusb_submit_transfer(transfer) != 0) return -1;
    if (!AwaitFlight(context, flight, NowMilliseconds() + 1000)) {
      OsLog("string descriptor of USB device " + f.location +
            ": no answer within 1 s; the request is left to the kernel");
      libusb_close(handle);
      pthread_t closer;
      if (CloseOnItsOwnThread(fd, closer)) pthread_detach(closer);
      handle = nullptr;
      libusb_free_transfer(transfer);
      transfer = nullptr;
      return -1;
    }
    return ResultOf(*transfer) == 0 ? transfer->actual_length : -1;
  };
  std::string text;
  const unsigned char *answer = request + LIBUSB_CONTROL_SETUP_SIZE;
  int n = ask(0, 0);
  if (n >= 4 && answer[1] == LIBUSB_DT_STRING) {
    n = ask(index, static_cast<uint16_t>(answer[2] | answer[3] << 8));
    if (n >= 2 && answer[1] == LIBUSB_DT_STRING)
      for (int i = 2; i + 1 < std::min<int>(n, answer[0]); i += 2)
        text += answer[i + 1] == 0 && answer[i] < 0x80 ? static_cast<char>(answer[i]) : '?';
  }
  if (transfer != nullptr) libusb_free_transfer(transfer);
  if (handle != nullptr) CloseNode(handle, fd);
  return text;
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
