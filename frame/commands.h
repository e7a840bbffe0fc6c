// The commands the transports build themselves: the probe's six-byte commands
// and the REQUEST SENSE that fetches sense data after a CHECK CONDITION.
#pragma once

#include <cstdint>

#include "frame/text.h"
#include "scn/scn.h"

namespace scn {

inline constexpr uint8_t kOpTestUnitReady = 0x00;
inline constexpr uint8_t kOpRequestSense = 0x03;
inline constexpr uint8_t kOpInquiry = 0x12;
inline constexpr uint8_t kOpReserveUnit = 0x16;
inline constexpr uint8_t kOpReleaseUnit = 0x17;

// Seconds the probe's commands carry. A fresh SP_SCSI entry starts with this
// as its time-out, so probing sends no time-out request.
inline constexpr int32_t kProbeTimeout = 10;

// A six-byte command from device to host whose byte 4 is the allocation length
// and the length of its data phase (none when data is null or the length 0).
constexpr Command_t SixByteCommand(uint8_t opcode, uint8_t allocation, void *data,
                                   int32_t timeout) {
  Command_t command{};
  command.dataOut = 0;
  command.cdbLength = 6;
  command.cdb[0] = opcode;
  command.cdb[4] = allocation;
  command.data = data;
  command.dataLength = allocation;
  command.timeout = timeout;
  return command;
}

// REQUEST SENSE 03 00 00 00 0E 00 straight into the sense area of the command
// that ended in CHECK CONDITION; its logical unit bits are not carried over.
inline Command_t RequestSenseCommand(Command_t &failed, int32_t timeout) {
  return SixByteCommand(kOpRequestSense, sizeof failed.sense, failed.sense, timeout);
}

}  // namespace scn
