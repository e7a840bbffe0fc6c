// A command of the fuzzed kind, shared by the targets that drive a library:
// TEST UNIT READY, INQUIRY, READ BUFFER, WRITE BUFFER, an unknown opcode or a
// command of any bytes, to slot 0 or slot 1, with a data buffer of exactly its
// length.
#pragma once

#include <vector>

#include "scn/scn.h"
#include "support.h"

namespace scn::fuzz {

inline Command_t CommandFrom(Input &in, std::vector<uint8_t> &buffer) {
  Command_t c{};
  c.cdbLength = 6;
  c.timeout = 10;
  const uint8_t kind = in.Byte() % 6;
  switch (kind) {
    case 0:  // TEST UNIT READY
      break;
    case 1:  // INQUIRY
      c.cdb[0] = 0x12;
      c.cdb[4] = 64;
      c.dataLength = 64;
      break;
    case 2:  // READ BUFFER, WRITE BUFFER of 512 bytes
    case 3:
      c.cdbLength = 10;
      c.cdb[0] = kind == 2 ? 0x3C : 0x3B;
      c.cdb[1] = 0x02;
      c.cdb[7] = 0x02;
      c.dataLength = 512;
      c.dataOut = kind == 3;
      break;
    case 4:  // an opcode the scanner does not know: CHECK CONDITION
      c.cdb[0] = 0xC1;
      break;
    default:  // anything
      c.cdbLength = 1 + in.Byte() % 16;
      for (uint8_t &b : c.cdb) b = in.Byte();
      c.dataLength = in.Word() % 2048;
      c.dataOut = in.Byte() & 1;
      c.timeout = static_cast<int32_t>(in.Dword());
      break;
  }
  if (in.Byte() & 1) c.cdb[1] |= 0x20;  // slot 1
  buffer.assign(c.dataLength, 0xA5);
  c.data = buffer.empty() || (in.Byte() & 15) == 0 ? nullptr : buffer.data();
  return c;
}

}  // namespace scn::fuzz
