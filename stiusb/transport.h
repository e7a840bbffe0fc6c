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

struct Transport : usb::VendorHint<Entry> {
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
      .noInstance = "SP_USB no driver instance",
  };

  static bool TransportInit(Instance *instance);
  static void TransportFini(Instance *instance);
  static uint32_t ScanDevices(Instance *instance);
  static bool OpenEntry(Instance *instance, Entry *entry);
  static int32_t ExecuteCommand(Instance *instance, Entry *entry, Command_t *command);
  static void CloseEntry(Instance *instance, Entry *entry);
  static void CopyEntryToSlot(Entry *slot, const Entry *entry);

  // Probing: opens the entry, names it from its port name and fills its
  // descriptor from INQUIRY; true leaves the entry open.
  static bool ProbeEntry(Instance *instance, Entry *entry);
  // INQUIRY with a 64-byte answer into buffer; a CHECK CONDITION counts as 0.
  static int32_t SendInquiry(Instance *instance, Entry *entry, uint8_t *buffer);
  // Takes (timeout above 0) or gives back (0) one level of the device lock, or
  // all of them (-1); the framework's answer, or 0 when nothing was asked.
  static HRESULT SetDeviceLock(Instance *instance, Entry *entry, int32_t timeout);
  // Rescans and opens slot 0, and slot 1 when it is in use, again.
  static bool ReopenSlots(Instance *instance);
};

// The hooks and texts through which the framings serve SP_USB.
struct FramingPolicy {
  using Instance = stiusb::Instance;
  using Entry = stiusb::Entry;
  static constexpr const usb::LibraryFraming &framing = usb::kStiusbFraming;
  // Read 1 s, write 1 s for the command packet.
  static void SetCommandTimeouts(Instance *instance, Entry *entry);
  // Read: the command's time-out (20 s for 0); write: the same, at most 3 s.
  static bool SetPhaseTimeouts(Instance *instance, Entry *entry, int32_t timeout);
  // Resets the bulk pipes from and to the device.
  static void ResetPipes(Instance *instance, Entry *entry);
  static void LogPhaseFailure(Instance *instance, Entry *entry, int level, const char *text);
};

// Library-wide: true only while ReopenSlots rescans; OpenEntry then logs the
// USB ids of every device it opens.
extern bool reopenInProgress;

using LibraryFrame = Frame<Transport>;

}  // namespace scn::stiusb
