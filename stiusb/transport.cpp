#include "stiusb/transport.h"

#include <cstdint>
#include <cstring>

#include "frame/commands.h"
#include "frame/text.h"
#include "stiusb/system_error_log.h"

namespace scn::stiusb {

bool reopenInProgress = false;

namespace {

constexpr int kLevelSystem = SCN_LOG_SYSTEM_ERROR;
constexpr int kLevelPhase = SCN_LOG_PHASE_ERROR;
constexpr int kLevelProgress = SCN_LOG_PROGRESS;

constexpr uint32_t kMaxTransfer = 0x80000;
constexpr size_t kAnsiNameSize = 256;
constexpr size_t kPortPrefixLength = 4;  // "\\.\" of the device namespace
// The REQUEST SENSE after a CHECK CONDITION is held to one second each way.
constexpr int32_t kSenseTimeout = 1;

// The failure line of a still-image or device request, naming the entry when
// there is one; written right after the request, while its error is current.
void LogFailure(Instance *instance, const Entry *entry, int level, const char *text) {
  if (entry == nullptr) {
    LogSystemErrorForDevice(instance->logCallback, Transport::texts.messageFallback, nullptr, level,
                            text);
    return;
  }
  const DeviceLabel label{&entry->descriptor, entry->localName};
  LogSystemErrorForDevice(instance->logCallback, Transport::texts.messageFallback, &label, level,
                          text);
}

// A wide name in the system's ANSI code page, in a zeroed buffer so that a
// failed or partial conversion still leaves a terminated text.
void ToAnsi(const SCN_WCHAR *wide, char (&ansi)[kAnsiNameSize]) {
  std::memset(ansi, 0, sizeof ansi);
  WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi, static_cast<int>(sizeof ansi), nullptr, nullptr);
  ansi[sizeof ansi - 1] = '\0';
}

// The length of a wide text within its field, or none when it does not end
// there.
bool FitsField(const SCN_WCHAR *text, size_t field, size_t &length) {
  for (length = 0; length < field; ++length)
    if (text[length] == 0) return true;
  return false;
}

// Copies a name of the device list into a 128-unit field. A missing name
// gives an empty one; cut reports whether the text had to be shortened.
void CopyName(SCN_WCHAR (&field)[kNameLength], const SCN_WCHAR *text, bool &cut) {
  std::memset(field, 0, sizeof field);
  cut = false;
  if (text == nullptr) return;
  size_t length = 0;
  while (text[length] != 0 && length < kNameLength - 1) ++length;
  cut = text[length] != 0;
  std::memcpy(field, text, length * sizeof(SCN_WCHAR));
}

// Fills a catalogue position from one device list record. A record is left
// out when it cannot be reached under the names it gives: no port name, or an
// internal or port name that does not fit its field. A missing friendly name
// is empty, an over-long one is cut, since it only names the device in log
// lines.
bool TakeRecord(Entry &entry, const STI_DEVICE_INFORMATIONW &record) {
  std::memset(static_cast<void *>(&entry), 0, sizeof entry);
  entry.commandRoutine = usb::UnboundCommand<Instance, Entry>;
  size_t internalLength = 0;
  if (!FitsField(record.szDeviceInternalName, kNameLength, internalLength)) return false;
  if (record.pszPortName == nullptr) return false;
  bool cut = false;
  CopyName(entry.portName, record.pszPortName, cut);
  if (cut) return false;
  std::memcpy(entry.internalName, record.szDeviceInternalName, internalLength * sizeof(SCN_WCHAR));
  CopyName(entry.localName, record.pszLocalName, cut);
  return true;
}

// The lock wait in milliseconds for a time-out in seconds, held to the
// longest finite wait rather than wrapped.
DWORD LockMilliseconds(int32_t timeout) {
  const uint64_t milliseconds = static_cast<uint64_t>(timeout) * 1000;
  return milliseconds > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<DWORD>(milliseconds);
}

void SendTimeouts(Instance *instance, Entry *entry, const USBSCAN_TIMEOUT &timeouts, bool &sent) {
  DWORD returned = 0;
  USBSCAN_TIMEOUT record = timeouts;
  sent = DeviceIoControl(entry->deviceHandle, IOCTL_SET_TIMEOUT, &record, sizeof record, nullptr, 0,
                         &returned, nullptr) != FALSE;
  if (!sent) LogFailure(instance, entry, kLevelSystem, "IOCTL_SET_TIMEOUT failed");
}

#if defined(_WIN32)
// No import library for sti.dll comes with the toolchain: the framework is
// reached at run time, and a framework that cannot be loaded fails like one
// that cannot create its instance.
using CreateInstance = HRESULT(__stdcall *)(HINSTANCE, DWORD, IStillImageW **, void *);

HRESULT CreateStillImage(IStillImageW **stillImage) {
  HMODULE sti = GetModuleHandleA("sti.dll");
  if (sti == nullptr) sti = LoadLibraryA("sti.dll");
  if (sti == nullptr) return E_FAIL;
  void *create = reinterpret_cast<void *>(GetProcAddress(sti, "StiCreateInstanceW"));
  if (create == nullptr) return E_FAIL;
  return reinterpret_cast<CreateInstance>(create)(GetModuleHandleW(nullptr), STI_VERSION,
                                                  stillImage, nullptr);
}
#else
HRESULT CreateStillImage(IStillImageW **stillImage) {
  return StiCreateInstanceW(GetModuleHandleW(nullptr), STI_VERSION, stillImage, nullptr);
}
#endif

}  // namespace

