// Records as a host fills them, for the tests and the rig's checks.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "scn/scn.h"

namespace scn::test {

// A Dev_Desc_t that passes every device, sized for the device walk.
inline Dev_Desc_t AnyDevice() {
  Dev_Desc_t d{};
  d.size = SCN_DEV_DESC_SIZE;
  return d;
}

// A command record with the CDB given as bytes.
inline Command_t MakeCommand(std::initializer_list<uint8_t> cdb, void *data = nullptr,
                             uint32_t dataLength = 0, int32_t dataOut = 0, int32_t timeout = 10) {
  Command_t c{};
  c.cdbLength = static_cast<int32_t>(cdb.size());
  size_t i = 0;
  for (uint8_t b : cdb) c.cdb[i++] = b;
  c.data = data;
  c.dataLength = dataLength;
  c.dataOut = dataOut;
  c.timeout = timeout;
  return c;
}

}  // namespace scn::test
