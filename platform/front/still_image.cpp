// The still-image framework: StiCreateInstanceW and the two interfaces the
// scanner libraries use, IStillImageW and IStiDevice, as COM objects (a
// pointer to a method table in the published order, each method taking the
// object first). The device list and the device locks come from the backend
// that serves the process.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/front/front.h"
#include "platform/instrument/instrument.h"
#include "platform/win32.h"

namespace {

using scn::IStiDevice;
using scn::IStiDeviceVtbl;
using scn::IStillImageW;
using scn::IStillImageWVtbl;
using scn::STI_DEVICE_INFORMATIONW;

constexpr HRESULT kNoAggregation = static_cast<HRESULT>(0x80040110u);  // CLASS_E_NOAGGREGATION
constexpr HRESULT kPointer = static_cast<HRESULT>(0x80004003u);        // E_POINTER
constexpr DWORD kScannerType = 1;                                      // StiDeviceTypeScanner
constexpr DWORD kAttachedToUsb = 4;                                    // STI_HW_CONFIG_USB

// Sets the last error and returns the same code as an HRESULT, so callers may look at either: 87
// becomes 0x80070057.
HRESULT Fail(DWORD error) {
  SetLastError(error);
  return HRESULT_FROM_WIN32(error);
}

struct StillImage {
  IStillImageW com;  // first: the interface pointer is the object's address
  // Starts at one, the reference handed to the caller that asked for the object.
  std::atomic<DWORD> references{1};
};

struct Device {
  IStiDevice com;
  std::atomic<DWORD> references{1};
  // Owned by the device and destroyed with it on the last Release.
  std::unique_ptr<scn::platform::DeviceLock> lock;
};

// A failed HRESULT of the Win32 facility leaves its code as the last error.
HRESULT Finish(HRESULT result) {
  // 0x80070079 has the upper half 0x8007, so 0x79, which is 121, becomes the last error. Success
  // and failures of other facilities leave the last error untouched.
  if (result < 0 && (static_cast<uint32_t>(result) >> 16) == 0x8007)
    SetLastError(static_cast<DWORD>(result) & 0xFFFF);
  return result;
}

// The cast holds only while com is the first member, which the static_assert below checks for both
// types.
StillImage *Of(IStillImageW *self) { return reinterpret_cast<StillImage *>(self); }
Device *Of(IStiDevice *self) { return reinterpret_cast<Device *>(self); }

// The methods the libraries never call answer that they are not implemented.
HRESULT SCN_STDMETHOD NotImplemented(void *) { return E_NOTIMPL; }
// One pointer fills each table slot that is not served, so a call through it gets E_NOTIMPL
// instead of jumping to a null address.
void *const kNotImplemented = reinterpret_cast<void *>(&NotImplemented);

// Counts the closing NUL: "abc" takes 4 units and an empty string 1. Sizing and copying both use
// it, which keeps them in step.
size_t Units(const std::u16string &text) { return text.size() + 1; }

// --- IStiDevice ---

HRESULT SCN_STDMETHOD DeviceQueryInterface(IStiDevice *, const void *, void **object) {
  // No interface is given out for any identifier, and the caller's pointer is cleared so that it
  // cannot be used by mistake after the failure.
  if (object == nullptr) return kPointer;
  *object = nullptr;
  return E_NOINTERFACE;
}

DWORD SCN_STDMETHOD DeviceAddRef(IStiDevice *self) { return ++Of(self)->references; }

DWORD SCN_STDMETHOD DeviceRelease(IStiDevice *self) {
  // The answer is ignored, as a release returns a count and has no way to report failure; the
  // reference is dropped regardless.
  scn::instrument::FailThisCall("IStiDevice::Release");
  // The result of the decrement is kept, because once another thread drops its reference the
  // object may be gone and the count must not be read again.
  const DWORD left = --Of(self)->references;
  if (left != 0) return left;
  // Destroys the lock with the device, and only then is the interface counted as given back.
  delete Of(self);
  scn::instrument::CountInterface(-1);
  return 0;
}

HRESULT SCN_STDMETHOD DeviceInitialize(IStiDevice *, HINSTANCE, const SCN_WCHAR *, DWORD, DWORD) {
  return S_OK;
}

HRESULT SCN_STDMETHOD LockDevice(IStiDevice *self, DWORD milliseconds) {
  // Looked up on the first call and kept, so later calls need no search by name.
  static auto &count = scn::instrument::detail::CountOf("LockDevice");
  if (scn::instrument::FailThisCall(count, "LockDevice")) return Fail(ERROR_GEN_FAILURE);
  // The lock's own result passes through unchanged; Finish only copies a Win32 code into the last
  // error.
  return Finish(Of(self)->lock->Lock(milliseconds));
}

HRESULT SCN_STDMETHOD UnLockDevice(IStiDevice *self) {
  static auto &count = scn::instrument::detail::CountOf("UnLockDevice");
  if (scn::instrument::FailThisCall(count, "UnLockDevice")) return Fail(ERROR_GEN_FAILURE);
  return Finish(Of(self)->lock->Unlock());
}

// One table shared by all devices. It starts zeroed, and each method is set by name so that the
// order of the slots stays with the type's declaration.
const IStiDeviceVtbl kDeviceMethods = [] {
  IStiDeviceVtbl v{};
  v.QueryInterface = DeviceQueryInterface;
  v.AddRef = DeviceAddRef;
  v.Release = DeviceRelease;
  v.Initialize = DeviceInitialize;
  v.GetCapabilities = v.GetStatus = v.DeviceReset = v.Diagnostic = v.Escape = v.GetLastError =
      kNotImplemented;
  v.LockDevice = LockDevice;
  v.UnLockDevice = UnLockDevice;
  v.RawReadData = v.RawWriteData = v.RawReadCommand = v.RawWriteCommand = v.Subscribe =
      v.GetLastNotificationData = v.UnSubscribe = v.GetLastErrorInfo = kNotImplemented;
  return v;
}();

// --- IStillImageW ---

HRESULT SCN_STDMETHOD QueryInterface(IStillImageW *, const void *, void **object) {
  if (object == nullptr) return kPointer;
  *object = nullptr;
  return E_NOINTERFACE;
}

DWORD SCN_STDMETHOD AddRef(IStillImageW *self) { return ++Of(self)->references; }

DWORD SCN_STDMETHOD Release(IStillImageW *self) {
  scn::instrument::FailThisCall("IStillImageW::Release");
  // As for a device, the thread that takes the count to zero is the one that frees the object.
  const DWORD left = --Of(self)->references;
  if (left != 0) return left;
  if (scn::instrument::Tracing()) scn::instrument::Trace("IStillImageW::Release", "freed");
  delete Of(self);
  scn::instrument::CountInterface(-1);
  return 0;
}

HRESULT SCN_STDMETHOD Initialize(IStillImageW *, HINSTANCE, DWORD) { return S_OK; }

// One LocalAlloc'ed block: the records, then the strings they point to. The
// caller gives it back with LocalFree, also when it lists no device.
HRESULT SCN_STDMETHOD GetDeviceList(IStillImageW *, DWORD type, DWORD, DWORD *itemsReturned,
                                    void **buffer) {
  if (scn::instrument::FailThisCall("GetDeviceList")) return Fail(ERROR_GEN_FAILURE);
  // Tested before the outputs are cleared, since clearing writes through both pointers.
  if (itemsReturned == nullptr || buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *itemsReturned = 0;
  *buffer = nullptr;
  // Holds the texts until the block's size is known. An absent port or local name differs from an
  // empty one: it becomes a null pointer in the record, not a pointer to a lone NUL.
  struct Strings {
    std::u16string internal, vendor, description, provider;
    std::optional<std::u16string> port, local;
  };
  std::vector<Strings> strings;
  // Another type is no error: the backend is not asked, and the call succeeds with no items and a
  // block that still has to be freed.
  if (type == scn::StiDeviceTypeDefault || type == kScannerType) {
    std::vector<scn::platform::StillImageListing> devices;
    DWORD error = ERROR_SUCCESS;
    if (!scn::platform::ActiveBackend().StillImageDevices(devices, error)) return Fail(error);
    for (scn::platform::StillImageListing &d : devices)
      strings.push_back({std::move(d.internalName), std::move(d.vendorDescription),
                         std::move(d.deviceDescription), u"usbscan", std::move(d.portName),
                         std::move(d.localName)});
  }
  // First pass: counts the units for the pool. The internal name is left out because it lives in
  // an array inside the record. Vendor "ACME", description "Scan" and provider "usbscan" with no
  // port or local name need 5 + 5 + 8 = 18 units, or 36 bytes.
  size_t units = 0;
  for (const Strings &s : strings) {
    units += Units(s.vendor) + Units(s.description) + Units(s.provider);
    if (s.port) units += Units(*s.port);
    if (s.local) units += Units(*s.local);
  }
  const size_t recordBytes = strings.size() * sizeof(STI_DEVICE_INFORMATIONW);
  // The zero fill matters: it ends the internal name and leaves the record fields not set below at
  // zero. With no devices the size is 0, for which the allocator still gives a block.
  auto *block =
      static_cast<uint8_t *>(scn::platform::LocalBlock(GMEM_ZEROINIT, recordBytes + units * 2));
  if (block == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  auto *records = reinterpret_cast<STI_DEVICE_INFORMATIONW *>(block);
  auto *pool = reinterpret_cast<SCN_WCHAR *>(block + recordBytes);
  // Copies a text with its NUL to the front of the pool, moves the pool past it and returns where
  // the copy starts. There is no bounds check, so every text put here must have been counted in
  // the first pass.
  const auto put = [&pool](const std::u16string &text) {
    SCN_WCHAR *at = pool;
    std::memcpy(at, text.c_str(), Units(text) * 2);
    pool += Units(text);
    return at;
  };
  for (size_t i = 0; i < strings.size(); ++i) {
    STI_DEVICE_INFORMATIONW &r = records[i];
    r.dwSize = sizeof r;
    r.DeviceType = kScannerType;
    const std::u16string &internal = strings[i].internal;
    // A longer name is cut to leave the last unit free, and the zero already there serves as its
    // NUL.
    const size_t n = std::min(internal.size(), std::size(r.szDeviceInternalName) - 1);
    std::memcpy(r.szDeviceInternalName, internal.data(), n * 2);
    r.dwHardwareConfiguration = kAttachedToUsb;
    r.pszVendorDescription = put(strings[i].vendor);
    r.pszDeviceDescription = put(strings[i].description);
    // Tests the same condition as the counting pass, so an absent name takes no room in the pool.
    r.pszPortName = strings[i].port ? put(*strings[i].port) : nullptr;
    r.pszPropProvider = put(strings[i].provider);
    r.pszLocalName = strings[i].local ? put(*strings[i].local) : nullptr;
  }
  *itemsReturned = static_cast<DWORD>(strings.size());
  *buffer = block;
  if (scn::instrument::Tracing())
    scn::instrument::Trace("GetDeviceList", std::to_string(strings.size()) + " devices");
  return S_OK;
}

HRESULT SCN_STDMETHOD GetDeviceInfo(IStillImageW *, SCN_WCHAR *, void **buffer) {
  // Cleared although the call fails, so that a caller does not try to free a stale pointer.
  if (buffer != nullptr) *buffer = nullptr;
  return E_NOTIMPL;
}

HRESULT SCN_STDMETHOD CreateDevice(IStillImageW *, SCN_WCHAR *name, DWORD, IStiDevice **created,
                                   void *outer) {
  if (scn::instrument::FailThisCall("CreateDevice")) return Fail(ERROR_GEN_FAILURE);
  if (created == nullptr || name == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *created = nullptr;
  // Aggregation is not supported, so an outer object is refused before the backend is asked for
  // anything.
  if (outer != nullptr) return kNoAggregation;
  DWORD error = ERROR_SUCCESS;
  // The lock is made before the device, so a refusal by the backend leaves nothing to undo. The
  // name is passed on as it came, and whether it is known is for the backend to say.
  std::unique_ptr<scn::platform::DeviceLock> lock = scn::platform::ActiveBackend().MakeDeviceLock(
      reinterpret_cast<const char16_t *>(name), error);
  if (!lock) return Fail(error);
  auto *device = new Device{};
  device->com.lpVtbl = &kDeviceMethods;
  device->lock = std::move(lock);
  // Matched by the decrement in DeviceRelease. The unload work in lasting.cpp keeps its objects
  // while this count is above zero.
  scn::instrument::CountInterface(+1);
  *created = &device->com;
  return S_OK;
}

// Built like the device table: the served methods by name, and one shared answer for the rest.
const IStillImageWVtbl kMethods = [] {
  IStillImageWVtbl v{};
  v.QueryInterface = QueryInterface;
  v.AddRef = AddRef;
  v.Release = Release;
  v.Initialize = Initialize;
  v.GetDeviceList = GetDeviceList;
  v.GetDeviceInfo = GetDeviceInfo;
  v.CreateDevice = CreateDevice;
  v.GetDeviceValue = v.SetDeviceValue = v.GetSTILaunchInformation = v.RegisterLaunchApplication =
      v.UnregisterLaunchApplication = v.EnableHwNotifications = v.GetHwNotificationState =
          v.RefreshDeviceBus = v.LaunchApplicationForDevice = v.SetupDeviceParameters =
              v.WriteToErrorLog = kNotImplemented;
  return v;
}();

// Both Of functions turn an interface pointer into its object by a plain cast, so a member placed
// ahead of com must stop the build.
static_assert(offsetof(StillImage, com) == 0 && offsetof(Device, com) == 0);

}  // namespace

extern "C" HRESULT SCN_WIN32(StiCreateInstanceW)(HINSTANCE, DWORD version,
                                                 IStillImageW **stillImage, void *outer) {
  if (scn::instrument::FailThisCall("StiCreateInstanceW")) return Fail(ERROR_GEN_FAILURE);
  if (stillImage == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *stillImage = nullptr;
  if (outer != nullptr) return kNoAggregation;
  DWORD error = ERROR_SUCCESS;
  // Asked before the object is made, so a backend that refuses, such as the one standing in for an
  // unusable bench file, fails here with its own error.
  if (!scn::platform::ActiveBackend().StillImageAvailable(error)) {
    if (scn::instrument::Tracing()) scn::instrument::Trace("StiCreateInstanceW", "failed");
    return Fail(error);
  }
  // Born with one reference, which the caller drops through Release.
  auto *object = new StillImage{};
  object->com.lpVtbl = &kMethods;
  scn::instrument::CountInterface(+1);
  if (scn::instrument::Tracing()) {
    char text[32];
    // The version is only traced and has no effect on the object. The text takes 18 characters and
    // its NUL, well within the 32.
    std::snprintf(text, sizeof text, "version 0x%08X", static_cast<unsigned>(version));
    scn::instrument::Trace("StiCreateInstanceW", text);
  }
  *stillImage = &object->com;
  return S_OK;
}
