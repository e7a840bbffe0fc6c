// The backend interface of the platform library: everything a device request
// reaches behind the Win32 front goes through it, and nothing else reaches a
// backend.
//
//   Win32 front (platform/front: handles, last error, messages, memory,
//   modules, the still-image COM objects)
//        |                        instrumentation (platform/instrument):
//        v                        counts, n-th call failures, counters, trace
//   Backend: Open  StillImageDevices  MakeDeviceLock  Name
//        |
//   bench (platform/bench)  linux (platform/linux)  ...
//        \                     |                    /
//   device-class rules (platform/classes), once per class: they check and
//   answer the request records, so that every backend only moves bytes.
//
// Exactly one backend serves a process, chosen once by the front
// (ActiveBackend) before the first device request. Backends stand side by
// side: none includes another's headers. Every member may be called from any
// thread, also concurrently, and must not call back into the Win32 front
// except for the memory and text routines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace scn::platform {

// One open handle on a device. Each request returns true for success, or
// false with a Win32 error code in error. The buffers are the caller's, for
// the length of the call: a handle never keeps a pointer to them and never
// copies a data phase. Requests on one handle may come from several threads;
// the front keeps the handle alive until the last of them has returned.
class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  // DeviceIoControl: the request code with its input and output buffers;
  // returned is the count of output bytes written.
  virtual bool Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize,
                       DWORD &returned, DWORD &error) = 0;
  // ReadFile and WriteFile; transferred is the count of bytes moved, also when
  // the request fails.
  virtual bool Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error) = 0;
  virtual bool Write(const void *buffer, DWORD length, DWORD &transferred, DWORD &error) = 0;
};

// One device of the still-image device list, as the framework's
// STI_DEVICE_INFORMATIONW record gives it. A missing port or friendly name is
// none (the record's pointer is then null).
struct StillImageListing {
  std::u16string internalName;
  std::optional<std::u16string> portName;
  std::optional<std::u16string> localName;  // the friendly name
  std::u16string vendorDescription;
  std::u16string deviceDescription;
};

// The still-image framework's lock of one device (IStiDevice::LockDevice and
// UnLockDevice), made for each IStiDevice. A holder may take it again (one
// level more); Unlock gives back one level; the lock object going away gives
// back every level it held. Lock waits at most the time-out for another
// holder (of this process or another) to let go.
class DeviceLock {
 public:
  virtual ~DeviceLock() = default;
  virtual HRESULT Lock(DWORD milliseconds) = 0;
  virtual HRESULT Unlock() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The backend's name for messages and the trace ("bench", "linux", ...).
  virtual const char *Name() const = 0;

  // Opens a device path in its Windows spelling ("\\.\SCANNER3",
  // "\\.\QZUSBSC0", a still-image port name); none with error set when there
  // is no such device (ERROR_FILE_NOT_FOUND) or it cannot be opened. The
  // handle answers the requests of the path's device class.
  virtual std::unique_ptr<DeviceHandle> Open(std::string_view path, DWORD &error) = 0;

  // The still-image devices present now, in the framework's order; false with
  // error when the list cannot be had.
  virtual bool StillImageDevices(std::vector<StillImageListing> &devices, DWORD &error) = 0;

  // The lock of the still-image device with that internal name, for
  // IStillImageW::CreateDevice; none with error when no such device is
  // present (ERROR_FILE_NOT_FOUND) or it cannot be reached.
  virtual std::unique_ptr<DeviceLock> MakeDeviceLock(std::u16string_view internalName,
                                                     DWORD &error) = 0;

  // Optional: whether the still-image framework can be reached at all, asked
  // when a process creates its still-image instance (StiCreateInstanceW);
  // false with error when not. By default it can.
  virtual bool StillImageAvailable(DWORD &error) {
    (void)error;
    return true;
  }
};

// The backend that serves this process. It is chosen once, on the first call
// from any thread, and every thread sees it whole: a backend set up from code
// (UseBackend) if there is one; otherwise the bench or recording named by
// SCN_BENCH, or the machine's devices when SCN_BENCH is not set. A bench that
// SCN_BENCH names but that cannot be used is never replaced by the machine's
// devices: a refusing backend serves instead, every request fails, and one
// line on standard error says why.
Backend &ActiveBackend();

// Why the platform refuses to serve devices (the SCN_BENCH file that cannot be
// used), with the Win32 error that its requests fail with; none while it
// serves.
struct Refusal {
  std::string reason;
  DWORD error = ERROR_SUCCESS;
};
const Refusal *Refused();

// Makes a backend serve the process from now on, in place of the one chosen
// from the environment (tests, tools and the bench set up from code). Call it
// before the libraries make requests, not while they do.
void UseBackend(Backend &backend);

// UTF-16 to UTF-8, for paths and log lines.
std::string Utf8FromUtf16(const char16_t *text);
#if defined(_WIN32)
inline std::string Utf8FromUtf16(const wchar_t *text) {
  return Utf8FromUtf16(reinterpret_cast<const char16_t *>(text));
}
#endif

}  // namespace scn::platform
