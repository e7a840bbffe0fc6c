#include "stiusb/transport.h"

#include <cstring>

namespace scn::stiusb {

bool Transport::TransportInit(Instance *) { return true; }

void Transport::TransportFini(Instance *) {}

uint32_t Transport::ScanDevices(Instance *instance) {
  instance->cursor = 0;
  instance->entryCount = 0;
  if (instance->catalogue != nullptr) {
    GlobalFree(instance->catalogue);
    instance->catalogue = nullptr;
  }
  instance->logCallback(SCN_LOG_PROGRESS, "SP_USB    no Scanner found");
  return 0;
}

bool Transport::OpenEntry(Instance *, Entry *) { return false; }

int32_t Transport::ExecuteCommand(Instance *, Entry *, Command_t *) { return SCN_E_TRANSFER; }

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

}  // namespace scn::stiusb
