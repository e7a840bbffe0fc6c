// The scanning commands of the bench's scanner model: SET WINDOW, GET WINDOW,
// SCAN, READ (10), OBJECT POSITION and GET DATA BUFFER STATUS (the rules are
// at the top of scanner_model.h).
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/bench/scanner_model.h"
#include "platform/instrument/instrument.h"

namespace scn::bench {

namespace {

constexpr uint8_t kAscParameterListLength = 0x1A;
constexpr uint8_t kAscSequenceError = 0x2C;
constexpr uint32_t kBufferSize = 0x400000;  // what GET DATA BUFFER STATUS reports

uint32_t Get16(const uint8_t *p) { return uint32_t{p[0]} << 8 | p[1]; }
uint32_t Get24(const uint8_t *p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }
void Put24(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}

std::array<uint8_t, 18> Sense(uint8_t key, uint8_t asc, uint8_t ascq) {
  std::array<uint8_t, 18> sense{};
  sense[0] = 0x70;  // current error, fixed format
  sense[2] = key;
  sense[7] = 10;
  sense[12] = asc;
  sense[13] = ascq;
  return sense;
}

ScsiAnswer Good(uint32_t transferred = 0) {
  ScsiAnswer answer;
  answer.transferred = transferred;
  return answer;
}

}  // namespace

ScsiAnswer ScannerModel::InvalidField(bool inCdb, uint32_t field) {
  auto sense = Sense(kSenseIllegalRequest, inCdb ? 0x24 : 0x26, 0x00);
  sense[15] = static_cast<uint8_t>(0x80 | (inCdb ? 0x40 : 0x00));  // SKSV, C/D
  sense[16] = static_cast<uint8_t>(field >> 8);
  sense[17] = static_cast<uint8_t>(field);
  return CheckCondition(sense);
}

ScsiAnswer ScannerModel::SetWindow(const uint8_t *cdb, size_t cdbLength, uint8_t *data,
                                   uint32_t length) {
  if (cdbLength < 10) return InvalidField(true, 0);
  const uint32_t list = Get24(cdb + 6);
  if (list == 0) return Good();
  if (length < list || list < kWindowHeaderLength)
    return CheckCondition(kSenseIllegalRequest, kAscParameterListLength, 0);
  const uint32_t each = Get16(data + 6);
  if (each < kWindowDescriptorLength) return InvalidField(false, 6);
  if (list < kWindowHeaderLength + each)
    return CheckCondition(kSenseIllegalRequest, kAscParameterListLength, 0);
  ScanWindow window = window_;
  for (uint32_t at = kWindowHeaderLength; at + each <= list; at += each) {
    if (const auto bad = ReadWindowDescriptor(data + at, each, window))
      return InvalidField(false, at + *bad);
    // The feeder only where there is one; both sides only where it can.
    if (window.source != kSourceFlatbed &&
        (!feeder_ || (window.source == kSourceDuplex && !feeder_->duplex)))
      return InvalidField(false, at + kSourceOffset);
  }
  window_ = window;
  return Good(list);
}

ScsiAnswer ScannerModel::GetWindow(const uint8_t *cdb, size_t cdbLength, uint8_t *data,
                                   uint32_t length) {
  if (cdbLength < 10) return InvalidField(true, 0);
  const bool single = (cdb[1] & 0x01) != 0;
  if (single && cdb[5] != 0) return InvalidField(true, 5);
  uint8_t answer[kWindowHeaderLength + kFeederDescriptorLength] = {};
  const uint32_t each = feeder_ ? kFeederDescriptorLength : kWindowDescriptorLength;
  const uint32_t size = kWindowHeaderLength + each;
  answer[1] = static_cast<uint8_t>(size - 2);  // window data length: the bytes that follow it
  answer[7] = static_cast<uint8_t>(each);
  WriteWindowDescriptor(window_, answer + kWindowHeaderLength, each);
  const uint32_t n = std::min({Get24(cdb + 6), length, size});
  if (n != 0) std::memcpy(data, answer, n);
  return Good(n);
}

ScsiAnswer ScannerModel::Scan(const uint8_t *cdb, size_t cdbLength, uint8_t *data,
                              uint32_t length) {
  if (cdbLength < 6) return InvalidField(true, 0);
  const uint32_t windows = cdb[4];  // window identifiers in the data phase
  if (length < windows) return CheckCondition(kSenseIllegalRequest, kAscParameterListLength, 0);
  for (uint32_t i = 0; i < windows; ++i)
    if (data[i] != 0) return InvalidField(false, i);
  if (window_.source == kSourceFlatbed) {
    image_.Start(window_);
    return Good(windows);
  }
  // The next side of the sheet at the scan head.
  const uint32_t sides = window_.source == kSourceDuplex ? 2 : 1;
  if (state_.inPlace == 0 || state_.sidesScanned >= sides) {
    image_.Stop();
    return CheckCondition(kSenseNoDocument);
  }
  const bool front = state_.sidesScanned++ == 0;
  image_.Start(window_, "SHEET " + std::to_string(state_.inPlace) + (front ? " FRONT" : " BACK"));
  return Good(windows);
}

ScsiAnswer ScannerModel::Read(const uint8_t *cdb, size_t cdbLength, uint8_t *data,
                              uint32_t length) {
  if (cdbLength < 10) return InvalidField(true, 0);
  if (cdb[2] != 0) return InvalidField(true, 2);  // data type code: image data only
  if (!image_.Scanning()) return CheckCondition(kSenseIllegalRequest, kAscSequenceError, 0);
  const uint32_t requested = Get24(cdb + 6);
  if (requested == 0) return Good();
  if (window_.source != kSourceFlatbed && faults_ != nullptr &&
      faults_->Strike(SheetQuery("jam")) != nullptr) {
    // The sheet stops part way: what was left of the image is lost.
    state_.jammed = true;
    image_.Stop();
    return CheckCondition(kSensePaperJam);
  }
  const bool last = image_.Remaining() < requested;
  const uint32_t moved = image_.Read(data, std::min(requested, length));
  if (!last) return Good(moved);
  auto sense = Sense(kSenseNoSense, 0, 0);
  const uint32_t residue = requested - moved;
  sense[0] |= kSenseValid;
  sense[2] |= kSenseEom | kSenseIli;
  for (int i = 0; i < 4; ++i) sense[3 + i] = static_cast<uint8_t>(residue >> (24 - 8 * i));
  ScsiAnswer answer = CheckCondition(sense);
  answer.transferred = moved;
  return answer;
}

ScsiAnswer ScannerModel::ObjectPosition(const uint8_t *cdb, size_t cdbLength, uint8_t *, uint32_t) {
  if (cdbLength < 10) return InvalidField(true, 0);
  switch (cdb[1] & 0x07) {
    case 0:  // unload: the scan ends, the sheet at the scan head goes out
      image_.Stop();
      state_.inPlace = state_.sidesScanned = 0;
      state_.jammed = state_.doubleFed = false;
      return Good();
    case 1:  // load: the next sheet from the feeder, where it is selected
      if (window_.source == kSourceFlatbed) return Good();
      return Load();
    case 2:  // absolute
    case 3:
      return Good();  // relative: a flatbed has nothing to move
    default:
      return InvalidField(true, 1);
  }
}

ScsiAnswer ScannerModel::Load() {
  image_.Stop();
  state_.inPlace = state_.sidesScanned = 0;
  if (state_.fed >= feeder_->sheets) return CheckCondition(kSenseNoDocument);
  state_.inPlace = ++state_.fed;
  if (faults_ != nullptr && faults_->Strike(SheetQuery("doubleFeed")) != nullptr) {
    // The next sheet came along stuck to it: both leave the feeder.
    state_.doubleFed = true;
    if (state_.fed < feeder_->sheets) ++state_.fed;
    return CheckCondition(kSenseDoubleFeed);
  }
  return Good();
}

ScsiAnswer ScannerModel::GetDataBufferStatus(const uint8_t *cdb, size_t cdbLength, uint8_t *data,
                                             uint32_t length) {
  if (cdbLength < 10) return InvalidField(true, 0);
  uint8_t answer[10] = {};
  const auto filled = static_cast<uint32_t>(std::min<uint64_t>(image_.Remaining(), kBufferSize));
  Put24(answer, sizeof answer - 3);  // data length: the bytes that follow it
  Put24(answer + 4, kBufferSize - filled);
  Put24(answer + 7, filled);
  const uint32_t n = std::min({Get16(cdb + 7), length, static_cast<uint32_t>(sizeof answer)});
  if (n != 0) std::memcpy(data, answer, n);
  return Good(n);
}

void TraceAnswer(const uint8_t *cdb, size_t cdbLength, DataDirection direction, const uint8_t *data,
                 const ScsiAnswer &answer) {
  std::string line = "cdb " + instrument::Hex(cdb, cdb != nullptr ? cdbLength : 0);
  if (direction != DataDirection::None && answer.transferred != 0)
    line += std::string(direction == DataDirection::In ? " data in " : " data out ") +
            instrument::Hex(data, answer.transferred, 32);
  switch (answer.status) {
    case kStatusGood:
      line += " -> GOOD";
      break;
    case kStatusCheckCondition:
      line +=
          " -> CHECK CONDITION sense " + instrument::Hex(answer.sense.data(), answer.senseLength);
      break;
    case kStatusBusy:
      line += " -> BUSY";
      break;
    default:
      line += " -> status " + instrument::Hex(&answer.status, 1);
  }
  instrument::Trace("scanner", line);
}

}  // namespace scn::bench