bool Transport::TransportInit(Instance *instance) {
  IStillImageW *stillImage = nullptr;
  const HRESULT result = CreateStillImage(&stillImage);
  if (FAILED(result) || stillImage == nullptr) {
    LogFailure(instance, nullptr, kLevelSystem, "CreateInstance failed");
    return false;
  }
  instance->transport.stillImage = stillImage;
  return true;
}

void Transport::TransportFini(Instance *instance) {
  IStillImageW *stillImage = instance->transport.stillImage;
  if (stillImage != nullptr) stillImage->lpVtbl->Release(stillImage);
  instance->transport.stillImage = nullptr;
}

uint32_t Transport::ScanDevices(Instance *instance) {
  instance->cursor = 0;
  instance->entryCount = 0;
  if (instance->catalogue != nullptr) {
    GlobalFree(instance->catalogue);
    instance->catalogue = nullptr;
  }
  IStillImageW *stillImage = instance->transport.stillImage;
  DWORD count = 0;
  void *list = nullptr;
  const HRESULT result = stillImage->lpVtbl->GetDeviceList(stillImage, StiDeviceTypeDefault,
                                                           STIEDFL_ALLDEVICES, &count, &list);
  if (FAILED(result) || count == 0 || list == nullptr) {
    LogFailure(instance, nullptr, kLevelSystem, "GetDeviceList failed or empty");
    if (list != nullptr) LocalFree(list);
  } else {
    // The array's size in bytes must not wrap.
    constexpr uint64_t kMostEntries = SIZE_MAX / sizeof(Entry);
    if (uint64_t{count} > kMostEntries) {
      LocalFree(list);
      return 0;
    }
    instance->catalogue = static_cast<Entry *>(
        GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size_t{count} * sizeof(Entry)));
    if (instance->catalogue == nullptr) {
      LocalFree(list);
      return 0;
    }
    const auto *records = static_cast<const STI_DEVICE_INFORMATIONW *>(list);
    for (DWORD i = 0; i < count; ++i) {
      Entry *entry = &instance->catalogue[instance->entryCount];
      if (!TakeRecord(*entry, records[i])) continue;
      if (!ProbeEntry(instance, entry)) continue;
      CloseEntry(instance, entry);
      ++instance->entryCount;
    }
    LocalFree(list);
  }
  if (instance->entryCount == 0)
    instance->logCallback(kLevelProgress, "SP_USB    no Scanner found");
  return instance->entryCount;
}

bool Transport::ProbeEntry(Instance *instance, Entry *entry) {
  if (!OpenEntry(instance, entry)) return false;
  char ansi[kAnsiNameSize];
  ToAnsi(entry->portName, ansi);
  const size_t length = std::strlen(ansi);
  Dev_Desc_t &d = entry->descriptor;
  std::memset(d.deviceName, 0, sizeof d.deviceName);
  if (length > kPortPrefixLength)
    TrimCopy(d.deviceName, ansi + kPortPrefixLength, length - kPortPrefixLength);
  uint8_t inquiry[kInquiryLength] = {};
  if (SendInquiry(instance, entry, inquiry) != SCN_OK) {
    CloseEntry(instance, entry);
    return false;
  }
  FillDescriptorFromInquiry(d, inquiry);
  d.maxTransfer = kMaxTransfer;
  uint64_t serial = 0;
  for (int i = 7; i >= 0; --i) serial = serial << 8 | d.serial[i];
  instance->logCallback(kLevelProgress, "SP_USB %s %s_%d %I64x found", d.deviceName, d.model,
                        static_cast<int>(d.unit), static_cast<unsigned long long>(serial));
  return true;
}

