#include "platform/bench/scanner_model.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "platform/instrument/instrument.h"

namespace scn::bench {

namespace {

constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kReserveUnit = 0x16;
constexpr uint8_t kReleaseUnit = 0x17;
constexpr uint8_t kScan = 0x1B;
constexpr uint8_t kSetWindow = 0x24;
constexpr uint8_t kGetWindow = 0x25;
constexpr uint8_t kObjectPosition = 0x31;
constexpr uint8_t kGetDataBufferStatus = 0x34;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kSend10 = 0x2A;
constexpr uint8_t kWriteBuffer = 0x3B;
constexpr uint8_t kReadBuffer = 0x3C;

// The transfer length of a 10-byte READ or SEND: bytes 6 to 8, big-endian.
uint32_t TransferLength10(const uint8_t *cdb) {
  return static_cast<uint32_t>(cdb[6]) << 16 | static_cast<uint32_t>(cdb[7]) << 8 | cdb[8];
}

// Builds the 18 bytes that both a CHECK CONDITION and REQUEST SENSE hand out. The additional
// length counts what follows byte 7: 18 - 8 = 10. Bytes left at zero include the information field
// and the field pointer.
std::array<uint8_t, 18> FixedSense(uint8_t key, uint8_t asc, uint8_t ascq) {
  std::array<uint8_t, 18> sense{};
  sense[0] = 0x70;  // current error, fixed format
  sense[2] = key;
  sense[7] = 10;  // additional sense length
  sense[12] = asc;
  sense[13] = ascq;
  return sense;
}

// Fills the whole field with blanks first, so a short text needs no further padding: "Flatbed" in
// 16 bytes is 7 letters and 9 blanks. A longer text is cut at width, and no terminating null is
// written.
void PutPadded(uint8_t *at, const std::string &text, size_t width) {
  std::memset(at, ' ', width);
  std::memcpy(at, text.data(), std::min(text.size(), width));
}

uint8_t HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  throw std::invalid_argument("serial: not a hex digit");
}

}  // namespace

// One command the model knows: the direction its data phase must have and
// what answers it. A responder returns the data bytes it moved.
struct ScannerModel::Row {
  uint8_t opcode;
  DataDirection direction;
  // Called only when there are bytes to move; the command then ends GOOD. A row with neither
  // respond nor answer ends GOOD without moving data.
  uint32_t (ScannerModel::*respond)(const uint8_t *cdb, uint8_t *data, uint32_t length);
  // A command that gives its whole answer (status, sense, bytes moved).
  ScsiAnswer (ScannerModel::*answer)(const uint8_t *cdb, size_t cdbLength, uint8_t *data,
                                     uint32_t length) = nullptr;
};

// The table is static, so the returned pointer stays valid for the life of the program. An unknown
// opcode gives null, which callers must check.
const ScannerModel::Row *ScannerModel::FindRow(uint8_t opcode) {
  static const Row rows[] = {
      {kTestUnitReady, DataDirection::None, nullptr},
      {kRequestSense, DataDirection::In, &ScannerModel::RequestSense},
      {kInquiry, DataDirection::In, &ScannerModel::Inquiry},
      {kReserveUnit, DataDirection::None, nullptr},
      {kReleaseUnit, DataDirection::None, nullptr},
      {kSend10, DataDirection::Out, &ScannerModel::TakeTable},
      {kSetWindow, DataDirection::Out, nullptr, &ScannerModel::SetWindow},
      {kGetWindow, DataDirection::In, nullptr, &ScannerModel::GetWindow},
      {kScan, DataDirection::Out, nullptr, &ScannerModel::Scan},
      {kRead10, DataDirection::In, nullptr, &ScannerModel::Read},
      {kObjectPosition, DataDirection::None, nullptr, &ScannerModel::ObjectPosition},
      {kGetDataBufferStatus, DataDirection::In, nullptr, &ScannerModel::GetDataBufferStatus},
      {kWriteBuffer, DataDirection::Out, nullptr, &ScannerModel::WriteBuffer},
      {kReadBuffer, DataDirection::In, nullptr, &ScannerModel::ReadBuffer},
  };
  for (const Row &r : rows)
    if (r.opcode == opcode) return &r;
  return nullptr;
}

// None comes back both for an unknown opcode and for a known command without a data phase, so the
// result cannot be used to tell whether a command exists.
DataDirection ScannerModel::DirectionOf(uint8_t opcode) {
  const Row *row = FindRow(opcode);
  return row != nullptr ? row->direction : DataDirection::None;
}

