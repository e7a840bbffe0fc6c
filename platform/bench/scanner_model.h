// The scanner that stands behind every bench device, SCSI and USB alike: it
// answers SCSI commands as a device does. Like a simulator of the kernel's own
// kind it is a table, one row per opcode with its data direction and responder;
// faults come from the device's FaultList as data. It knows TEST UNIT READY,
// REQUEST SENSE, INQUIRY, RESERVE UNIT, RELEASE UNIT, SEND(10) (tables, taken
// and dropped) and the scanning commands below; any other opcode ends in CHECK
// CONDITION, ILLEGAL REQUEST.
//
// Fault operations the model consults:
//   "command"  (opcode)  status: answer with that SCSI status instead (0x02
//                        with "sense" [key, asc, ascq] sets the pending sense);
//                        length: the data phase moves only that many bytes;
//                        srbStatus: the adapter answers that SRB status and
//                        the command does not run (with "sense", the sense
//                        of a CHECK CONDITION comes with it)
//   "sense"              length: sense data offers only that many bytes
//
// Scanning (scanner_commands.cpp; the window descriptor in scan_window.h, the
// page in test_page.h):
//   SET WINDOW (24h), GET WINDOW (25h)   one window, identifier 0
//   SCAN (1Bh)                           starts the image of the window
//   READ (10) (28h), data type code 0    the image in pieces of any length
//   OBJECT POSITION (31h)                unload (0) ends a scan; load,
//                                        absolute and relative are accepted
//   GET DATA BUFFER STATUS (34h)         bytes ready to read
//
// A scanner may have a document feeder holding a number of sheets, and may
// scan both sides of each (duplex). Byte 40 of its 48-byte window descriptor
// selects the source (scan_window.h): the glass, the feeder's front sides, or
// both sides. With the feeder selected, OBJECT POSITION load ejects the sheet
// at the scan head, if any, and feeds the next (sheets are numbered from 1 in
// the order fed); each SCAN then takes the next side of that sheet, its front
// and, in duplex, its back, showing the test page with "SHEET n FRONT" or
// "SHEET n BACK" on it; unload ends the scan and ejects the sheet. The
// conditions below end a command in CHECK CONDITION with their sense; every
// command but INQUIRY and REQUEST SENSE meets them, and REQUEST SENSE reports
// a standing one when no other sense is pending:
//   warm-up      NOT READY 04h/01h (becoming ready) until warmUp seconds of
//                wall-clock time after the first command
//   no sheet     NOT READY 3Ah/00h (medium not present): load with the feeder
//                empty, SCAN with no side left to scan at the scan head
//   paper jam    MEDIUM ERROR 3Bh/05h: a "jam" rule struck a READ of the page;
//                the image is lost and every command meets the jam until
//                unload takes the jammed sheet out
//   double feed  MEDIUM ERROR 80h/01h (vendor-unique): a "doubleFeed" rule
//                struck the load of the sheet; that sheet and the one stuck to
//                it are in the feeder's path until unload ejects both
//   cover open   NOT READY 80h/02h (vendor-unique): a "coverOpen" rule struck
//                a command (a scan in progress ends); it stays open until a
//                "coverClosed" rule strikes a later command (which then runs)
//                or the device is unplugged (a power cycle)
// The feeder rules ("jam", "doubleFeed", "coverOpen", "coverClosed") may be
// narrowed by "sheet" (the sheet at the scan head, or being fed) and "side"
// ("front", "back": the side being scanned); skip and times count the READs
// (jam), the loads (doubleFeed) or the commands (cover) they match.
// End of the image: a READ asking for more than is left moves what is left
// and ends in CHECK CONDITION, sense key NO SENSE with VALID, EOM and ILI set
// and the residue (requested minus moved bytes) in the information field
// (bytes 3-6). A READ that takes the last bytes exactly ends GOOD; the next
// READ moves nothing and reports EOM with the whole request as residue. A bad
// window, CDB field or parameter gives ILLEGAL REQUEST (24h/00h in the CDB,
// 26h/00h in the parameter list, with the field pointer in sense bytes 15-17;
// 1Ah/00h parameter list length error); READ while no scan is in progress
// gives ILLEGAL REQUEST 2Ch/00h, command sequence error.
//
// The data buffer (buffer_commands.cpp), for diagnostics and for data phases
// of any size: WRITE BUFFER (3Bh) and READ BUFFER (3Ch) in mode 02h (data) at
// the offset in CDB bytes 3-5, the length in bytes 6-8, of buffer 0, which
// holds kDataBufferSize bytes; READ BUFFER mode 03h gives its descriptor.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/bench/faults.h"
#include "platform/bench/scan_window.h"

