// Sense data as a person reads it: the sense key, ASC and ASCQ with their
// names, from fixed-format or descriptor-format sense bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace scn::tools {

struct SenseFields {
  bool valid = false;  // a fixed or descriptor format response code
  uint8_t key = 0;
  uint8_t asc = 0;
  uint8_t ascq = 0;
};

SenseFields DecodeSense(const uint8_t *sense, size_t length);

// "NOT READY", "ILLEGAL REQUEST", ...
const char *SenseKeyName(uint8_t key);
// "INVALID COMMAND OPERATION CODE", ...; a general text when the pair is not
// in the table.
std::string AdditionalSenseName(uint8_t asc, uint8_t ascq);

// One line: "sense key 0x2 NOT READY, ASC 0x04 ASCQ 0x01 LOGICAL UNIT IS IN
// PROCESS OF BECOMING READY", or a note that no sense data came.
std::string DescribeSense(const uint8_t *sense, size_t length);

}  // namespace scn::tools
