/*
 * Serves device requests through the operating system itself. Opening a path gives a handle object
 * whose transfers are synchronous Win32 calls. Still-image requests each start with a fresh
 * IStillImageW from one shared loader, which keeps sti.dll in memory between uses. A device lock
 * holds on to that interface and its device for its whole life, while the listing and the
 * availability check release theirs before they return. Failures come back as false or null with a
 * Win32 code in error, except in the lock's own calls, which return the HRESULT.
 */
#include "platform/windows/machine.h"

#include <memory>
#include <string>

#include "platform/lasting.h"
#include "platform/locks.h"
#include "platform/utf16.h"

namespace scn::platform {

namespace {

// Owns the system handle and closes it once, in the destructor. Copying is deleted because a
// second owner would close the same handle again.
class SystemHandle final : public DeviceHandle {
 public:
  explicit SystemHandle(HANDLE handle) : handle_(handle) {}
  ~SystemHandle() override { CloseHandle(handle_); }
  SystemHandle(const SystemHandle &) = delete;
  SystemHandle &operator=(const SystemHandle &) = delete;

  bool Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD &returned,
               DWORD &error) override {
    // Cleared first so that a failing call cannot leave the caller with an old count.
    returned = 0;
    return Done(DeviceIoControl(handle_, code, in, inSize, out, outSize, &returned, nullptr),
                error);
  }
  bool Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    transferred = 0;
    return Done(ReadFile(handle_, buffer, length, &transferred, nullptr), error);
  }
  bool Write(const void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    transferred = 0;
    return Done(WriteFile(handle_, buffer, length, &transferred, nullptr), error);
  }

 private:
  // The error code is read straight after the system call, before another call can overwrite it.
  // On success error keeps whatever it held.
  static bool Done(BOOL ok, DWORD &error) {
    if (!ok) error = GetLastError();
    return ok != FALSE;
  }
  HANDLE handle_;
};

// Copies code unit by code unit, which fits because wchar_t has 16 bits on Windows; surrogate
// pairs stay as they are.
std::wstring Wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

std::u16string Text16(const wchar_t *text) {
  return text != nullptr ? std::u16string(text, text + wcslen(text)) : std::u16string();
}

// A failed HRESULT as a Win32 error: the code it carries, or the nearest
// one for COM's own (Wine's framework answers E_NOTIMPL for the device list).
DWORD ErrorOf(HRESULT result) {
  // The high half 0x8007 marks a wrapped Win32 error, whose code is the low half: 0x80070005 gives
  // 5, ERROR_ACCESS_DENIED.
  if ((static_cast<uint32_t>(result) >> 16) == 0x8007) return static_cast<DWORD>(result) & 0xFFFF;
  switch (result) {
    case E_NOTIMPL:
      return ERROR_NOT_SUPPORTED;
    case E_OUTOFMEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case E_INVALIDARG:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_GEN_FAILURE;
  }
}

using CreateInstance = HRESULT(WINAPI *)(HINSTANCE, DWORD, IStillImageW **, void *);

// The system's still-image framework, loaded on first use and let go when the
// platform library unloads.
class Framework {
 public:
  // A new IStillImageW of the system, or none with error.
  IStillImageW *Instance(DWORD &error) {
    CreateInstance create = Entry(error);
    if (create == nullptr) return nullptr;
    IStillImageW *stillImage = nullptr;
    const HRESULT result = create(GetModuleHandleW(nullptr), STI_VERSION, &stillImage, nullptr);
    if (FAILED(result) || stillImage == nullptr) {
      // A call that succeeds without giving an interface still needs a code, so that null never
      // comes back without an error.
      error = FAILED(result) ? ErrorOf(result) : ERROR_GEN_FAILURE;
      return nullptr;
    }
    // The caller owns this reference and must Release it.
    return stillImage;
  }

  // Clears the entry pointer along with the module it points into, and resets tried_ so that a
  // later request would load the DLL again.
  void LetGo() {
    std::lock_guard lock(mutex_);
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
    create_ = nullptr;
    tried_ = false;
  }

 private:
  CreateInstance Entry(DWORD &error) {
    std::lock_guard lock(mutex_);
    // Loading is tried once. A failure is remembered, and later calls answer with the saved code
    // instead of searching for the DLL again.
    if (!tried_) {
      tried_ = true;
      module_ = LoadLibraryW(L"sti.dll");
      if (module_ != nullptr)
        create_ = reinterpret_cast<CreateInstance>(
            reinterpret_cast<void *>(GetProcAddress(module_, "StiCreateInstanceW")));
      if (module_ == nullptr || create_ == nullptr) loadError_ = GetLastError();
    }
    // If the system left no code, a substitute keeps error from reading as success beside a null
    // entry.
    if (create_ == nullptr) error = loadError_ != ERROR_SUCCESS ? loadError_ : ERROR_MOD_NOT_FOUND;
    return create_;
  }

  Mutex mutex_;
  bool tried_ = false;
  HMODULE module_ = nullptr;
  CreateInstance create_ = nullptr;
  DWORD loadError_ = ERROR_SUCCESS;
};

// The first call creates the loader and registers its release, so a process that never asks for
// still images has nothing to let go. The registered callback calls this function again, so it may
// run only after the initialiser has returned.
Framework &TheFramework() {
  static Framework *framework = [] {
    auto *made = Lasting(new Framework);
    AtUnload([] { TheFramework().LetGo(); });
    return made;
  }();
  return *framework;
}