namespace scn::bench {

inline constexpr uint8_t kStatusGood = 0x00;
inline constexpr uint8_t kStatusCheckCondition = 0x02;
inline constexpr uint8_t kStatusBusy = 0x08;
inline constexpr uint8_t kStatusReservationConflict = 0x18;

inline constexpr uint8_t kSenseNoSense = 0x0;
inline constexpr uint8_t kSenseValid = 0x80;  // sense byte 0: the information field holds
inline constexpr uint8_t kSenseEom = 0x40;    // sense byte 2: end of medium (the image)
inline constexpr uint8_t kSenseIli = 0x20;    // sense byte 2: incorrect length
inline constexpr uint8_t kSenseNotReady = 0x2;
inline constexpr uint8_t kSenseMediumError = 0x3;
inline constexpr uint8_t kSenseIllegalRequest = 0x5;
inline constexpr uint8_t kSenseUnitAttention = 0x6;

// Bytes of the data buffer that WRITE BUFFER and READ BUFFER reach.
inline constexpr uint32_t kDataBufferSize = 1024 * 1024;

enum class DataDirection { None, In, Out };  // In: device to host

// What the device answered to one command.
struct ScsiAnswer {
  uint8_t status = kStatusGood;
  uint32_t transferred = 0;          // data bytes moved
  std::array<uint8_t, 18> sense{};   // fixed-format sense of a CHECK CONDITION
  uint32_t senseLength = 0;          // sense bytes the device offers with it
  std::optional<uint8_t> srbStatus;  // an adapter status that a fault put in place
};

// Sense key, ASC and ASCQ of one condition.
struct SenseCode {
  uint8_t key, asc, ascq;
  bool operator==(const SenseCode &) const = default;
};
inline constexpr SenseCode kSenseBecomingReady{kSenseNotReady, 0x04, 0x01};
inline constexpr SenseCode kSenseNoDocument{kSenseNotReady, 0x3A, 0x00};
inline constexpr SenseCode kSensePaperJam{kSenseMediumError, 0x3B, 0x05};
inline constexpr SenseCode kSenseDoubleFeed{kSenseMediumError, 0x80, 0x01};
inline constexpr SenseCode kSenseCoverOpen{kSenseNotReady, 0x80, 0x02};

struct ScannerIdentity {
  std::string vendor = "SCNBENCH";  // INQUIRY vendor, blank-padded to 8
  std::string product = "Flatbed";  // product, padded to 16
  std::string revision = "1.00";    // revision, padded to 4
  std::array<uint8_t, 8> serial{};  // INQUIRY bytes 36..43
  uint8_t unit = 0;                 // INQUIRY byte 44
  uint8_t deviceType = 6;           // peripheral device type: scanner
};

// A document feeder: how many sheets it holds and whether the scanner can
// scan both sides of each.
struct FeederSetup {
  uint32_t sheets = 0;
  bool duplex = false;
};

// What a bench file's "scanner" object gives.
struct ScannerSetup {
  ScannerIdentity identity;
  std::optional<FeederSetup> feeder;  // none: a flatbed only
  double warmUpSeconds = 0;           // not ready this long after the first command
};

// Where the feeder's sheets are.
struct FeederState {
  uint32_t fed = 0;           // sheets taken from the feeder so far
  uint32_t inPlace = 0;       // the sheet at the scan head (0 none)
  uint32_t sidesScanned = 0;  // sides of it scanned (or being scanned)
  bool jammed = false;        // it jammed
  bool doubleFed = false;     // it came with the next one stuck to it
  bool coverOpen = false;
};

// A trace line ("scanner") for one command as the model answered it: the CDB,
// the data moved, the status and the sense of a CHECK CONDITION.
void TraceAnswer(const uint8_t *cdb, size_t cdbLength, DataDirection direction, const uint8_t *data,
                 const ScsiAnswer &answer);

class ScannerModel {
 public:
  explicit ScannerModel(ScannerSetup setup = {}, FaultList *faults = nullptr);

  // Reads a "scanner" object of a bench file: vendor, product, revision,
  // serial (16 hex digits, or a text of up to 8 characters), unit, deviceType,
  // feeder ({"sheets": N, "duplex": true}) and warmUp (seconds).
  static ScannerSetup SetupFrom(const nlohmann::json &scanner);

