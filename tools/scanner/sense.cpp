/*
 * Turns raw sense bytes into a sense key, ASC and ASCQ, and those into text. DescribeSense does
 * the whole job: DecodeSense picks the bytes out of the fixed or the descriptor layout, and
 * SenseKeyName and AdditionalSenseName supply the words. No function here keeps state, so they may
 * be called in any order. Bytes in no known format are not an error: they give fields marked
 * invalid and a line that says so.
 */
#include "scanner/sense.h"

#include <cstdio>
#include <string>

namespace scn::tools {

namespace {

// One exact code pair and its name. An entry with ascq 0 also serves as the general name for its
// asc when the qualifier has no entry.
struct AdditionalSense {
  uint8_t asc;
  uint8_t ascq;
  const char *name;
};

// The pairs a scanner is likely to report.
constexpr AdditionalSense kAdditionalSense[] = {
    {0x00, 0x00, "NO ADDITIONAL SENSE INFORMATION"},
    {0x04, 0x00, "LOGICAL UNIT NOT READY, CAUSE NOT REPORTABLE"},
    {0x04, 0x01, "LOGICAL UNIT IS IN PROCESS OF BECOMING READY"},
    {0x04, 0x02, "LOGICAL UNIT NOT READY, INITIALIZING COMMAND REQUIRED"},
    {0x04, 0x03, "LOGICAL UNIT NOT READY, MANUAL INTERVENTION REQUIRED"},
    {0x08, 0x00, "LOGICAL UNIT COMMUNICATION FAILURE"},
    {0x15, 0x00, "RANDOM POSITIONING ERROR"},
    {0x1A, 0x00, "PARAMETER LIST LENGTH ERROR"},
    {0x20, 0x00, "INVALID COMMAND OPERATION CODE"},
    {0x21, 0x00, "LOGICAL BLOCK ADDRESS OUT OF RANGE"},
    {0x24, 0x00, "INVALID FIELD IN CDB"},
    {0x25, 0x00, "LOGICAL UNIT NOT SUPPORTED"},
    {0x26, 0x00, "INVALID FIELD IN PARAMETER LIST"},
    {0x28, 0x00, "NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED"},
    {0x29, 0x00, "POWER ON, RESET, OR BUS DEVICE RESET OCCURRED"},
    {0x2A, 0x01, "MODE PARAMETERS CHANGED"},
    {0x2C, 0x00, "COMMAND SEQUENCE ERROR"},
    {0x3A, 0x00, "MEDIUM NOT PRESENT"},
    {0x3B, 0x05, "PAPER JAM"},
    {0x3B, 0x0E, "MEDIUM SOURCE ELEMENT EMPTY"},
    {0x3D, 0x00, "INVALID BITS IN IDENTIFY MESSAGE"},
    {0x43, 0x00, "MESSAGE ERROR"},
    {0x44, 0x00, "INTERNAL TARGET FAILURE"},
    {0x45, 0x00, "SELECT OR RESELECT FAILURE"},
    {0x47, 0x00, "SCSI PARITY ERROR"},
    {0x48, 0x00, "INITIATOR DETECTED ERROR MESSAGE RECEIVED"},
    {0x49, 0x00, "INVALID MESSAGE ERROR"},
    {0x4E, 0x00, "OVERLAPPED COMMANDS ATTEMPTED"},
    {0x53, 0x00, "MEDIA LOAD OR EJECT FAILED"},
    {0x60, 0x00, "LAMP FAILURE"},
    {0x61, 0x00, "VIDEO ACQUISITION ERROR"},
    {0x62, 0x00, "SCAN HEAD POSITIONING ERROR"},
};

}  // namespace

SenseFields DecodeSense(const uint8_t *sense, size_t length) {
  SenseFields f;
  // The descriptor format needs bytes 1 to 3, so four bytes are the least that can be decoded.
  if (sense == nullptr || length < 4) return f;
  // Bit 7 is not part of the response code: in the fixed format it says that the information field
  // is valid. 0xF0 thus counts as 0x70.
  const uint8_t response = sense[0] & 0x7F;
  if (response == 0x70 || response == 0x71) {
    // ASC and ASCQ lie at bytes 12 and 13 here. A shorter buffer stays invalid even though byte 2
    // holds the key.
    if (length < 14) return f;
    f = {true, static_cast<uint8_t>(sense[2] & 0x0F), sense[12], sense[13]};
  } else if (response == 0x72 || response == 0x73) {
    f = {true, static_cast<uint8_t>(sense[1] & 0x0F), sense[2], sense[3]};
  }
  return f;
}

const char *SenseKeyName(uint8_t key) {
  static const char *const names[16] = {
      "NO SENSE",       "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
      "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
      "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
      "EQUAL",          "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED",
  };
  return names[key & 0x0F];
}

std::string AdditionalSenseName(uint8_t asc, uint8_t ascq) {
  for (const AdditionalSense &a : kAdditionalSense)
    if (a.asc == asc && a.ascq == ascq) return a.name;
  // Tested before the general name, so 0x04/0x80 reads "vendor specific" and does not borrow the
  // name of 0x04/0x00.
  if (asc >= 0x80 || ascq >= 0x80) return "vendor specific";
  // 0x04/0x09 gets the name of 0x04/0x00 with the note added; 0x3B/0x01 finds no entry with ascq 0
  // and ends as "not known".
  for (const AdditionalSense &a : kAdditionalSense)
    if (a.asc == asc && a.ascq == 0) return std::string(a.name) + " (qualifier not known)";
  return "not known";
}

std::string DescribeSense(const uint8_t *sense, size_t length) {
  const SenseFields f = DecodeSense(sense, length);
  if (!f.valid) {
    char line[96];
    std::snprintf(line, sizeof line, "no sense data in a known format (response code 0x%02x)",
                  sense != nullptr && length != 0 ? sense[0] : 0);
    return line;
  }
  char line[160];
  std::snprintf(line, sizeof line, "sense key 0x%x %s, ASC 0x%02x ASCQ 0x%02x %s", f.key,
                SenseKeyName(f.key), f.asc, f.ascq, AdditionalSenseName(f.asc, f.ascq).c_str());
  std::string text = line;
  // Fixed format: the filemark, end-of-medium and incorrect-length bits, and
  // the information field (a READ's residue) when it is valid.
  if ((sense[0] & 0x7E) == 0x70 && length >= 3) {
    if (sense[2] & 0x80) text += ", FILEMARK";
    if (sense[2] & 0x40) text += ", EOM";
    if (sense[2] & 0x20) text += ", ILI";
    // The field is big-endian in bytes 3 to 6: 00 00 02 00 gives 512. Without bit 7 of byte 0 its
    // content means nothing and is left out.
    if ((sense[0] & 0x80) && length >= 7)
      text +=
          ", information " + std::to_string(uint32_t{sense[3]} << 24 | uint32_t{sense[4]} << 16 |
                                            uint32_t{sense[5]} << 8 | sense[6]);
  }
  return text;
}

}  // namespace scn::tools