// The model keeps only a pointer to the fault list, which must outlive it or be replaced through
// UseFaults; null means no faults. The pending sense starts as a well-formed NO SENSE, so a
// REQUEST SENSE sent first gets a valid header instead of zeros.
ScannerModel::ScannerModel(ScannerSetup setup, FaultList *faults)
    : identity_(std::move(setup.identity)),
      feeder_(setup.feeder),
      warmUp_(setup.warmUpSeconds),
      faults_(faults),
      pending_(FixedSense(kSenseNoSense, 0, 0)) {}

namespace {

constexpr uint32_t kMostSheets = 100000;
constexpr double kLongestWarmUp = 3600;

FeederSetup FeederFrom(const nlohmann::json &feeder) {
  if (!feeder.is_object()) throw std::invalid_argument("\"feeder\" must be an object");
  FeederSetup setup;
  for (const auto &[key, value] : feeder.items()) {
    if (key == "sheets") {
      if (value.is_number_integer() && value.get<int64_t>() < 0)
        throw std::invalid_argument("\"feeder\": \"sheets\": 0 to " + std::to_string(kMostSheets));
      try {
        setup.sheets = NumberFrom(value);
      } catch (const std::exception &e) {
        throw std::invalid_argument(std::string("\"feeder\": \"sheets\": ") + e.what() +
                                    "; give a whole number of sheets, 0 to " +
                                    std::to_string(kMostSheets));
      }
      if (setup.sheets > kMostSheets)
        throw std::invalid_argument("\"feeder\": \"sheets\": 0 to " + std::to_string(kMostSheets));
    } else if (key == "duplex") {
      if (!value.is_boolean()) throw std::invalid_argument("\"feeder\": \"duplex\": true or false");
      setup.duplex = value.get<bool>();
    } else {
      throw std::invalid_argument("\"feeder\": unknown key \"" + key + "\"");
    }
  }
  if (!feeder.contains("sheets"))
    throw std::invalid_argument(
        "\"feeder\": \"sheets\" is missing: how many sheets it holds, 0 to " +
        std::to_string(kMostSheets));
  return setup;
}

double SecondsFrom(const nlohmann::json &value) {
  const double seconds = value.is_number() ? value.get<double>() : NumberFrom(value);
  // The range test is negated as a whole so that a NaN, for which both comparisons are false, is
  // refused too.
  if (!(seconds >= 0 && seconds <= kLongestWarmUp))
    throw std::invalid_argument("\"warmUp\": 0 to 3600 seconds");
  return seconds;
}

}  // namespace

ScannerSetup ScannerModel::SetupFrom(const nlohmann::json &scanner) {
  ScannerSetup setup;
  ScannerIdentity &id = setup.identity;
  if (scanner.is_null()) return setup;
  if (!scanner.is_object()) throw std::invalid_argument("\"scanner\" must be an object");
  // Every key is checked before a value is read, so a misspelled name is reported instead of
  // silently leaving a default in place.
  for (const auto &[key, value] : scanner.items()) {
    static const char *const kKeys[] = {"vendor", "product",    "revision", "serial",
                                        "unit",   "deviceType", "feeder",   "warmUp"};
    // The init capture gives the lambda an ordinary reference to key, because C++17 does not let a
    // lambda capture a structured binding directly.
    if (std::find_if(std::begin(kKeys), std::end(kKeys),
                     [&name = key](const char *k) { return name == k; }) == std::end(kKeys))
      throw std::invalid_argument("\"scanner\": unknown key \"" + key + "\"");
  }
  id.vendor = scanner.value("vendor", id.vendor);
  id.product = scanner.value("product", id.product);
  id.revision = scanner.value("revision", id.revision);
  if (scanner.contains("serial")) {
    const std::string serial = scanner["serial"].get<std::string>();
    // Sixteen hex digits become eight bytes, two digits each: "12ab..." starts with 0x12, 0xAB.
    // The digits are checked here first, so HexDigit does not throw in the loop.
    if (serial.size() == 16 &&
        serial.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
      for (size_t i = 0; i < 8; ++i)
        id.serial[i] =
            static_cast<uint8_t>(HexDigit(serial[2 * i]) << 4 | HexDigit(serial[2 * i + 1]));
    } else if (serial.size() <= 8) {
      // A short text is stored as its characters, and the rest of the field stays zero. "12345678"
      // is therefore text, with 0x31 as its first byte, not four hex pairs.
      std::memcpy(id.serial.data(), serial.data(), serial.size());
    } else {
      throw std::invalid_argument("serial: 16 hex digits or at most 8 characters");
    }
  }
  // The range is checked before the cast, since 256 would otherwise wrap to 0.
  const auto byte = [&scanner](const char *key) {
    const uint32_t n = NumberField(scanner, key);
    if (n > 0xFF) throw std::invalid_argument(std::string("\"") + key + "\": 0 to 255");
    return static_cast<uint8_t>(n);
  };
  if (scanner.contains("unit")) id.unit = byte("unit");
  if (scanner.contains("deviceType")) id.deviceType = byte("deviceType");
  if (scanner.contains("feeder")) setup.feeder = FeederFrom(scanner["feeder"]);
  if (scanner.contains("warmUp")) setup.warmUpSeconds = SecondsFrom(scanner["warmUp"]);
  return setup;
}

