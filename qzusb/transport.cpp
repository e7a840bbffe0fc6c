#include "qzusb/transport.h"

#include "frame/text.h"

namespace scn::qzusb {

uint32_t Transport::ScanDevices(Instance *instance) {
  instance->cursor = 0;
  instance->entryCount = 0;
  if (LibraryFrame::KeepCatalogue(instance, kCatalogueCapacity) == nullptr) return 0;
  instance->logCallback(SCN_LOG_PROGRESS, "SP_QZUSB no Scanner found");
  return instance->entryCount;
}

bool Transport::OpenEntry(Instance *, Entry *entry) {
  entry->deviceHandle = nullptr;
  return false;
}

int32_t Transport::ExecuteCommand(Instance *, Entry *, Command_t *) { return SCN_E_DEVICE_LOST; }

void Transport::CloseEntry(Instance *, Entry *entry) {
  if (entry->deviceHandle != nullptr) CloseHandle(entry->deviceHandle);
  entry->deviceHandle = nullptr;
  entry->commandRoutine = usb::UnboundCommand<Instance, Entry>;
}

void Transport::CopyEntryToSlot(Entry *slot, const Entry *entry) {
  CopyText(slot->descriptor.deviceName, entry->descriptor.deviceName, 31);
  CopyText(slot->devicePath, entry->devicePath, 63);
}

}  // namespace scn::qzusb
