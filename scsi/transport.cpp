#include "scsi/transport.h"

namespace scn::scsi {

uint32_t Transport::ScanDevices(Instance *instance) {
  instance->cursor = 0;
  instance->entryCount = 0;
  if (LibraryFrame::KeepCatalogue(instance, kCatalogueCapacity) == nullptr) return 0;
  instance->logCallback(SCN_LOG_PROGRESS, "SP_SCSI: no Scanner found");
  return instance->entryCount;
}

bool Transport::OpenEntry(Instance *, Entry *entry) {
  entry->deviceHandle = nullptr;
  return false;
}

int32_t Transport::ExecuteCommand(Instance *, Entry *, Command_t *) { return SCN_E_DEVICE_LOST; }

void Transport::CloseEntry(Instance *instance, Entry *entry) {
  if (entry->deviceHandle == nullptr) return;
  instance->logCallback(SCN_LOG_PROGRESS, "SP_SCSI: close %s", entry->devicePath + 4);
  CloseHandle(entry->deviceHandle);
  entry->deviceHandle = nullptr;
}

void Transport::ClearHint(Entry *slot) {
  slot->scsiAddress[0] = slot->scsiAddress[1] = slot->scsiAddress[2] = 0xFF;
}

void Transport::CopyHint(Entry *slot1, const Entry *slot0) {
  slot1->scsiAddress[0] = slot0->scsiAddress[0];
  slot1->scsiAddress[1] = slot0->scsiAddress[1];
  slot1->scsiAddress[2] = 0xFF;
}

bool Transport::HintMatches(const Entry *slot, const Entry *entry) {
  for (int i = 0; i < 3; ++i) {
    if (slot->scsiAddress[i] != 0xFF && slot->scsiAddress[i] != entry->scsiAddress[i])
      return false;
  }
  return true;
}

void Transport::CopyEntryToSlot(Entry *slot, const Entry *entry) {
  const uint32_t inUse = slot->inUse;
  *slot = *entry;
  slot->inUse = inUse;
}

}  // namespace scn::scsi
