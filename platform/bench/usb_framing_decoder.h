// The device side of the USB scanners' vendor framings: it sits in front of a
// bench scanner model, takes the writes of one device channel and answers its
// reads as the scanner's firmware does. Both USB device kinds of the bench (the
// maker's kernel driver and the still-image port names) put one in front of
// their model.
//
// What travels (device view):
//   header framing   command: 24 bytes, 00 00 00 14 00 01 90 00 00 00 00 00 and
//                    a 12-byte CDB area; data-out: 00 02 B0 header of 12 bytes
//                    whose first 4 bytes give the count that follows, then the
//                    data; data-in: raw; status: 4 bytes, 00 00 00 and the
//                    SCSI status
//   block framing    command: 31 bytes, the 4-byte signature ("C" 00 00 00 or
//                    "KFXC"), 15 zero bytes, a 12-byte CDB area; data raw
//                    either way; status: 13 bytes, the signature, zeros, the
//                    SCSI status at offset 9
//
// How the firmware behaves:
//   - It knows from the opcode whether a command has a data-in phase
//     (ScannerModel::DirectionOf). After a command packet a read is that data
//     phase for a data-in command and the status phase otherwise; a write is the
//     data-out phase. The command runs on the model when its data phase (or,
//     without one, its status read) comes. A data-in phase moves what the model
//     answers, at most the bytes asked: a short read, never an error.
//   - A command packet or data-out header that is not well formed (wrong size,
//     header bytes or signature) is taken off the wire, and then the device
//     stalls its pipes, as a bulk-only device does with an invalid command
//     block: every further read and write fails with ERROR_GEN_FAILURE until
//     the pipes are reset (Reset).
//   - The block framing reports the SCSI status in its status block, so a
//     CHECK CONDITION is status 02 there, with a short or empty data phase in
//     front. The header framing's status is not looked at by hosts, so there the
//     device reports a status other than GOOD by stalling: the data-in read of
//     a command that failed, or the status read, fails with ERROR_GEN_FAILURE
//     and the pipes stay stalled until reset. The sense of a CHECK CONDITION
//     waits in the model for the REQUEST SENSE that follows.
//   - A read with nothing to send (no command pending) fails with
//     ERROR_SEM_TIMEOUT. A write while a status is pending drops that status
//     and is taken as a new command packet.
//   - A pipe reset ends whatever command was under way; the model's pending
//     sense stays.
//
// Faults, from the device's FaultList, with "phase" one of "command", "data",
// "status" (a rule without phase strikes every phase):
//   "write"  error: the write fails with that Win32 error (31 by default) and
//                   the command ends on the device: the next write is taken as
//                   a command packet;
//            length: only that many bytes arrive (a short write);
//   "read"   error: as for "write" (a data phase the device ran is lost);
//            length: the device sends at most that many bytes (a short read);
//            status: the status phase carries that status byte instead;
//   either   unplug: the device goes away and the request fails with
//                   ERROR_DEVICE_NOT_CONNECTED (or the rule's error).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/bench/device.h"
#include "platform/bench/scanner_model.h"
#include "platform/classes/usb_scanner.h"

namespace scn::bench {

// The framing a scanner's firmware speaks: the vendor table of the USB device
// classes (platform/classes/usb_scanner.h).
using platform::FramingOfDevice;
using platform::UsbFraming;

// A bench file entry's 16-bit USB id field, or fallback when absent.
uint16_t UsbIdField(const nlohmann::json &entry, const char *key, uint16_t fallback);
// The framing an entry's device speaks: its "framing" ("header", "C", "KFXC"
// or "none"), or by the vendor table from its ids.
UsbFraming FramingField(const nlohmann::json &entry, uint16_t vendorId, uint16_t productId);

class UsbFramingDecoder {
 public:
  // The device owns the decoder and the model; the decoder consults the
  // device's faults and unplugs it when a fault says so.
  UsbFramingDecoder(BenchDevice &device, ScannerModel &model, UsbFraming framing);

  UsbFraming Framing() const { return framing_; }

  // One write or read of the channel: true with the bytes moved, or false with
  // a Win32 error.
  bool Write(const void *buffer, DWORD length, DWORD &transferred, DWORD &error);
  bool Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error);

  // A reset of the pipes: clears a stall and ends the command under way.
  void Reset();

  bool Stalled() const { return state_ == State::Stalled; }

  // The phase the next write or read of the channel belongs to, as fault
  // rules name it: "command", "data" or "status".
  std::string_view NextPhase(bool write) const;

 private:
  enum class State { Idle, Command, Status, Stalled };

  bool Fail(DWORD code, DWORD &error);
  const FaultRule *Strike(std::string_view op, std::string_view phase);
  bool FaultFails(const FaultRule *fault, DWORD &error);
  bool TakeCommand(const uint8_t *bytes, DWORD length);
  bool DataOut(const uint8_t *bytes, DWORD length, DWORD &transferred, DWORD &error);
  bool DataIn(uint8_t *buffer, DWORD length, DWORD &transferred, DWORD &error);
  bool SendStatus(uint8_t *buffer, DWORD length, DWORD &transferred, DWORD &error);

  BenchDevice &device_;
  ScannerModel &model_;
  UsbFraming framing_;
  State state_ = State::Idle;
  std::array<uint8_t, 12> cdb_{};
  ScsiAnswer answer_;
};

}  // namespace scn::bench
