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
  uint16_t vendorId;  // in a slot before opening: the vendor hint, 0x00FF any
  char devicePath[64];
};

inline constexpr uint32_t kCatalogueCapacity = 32;

struct Transport : usb::VendorHint<Entry> {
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
      .noInstance = "SP_QZUSB no driver instance",
  };

  static bool TransportInit(Instance *) { return true; }
  static void TransportFini(Instance *) {}
  static uint32_t ScanDevices(Instance *instance);
  static bool OpenEntry(Instance *instance, Entry *entry);
  static int32_t ExecuteCommand(Instance *instance, Entry *entry, Command_t *command);
  static void CloseEntry(Instance *instance, Entry *entry);
  static void CopyEntryToSlot(Entry *slot, const Entry *entry);
};

using LibraryFrame = Frame<Transport>;

// Discovery and opening.
// True when the entry now describes a scanner (descriptor filled); the entry
// holds no open handle then, but still its framing.
bool ProbeEntry(Instance *instance, Entry *entry);
// Asks the driver for the USB ids into the 256-byte answer: SCN_OK, or
// SCN_E_INQUIRY after logging the failure.
int32_t VendorInquiry(Instance *instance, Entry *entry, uint8_t (&answer)[QZ_USB_INQUIRY_SIZE]);
// INQUIRY with a 64-byte answer through RunCommand; a CHECK CONDITION counts
// as success. SCN_E_PARAM without a buffer.
int32_t SendInquiry(Instance *instance, Entry *entry, uint8_t *buffer);

// Command execution.
// Runs one command on any entry: opens the device path anew, runs the bound
// framing (and REQUEST SENSE after a CHECK CONDITION), closes the path, and
// remembers the result in lastResult.
int32_t RunCommand(Instance *instance, Entry *entry, Command_t *command);
// Rescans and opens slot 0, and slot 1 when it is in use, again.
bool ReopenSlots(Instance *instance);
// The framings' pipe reset: 0, or -1 when the driver refused it.
int32_t ResetPipes(Instance *instance, Entry *entry);

// What the USB framings need from this library: no time-outs (the driver
// takes none), the driver's pipe reset, and LogSystemError with the library's
// name in the text.
struct FramingPolicy {
  using Instance = qzusb::Instance;
  using Entry = qzusb::Entry;
  static constexpr const usb::LibraryFraming &framing = usb::kQzusbFraming;
  static void SetCommandTimeouts(Instance *, Entry *) {}
  static void SetPhaseTimeouts(Instance *, Entry *, int32_t) {}
  static void ResetPipes(Instance *instance, Entry *entry) { qzusb::ResetPipes(instance, entry); }
  static void LogPhaseFailure(Instance *instance, Entry *, int level, const char *text) {
    LogSystemError(instance->logCallback, Transport::texts.messageFallback, level, text);
  }
};

}  // namespace scn::qzusb
