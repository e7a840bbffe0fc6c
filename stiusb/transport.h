// SP_USB: USB scanners through the still-image framework and its USB scanner
// class driver, commands run under the framework's device lock.
#pragma once

#include "frame/frame.h"
#include "usbframing/framing.h"

namespace scn::stiusb {

struct Entry;
struct State {
  IStillImageW *stillImage;  // created by TransportInit, released by TransportFini
};
using Instance = DriverInstance<Entry, State>;
using CommandRoutine = int32_t (*)(Instance *, Entry *, Command_t *);

inline constexpr size_t kNameLength = 128;  // UTF-16 units, terminating zero included

struct Entry {
  uint32_t inUse;
  int32_t lockDepth;  // levels of the device lock held through this entry
  HANDLE deviceHandle;
  CommandRoutine commandRoutine;
  Dev_Desc_t descriptor;
  IStiDevice *stiDevice;
  uint16_t vendorId;  // in a slot before opening: the vendor hint, 0x00FF any
  SCN_WCHAR internalName[kNameLength];
  SCN_WCHAR portName[kNameLength];
  SCN_WCHAR localName[kNameLength];
};

struct Transport {
  using Entry = stiusb::Entry;
  using State = stiusb::State;
  static constexpr LibraryTexts texts{
      .instanceCreated = "SP_USB Instance created ",
      .instanceClosed = "SP_USB Instance closed ",
      .foundFormat = nullptr,
      .openFormat = "SP_USB %s %s_%d is open",
      .openArguments = OpenLineArguments::NameModelUnit,
      .messageFallback = "?????",
      .configureDriverTestsHandle = true,
      .copyDescriptorAfterOpen = true,
  };

  static bool TransportInit(Instance *instance);
  static void TransportFini(Instance *instance);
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

}  // namespace scn::stiusb