// The count of sheets fed is kept, so a power cycle does not put sheets back into the feeder.
// Clearing firstCommand_ makes the warm-up start over with the next command.
void ScannerModel::PowerCycle() {
  image_.Stop();
  state_.coverOpen = state_.jammed = state_.doubleFed = false;
  state_.inPlace = state_.sidesScanned = 0;
  firstCommand_.reset();
}

bool ScannerModel::WarmingUp() const {
  return warmUp_.count() > 0 &&
         (!firstCommand_ || std::chrono::steady_clock::now() - *firstCommand_ < warmUp_);
}

// The order sets which condition is reported when several stand: an open cover hides a jam, and
// the jam shows again once the cover is closed.
std::optional<SenseCode> ScannerModel::Condition() const {
  if (WarmingUp()) return kSenseBecomingReady;
  if (state_.coverOpen) return kSenseCoverOpen;
  if (state_.jammed) return kSensePaperJam;
  if (state_.doubleFed) return kSenseDoubleFeed;
  return std::nullopt;
}

// With no sheet at the scan head, sheet and side stay unset. A sheet whose first side has not been
// scanned yet counts as "front"; only a second side makes it "back".
FaultQuery ScannerModel::SheetQuery(const char *op) const {
  FaultQuery query{.op = op};
  if (state_.inPlace != 0) {
    query.sheet = state_.inPlace;
    query.side = state_.sidesScanned > 1 ? "back" : "front";
  }
  return query;
}

// Only the rule that could change the present state is consulted, so one command moves the cover
// at most once. Answer calls this before Condition, so the command that opens the cover is itself
// refused, and the one that closes it can run.
void ScannerModel::ConsultCover() {
  if (faults_ == nullptr) return;
  if (state_.coverOpen) {
    if (faults_->Strike(SheetQuery("coverClosed")) != nullptr) state_.coverOpen = false;
  } else if (faults_->Strike(SheetQuery("coverOpen")) != nullptr) {
    state_.coverOpen = true;
    image_.Stop();
  }
}

ScsiAnswer ScannerModel::CheckCondition(uint8_t key, uint8_t asc, uint8_t ascq) {
  return CheckCondition(FixedSense(key, asc, ascq));
}

// The sense goes to two places: into the answer, and into pending_ for a later REQUEST SENSE. A
// "sense" fault lowers only the length offered here; the stored bytes stay whole.
ScsiAnswer ScannerModel::CheckCondition(const std::array<uint8_t, 18> &sense) {
  pending_ = sense;
  ScsiAnswer answer;
  answer.status = kStatusCheckCondition;
  answer.sense = pending_;
  answer.senseLength = static_cast<uint32_t>(pending_.size());
  if (faults_ != nullptr) {
    if (const FaultRule *f = faults_->Strike({.op = "sense"}); f != nullptr && f->length)
      answer.senseLength = std::min(answer.senseLength, *f->length);
  }
  return answer;
}

uint32_t ScannerModel::Inquiry(const uint8_t *cdb, uint8_t *data, uint32_t length) {
  uint8_t answer[64] = {};
  answer[0] = identity_.deviceType;
  answer[2] = 0x02;  // SCSI-2
  answer[3] = 0x02;  // response data format
  // The additional length counts the bytes after byte 4: 64 - 5 = 59.
  answer[4] = sizeof answer - 5;
  PutPadded(answer + 8, identity_.vendor, 8);
  PutPadded(answer + 16, identity_.product, 16);
  PutPadded(answer + 32, identity_.revision, 4);
  std::memcpy(answer + 36, identity_.serial.data(), 8);
  answer[44] = identity_.unit;
  const uint32_t allocation = cdb[4];
  // The smallest of buffer, allocation length and answer wins. An allocation of 36 ends the data
  // just before the serial number.
  const uint32_t n = std::min({length, allocation, static_cast<uint32_t>(sizeof answer)});
  std::memcpy(data, answer, n);
  return n;
}

uint32_t ScannerModel::RequestSense(const uint8_t *cdb, uint8_t *data, uint32_t length) {
  const uint32_t allocation = cdb[4];
  // No sense pending: the condition that stands, if any.
  if (const auto standing = Condition();
      standing && (pending_[2] & 0x0F) == kSenseNoSense && pending_[12] == 0 && pending_[13] == 0)
    pending_ = FixedSense(standing->key, standing->asc, standing->ascq);
  uint32_t n = std::min({length, allocation, static_cast<uint32_t>(pending_.size())});
  if (faults_ != nullptr) {
    if (const FaultRule *f = faults_->Strike({.op = "sense"}); f != nullptr && f->length)
      n = std::min(n, *f->length);
  }
  std::memcpy(data, pending_.data(), n);
  // Sense is handed out once: even a shortened answer clears it, and the next REQUEST SENSE sees a
  // standing condition or NO SENSE.
  pending_ = FixedSense(kSenseNoSense, 0, 0);
  return n;
}

