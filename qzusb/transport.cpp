/*
 * Finds scanners by trying the driver's numbered paths, and runs commands on them. A scan probes
 * each path: opening it binds a framing chosen by USB ids, then an INQUIRY fills the descriptor.
 * Commands go through RunCommand, which opens the path anew and closes it afterwards, so that
 * between commands an entry carries its path, framing and last result but no handle. That last
 * result also steers recovery: after SCN_E_DEVICE_LOST, the next ExecuteCommand rescans and
 * reopens the slots before it runs anything.
 */
#include "qzusb/transport.h"

#include "frame/commands.h"

#include <cstdio>
#include <cstring>

#include "frame/text.h"

namespace scn::qzusb {

namespace {

constexpr uint32_t kMaxTransfer = 0x80000;

HANDLE OpenPath(const char *path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

void LogFailure(Instance *instance, const char *text) {
  LogSystemError(instance->logCallback, Transport::texts.messageFallback, SCN_LOG_SYSTEM_ERROR,
                 text);
}

}  // namespace

uint32_t Transport::ScanDevices(Instance *instance) {
  instance->cursor = 0;
  instance->entryCount = 0;
  Entry *catalogue = LibraryFrame::KeepCatalogue(instance, kCatalogueCapacity);
  if (catalogue == nullptr) return 0;
  // n counts paths and entryCount counts scanners found, so the catalogue has no gaps: if only
  // paths 0 and 2 answer, they fill entries 0 and 1. entryCount never passes n, which keeps the
  // index within the capacity.
  for (uint32_t n = 0; n < kCatalogueCapacity; ++n) {
    // A position whose probe failed is cleared and used for the next path.
    Entry *entry = &catalogue[instance->entryCount];
    std::memset(static_cast<void *>(entry), 0, sizeof *entry);
    std::snprintf(entry->devicePath, sizeof entry->devicePath, "\\\\.\\QZUSBSC%u", n);
    std::snprintf(entry->descriptor.deviceName, sizeof entry->descriptor.deviceName, "QZUSB%u", n);
    if (!ProbeEntry(instance, entry)) continue;
    // This also unbinds the framing, so a catalogue entry is only a description and must go
    // through OpenEntry before it can take commands.
    CloseEntry(instance, entry);
    ++instance->entryCount;
  }
  if (instance->entryCount == 0)
    instance->logCallback(SCN_LOG_PROGRESS, "SP_QZUSB no Scanner found");
  return instance->entryCount;
}

bool ProbeEntry(Instance *instance, Entry *entry) {
  if (instance == nullptr || entry == nullptr) return false;
  // Opening comes first because it binds the framing that the INQUIRY is sent with.
  if (!Transport::OpenEntry(instance, entry)) return false;
  uint8_t inquiry[kInquiryLength] = {};
  if (SendInquiry(instance, entry, inquiry) != SCN_OK) {
    Transport::CloseEntry(instance, entry);
    return false;
  }
  FillDescriptorFromInquiry(entry->descriptor, inquiry);
  entry->descriptor.maxTransfer = kMaxTransfer;
  return true;
}

bool Transport::OpenEntry(Instance *instance, Entry *entry) {
  const HANDLE handle = OpenPath(entry->devicePath);
  if (handle == INVALID_HANDLE_VALUE) {
    entry->deviceHandle = nullptr;
    return false;
  }
  entry->deviceHandle = handle;
  uint8_t answer[QZ_USB_INQUIRY_SIZE];
  if (VendorInquiry(instance, entry, answer) != SCN_OK) {
    CloseEntry(instance, entry);
    return false;
  }
  // The ids arrive low byte first: bytes 0x34 0x12 give 0x1234.
  const auto vendorId = static_cast<uint16_t>(answer[0] | answer[1] << 8);
  const auto productId = static_cast<uint16_t>(answer[2] | answer[3] << 8);
  entry->vendorId = vendorId;
  const CommandRoutine framing = usb::ChooseFraming<FramingPolicy>(vendorId, productId);
  // No framing for these ids means the device cannot be driven, so the opening fails although the
  // path exists.
  if (framing == nullptr) {
    CloseEntry(instance, entry);
    return false;
  }
  // The handle stays open on success; the next RunCommand closes it before opening its own.
  entry->commandRoutine = framing;
  return true;
}

int32_t VendorInquiry(Instance *instance, Entry *entry, uint8_t (&answer)[QZ_USB_INQUIRY_SIZE]) {
  // The returned length is not checked, so clearing makes bytes the driver did not write read as
  // zero.
  std::memset(answer, 0, sizeof answer);
  DWORD returned = 0;
  if (!DeviceIoControl(entry->deviceHandle, IOCTL_QZ_USB_INQUIRY, nullptr, 0, answer, sizeof answer,
                       &returned, nullptr)) {
    LogFailure(instance, "SP_QZUSB : IOCTL_QZ_USB_INQUIRY failed");
    return SCN_E_INQUIRY;
  }
  return SCN_OK;
}

int32_t SendInquiry(Instance *instance, Entry *entry, uint8_t *buffer) {
  if (buffer == nullptr) return SCN_E_PARAM;
  Command_t inquiry = SixByteCommand(kOpInquiry, kInquiryLength, buffer, kProbeTimeout);
  const int32_t result = RunCommand(instance, entry, &inquiry);
  return result == SCN_E_CHECK_CONDITION ? SCN_OK : result;
}

int32_t Transport::ExecuteCommand(Instance *instance, Entry *slot, Command_t *command) {
  // Looks at the previous command's result. A command that loses the device is not repeated; it
  // reports the loss, and the following one triggers the reopening.
  if (slot->lastResult == SCN_E_DEVICE_LOST) {
    instance->logCallback(SCN_LOG_PROGRESS, "SP_QZUSB Try to reopen");
    if (!ReopenSlots(instance)) {
      // Set again after the failed reopening, so that the next command tries once more.
      slot->lastResult = SCN_E_DEVICE_LOST;
      return SCN_E_DEVICE_LOST;
    }
  }
  return RunCommand(instance, slot, command);
}

int32_t RunCommand(Instance *instance, Entry *entry, Command_t *command) {
  // Assumed lost until the framing has run, which covers the early return when the path cannot be
  // opened.
  entry->lastResult = SCN_E_DEVICE_LOST;
  if (entry->deviceHandle != nullptr) {
    CloseHandle(entry->deviceHandle);
    entry->deviceHandle = nullptr;
  }
  const HANDLE handle = OpenPath(entry->devicePath);
  if (handle == INVALID_HANDLE_VALUE) return SCN_E_DEVICE_LOST;
  entry->deviceHandle = handle;
  // An entry that never had a framing bound answers as an unbound one.
  const CommandRoutine routine = entry->commandRoutine != nullptr
                                     ? entry->commandRoutine
                                     : usb::UnboundCommand<Instance, Entry>;
  entry->lastResult = routine(instance, entry, command);
  if (entry->lastResult == SCN_E_CHECK_CONDITION) {
    Command_t requestSense = RequestSenseCommand(*command, kProbeTimeout);
    // Calls the framing directly, on the handle still open. Going through RunCommand would reopen
    // the path and overwrite lastResult.
    const int32_t sense = routine(instance, entry, &requestSense);
    if (sense != SCN_OK && sense != SCN_E_CHECK_CONDITION) {
      instance->logCallback(SCN_LOG_PHASE_ERROR, "SP_QZUSB Request Sense returned %d ", sense);
      // Without sense data the device counts as lost. When the request works, lastResult stays
      // SCN_E_CHECK_CONDITION for the caller.
      entry->lastResult = SCN_E_DEVICE_LOST;
    }
  }
  CloseHandle(entry->deviceHandle);
  entry->deviceHandle = nullptr;
  return entry->lastResult;
}

// The scan comes first to give the slots a fresh catalogue. If slot 0 cannot be opened, slot 1 is
// not tried.
bool ReopenSlots(Instance *instance) {
  Transport::ScanDevices(instance);
  if (!LibraryFrame::MatchAndOpen(instance, &instance->slot[0])) return false;
  if (instance->slot[1].inUse != 0) return LibraryFrame::MatchAndOpen(instance, &instance->slot[1]);
  return true;
}

int32_t ResetPipes(Instance *instance, Entry *entry) {
  // With no open handle there is nothing to reset, which counts as success.
  if (entry->deviceHandle == nullptr) return 0;
  DWORD returned = 0;
  if (!DeviceIoControl(entry->deviceHandle, IOCTL_QZ_USB_RESETPIPES, nullptr, 0, nullptr, 0,
                       &returned, nullptr)) {
    LogFailure(instance, "SP_QZUSB: IOCTL_QZ_USB_RESETPIPES failed");
    return -1;
  }
  return 0;
}

// May be called on an entry already closed: a null handle is skipped. Commands run afterwards meet
// the unbound routine until OpenEntry binds a framing.
void Transport::CloseEntry(Instance *, Entry *entry) {
  if (entry->deviceHandle != nullptr) CloseHandle(entry->deviceHandle);
  entry->deviceHandle = nullptr;
  entry->commandRoutine = usb::UnboundCommand<Instance, Entry>;
}

// Copies only the name and the path. Handle and framing stay behind, so the slot has to be opened
// itself. The limit 63 is one below the size of devicePath.
void Transport::CopyEntryToSlot(Entry *slot, const Entry *entry) {
  CopyText(slot->descriptor.deviceName, entry->descriptor.deviceName, 31);
  CopyText(slot->devicePath, entry->devicePath, 63);
}

}  // namespace scn::qzusb
