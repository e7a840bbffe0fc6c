// SP_SCSI: scanners on the SCSI scanner class devices "\\.\SCANNER0" to
// "\\.\SCANNER15", reached by SCSI pass-through or the class driver's command
// request.
#pragma once

#include <cstddef>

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

// The pass-through request buffer: the request followed by its sense area, in
// the published layout of the build's pointer width (80 bytes with the sense
// area at 48 in a 32-bit build, 96 with it at 60 in a 64-bit one).
struct PassThroughBuffer {
  SCSI_PASS_THROUGH_DIRECT request;
  DWORD filler;
  uint8_t sense[32];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(PassThroughBuffer) == 80);
static_assert(offsetof(PassThroughBuffer, sense) == 48);
#else
static_assert(sizeof(PassThroughBuffer) == 96);
static_assert(offsetof(PassThroughBuffer, sense) == 60);
#endif

// Sense bytes asked of the device and handed to the host.
inline constexpr uint8_t kSenseLength = 14;

// The two command routines: SCSI pass-through ("Spti") and the scanner class
// driver's own command request ("ScsiScan"). Each sends one command on the
// entry's open handle and maps the outcome to a result code.
int32_t SptiRequest(Instance *instance, Entry *entry, Command_t *command);
int32_t ScsiScanRequest(Instance *instance, Entry *entry, Command_t *command);

// Opens the entry's device, exercises it with RESERVE UNIT and RELEASE UNIT and
// fills its descriptor from INQUIRY; true leaves the device open.
bool ProbeEntry(Instance *instance, Entry *entry);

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
      .noInstance = "SP_SCSI: no driver instance",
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
