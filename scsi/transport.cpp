/*
 * Finds scanners by trying sixteen device names in turn and sends them SCSI commands over one of
 * two request routes. A scan opens, probes and closes each name, leaving a catalogue of closed
 * entries from which the frame fills its slots. Opening an entry picks the route by a trial
 * command and stores it in commandRoutine, which ExecuteCommand then calls. A null deviceHandle is
 * the shared mark of a closed entry: a command that meets one rescans and reopens the slots before
 * it goes out.
 */
#include "scsi/transport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "frame/commands.h"
#include "frame/log.h"
#include "frame/text.h"

namespace scn::scsi {

namespace {

// What a command's time-out of 0 stands for.
constexpr int32_t kDefaultTimeout = 20;
// maxTransfer when the adapter does not tell its limits.
constexpr uint32_t kDefaultMaxTransfer = 0x10000;
constexpr uint32_t kPageSize = 4096;

// The SCSI status bytes that get a result code of their own; SptiRequest turns any other into
// SCN_E_STATUS.
constexpr uint8_t kScsiGood = 0x00;
constexpr uint8_t kScsiCheckCondition = 0x02;
constexpr uint8_t kScsiBusy = 0x08;

// The prefix "\\.\" that devicePath carries before the device's own name.
constexpr size_t kPathPrefix = 4;

// Call this before any further system request, CloseHandle included, since the next one may
// replace the error code being logged.
void LogFailure(Instance *instance, const char *text) {
  LogSystemError(instance->logCallback, Transport::texts.messageFallback, SCN_LOG_SYSTEM_ERROR,
                 text);
}

// A handle closed on a failed open: no close line is logged for it.
void DropHandle(Entry *entry) {
  // Null, not just closed: ExecuteCommand and CloseEntry test the handle against null, so a stale
  // value would be used or closed a second time.
  CloseHandle(entry->deviceHandle);
  entry->deviceHandle = nullptr;
}

// Request records go out zero-filled, padding bytes included.
template <class Record>
void ZeroFill(Record &record) {
  std::memset(static_cast<void *>(&record), 0, sizeof record);
}

// Both parts are needed: a length without a buffer counts as no data, as does a buffer of length
// 0. TEST UNIT READY passes nullptr and 0.
bool HasDataPhase(const Command_t *command) {
  return command->data != nullptr && command->dataLength != 0;
}

// The CDB as it leaves the library: the caller's bytes up to cdbLength, the
// logical unit bits of byte 1 cleared.
void CopyCdb(uint8_t (&destination)[16], const Command_t *command) {
  // A cdbLength above 16 is cut to the field. With a shorter one, the remaining bytes keep the
  // zeros the caller's ZeroFill put there.
  const size_t length = std::min<uint32_t>(static_cast<uint32_t>(command->cdbLength), 16);
  std::memcpy(destination, command->cdb, length);
  // The top three bits of byte 1 held the logical unit in older SCSI; a byte of 0x25 leaves as
  // 0x05.
  destination[1] &= 0x1F;
}

// The largest data phase the adapter takes: MaximumTransferLength, and no more
// than the physical pages allow; 0 pages set no page limit. Computed without
// wrapping.
uint32_t MaxTransferFrom(const IO_SCSI_CAPABILITIES &capabilities) {
  const uint32_t length = capabilities.MaximumTransferLength;
  if (capabilities.MaximumPhysicalPages == 0) return length;
  // One page is held back because a buffer that does not start on a page boundary touches one more
  // page than its size suggests. With 17 pages the limit is 16 * 4096 = 65536 bytes, even if
  // MaximumTransferLength is larger.
  const uint64_t pages = static_cast<uint64_t>(capabilities.MaximumPhysicalPages - 1) * kPageSize;
  return static_cast<uint32_t>(std::min<uint64_t>(length, pages));
}

// Twice the time-out, for the class driver; a value that would not fit stays
// at the largest one.
DWORD DoubledTimeout(int32_t seconds) {
  // The cast to unsigned comes first, so a negative time-out becomes a huge one and ends at the
  // 0xFFFFFFFF limit; 20 seconds gives 40.
  const uint64_t doubled = 2 * static_cast<uint64_t>(static_cast<uint32_t>(seconds));
  return static_cast<DWORD>(std::min<uint64_t>(doubled, 0xFFFFFFFFu));
}

// Runs through ExecuteCommand, so the entry's handle must be open already, or a rescan starts.
// During a probe kProbeTimeout equals the currentTimeout ScanDevices stored, so no time-out
// request precedes the command.
int32_t SendSixByte(Instance *instance, Entry *entry, uint8_t opcode, uint8_t allocation,
                    void *data) {
  Command_t command = SixByteCommand(opcode, allocation, data, kProbeTimeout);
  return Transport::ExecuteCommand(instance, entry, &command);
}

int32_t SendTestUnitReady(Instance *instance, Entry *entry) {
  return SendSixByte(instance, entry, kOpTestUnitReady, 0, nullptr);
}

int32_t SendReserveUnit(Instance *instance, Entry *entry) {
  return SendSixByte(instance, entry, kOpReserveUnit, 0, nullptr);
}

int32_t SendReleaseUnit(Instance *instance, Entry *entry) {
  return SendSixByte(instance, entry, kOpReleaseUnit, 0, nullptr);
}

// INQUIRY into a 64-byte buffer; CHECK CONDITION counts as an answer.
int32_t SendInquiry(Instance *instance, Entry *entry, uint8_t *buffer) {
  // The buffer must hold kInquiryLength bytes. ProbeEntry passes a zeroed one, so an answer that
  // brings no data reads as zeros.
  if (buffer == nullptr) return SCN_E_PARAM;
  const int32_t result = SendSixByte(instance, entry, kOpInquiry, kInquiryLength, buffer);
  return result == SCN_E_CHECK_CONDITION ? SCN_OK : result;
}

}  // namespace

uint32_t Transport::ScanDevices(Instance *instance) {
  instance->cursor = 0;
  instance->entryCount = 0;
  if (LibraryFrame::KeepCatalogue(instance, kCatalogueCapacity) == nullptr) return 0;
  for (int n = 0; n < static_cast<int>(kCatalogueCapacity); ++n) {
    // The position advances when a probe succeeds, so a name that fails leaves its place to the
    // next. If SCANNER1 and SCANNER4 alone answer, they take positions 0 and 1.
    Entry *entry = &instance->catalogue[instance->entryCount];
    std::snprintf(entry->devicePath, sizeof entry->devicePath, "\\\\.\\SCANNER%d", n);
    entry->currentTimeout = kProbeTimeout;
    if (!ProbeEntry(instance, entry)) continue;
    // Catalogue entries are kept closed; a device is opened again once it is matched to a slot.
    CloseEntry(instance, entry);
    ++instance->entryCount;
  }
  if (instance->entryCount == 0)
    instance->logCallback(SCN_LOG_PROGRESS, "SP_SCSI: no Scanner found");
  return instance->entryCount;
}

bool ProbeEntry(Instance *instance, Entry *entry) {
  if (instance == nullptr || entry == nullptr) return false;
  if (!Transport::OpenEntry(instance, entry)) return false;
  // A device may answer its first command with a pending condition, such as a unit attention after
  // a reset, which reporting clears; hence the second try. The outcome of the retry and of the
  // release does not decide the probe, INQUIRY does.
  if (SendReserveUnit(instance, entry) != SCN_OK) SendReserveUnit(instance, entry);
  SendReleaseUnit(instance, entry);
  uint8_t inquiry[kInquiryLength] = {};
  if (SendInquiry(instance, entry, inquiry) != SCN_OK) {
    Transport::CloseEntry(instance, entry);
    return false;
  }
  // The entry may hold the texts of a device whose probe failed into it
  // earlier; the descriptor is built afresh, only maxTransfer is the open's.
  Dev_Desc_t &d = entry->descriptor;
  // OpenEntry has just stored this from the adapter's limits, and the reset of the descriptor
  // below would wipe it.
  const uint32_t maxTransfer = d.maxTransfer;
  d = Dev_Desc_t{};
  d.maxTransfer = maxTransfer;
  FillDescriptorFromInquiry(d, inquiry);
  // Skipping the four prefix characters turns "\\.\SCANNER3" into "SCANNER3".
  TrimCopy(d.deviceName, entry->devicePath + kPathPrefix, 32);
  instance->logCallback(SCN_LOG_PROGRESS, "SP_SCSI: %s %s is open (%s)", d.deviceName, d.model,
                        entry->commandRoutine == SptiRequest ? "Spti" : "ScsiScan");
  return true;
}

bool Transport::OpenEntry(Instance *instance, Entry *entry) {
  HANDLE handle =
      CreateFileA(entry->devicePath, GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  // No line is logged here: a scan tries all sixteen names, and most systems lack the greater part
  // of them. The handle is set to null because INVALID_HANDLE_VALUE is not null and would pass for
  // an open one.
  if (handle == INVALID_HANDLE_VALUE) {
    entry->deviceHandle = nullptr;
    return false;
  }
  // Must be stored before the trial commands below; ExecuteCommand would otherwise take the entry
  // for a lost device and start a scan from within the open.
  entry->deviceHandle = handle;

  DWORD returned = 0;
  SCSISCAN_INFO info;
  ZeroFill(info);
  if (!DeviceIoControl(handle, IOCTL_SCSISCAN_GET_INFO, nullptr, 0, &info, sizeof info, &returned,
                       nullptr)) {
    // Logged before DropHandle, whose CloseHandle could change the system error.
    LogFailure(instance, "SP_SCSI: IOCTL_SCSISCAN_GET_INFO error");
    DropHandle(entry);
    return false;
  }
  entry->scsiAddress[0] = info.PortNumber;
  entry->scsiAddress[1] = info.PathId;
  entry->scsiAddress[2] = info.TargetId;
  entry->scsiAddress[3] = info.Lun;

  IO_SCSI_CAPABILITIES capabilities;
  ZeroFill(capabilities);
  if (DeviceIoControl(handle, IOCTL_SCSI_GET_CAPABILITIES, nullptr, 0, &capabilities,
                      sizeof capabilities, &returned, nullptr)) {
    entry->descriptor.maxTransfer = MaxTransferFrom(capabilities);
  } else {
    entry->descriptor.maxTransfer = kDefaultMaxTransfer;
  }

  // Pass-through first; a device path that does not take it (error 50) is
  // tried with the class driver's own request.
  entry->commandRoutine = SptiRequest;
  // Anything but SCN_E_IO proves the route: a scanner that is busy or reports a check condition
  // has still received the command.
  if (SendTestUnitReady(instance, entry) != SCN_E_IO) return true;
  if (lastSystemError != ERROR_NOT_SUPPORTED) {
    DropHandle(entry);
    return false;
  }
  entry->commandRoutine = ScsiScanRequest;
  if (SendTestUnitReady(instance, entry) != SCN_E_IO) return true;
  DropHandle(entry);
  return false;
}

// A command's road through the library is compiled as hot code, kept
// together in few pages.
[[gnu::hot]] int32_t Transport::ExecuteCommand(Instance *instance, Entry *entry,
                                               Command_t *command) {
  // Scanning gives the slots a fresh catalogue to match against. Slot 0 is opened first, and slot
  // 1 follows if it is in use. If either fails, both are closed, so the next command on either
  // tries the whole reopening again.
  if (entry->deviceHandle == nullptr) {
    instance->logCallback(SCN_LOG_PROGRESS, "SP_SCSI: Try to reopen");
    ScanDevices(instance);
    bool reopened = LibraryFrame::MatchAndOpen(instance, &instance->slot[0]);
    if (reopened && instance->slot[1].inUse != 0)
      reopened = LibraryFrame::MatchAndOpen(instance, &instance->slot[1]);
    if (!reopened) {
      CloseEntry(instance, &instance->slot[1]);
      CloseEntry(instance, &instance->slot[0]);
      return SCN_E_DEVICE_LOST;
    }
  }

  const int32_t timeout = command->timeout != 0 ? command->timeout : kDefaultTimeout;
  // The class driver is told just when the value changes, sparing a request per command. It gets
  // twice the seconds, while SptiRequest puts the plain currentTimeout into its own request.
  if (timeout != entry->currentTimeout) {
    entry->currentTimeout = timeout;
    DWORD doubled = DoubledTimeout(timeout);
    DWORD returned = 0;
    DeviceIoControl(entry->deviceHandle, IOCTL_SCSISCAN_SET_TIMEOUT, &doubled, sizeof doubled,
                    nullptr, 0, &returned, nullptr);
  }
  return entry->commandRoutine(instance, entry, command);
}

[[gnu::hot]] int32_t SptiRequest(Instance *instance, Entry *entry, Command_t *command) {
  PassThroughBuffer buffer;
  ZeroFill(buffer);
  SCSI_PASS_THROUGH_DIRECT &request = buffer.request;
  request.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
  // The port number, scsiAddress[0], has no field here; the open handle already leads to the right
  // adapter.
  request.PathId = entry->scsiAddress[1];
  request.TargetId = entry->scsiAddress[2];
  request.Lun = entry->scsiAddress[3];
  request.CdbLength = static_cast<uint8_t>(command->cdbLength);
  request.SenseInfoLength = kSenseLength;
  if (!HasDataPhase(command))
    request.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
  else
    request.DataIn = command->dataOut == 0 ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
  request.DataTransferLength = command->dataLength;
  request.TimeOutValue = static_cast<DWORD>(entry->currentTimeout);
  request.DataBuffer = command->data;
  request.SenseInfoOffset = offsetof(PassThroughBuffer, sense);
  CopyCdb(request.Cdb, command);

  DWORD returned = 0;
  if (!DeviceIoControl(entry->deviceHandle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &buffer, sizeof buffer,
                       &buffer, sizeof buffer, &returned, nullptr)) {
    LogFailure(instance, "SP_SCSI: IO Error");
    return SCN_E_IO;
  }
  // A successful DeviceIoControl says that the request was carried out, not that the device
  // accepted the command. The same buffer serves as input and output, so ScsiStatus and the sense
  // area now hold the device's answer.
  switch (request.ScsiStatus) {
    case kScsiGood:
      return SCN_OK;
    case kScsiCheckCondition:
      // The caller's sense area is written in this case alone; after other results it keeps its
      // earlier content.
      std::memcpy(command->sense, buffer.sense, kSenseLength);
      return SCN_E_CHECK_CONDITION;
    case kScsiBusy:
      return SCN_E_BUSY;
    default:
      return SCN_E_STATUS;
  }
}

int32_t ScsiScanRequest(Instance *instance, Entry *entry, Command_t *command) {
  uint8_t srbStatus = 0;
  SCSISCAN_CMD request;
  ZeroFill(request);
  request.Size = sizeof(SCSISCAN_CMD);
  if (!HasDataPhase(command))
    request.SrbFlags = 0;
  else
    request.SrbFlags = command->dataOut == 0 ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
  request.CdbLength = static_cast<uint8_t>(command->cdbLength);
  request.SenseLength = kSenseLength;
  request.TransferLength = command->dataLength;
  CopyCdb(request.Cdb, command);
  request.pSrbStatus = &srbStatus;
  // Here the driver writes sense data straight into the caller's area, so no copy follows as in
  // SptiRequest.
  request.pSenseBuffer = command->sense;

  DWORD returned = 0;
  if (!DeviceIoControl(entry->deviceHandle, IOCTL_SCSISCAN_CMD, &request, sizeof request,
                       command->data, command->dataLength, &returned, nullptr)) {
    LogFailure(instance, "SP_SCSI: IO Error");
    return SCN_E_IO;
  }
  // The two top bits are flags, for a frozen queue and for valid sense data. A status of 0x84 is
  // thus SRB_STATUS_ERROR (0x04) with sense data present.
  switch (srbStatus & 0x3F) {
    case SRB_STATUS_SUCCESS:
      return SCN_OK;
    case SRB_STATUS_ERROR:
      return SCN_E_CHECK_CONDITION;
    case SRB_STATUS_NO_DEVICE:
      return SCN_E_NO_DEVICE;
    default:
      return SCN_E_STATUS;
  }
}

void Transport::CloseEntry(Instance *instance, Entry *entry) {
  // Makes closing repeatable, which the failed reopening in ExecuteCommand relies on when it
  // closes both slots whatever their state.
  if (entry->deviceHandle == nullptr) return;
  instance->logCallback(SCN_LOG_PROGRESS, "SP_SCSI: close %s", entry->devicePath + kPathPrefix);
  CloseHandle(entry->deviceHandle);
  entry->deviceHandle = nullptr;
}

// 0xFF matches any value in HintMatches, so a cleared slot fits every entry.
void Transport::ClearHint(Entry *slot) {
  slot->scsiAddress[0] = slot->scsiAddress[1] = slot->scsiAddress[2] = 0xFF;
}

// Looks for the second slot's device on the same port and path, at whatever target id.
void Transport::CopyHint(Entry *slot1, const Entry *slot0) {
  slot1->scsiAddress[0] = slot0->scsiAddress[0];
  slot1->scsiAddress[1] = slot0->scsiAddress[1];
  slot1->scsiAddress[2] = 0xFF;
}

// The lun is left out of the comparison. A hint of {2, 0, 0xFF} fits an entry at {2, 0, 5} but not
// one at {3, 0, 5}.
bool Transport::HintMatches(const Entry *slot, const Entry *entry) {
  for (int i = 0; i < 3; ++i) {
    if (slot->scsiAddress[i] != 0xFF && slot->scsiAddress[i] != entry->scsiAddress[i]) return false;
  }
  return true;
}

// Replaces the slot's address hint with the entry's real address. The slot must be closed
// beforehand, as its handle is overwritten; inUse belongs to the slot and is put back.
void Transport::CopyEntryToSlot(Entry *slot, const Entry *entry) {
  const uint32_t inUse = slot->inUse;
  *slot = *entry;
  slot->inUse = inUse;
}

}  // namespace scn::scsi
