#include "status.h"

#include "scanner/sense.h"
#include "scn/scn.h"

namespace scn::sane {

namespace {

struct SenseStatus {
  uint8_t key;  // 0xFF: any key
  uint8_t asc;
  uint8_t ascq;  // 0xFF: any qualifier
  SANE_Status status;
};

// The additional sense a scanner gives for the states SANE names; the first
// row that fits wins.
constexpr SenseStatus kSenseStatus[] = {
    {0xFF, 0x3B, 0x05, SANE_STATUS_JAMMED},       // paper jam
    {0xFF, 0x3B, 0x0E, SANE_STATUS_NO_DOCS},      // medium source element empty
    {0xFF, 0x3A, 0x02, SANE_STATUS_COVER_OPEN},   // medium not present, tray open
    {0xFF, 0x3A, 0xFF, SANE_STATUS_NO_DOCS},      // medium not present
    {0xFF, 0x04, 0xFF, SANE_STATUS_DEVICE_BUSY},  // not ready: becoming ready, ...
    {0xFF, 0x53, 0xFF, SANE_STATUS_JAMMED},       // media load or eject failed
    {0x03, 0x80, 0x01, SANE_STATUS_JAMMED},       // vendor-unique: a double feed
    {0x02, 0x80, 0x02, SANE_STATUS_COVER_OPEN},   // vendor-unique: the feeder's cover open
    {0x05, 0xFF, 0xFF, SANE_STATUS_INVAL},        // ILLEGAL REQUEST: a window it refuses
    {0x02, 0xFF, 0xFF, SANE_STATUS_DEVICE_BUSY},  // NOT READY for another reason
};

}  // namespace

SANE_Status StatusFor(int result, const uint8_t *sense) {
  switch (result) {
    case SCN_OK:
      return SANE_STATUS_GOOD;
    case SCN_E_BUSY:
      return SANE_STATUS_DEVICE_BUSY;
    case SCN_E_NO_MEMORY:
      return SANE_STATUS_NO_MEM;
    case SCN_E_CHECK_CONDITION:
      break;
    default:  // the command did not reach the device, or it is gone
      return SANE_STATUS_IO_ERROR;
  }
  const tools::SenseFields f = tools::DecodeSense(sense, 14);
  if (!f.valid) return SANE_STATUS_IO_ERROR;
  for (const SenseStatus &row : kSenseStatus) {
    if ((row.key == 0xFF || row.key == f.key) && (row.asc == 0xFF || row.asc == f.asc) &&
        (row.ascq == 0xFF || row.ascq == f.ascq))
      return row.status;
  }
  return SANE_STATUS_IO_ERROR;
}

}  // namespace scn::sane