int32_t Transport::SendInquiry(Instance *instance, Entry *entry, uint8_t *buffer) {
  if (buffer == nullptr) return SCN_E_PARAM;
  Command_t inquiry = SixByteCommand(kOpInquiry, kInquiryLength, buffer, kProbeTimeout);
  const int32_t result = ExecuteCommand(instance, entry, &inquiry);
  return result == SCN_E_CHECK_CONDITION ? SCN_OK : result;
}

bool Transport::OpenEntry(Instance *instance, Entry *entry) {
  IStillImageW *stillImage = instance->transport.stillImage;
  IStiDevice *device = nullptr;
  const HRESULT created = stillImage->lpVtbl->CreateDevice(
      stillImage, entry->internalName, STI_DEVICE_CREATE_DATA, &device, nullptr);
  if (FAILED(created) || device == nullptr) {
    LogFailure(instance, entry, kLevelSystem, "Create Device failed");
    entry->stiDevice = nullptr;
    return false;
  }
  entry->stiDevice = device;

  HANDLE handle =
      CreateFileW(entry->portName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    LogFailure(instance, entry, kLevelSystem, "CreateFile  failed");
    entry->deviceHandle = nullptr;
    entry->commandRoutine = usb::UnboundCommand<Instance, Entry>;
    device->lpVtbl->Release(device);
    entry->stiDevice = nullptr;
    return false;
  }
  entry->deviceHandle = handle;

  DEVICE_DESCRIPTOR descriptor{};
  DWORD returned = 0;
  if (!DeviceIoControl(handle, IOCTL_GET_DEVICE_DESCRIPTOR, &descriptor, sizeof descriptor,
                       &descriptor, sizeof descriptor, &returned, nullptr)) {
    LogFailure(instance, entry, kLevelSystem, "Device Io Control failed");
    CloseEntry(instance, entry);
    return false;
  }
  char port[kAnsiNameSize];
  if (reopenInProgress) {
    ToAnsi(entry->portName, port);
    instance->logCallback(kLevelProgress, "SP_USB Device %s Vid_%04x,Pid_%04x found", port,
                          static_cast<unsigned>(descriptor.usVendorId),
                          static_cast<unsigned>(descriptor.usProductId));
  }
  entry->vendorId = descriptor.usVendorId;
  const CommandRoutine routine =
      usb::ChooseFraming<FramingPolicy>(descriptor.usVendorId, descriptor.usProductId);
  if (routine == nullptr) {
    ToAnsi(entry->portName, port);
    instance->logCallback(kLevelProgress, "SP_USB Device %s Vid_%04x,Pid_%04x unknown Vendor", port,
                          static_cast<unsigned>(descriptor.usVendorId),
                          static_cast<unsigned>(descriptor.usProductId));
    CloseEntry(instance, entry);
    return false;
  }
  entry->commandRoutine = routine;
  return true;
}

void Transport::CloseEntry(Instance *, Entry *entry) {
  if (entry->deviceHandle != nullptr) CloseHandle(entry->deviceHandle);
  entry->deviceHandle = nullptr;
  entry->commandRoutine = usb::UnboundCommand<Instance, Entry>;
  if (entry->stiDevice != nullptr) entry->stiDevice->lpVtbl->Release(entry->stiDevice);
  entry->stiDevice = nullptr;
}

void Transport::CopyEntryToSlot(Entry *slot, const Entry *entry) {
  std::memcpy(slot->internalName, entry->internalName, sizeof slot->internalName);
  std::memcpy(slot->portName, entry->portName, sizeof slot->portName);
  std::memcpy(slot->localName, entry->localName, sizeof slot->localName);
}

