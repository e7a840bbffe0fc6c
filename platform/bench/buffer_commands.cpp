// The data buffer of the bench's scanner model: WRITE BUFFER and READ BUFFER
// (the rules are at the top of scanner_model.h).
#include <algorithm>
#include <cstring>

#include "platform/bench/scanner_model.h"

namespace scn::bench {

namespace {

constexpr uint8_t kModeData = 0x02;
constexpr uint8_t kModeDescriptor = 0x03;

// Reads a big-endian 24-bit number: bytes 01 02 03 give 0x010203.
uint32_t Get24(const uint8_t *p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }

}  // namespace

// Refusals pass InvalidField the CDB byte where the refused field starts. The range check uses the
// count in the CDB, even if the caller's buffer is shorter.
ScsiAnswer ScannerModel::WriteBuffer(const uint8_t *cdb, size_t cdbLength, uint8_t *data,
                                     uint32_t length) {
  if (cdbLength < 10 || (cdb[1] & 0x1F) != kModeData) return InvalidField(true, 1);
  if (cdb[2] != 0) return InvalidField(true, 2);
  const uint32_t offset = Get24(cdb + 3);
  const uint32_t count = Get24(cdb + 6);
  if (uint64_t{offset} + count > kDataBufferSize) return InvalidField(true, 3);
  // Allocated and zero-filled on first use, so a read before any write returns zeros.
  if (buffer_.empty()) buffer_.resize(kDataBufferSize);
  // Count 100 with a 64-byte buffer moves 64 bytes and reports 64. When nothing is to be moved,
  // data is not touched.
  const uint32_t n = std::min(count, length);
  if (n != 0) std::memcpy(buffer_.data() + offset, data, n);
  ScsiAnswer answer;
  answer.transferred = n;
  return answer;
}

ScsiAnswer ScannerModel::ReadBuffer(const uint8_t *cdb, size_t cdbLength, uint8_t *data,
                                    uint32_t length) {
  if (cdbLength < 10) return InvalidField(true, 1);
  if (cdb[2] != 0) return InvalidField(true, 2);
  ScsiAnswer answer;
  const uint32_t count = Get24(cdb + 6);
  // Answered before the offset is looked at, so the offset bytes have no effect in this mode.
  if ((cdb[1] & 0x1F) == kModeDescriptor) {
    // Offset boundary 0 (byte alignment), then the capacity.
    const uint8_t descriptor[4] = {0, static_cast<uint8_t>(kDataBufferSize >> 16),
                                   static_cast<uint8_t>(kDataBufferSize >> 8),
                                   static_cast<uint8_t>(kDataBufferSize)};
    // A shorter request gets the leading bytes: count 2 returns the zero and the capacity's high
    // byte.
    answer.transferred = std::min({count, length, uint32_t{sizeof descriptor}});
    if (answer.transferred != 0) std::memcpy(data, descriptor, answer.transferred);
    return answer;
  }
  if ((cdb[1] & 0x1F) != kModeData) return InvalidField(true, 1);
  const uint32_t offset = Get24(cdb + 3);
  // An access may end exactly at the buffer's end; one byte more is refused, not shortened.
  if (uint64_t{offset} + count > kDataBufferSize) return InvalidField(true, 3);
  if (buffer_.empty()) buffer_.resize(kDataBufferSize);
  answer.transferred = std::min(count, length);
  if (answer.transferred != 0) std::memcpy(data, buffer_.data() + offset, answer.transferred);
  return answer;
}

}  // namespace scn::bench
