// SP_QZUSB: USB scanners behind the maker's kernel driver, "\\.\QZUSBSC0" to
// "\\.\QZUSBSC31", opened anew for every command.
#pragma once

#include "frame/frame.h"
#include "usbframing/framing.h"

namespace scn::qzusb {

struct Entry;
using Instance = DriverInstance<Entry>;
using CommandRoutine = int32_t (*)(Instance *, Entry *, Command_t *);

struct Entry {
  uint32_t inUse;
  HANDLE deviceHandle;
  CommandRoutine commandRoutine;
  int32_t lastResult;  // result of the last command run on this entry
  Dev_Desc_t descriptor;
  uint16_t vendorId;   // in a slot before opening: the vendor hint, 0x00FF any
  char devicePath[64];
};

inline constexpr uint32_t kCatalogueCapacity = 32;

struct Transport {
  using Entry = qzusb::Entry;
  using State = NoInstanceState;
  static constexpr LibraryTexts texts{
      .instanceCreated = "SP_QZUSB Instance created ",
      .instanceClosed = "SP_QZUSB Instance closed ",
      .foundFormat = "SP_QZUSB USB Device %s %s found",
      .openFormat = "SP_QZUSB Device %s %s (%s) is open",
      .openArguments = OpenLineArguments::VendorProductName,
      .messageFallback = "'???^",
      .configureDriverTestsHandle = true,
      .copyDescriptorAfterOpen = true,
  };

  static bool TransportInit(Instance *) { return true; }
  static void TransportFini(Instance *) {}
  static uint32_t ScanDevices(Instance *instance);
  static bool OpenEntry(Instance *instance, Entry *entry);
  static int32_t ExecuteCommand(Instance *instance, Entry *entry, Command_t *command);
  static void CloseEntry(Instance *instance, Entry *entry);
  static void ClearHint(Entry *slot) { slot->vendorId = 0x00FF; }
  static void CopyHint(Entry *slot1, const Entry *slot0) { slot1->vendorId = slot0->vendorId; }
  static bool HintMatches(const Entry *slot, const Entry *entry) {
    return slot->vendorId == 0x00FF || slot->vendorId == entry->vendorId;
  }
  static void CopyEntryToSlot(Entry *slot, const Entry *entry);
};

using LibraryFrame = Frame<Transport>;

}  // namespace scn::qzusb
