/*
 * Turns the raw writes and reads of one bench USB channel into SCSI commands run on a scanner
 * model, stepping a small state machine as it goes. A write in Idle or Status is parsed as a
 * command packet and its CDB kept; the next write or read runs it on the model, and the answer
 * stored from that run feeds the status read that ends the command. Malformed packets, and failed
 * commands under the header framing, lead to Stalled, which only Reset leaves. Fault rules are
 * looked up by operation and phase, and can fail, shorten or alter a request. Two free functions
 * read the ids and the framing from a bench file entry.
 */
#include "platform/bench/usb_framing_decoder.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace scn::bench {

namespace {

constexpr DWORD kHeaderPacketSize = 24;
constexpr DWORD kHeaderSize = 12;
constexpr DWORD kHeaderStatusSize = 4;
constexpr DWORD kBlockSize = 31;
constexpr DWORD kBlockCdbOffset = 19;
constexpr DWORD kBlockStatusSize = 13;
constexpr DWORD kBlockStatusByte = 9;

// The first four bytes are a big-endian count of what follows them: 0x14 is 20, the 24-byte packet
// less the count itself.
constexpr uint8_t kCommandHeader[kHeaderSize] = {0x00, 0x00, 0x00, 0x14, 0x00, 0x01,
                                                 0x90, 0x00, 0x00, 0x00, 0x00, 0x00};
// Compared from offset 4 of a data-out header, since the four count bytes in front change with the
// payload.
constexpr uint8_t kDataHeaderTail[8] = {0x00, 0x02, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kSignatureC[4] = {0x43, 0x00, 0x00, 0x00};
constexpr uint8_t kSignatureKfxc[4] = {0x4B, 0x46, 0x58, 0x43};

// Reads four bytes, so callers check the length first. Each byte is widened before its shift,
// which keeps a top byte of 0x80 or more out of an int's sign bit.
uint32_t BigEndian(const uint8_t *at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

bool AllZero(const uint8_t *at, size_t n) {
  return std::all_of(at, at + n, [](uint8_t b) { return b == 0; });
}

}  // namespace

uint16_t UsbIdField(const nlohmann::json &entry, const char *key, uint16_t fallback) {
  if (!entry.contains(key)) return fallback;
  const uint32_t id = NumberField(entry, key);
  // Checked before the cast narrows the value: 0x104A9 would otherwise pass silently as 0x04A9.
  if (id > 0xFFFF) throw std::invalid_argument(std::string("\"") + key + "\" is a 16-bit id");
  return static_cast<uint16_t>(id);
}

UsbFraming FramingField(const nlohmann::json &entry, uint16_t vendorId, uint16_t productId) {
  if (!entry.contains("framing")) return FramingOfDevice(vendorId, productId);
  const nlohmann::json &name = entry["framing"];
  // A value that is not a string counts as an unknown name, so it ends in the same message as a
  // misspelt one and not in the JSON library's type error.
  const std::optional<UsbFraming> framing =
      name.is_string() ? platform::FramingFromName(name.get<std::string>()) : std::nullopt;
  if (!framing)
    throw std::invalid_argument("\"framing\": \"header\", \"C\", \"KFXC\" or \"none\", not " +
                                name.dump());
  return *framing;
}

UsbFramingDecoder::UsbFramingDecoder(BenchDevice &device, ScannerModel &model, UsbFraming framing)
    : device_(device), model_(model), framing_(framing) {}

// The state is all that needs clearing: TakeCommand overwrites cdb_ and answer_ before anything
// uses them again.
void UsbFramingDecoder::Reset() { state_ = State::Idle; }

// Predicts the phase without changing state, so it must stay in step with the phases Write and
// Read hand to Strike. A read while idle or stalled is named "status", although Read then fails
// before it looks at any fault.
std::string_view UsbFramingDecoder::NextPhase(bool write) const {
  if (write) return state_ == State::Command ? "data" : "command";
  return state_ == State::Command && ScannerModel::DirectionOf(cdb_[0]) == DataDirection::In
             ? "data"
             : "status";
}

bool UsbFramingDecoder::Fail(DWORD code, DWORD &error) {
  error = code;
  return false;
}

const FaultRule *UsbFramingDecoder::Strike(std::string_view op, std::string_view phase) {
  return device_.Faults().Strike({.op = op, .phase = phase});
}

// True when the fault makes the request fail; the command then ends.
bool UsbFramingDecoder::FaultFails(const FaultRule *fault, DWORD &error) {
  if (fault == nullptr) return false;
  if (fault->unplug) {
    device_.Unplug();
    state_ = State::Idle;
    error = fault->error.value_or(ERROR_DEVICE_NOT_CONNECTED);
    return true;
  }
  // A rule with no error, length or status is a plain failure. One with only a length or status
  // returns false here, and the caller applies it to the transfer.
  if (fault->error || (!fault->length && !fault->status)) {
    state_ = State::Idle;
    error = fault->error.value_or(ERROR_GEN_FAILURE);
    return true;
  }
  return false;
}

bool UsbFramingDecoder::TakeCommand(const uint8_t *bytes, DWORD length) {
  const uint8_t *cdb = nullptr;
  switch (framing_) {
    case UsbFraming::Header:
      if (length == kHeaderPacketSize && std::memcmp(bytes, kCommandHeader, kHeaderSize) == 0)
        cdb = bytes + kHeaderSize;
      break;
    case UsbFraming::BlockC:
    case UsbFraming::BlockKfxc: {
      const uint8_t *signature = framing_ == UsbFraming::BlockC ? kSignatureC : kSignatureKfxc;
      // The exact length is tested first, so the compares stay inside the buffer. Offsets 4 to 18
      // must be zero and the CDB fills 19 to 30.
      if (length == kBlockSize && std::memcmp(bytes, signature, 4) == 0 &&
          AllZero(bytes + 4, kBlockCdbOffset - 4))
        cdb = bytes + kBlockCdbOffset;
      break;
    }
    // No packet is accepted without a framing, so the first write that arrives stalls the device.
    case UsbFraming::None:
      break;
  }
  if (cdb == nullptr) return false;
  std::memcpy(cdb_.data(), cdb, cdb_.size());
  answer_ = ScsiAnswer{};
  return true;
}

bool UsbFramingDecoder::Write(const void *buffer, DWORD length, DWORD &transferred, DWORD &error) {
  transferred = 0;
  if (state_ == State::Stalled) return Fail(ERROR_GEN_FAILURE, error);
  const bool data = state_ == State::Command;
  const FaultRule *fault = Strike("write", data ? "data" : "command");
  if (FaultFails(fault, error)) return false;
  // A shortened write still succeeds with the smaller count. Cut a 31-byte command to 16 and Write
  // reports 16 bytes, but the size test in TakeCommand fails and the device is stalled for the
  // next request.
  const DWORD arrived =
      fault != nullptr && fault->length ? std::min<DWORD>(length, *fault->length) : length;
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  if (data) return DataOut(bytes, arrived, transferred, error);
  transferred = arrived;
  state_ = TakeCommand(bytes, arrived) ? State::Command : State::Stalled;
  return true;
}

// Returns true even when the header is bad: the bytes were taken, and the host meets the stall on
// its next request.
bool UsbFramingDecoder::DataOut(const uint8_t *bytes, DWORD length, DWORD &transferred, DWORD &) {
  transferred = length;
  const uint8_t *payload = bytes;
  DWORD payloadLength = length;
  if (framing_ == UsbFraming::Header) {
    // The count leaves out its own four bytes: 512 data bytes make a 524-byte write whose count
    // must be 520. The length test comes first because the others read all 12 header bytes.
    if (length < kHeaderSize || BigEndian(bytes) != length - 4 ||
        std::memcmp(bytes + 4, kDataHeaderTail, sizeof kDataHeaderTail) != 0) {
      state_ = State::Stalled;
      return true;
    }
    payload = bytes + kHeaderSize;
    payloadLength = length - kHeaderSize;
  }
  // The model only reads the data of a data-out phase.
  answer_ = model_.Execute(cdb_.data(), cdb_.size(), DataDirection::Out,
                           const_cast<uint8_t *>(payload), payloadLength);
  state_ = State::Status;
  return true;
}

bool UsbFramingDecoder::DataIn(uint8_t *buffer, DWORD length, DWORD &transferred, DWORD &error) {
  const FaultRule *fault = Strike("read", "data");
  DWORD wanted = length;
  if (fault != nullptr && fault->length) wanted = std::min<DWORD>(wanted, *fault->length);
  // Runs before FaultFails, so a read that a fault makes fail has still executed the command, with
  // whatever that changed in the model.
  answer_ = model_.Execute(cdb_.data(), cdb_.size(), DataDirection::In, buffer, wanted);
  if (FaultFails(fault, error)) return false;
  if (framing_ == UsbFraming::Header && answer_.status != kStatusGood) {
    state_ = State::Stalled;
    return Fail(ERROR_GEN_FAILURE, error);
  }
  transferred = answer_.transferred;
  state_ = State::Status;
  return true;
}

bool UsbFramingDecoder::SendStatus(uint8_t *buffer, DWORD length, DWORD &transferred,
                                   DWORD &error) {
  const FaultRule *fault = Strike("read", "status");
  if (FaultFails(fault, error)) return false;
  uint8_t status = answer_.status;
  if (fault != nullptr && fault->status) status = *fault->status;
  uint8_t block[kBlockStatusSize] = {};
  DWORD size = 0;
  if (framing_ == UsbFraming::Header) {
    // Only the model's own bad status stalls here. A status set by a fault rule goes out in the
    // block, whatever its value.
    if (status != kStatusGood && (fault == nullptr || !fault->status)) {
      state_ = State::Stalled;
      return Fail(ERROR_GEN_FAILURE, error);
    }
    block[3] = status;
    size = kHeaderStatusSize;
  } else {
    std::memcpy(block, framing_ == UsbFraming::BlockC ? kSignatureC : kSignatureKfxc, 4);
    block[kBlockStatusByte] = status;
    size = kBlockStatusSize;
  }
  if (fault != nullptr && fault->length) size = std::min<DWORD>(size, *fault->length);
  // A host buffer shorter than the block gets its front part, and the rest is lost because the
  // state goes to Idle. The zero test keeps memcpy away from a possibly null buffer.
  transferred = std::min(size, length);
  if (transferred != 0) std::memcpy(buffer, block, transferred);
  state_ = State::Idle;
  return true;
}

bool UsbFramingDecoder::Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error) {
  transferred = 0;
  auto *bytes = static_cast<uint8_t *>(buffer);
  switch (state_) {
    case State::Stalled:
      return Fail(ERROR_GEN_FAILURE, error);
    case State::Idle:
      return Fail(ERROR_SEM_TIMEOUT, error);
    case State::Command:
      if (ScannerModel::DirectionOf(cdb_[0]) == DataDirection::In)
        return DataIn(bytes, length, transferred, error);
      // Reached by every command that is not data-in, so a data-out command whose data never came
      // also runs here, without data.
      answer_ = model_.Execute(cdb_.data(), cdb_.size(), DataDirection::None, nullptr, 0);
      state_ = State::Status;
      return SendStatus(bytes, length, transferred, error);
    case State::Status:
      return SendStatus(bytes, length, transferred, error);
  }
  return Fail(ERROR_GEN_FAILURE, error);
}

}  // namespace scn::bench
