// The vendor framings that carry a SCSI command over a USB scanner's pipes,
// written once for both USB libraries.
//
// A framing routine carries one whole Command_t over an entry's open device
// channel (its deviceHandle): it writes the command packet with the CDB, moves
// the data phase if there is one, reads the status and returns a result code.
// It keeps nothing between calls. The bytes on the wire are the same in both
// libraries; what differs (the hooks between phases, the log routine and its
// texts, some failure codes) comes from the library's framing policy.
//
//   HeaderFraming         24-byte packet: 12-byte header, 12-byte CDB area;
//                         data-out wrapped in a 12-byte header, data-in raw;
//                         4 status bytes, not looked at
//   BlockFraming "C"      31-byte block, signature 43 00 00 00, CDB at 19;
//   BlockFraming "KFXC"   the same block with signature 4B 46 58 43;
//                         raw data either way; 13-byte status, SCSI status
//                         byte at offset 9
//
// The logical unit bits of CDB byte 1 (bits 5 to 7) never reach the device; a
// CDB longer than 12 bytes is carried cut to its first 12.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frame/records.h"

namespace scn::usb {

// The vendor hint of the USB libraries, kept in an entry's vendorId: 0x00FF
// admits any vendor; slot 1 takes slot 0's vendor, so both slots hold devices of
// one vendor, and a reopened slot only a device of the vendor it had.
template <class Entry>
struct VendorHint {
  static constexpr uint16_t kAnyVendor = 0x00FF;
  static void ClearHint(Entry *slot) { slot->vendorId = kAnyVendor; }
  static void CopyHint(Entry *slot1, const Entry *slot0) { slot1->vendorId = slot0->vendorId; }
  static bool HintMatches(const Entry *slot, const Entry *entry) {
    return slot->vendorId == kAnyVendor || slot->vendorId == entry->vendorId;
  }
};

// The command routine of an entry without a framing: no I/O, no log line.
template <class Instance, class Entry>
int32_t UnboundCommand(Instance *, Entry *, Command_t *) {
  return SCN_E_NOT_BOUND;
}

// The texts of the failed-phase log lines.
struct PhaseTexts {
  const char *writeCdb;
  const char *writeData;
  const char *readData;
  const char *readStatus;
};

// What a library answers for each failure of a framing run.
struct FailureCodes {
  int32_t commandPacket;   // the command packet could not be written
  int32_t unknownStatus;   // BlockFraming status byte other than 00, 02, 08
  int32_t headerPhase;     // HeaderFraming data or status phase failed
  int32_t blockCPhase;     // BlockFraming "C" data or status phase failed
  int32_t blockKfxcPhase;  // BlockFraming "KFXC" data or status phase failed
};

struct LibraryFraming {
  PhaseTexts texts;
  FailureCodes codes;
};

// SP_QZUSB: the library's name is part of each text; a packet that did not get
// out or a status the device should never send means the device is lost.
inline constexpr LibraryFraming kQzusbFraming{
    .texts = {"SP_QZUSB Write CDB Failed", "SP_QZUSB Write Data Failed",
              "SP_QZUSB Read Data Failed", "SP_QZUSB Read Status Failed"},
    .codes = {.commandPacket = SCN_E_DEVICE_LOST,
              .unknownStatus = SCN_E_DEVICE_LOST,
              .headerPhase = SCN_E_CHECK_CONDITION,
              .blockCPhase = SCN_E_CHECK_CONDITION,
              .blockKfxcPhase = SCN_E_CHECK_CONDITION},
};

// SP_USB: bare texts, the log routine names the library and the device; a
// transfer failure closes both slots, and "C" devices treat a failed phase as
// one.
inline constexpr LibraryFraming kStiusbFraming{
    .texts = {"Write CDB Failed", "Write Data Failed", "Read Data Failed", "Read Status Failed"},
    .codes = {.commandPacket = SCN_E_TRANSFER,
              .unknownStatus = SCN_E_TRANSFER,
              .headerPhase = SCN_E_CHECK_CONDITION,
              .blockCPhase = SCN_E_TRANSFER,
              .blockKfxcPhase = SCN_E_CHECK_CONDITION},
};

// The framing policy P of a library: what the framings need from it.
//
//   using Instance = ...;   the library's DriverInstance (passed through to the
//                           hooks and the log routine)
//   using Entry = ...;      its DeviceEntry; the framings use only its
//                           deviceHandle, the open device channel
//   static constexpr const LibraryFraming &framing;
//                           the library's log texts and failure codes
//   static void SetCommandTimeouts(Instance *, Entry *);
//                           called once per run, just before the command
//                           packet is written
//   static void SetPhaseTimeouts(Instance *, Entry *, int32_t timeout);
//                           called with Command_t.timeout before the data phase
//                           (when there is one) and again before the status read
//   static void ResetPipes(Instance *, Entry *);
//                           called by HeaderFraming on every failure path, after
//                           the failure's log line if there is one
//   static void LogPhaseFailure(Instance *, Entry *, int level, const char *text);
//                           logs a failed write or read through the library's
//                           LogSystemError form; called right after the failed
//                           request, so the thread's last error is still its own
//
// The hooks may do nothing; their results, if any, are ignored, and a failing
// hook logs its own line and lets the framing go on.
template <class P>
using CommandRoutine = int32_t (*)(typename P::Instance *, typename P::Entry *, Command_t *);

enum class Framing { None, Header, BlockC, BlockKfxc };

// The framing a device speaks, from its USB vendor and product id.
constexpr Framing ChooseFramingKind(uint16_t vendorId, uint16_t productId) {
  switch (vendorId) {
    case 0x04A9:
      return (productId & 0xFFF0) == 0x1600 ? Framing::Header : Framing::None;
    case 0x04C5:
    case 0x0525:
    case 0x23FB:
      return Framing::BlockC;
    case 0x1402:
      return Framing::BlockKfxc;
    default:
      return Framing::None;
  }
}

namespace detail {

inline constexpr uint32_t kCdbArea = 12;
inline constexpr uint32_t kHeaderPacketSize = 24;
inline constexpr uint32_t kHeaderSize = 12;
inline constexpr uint32_t kHeaderStatusSize = 4;
inline constexpr uint32_t kBlockSize = 31;
inline constexpr uint32_t kBlockCdbOffset = 19;
inline constexpr uint32_t kBlockStatusSize = 13;
inline constexpr uint32_t kBlockStatusByte = 9;
// The data-out packet is taken this much larger than the data.
inline constexpr uint32_t kDataOutSlack = 44;

inline bool WriteChannel(HANDLE channel, const void *bytes, uint32_t length) {
  DWORD moved = 0;
  return WriteFile(channel, bytes, length, &moved, nullptr) != FALSE;
}

inline bool ReadChannel(HANDLE channel, void *bytes, uint32_t length) {
  DWORD moved = 0;
  return ReadFile(channel, bytes, length, &moved, nullptr) != FALSE;
}

// The CDB into a zero-filled 12-byte area, cut to 12 bytes, logical unit
// bits cleared.
inline void PutCdb(uint8_t *area, const Command_t &command) {
  uint32_t length = static_cast<uint32_t>(command.cdbLength);
  if (length > kCdbArea) length = kCdbArea;
  std::memcpy(area, command.cdb, length);
  area[1] &= 0x1F;
}

inline void PutBigEndian(uint8_t *at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// A header of the header framing: the count of bytes after the length field,
// then 00, the packet type and its marker, five zero bytes.
inline void PutHeader(uint8_t *at, uint32_t following, uint8_t type, uint8_t marker) {
  PutBigEndian(at, following);
  at[4] = 0x00;
  at[5] = type;
  at[6] = marker;
  std::memset(at + 7, 0, 5);
}

inline bool HasDataPhase(const Command_t &command) {
  return command.dataLength != 0 && command.data != nullptr;
}

inline constexpr uint8_t kSignatureC[4] = {0x43, 0x00, 0x00, 0x00};
inline constexpr uint8_t kSignatureKfxc[4] = {0x4B, 0x46, 0x58, 0x43};

}  // namespace detail

// HeaderFraming: on every failure the pipes are reset; only a failed command
// packet is logged.
template <class P>
int32_t HeaderFraming(typename P::Instance *instance, typename P::Entry *entry,
                      Command_t *command) {
  using namespace detail;
  uint8_t packet[kHeaderPacketSize] = {};
  PutHeader(packet, kHeaderPacketSize - 4, 0x01, 0x90);
  PutCdb(packet + kHeaderSize, *command);

  P::SetCommandTimeouts(instance, entry);
  if (!WriteChannel(entry->deviceHandle, packet, sizeof packet)) {
    P::LogPhaseFailure(instance, entry, SCN_LOG_PHASE_ERROR, P::framing.texts.writeCdb);
    P::ResetPipes(instance, entry);
    return P::framing.codes.commandPacket;
  }

  if (HasDataPhase(*command)) {
    P::SetPhaseTimeouts(instance, entry, command->timeout);
    bool moved = false;
    if (command->dataOut != 0) {
      // The one copy of a data phase: the data-out header must precede the
      // data in a single write.
      const uint32_t length = command->dataLength;
      if (length > UINT32_MAX - kDataOutSlack) {
        P::ResetPipes(instance, entry);
        return SCN_E_NO_MEMORY;
      }
      // The packet is the header, the data and zero slack behind it: each byte
      // is written once, rather than zeroed first and then overwritten.
      auto *buffer = static_cast<uint8_t *>(std::malloc(size_t{length} + kDataOutSlack));
      if (buffer == nullptr) {
        P::ResetPipes(instance, entry);
        return SCN_E_NO_MEMORY;
      }
      PutHeader(buffer, length + 8, 0x02, 0xB0);
      std::memcpy(buffer + kHeaderSize, command->data, length);
      std::memset(buffer + kHeaderSize + length, 0, kDataOutSlack - kHeaderSize);
      moved = WriteChannel(entry->deviceHandle, buffer, length + kHeaderSize);
      std::free(buffer);
    } else {
      moved = ReadChannel(entry->deviceHandle, command->data, command->dataLength);
    }
    if (!moved) {
      P::ResetPipes(instance, entry);
      return P::framing.codes.headerPhase;
    }
  }

  P::SetPhaseTimeouts(instance, entry, command->timeout);
  uint8_t status[kHeaderStatusSize] = {};
  if (!ReadChannel(entry->deviceHandle, status, sizeof status)) {
    P::ResetPipes(instance, entry);
    return P::framing.codes.headerPhase;
  }
  return SCN_OK;
}

// BlockFraming with signature "C" (kfxc false) or "KFXC": every failed phase is
// logged, the pipes are never reset.
template <class P, bool kfxc>
int32_t BlockFraming(typename P::Instance *instance, typename P::Entry *entry, Command_t *command) {
  using namespace detail;
  const int32_t phaseFailure =
      kfxc ? P::framing.codes.blockKfxcPhase : P::framing.codes.blockCPhase;
  uint8_t block[kBlockSize] = {};
  std::memcpy(block, kfxc ? kSignatureKfxc : kSignatureC, 4);
  PutCdb(block + kBlockCdbOffset, *command);

  P::SetCommandTimeouts(instance, entry);
  if (!WriteChannel(entry->deviceHandle, block, sizeof block)) {
    P::LogPhaseFailure(instance, entry, SCN_LOG_PHASE_ERROR, P::framing.texts.writeCdb);
    return P::framing.codes.commandPacket;
  }

  if (HasDataPhase(*command)) {
    P::SetPhaseTimeouts(instance, entry, command->timeout);
    if (command->dataOut != 0) {
      if (!WriteChannel(entry->deviceHandle, command->data, command->dataLength)) {
        P::LogPhaseFailure(instance, entry, SCN_LOG_PHASE_ERROR, P::framing.texts.writeData);
        return phaseFailure;
      }
    } else if (!ReadChannel(entry->deviceHandle, command->data, command->dataLength)) {
      P::LogPhaseFailure(instance, entry, SCN_LOG_PHASE_ERROR, P::framing.texts.readData);
      return phaseFailure;
    }
  }

  P::SetPhaseTimeouts(instance, entry, command->timeout);
  // Filled before the read: a short status block reads as status 0x00.
  uint8_t status[kBlockStatusSize] = {};
  if (!ReadChannel(entry->deviceHandle, status, sizeof status)) {
    P::LogPhaseFailure(instance, entry, SCN_LOG_PHASE_ERROR, P::framing.texts.readStatus);
    return phaseFailure;
  }
  switch (status[kBlockStatusByte]) {
    case 0x00:
      return SCN_OK;
    case 0x02:
      return SCN_E_CHECK_CONDITION;
    case 0x08:
      return SCN_E_BUSY;
    default:
      return P::framing.codes.unknownStatus;
  }
}

// The routine to bind for a device, or none when no framing serves it.
template <class P>
CommandRoutine<P> ChooseFraming(uint16_t vendorId, uint16_t productId) {
  switch (ChooseFramingKind(vendorId, productId)) {
    case Framing::Header:
      return HeaderFraming<P>;
    case Framing::BlockC:
      return BlockFraming<P, false>;
    case Framing::BlockKfxc:
      return BlockFraming<P, true>;
    case Framing::None:
      break;
  }
  return nullptr;
}

}  // namespace scn::usb
