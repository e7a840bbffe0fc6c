/*
 * Moves the contents of a device request between a caller's buffers and an Event, in both
 * directions. For recording, TakeRequest copies the input before the request runs, and TakeAnswer,
 * once event.ok is set, uses that copy to find where the answer went. For replaying, GiveAnswer
 * writes the event's answer through the pointers of the caller's own request. Pass-throughs and
 * class commands get their own branches because part of their data lies behind pointers or depends
 * on a direction; other requests are plain input and output bytes.
 */
#include "platform/recording/requests.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/recording/records.h"

namespace scn::recording {

namespace {

constexpr size_t kPassThrough = sizeof(SCSI_PASS_THROUGH_DIRECT);
constexpr size_t kClassCommand = sizeof(SCSISCAN_CMD);

// Does nothing when the range reaches past the end, so input too short for the field stays as it
// is.
void Zero(std::vector<uint8_t> &bytes, size_t at, size_t length) {
  if (at + length <= bytes.size()) std::memset(bytes.data() + at, 0, length);
}

// The record's fields, its pointers and padding zero.
std::vector<uint8_t> Masked(DWORD code, std::vector<uint8_t> bytes) {
  // The input's table also serves a pass-through's output, since both are the same record.
  const RecordLayout *layout = InputRecord(code);
  return layout != nullptr ? Canonical(*layout, bytes) : bytes;
}

// The record of a request, when the input holds one whole.
template <typename Record>
bool RecordOf(const std::optional<std::vector<uint8_t>> &in, Record &record) {
  if (!in || in->size() < sizeof(Record)) return false;
  // Copied out rather than cast, because the byte vector promises no alignment for the record.
  std::memcpy(&record, in->data(), sizeof record);
  return true;
}

// An unspecified direction counts as both in and out, so here and in HasOut the data is taken
// either way.
bool HasIn(uint8_t dataIn) {
  return dataIn == SCSI_IOCTL_DATA_IN || dataIn == SCSI_IOCTL_DATA_UNSPECIFIED;
}
bool HasOut(uint8_t dataIn) {
  return dataIn == SCSI_IOCTL_DATA_OUT || dataIn == SCSI_IOCTL_DATA_UNSPECIFIED;
}

}  // namespace

bool IsTimeoutRequest(DWORD code) {
  return code == IOCTL_SCSISCAN_SET_TIMEOUT || code == IOCTL_SET_TIMEOUT;
}

// The input is copied as it is, with its pointers, because TakeAnswer follows them later; the
// buffers they name must still exist then. A null input leaves event.in alone, while a non-null
// one of size 0 gives an empty vector.
void TakeRequest(DWORD code, const void *in, DWORD inSize, DWORD outSize, Event &event) {
  event.verb = Verb::Ioctl;
  event.code = code;
  event.outSize = outSize;
  if (in != nullptr) {
    const auto *bytes = static_cast<const uint8_t *>(in);
    event.in = std::vector<uint8_t>(bytes, bytes + inSize);
  }
}

// A pass-through's data lies behind the pointer in its record, a class command's in the output
// buffer. A record that is too short gives none, as does a length of zero.
std::optional<std::vector<uint8_t>> DataOut(DWORD code, const void *in, DWORD inSize,
                                            const void *out, DWORD outSize) {
  if (in == nullptr) return std::nullopt;
  if (code == IOCTL_SCSI_PASS_THROUGH_DIRECT && inSize >= kPassThrough) {
    SCSI_PASS_THROUGH_DIRECT r;
    std::memcpy(&r, in, sizeof r);
    if (!HasOut(r.DataIn) || r.DataBuffer == nullptr || r.DataTransferLength == 0)
      return std::nullopt;
    const auto *data = static_cast<const uint8_t *>(r.DataBuffer);
    return std::vector<uint8_t>(data, data + r.DataTransferLength);
  }
  if (code == IOCTL_SCSISCAN_CMD && inSize >= kClassCommand) {
    SCSISCAN_CMD r;
    std::memcpy(&r, in, sizeof r);
    if ((r.SrbFlags & SRB_FLAGS_DATA_OUT) == 0 || out == nullptr || r.TransferLength == 0)
      return std::nullopt;
    const auto *data = static_cast<const uint8_t *>(out);
    // The length in the command may exceed the buffer that was passed: 100 bytes asked for with an
    // outSize of 64 gives 64.
    return std::vector<uint8_t>(data, data + std::min<DWORD>(r.TransferLength, outSize));
  }
  return std::nullopt;
}

void TakeAnswer(DWORD code, const void *out, DWORD outSize, DWORD returned, Event &event) {
  const auto *bytes = static_cast<const uint8_t *>(out);
  // The number of output bytes that may be read: never more than the buffer holds, and 0 when
  // there is none.
  const DWORD shown = out == nullptr ? 0 : std::min(returned, outSize);
  if (code == IOCTL_SCSI_PASS_THROUGH_DIRECT) {
    SCSI_PASS_THROUGH_DIRECT request;
    if (event.ok && shown != 0) event.out = Masked(code, {bytes, bytes + shown});
    // RecordOf has to run before the tests behind it, as it fills request. The answer's record
    // must be whole too, since its transfer length is read next.
    if (!event.ok || !RecordOf(event.in, request) || !HasIn(request.DataIn) ||
        request.DataBuffer == nullptr || shown < kPassThrough)
      return;
    SCSI_PASS_THROUGH_DIRECT answer;
    std::memcpy(&answer, bytes, sizeof answer);
    const auto *data = static_cast<const uint8_t *>(request.DataBuffer);
    // The answer tells how much was transferred, the request how much the caller's buffer was
    // declared to hold; the smaller counts. A request for 512 bytes answered with 96 records 96.
    event.dataIn = std::vector<uint8_t>(
        data, data + std::min(answer.DataTransferLength, request.DataTransferLength));
    return;
  }
  if (code == IOCTL_SCSISCAN_CMD) {
    SCSISCAN_CMD request;
    if (!RecordOf(event.in, request)) return;
    if (event.ok && (request.SrbFlags & SRB_FLAGS_DATA_IN) != 0 && out != nullptr)
      event.dataIn = std::vector<uint8_t>(bytes, bytes + shown);
    // Taken for a failed request as well, unlike the data and the sense.
    if (request.pSrbStatus != nullptr) event.srb = *request.pSrbStatus;
    // Sense is read only when the status flags it as valid; the copy then has the full length that
    // the request gave.
    if (event.ok && event.srb && (*event.srb & SRB_STATUS_AUTOSENSE_VALID) != 0 &&
        request.pSenseBuffer != nullptr && request.SenseLength != 0)
      event.sense =
          std::vector<uint8_t>(request.pSenseBuffer, request.pSenseBuffer + request.SenseLength);
    return;
  }
  if (event.ok && shown != 0) event.out.assign(bytes, bytes + shown);
}

// Each copy is limited by both the recorded size and the caller's room, so a longer recording is
// cut short.
void GiveAnswer(const Event &event, void *in, DWORD inSize, void *out, DWORD outSize) {
  auto *bytes = static_cast<uint8_t *>(out);
  if (event.code == IOCTL_SCSI_PASS_THROUGH_DIRECT) {
    if (in == nullptr || inSize < kPassThrough) return;
    SCSI_PASS_THROUGH_DIRECT request;
    // Copied before anything is written: in and out may be the same buffer, and the recorded
    // record has a zero where the caller's data pointer was.
    std::memcpy(&request, in, sizeof request);
    if (out != nullptr && !event.out.empty()) {
      std::memcpy(bytes, event.out.data(), std::min<size_t>(event.out.size(), outSize));
      // The caller's own buffer stays where the record points.
      if (outSize >= kPassThrough)
        std::memcpy(bytes + offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer), &request.DataBuffer,
                    sizeof request.DataBuffer);
    }
    if (event.dataIn && !event.dataIn->empty() && request.DataBuffer != nullptr)
      std::memcpy(request.DataBuffer, event.dataIn->data(),
                  std::min<size_t>(event.dataIn->size(), request.DataTransferLength));
    return;
  }
  if (event.code == IOCTL_SCSISCAN_CMD) {
    if (in == nullptr || inSize < kClassCommand) return;
    SCSISCAN_CMD request;
    std::memcpy(&request, in, sizeof request);
    if (event.dataIn && !event.dataIn->empty() && out != nullptr)
      std::memcpy(out, event.dataIn->data(), std::min<size_t>(event.dataIn->size(), outSize));
    // Written only when a status was recorded; otherwise the caller's byte keeps its value.
    if (event.srb && request.pSrbStatus != nullptr) *request.pSrbStatus = *event.srb;
    if (event.sense && !event.sense->empty() && request.pSenseBuffer != nullptr)
      std::memcpy(request.pSenseBuffer, event.sense->data(),
                  std::min<size_t>(event.sense->size(), request.SenseLength));
    return;
  }
  if (out != nullptr && !event.out.empty())
    std::memcpy(out, event.out.data(), std::min<size_t>(event.out.size(), outSize));
}

// Meant for both sides of a comparison. With ignoreTimeouts, two pass-throughs that differ only in
// time-outs of 10 and 60 give equal bytes. The input itself is not changed.
std::vector<uint8_t> Comparable(DWORD code, const std::vector<uint8_t> &in, bool ignoreTimeouts) {
  std::vector<uint8_t> bytes = Masked(code, in);
  if (ignoreTimeouts && code == IOCTL_SCSI_PASS_THROUGH_DIRECT)
    Zero(bytes, offsetof(SCSI_PASS_THROUGH_DIRECT, TimeOutValue), sizeof(DWORD));
  return bytes;
}

}  // namespace scn::recording