// The system's lock of one still-image device, through an IStiDevice of its
// own; the levels it holds are given back when it goes.
class SystemDeviceLock final : public DeviceLock {
 public:
  // Takes over the caller's references to both interfaces; the destructor releases them.
  SystemDeviceLock(IStillImageW *stillImage, IStiDevice *device)
      : stillImage_(stillImage), device_(device) {}
  ~SystemDeviceLock() override {
    // Levels still held go back before the device is released. Two successful Lock calls and one
    // Unlock leave levels_ at 1, so one more UnLockDevice follows here.
    for (; levels_ > 0; --levels_) device_->lpVtbl->UnLockDevice(device_);
    device_->lpVtbl->Release(device_);
    stillImage_->lpVtbl->Release(stillImage_);
  }
  SystemDeviceLock(const SystemDeviceLock &) = delete;
  SystemDeviceLock &operator=(const SystemDeviceLock &) = delete;

  HRESULT Lock(DWORD milliseconds) override {
    const HRESULT result = device_->lpVtbl->LockDevice(device_, milliseconds);
    if (SUCCEEDED(result)) ++levels_;
    return result;
  }
  HRESULT Unlock() override {
    const HRESULT result = device_->lpVtbl->UnLockDevice(device_);
    // The test keeps the count from going below zero when an unlock succeeds without a counted
    // Lock.
    if (SUCCEEDED(result) && levels_ > 0) --levels_;
    return result;
  }

 private:
  IStillImageW *stillImage_;
  IStiDevice *device_;
  int levels_ = 0;  // a lock is used by one IStiDevice, whose calls the library orders
};

class Machine final : public Backend {
 public:
  const char *Name() const override { return "windows"; }

  std::unique_ptr<DeviceHandle> Open(std::string_view path, DWORD &error) override {
    const std::wstring name = Wide(Utf16FromUtf8(path));
    // Sharing both ways lets the device be opened again while this handle exists. The zero flags
    // make the handle synchronous, as the null OVERLAPPED in its transfers requires.
    const HANDLE handle =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      return nullptr;
    }
    return std::make_unique<SystemHandle>(handle);
  }

  bool StillImageDevices(std::vector<StillImageListing> &devices, DWORD &error) override {
    IStillImageW *stillImage = TheFramework().Instance(error);
    if (stillImage == nullptr) return false;
    DWORD count = 0;
    void *buffer = nullptr;
    const HRESULT result = stillImage->lpVtbl->GetDeviceList(stillImage, StiDeviceTypeDefault,
                                                             STIEDFL_ALLDEVICES, &count, &buffer);
    // The old list is dropped even if the query failed; only a missing framework, which returns
    // earlier, leaves it untouched.
    devices.clear();
    if (SUCCEEDED(result) && buffer != nullptr) {
      const auto *records = static_cast<const STI_DEVICE_INFORMATIONW *>(buffer);
      for (DWORD i = 0; i < count; ++i) {
        const STI_DEVICE_INFORMATIONW &r = records[i];
        StillImageListing d;
        const auto *internal = reinterpret_cast<const wchar_t *>(r.szDeviceInternalName);
        // This name is a fixed array inside the record, so the length search stops at its end even
        // if no terminating zero is found.
        d.internalName.assign(internal,
                              internal + wcsnlen(internal, std::size(r.szDeviceInternalName)));
        if (r.pszPortName != nullptr)
          d.portName = Text16(reinterpret_cast<const wchar_t *>(r.pszPortName));
        if (r.pszLocalName != nullptr)
          d.localName = Text16(reinterpret_cast<const wchar_t *>(r.pszLocalName));
        d.vendorDescription = Text16(reinterpret_cast<const wchar_t *>(r.pszVendorDescription));
        d.deviceDescription = Text16(reinterpret_cast<const wchar_t *>(r.pszDeviceDescription));
        devices.push_back(std::move(d));
      }
    }
    // The names were copied out above, so the framework's buffer can go now. It is freed whatever
    // the result was.
    if (buffer != nullptr) LocalFree(buffer);
    stillImage->lpVtbl->Release(stillImage);
    if (FAILED(result)) error = ErrorOf(result);
    return SUCCEEDED(result);
  }

  std::unique_ptr<DeviceLock> MakeDeviceLock(std::u16string_view internalName,
                                             DWORD &error) override {
    IStillImageW *stillImage = TheFramework().Instance(error);
    if (stillImage == nullptr) return nullptr;
    // An own copy, because the call takes a writable, zero-terminated string and a view promises
    // neither.
    std::wstring name = Wide(internalName);
    IStiDevice *device = nullptr;
    const HRESULT result =
        stillImage->lpVtbl->CreateDevice(stillImage, reinterpret_cast<SCN_WCHAR *>(name.data()),
                                         STI_DEVICE_CREATE_DATA, &device, nullptr);
    if (FAILED(result) || device == nullptr) {
      error = FAILED(result) ? ErrorOf(result) : ERROR_FILE_NOT_FOUND;
      // No lock object exists yet to release the interface, so this path must do it.
      stillImage->lpVtbl->Release(stillImage);
      return nullptr;
    }
    return std::make_unique<SystemDeviceLock>(stillImage, device);
  }

  bool StillImageAvailable(DWORD &error) override {
    IStillImageW *stillImage = TheFramework().Instance(error);
    if (stillImage == nullptr) return false;
    stillImage->lpVtbl->Release(stillImage);
    return true;
  }
};

}  // namespace

Backend &WindowsMachineBackend() {
  static auto *machine = Lasting(new Machine);
  return *machine;
}

}  // namespace scn::platform