// Tables the host sends (gamma, halftone): taken and not kept.
uint32_t ScannerModel::TakeTable(const uint8_t *cdb, uint8_t *, uint32_t length) {
  return std::min(length, TransferLength10(cdb));
}

ScsiAnswer ScannerModel::Execute(const uint8_t *cdb, size_t cdbLength, DataDirection direction,
                                 uint8_t *data, uint32_t length) {
  const ScsiAnswer answer = Answer(cdb, cdbLength, direction, data, length);
  // Tracing waits until the command has run, because the line shows the data moved and the final
  // status.
  if (instrument::Tracing()) TraceAnswer(cdb, cdbLength, direction, data, answer);
  return answer;
}

ScsiAnswer ScannerModel::Answer(const uint8_t *cdb, size_t cdbLength, DataDirection direction,
                                uint8_t *data, uint32_t length) {
  if (cdb == nullptr || cdbLength == 0) return CheckCondition(kSenseIllegalRequest, 0x20, 0x00);
  if (data == nullptr) length = 0;
  // A command without a buffer or length is treated as having no data phase, whatever direction
  // the caller named, so the direction check further down lets it pass.
  if (length == 0) direction = DataDirection::None;
  const uint8_t opcode = cdb[0];
  // The clock starts ahead of the faults, so a first command that a fault answers still begins the
  // warm-up.
  if (warmUp_.count() > 0 && !firstCommand_) firstCommand_ = std::chrono::steady_clock::now();
  const FaultRule *fault =
      faults_ != nullptr ? faults_->Strike({.op = "command", .opcode = opcode}) : nullptr;
  // An adapter status outranks a SCSI status in the same rule. Without sense the SCSI status stays
  // GOOD; with it, CheckCondition also makes that sense pending.
  if (fault != nullptr && fault->srbStatus) {
    ScsiAnswer answer;
    if (fault->sense)
      answer = CheckCondition((*fault->sense)[0], (*fault->sense)[1], (*fault->sense)[2]);
    answer.srbStatus = fault->srbStatus;
    return answer;
  }
  if (fault != nullptr && fault->status) {
    if (*fault->status == kStatusCheckCondition) {
      const auto sense = fault->sense.value_or(std::array<uint8_t, 3>{kSenseNotReady, 0x04, 0x00});
      return CheckCondition(sense[0], sense[1], sense[2]);
    }
    ScsiAnswer answer;
    answer.status = *fault->status;
    return answer;
  }
  const Row *row = FindRow(opcode);
  if (row == nullptr) return CheckCondition(kSenseIllegalRequest, 0x20, 0x00);  // invalid opcode
  // These two commands must work while the device is not ready, or the host could not learn what
  // it is or why it refuses. They do not consult the cover rules either.
  if (opcode != kInquiry && opcode != kRequestSense) {
    ConsultCover();
    // Unload takes a jammed or double-fed sheet out; nothing else gets past.
    const bool unload = opcode == kObjectPosition && cdbLength >= 2 && (cdb[1] & 0x07) == 0;
    if (const auto condition = Condition();
        condition && !(unload && (*condition == kSensePaperJam || *condition == kSenseDoubleFeed)))
      return CheckCondition(*condition);
  }
  if (direction != DataDirection::None && direction != row->direction)
    return CheckCondition(kSenseIllegalRequest, 0x24, 0x00);  // invalid field in CDB
  ScsiAnswer answer;
  // The reservation changes only here, after all the checks, so a refused RESERVE or RELEASE
  // leaves it as it was.
  if (row->opcode == kReserveUnit) reserved_ = true;
  if (row->opcode == kReleaseUnit) reserved_ = false;
  // A short transfer: the device moves no more than the fault allows.
  if (fault != nullptr && fault->length) length = std::min(length, *fault->length);
  // These handlers run even without a data phase and then see a length of 0, so they must cope
  // with that themselves.
  if (row->answer != nullptr)
    return (this->*row->answer)(cdb, cdbLength, data,
                                direction == DataDirection::None ? 0 : length);
  // A REQUEST SENSE without a data phase ends GOOD here without reaching its responder, so the
  // pending sense is not lost.
  if (row->respond != nullptr && direction != DataDirection::None && length != 0)
    answer.transferred = (this->*row->respond)(cdb, data, length);
  return answer;
}

}  // namespace scn::bench
