// Inside libscnplatform.so: what stands behind a device handle. A backend opens
// device paths; each open gives a DeviceHandle that serves the synchronous
// requests on it. The Win32 functions route to these by handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace scn::platform {

// One open handle on a device. Each request returns true for success or false
// with a Win32 error code in error.
class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  virtual bool Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize,
                       DWORD &returned, DWORD &error) = 0;
  virtual bool Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error) = 0;
  virtual bool Write(const void *buffer, DWORD length, DWORD &transferred, DWORD &error) = 0;
};

// A source of devices: the simulated bench, or the machine's real devices.
class Backend {
 public:
  virtual ~Backend() = default;
  // Opens a device path in its Windows spelling ("\\.\SCANNER3"); none with
  // error set when there is no such device or it cannot be opened.
  virtual std::unique_ptr<DeviceHandle> Open(std::string_view path, DWORD &error) = 0;
};

// The backend that serves this process: the bench when a bench file is named in
// SCN_BENCH or a bench was set up from code, the machine's devices otherwise.
Backend &ActiveBackend();

// UTF-16 to UTF-8, for paths and log lines.
std::string Utf8FromUtf16(const WCHAR *text);

}  // namespace scn::platform
