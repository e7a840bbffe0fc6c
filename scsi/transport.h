// SP_SCSI: scanners on the SCSI scanner class devices "\\.\SCANNER0" to
// "\\.\SCANNER15", reached by SCSI pass-through or the class driver's command
// request.
#pragma once

#include "frame/frame.h"

namespace scn::scsi {

struct Entry;
using Instance = DriverInstance<Entry>;
using CommandRoutine = int32_t (*)(Instance *, Entry *, Command_t *);

struct Entry {
  uint32_t inUse;
  int32_t currentTimeout;  // seconds last given to the device
  HANDLE deviceHandle;
  CommandRoutine commandRoutine;
  Dev_Desc_t descriptor;
  char devicePath[64];
  uint8_t scsiAddress[4];  // port number, path id, target id, lun
};

inline constexpr uint32_t kCatalogueCapacity = 16;

struct Transport {
  using Entry = scsi::Entry;
  using State = NoInstanceState;
  static constexpr LibraryTexts texts{
      .instanceCreated = "SP_SCSI: Instance created ",
      .instanceClosed = "SP_SCSI: Instance closed ",
      .foundFormat = "SP_SCSI: Scanner %s %s found",
      .openFormat = "SP_SCSI: %s %s is open ",
      .openArguments = OpenLineArguments::NameModel,
      .messageFallback = "'???^",
      .configureDriverTestsHandle = false,
      .copyDescriptorAfterOpen = false,
  };

  static bool TransportInit(Instance *) { return true; }
  static void TransportFini(Instance *) {}
  static uint32_t ScanDevices(Instance *instance);
  static bool OpenEntry(Instance *instance, Entry *entry);
  static int32_t ExecuteCommand(Instance *instance, Entry *entry, Command_t *command);
  static void CloseEntry(Instance *instance, Entry *entry);
  static void ClearHint(Entry *slot);
  static void CopyHint(Entry *slot1, const Entry *slot0);
  static bool HintMatches(const Entry *slot, const Entry *entry);
  static void CopyEntryToSlot(Entry *slot, const Entry *entry);
};

using LibraryFrame = Frame<Transport>;

}  // namespace scn::scsi