int32_t Transport::ExecuteCommand(Instance *instance, Entry *entry, Command_t *command) {
  int32_t result = SCN_E_TRANSFER;
  if (entry->deviceHandle != nullptr || ReopenSlots(instance)) {
    SetDeviceLock(instance, entry, command->timeout);
    result = entry->commandRoutine(instance, entry, command);
    if (result == SCN_E_CHECK_CONDITION) {
      // The sense data straight into the caller's sense area, through the
      // same framing; the logical unit of the failed command is not carried.
      Command_t sense = RequestSenseCommand(*command, kSenseTimeout);
      const int32_t sensed = entry->commandRoutine(instance, entry, &sense);
      if (sensed != SCN_OK && sensed != SCN_E_CHECK_CONDITION) {
        const Dev_Desc_t &d = entry->descriptor;
        instance->logCallback(kLevelPhase, "SP_USB %s %s_%d Request Sense returned %d ",
                              d.deviceName, d.model, static_cast<int>(d.unit),
                              static_cast<int>(sensed));
        result = SCN_E_TRANSFER;
      }
    }
    // One lock level back, whatever the result.
    if (entry->stiDevice != nullptr && entry->lockDepth > 0 && --entry->lockDepth == 0)
      entry->stiDevice->lpVtbl->UnLockDevice(entry->stiDevice);
    if (result != SCN_E_TRANSFER) return result;
  }
  // After a transfer failure both slots start afresh: the next command on
  // either finds no handle and reopens them.
  FramingPolicy::ResetPipes(instance, &instance->slot[1]);
  FramingPolicy::ResetPipes(instance, &instance->slot[0]);
  CloseEntry(instance, &instance->slot[1]);
  CloseEntry(instance, &instance->slot[0]);
  return SCN_E_TRANSFER;
}

HRESULT Transport::SetDeviceLock(Instance *, Entry *entry, int32_t timeout) {
  IStiDevice *device = entry->stiDevice;
  if (device == nullptr) return S_OK;
  if (timeout > 0) {
    HRESULT result = S_OK;
    if (entry->lockDepth == 0)
      result = device->lpVtbl->LockDevice(device, LockMilliseconds(timeout));
    ++entry->lockDepth;
    return result;
  }
  if (timeout == 0) {
    if (entry->lockDepth > 0 && --entry->lockDepth == 0)
      return device->lpVtbl->UnLockDevice(device);
    return S_OK;
  }
  if (timeout == -1 && entry->lockDepth > 0) {
    entry->lockDepth = 0;
    return device->lpVtbl->UnLockDevice(device);
  }
  return S_OK;
}

bool Transport::ReopenSlots(Instance *instance) {
  reopenInProgress = true;
  ScanDevices(instance);
  reopenInProgress = false;
  for (int i = 0; i < 2; ++i) {
    Entry *slot = &instance->slot[i];
    if (i == 1 && slot->inUse == 0) return true;
    instance->logCallback(kLevelProgress, "SP_USB Try to reopen %s_%d", slot->descriptor.model,
                          static_cast<int>(slot->descriptor.unit));
    if (!LibraryFrame::MatchAndOpen(instance, slot)) return false;
  }
  return true;
}

void FramingPolicy::SetCommandTimeouts(Instance *instance, Entry *entry) {
  if (entry->deviceHandle == nullptr) return;
  bool sent = false;
  SendTimeouts(instance, entry, USBSCAN_TIMEOUT{1, 1, 0}, sent);
}

bool FramingPolicy::SetPhaseTimeouts(Instance *instance, Entry *entry, int32_t timeout) {
  if (entry->deviceHandle == nullptr) return false;
  USBSCAN_TIMEOUT record{};
  record.TimeoutRead = timeout == 0 ? 20 : static_cast<DWORD>(timeout);
  record.TimeoutWrite = record.TimeoutRead <= 3 ? record.TimeoutRead : 3;
  record.TimeoutEvent = 0;
  bool sent = false;
  SendTimeouts(instance, entry, record, sent);
  return sent;
}

void FramingPolicy::ResetPipes(Instance *, Entry *entry) {
  if (entry->deviceHandle == nullptr) return;
  for (DWORD pipe : {READ_DATA_PIPE, WRITE_DATA_PIPE}) {
    DWORD returned = 0;
    DeviceIoControl(entry->deviceHandle, IOCTL_RESET_PIPE, &pipe, sizeof pipe, nullptr, 0,
                    &returned, nullptr);
  }
}

void FramingPolicy::LogPhaseFailure(Instance *instance, Entry *entry, int level, const char *text) {
  LogFailure(instance, entry, level, text);
}

}  // namespace scn::stiusb