  // Runs one command. A data-in phase writes at most length bytes into data; a
  // data-out phase reads length bytes from it. The logical unit bits of cdb[1]
  // are not looked at.
  ScsiAnswer Execute(const uint8_t *cdb, size_t cdbLength, DataDirection direction, uint8_t *data,
                     uint32_t length);

  // The direction of the data phase the device expects for an opcode, as a
  // device knows it from the CDB; None for an opcode it does not know.
  static DataDirection DirectionOf(uint8_t opcode);

  const ScannerIdentity &Identity() const { return identity_; }
  const std::optional<FeederSetup> &Feeder() const { return feeder_; }
  const FeederState &FeederNow() const { return state_; }
  // The device lost power and came back: the cover is closed, a jammed or
  // double-fed sheet is out of the feeder's path, the lamp warms up again.
  void PowerCycle();
  // The faults the model consults; usually the device's own list.
  void UseFaults(FaultList *faults) { faults_ = faults; }
  // The sense that the next REQUEST SENSE returns.
  const std::array<uint8_t, 18> &PendingSense() const { return pending_; }
  bool Reserved() const { return reserved_; }
  // The window the next SCAN takes, and the scan in progress.
  const ScanWindow &Window() const { return window_; }
  const ImageStream &Image() const { return image_; }

 private:
  struct Row;
  static const Row *FindRow(uint8_t opcode);
  ScsiAnswer Answer(const uint8_t *cdb, size_t cdbLength, DataDirection direction, uint8_t *data,
                    uint32_t length);
  ScsiAnswer CheckCondition(uint8_t key, uint8_t asc, uint8_t ascq);
  ScsiAnswer CheckCondition(const std::array<uint8_t, 18> &sense);
  ScsiAnswer CheckCondition(SenseCode code) {
    return CheckCondition(code.key, code.asc, code.ascq);
  }
  bool WarmingUp() const;
  // The condition that ends every command but INQUIRY and REQUEST SENSE.
  std::optional<SenseCode> Condition() const;
  // The cover rules, consulted by a command.
  void ConsultCover();
  FaultQuery SheetQuery(const char *op) const;
  // ILLEGAL REQUEST for a bad field at byte offset field of the CDB or of the
  // parameter list.
  ScsiAnswer InvalidField(bool inCdb, uint32_t field);
  uint32_t Inquiry(const uint8_t *cdb, uint8_t *data, uint32_t length);
  uint32_t TakeTable(const uint8_t *cdb, uint8_t *data, uint32_t length);
  uint32_t RequestSense(const uint8_t *cdb, uint8_t *data, uint32_t length);
  // The scanning commands (scanner_commands.cpp) answer in full themselves.
  ScsiAnswer SetWindow(const uint8_t *cdb, size_t cdbLength, uint8_t *data, uint32_t length);
  ScsiAnswer GetWindow(const uint8_t *cdb, size_t cdbLength, uint8_t *data, uint32_t length);
  ScsiAnswer Scan(const uint8_t *cdb, size_t cdbLength, uint8_t *data, uint32_t length);
  ScsiAnswer Read(const uint8_t *cdb, size_t cdbLength, uint8_t *data, uint32_t length);
  ScsiAnswer ObjectPosition(const uint8_t *cdb, size_t cdbLength, uint8_t *data, uint32_t length);
  // Feeds the next sheet from the feeder.
  ScsiAnswer Load();
  ScsiAnswer GetDataBufferStatus(const uint8_t *cdb, size_t cdbLength, uint8_t *data,
                                 uint32_t length);
  ScsiAnswer WriteBuffer(const uint8_t *cdb, size_t cdbLength, uint8_t *data, uint32_t length);
  ScsiAnswer ReadBuffer(const uint8_t *cdb, size_t cdbLength, uint8_t *data, uint32_t length);

  ScannerIdentity identity_;
  std::optional<FeederSetup> feeder_;
  std::chrono::duration<double> warmUp_;
  std::optional<std::chrono::steady_clock::time_point> firstCommand_;
  FeederState state_;
  FaultList *faults_;
  std::array<uint8_t, 18> pending_{};
  bool reserved_ = false;
  ScanWindow window_;
  ImageStream image_;
  std::vector<uint8_t> buffer_;  // the data buffer, taken at its first use
};

}  // namespace scn::bench
