#include "platform/bench/scan_window.h"

#include <algorithm>
#include <cstring>

namespace scn::bench {

namespace {

constexpr uint32_t kMinResolution = 50;
constexpr uint32_t kMaxResolution = 1200;

uint32_t Get16(const uint8_t *p) { return uint32_t{p[0]} << 8 | p[1]; }
uint32_t Get32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void Put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The depth counts a whole pixel, not a sample: colour at 24 is three samples of 8 bits.
bool BitsFit(uint8_t composition, uint8_t bits) {
  switch (composition) {
    case kCompositionLineArt:
      return bits == 1;
    case kCompositionGrey:
      return bits == 8 || bits == 16;
    case kCompositionColour:
      return bits == 24 || bits == 48;
    default:
      return false;
  }
}

}  // namespace

uint32_t ScanWindow::PixelsPerLine() const {
  // Widened to 64 bits so that a large width cannot wrap, then rounded down: 10200 units at 100
  // per inch give 850 pixels, 11 units give 0.
  return static_cast<uint32_t>(uint64_t{width} * xResolution / test_page::kUnitsPerInch);
}

uint32_t ScanWindow::Lines() const {
  return static_cast<uint32_t>(uint64_t{length} * yResolution / test_page::kUnitsPerInch);
}

uint32_t ScanWindow::BytesPerLine() const {
  // Adding 7 rounds up to whole bytes: 850 one-bit pixels take 107 bytes.
  return static_cast<uint32_t>((uint64_t{PixelsPerLine()} * bitsPerPixel + 7) / 8);
}

std::optional<uint32_t> ReadWindowDescriptor(const uint8_t *d, uint32_t length,
                                             ScanWindow &window) {
  using test_page::kBedLength;
  using test_page::kBedWidth;
  // Filled aside and copied out only at the end, so a refused descriptor leaves the caller's
  // window as it was.
  ScanWindow w;
  w.source = window.source;
  if (d[0] != 0) return 0;
  w.xResolution = static_cast<uint16_t>(Get16(d + 2));
  if (w.xResolution < kMinResolution || w.xResolution > kMaxResolution) return 2;
  w.yResolution = static_cast<uint16_t>(Get16(d + 4));
  if (w.yResolution < kMinResolution || w.yResolution > kMaxResolution) return 4;
  w.upperLeftX = Get32(d + 6);
  if (w.upperLeftX >= kBedWidth) return 6;
  w.upperLeftY = Get32(d + 10);
  if (w.upperLeftY >= kBedLength) return 10;
  w.width = Get32(d + 14);
  // The corner is already known to be below the bed width, so the subtraction cannot wrap.
  // PixelsPerLine needs xResolution set first.
  if (w.width == 0 || w.width > kBedWidth - w.upperLeftX || w.PixelsPerLine() == 0) return 14;
  w.length = Get32(d + 18);
  if (w.length == 0 || w.length > kBedLength - w.upperLeftY || w.Lines() == 0) return 18;
  w.brightness = d[22];
  w.threshold = d[23];
  w.contrast = d[24];
  w.composition = d[25];
  if (w.composition != kCompositionLineArt && w.composition != kCompositionGrey &&
      w.composition != kCompositionColour)
    return 25;
  w.bitsPerPixel = d[26];
  if (!BitsFit(w.composition, w.bitsPerPixel)) return 26;
  w.reverse = (d[29] & 0x80) != 0;
  if (d[32] != 0) return 32;
  if (length > kSourceOffset) {
    if (d[kSourceOffset] > kSourceDuplex) return kSourceOffset;
    w.source = d[kSourceOffset];
  }
  window = w;
  return std::nullopt;
}

void WriteWindowDescriptor(const ScanWindow &w, uint8_t *d, uint32_t length) {
  std::memset(d, 0, length);
  Put16(d + 2, w.xResolution);
  Put16(d + 4, w.yResolution);
  Put32(d + 6, w.upperLeftX);
  Put32(d + 10, w.upperLeftY);
  Put32(d + 14, w.width);
  Put32(d + 18, w.length);
  d[22] = w.brightness;
  d[23] = w.threshold;
  d[24] = w.contrast;
  d[25] = w.composition;
  d[26] = w.bitsPerPixel;
  d[29] = w.reverse ? 0x80 : 0;
  // A 40-byte descriptor ends just before this offset, so writing the source there would overrun
  // it.
  if (length > kSourceOffset) d[kSourceOffset] = w.source;
}

void ImageStream::Start(const ScanWindow &window, std::string label) {
  window_ = window;
  scanning_ = true;
  total_ = window.ImageBytes();
  position_ = 0;
  rendered_ = UINT32_MAX;
  test_page::PixelFormat format;
  format.kind = window.composition == kCompositionLineArt ? test_page::PixelFormat::LineArt
                : window.composition == kCompositionGrey  ? test_page::PixelFormat::Grey
                                                          : test_page::PixelFormat::Colour;
  format.bitsPerSample = window.composition == kCompositionLineArt                ? 1
                         : window.bitsPerPixel == 16 || window.bitsPerPixel == 48 ? 16
                                                                                  : 8;
  format.reverse = window.reverse;
  // 0 asks for the scanner's default, the middle of the scale.
  format.threshold = window.threshold == 0 ? 128 : window.threshold;
  format.brightness = window.brightness == 0 ? 128 : window.brightness;
  format.contrast = window.contrast == 0 ? 128 : window.contrast;
  renderer_.Start(window.upperLeftX, window.upperLeftY, window.PixelsPerLine(), window.xResolution,
                  window.yResolution, format, std::move(label));
  line_.assign(window.BytesPerLine(), 0);
}

void ImageStream::Stop() {
  scanning_ = false;
  // With both at 0 the loop in Read is not entered, and so never divides by the size of the
  // emptied line.
  total_ = position_ = 0;
  line_.clear();
  line_.shrink_to_fit();
}

uint32_t ImageStream::Read(uint8_t *out, uint32_t n) {
  const uint32_t perLine = static_cast<uint32_t>(line_.size());
  uint32_t moved = 0;
  while (moved < n && position_ < total_) {
    const auto line = static_cast<uint32_t>(position_ / perLine);
    const auto offset = static_cast<uint32_t>(position_ % perLine);
    if (offset == 0 && n - moved >= perLine) {
      // A whole line goes straight into the host's buffer.
      renderer_.Render(line, out + moved);
      moved += perLine;
      position_ += perLine;
      continue;
    }
    // Small reads within one line reuse the rendered copy; the direct path above leaves line_ and
    // rendered_ alone, so they still agree.
    if (line != rendered_) {
      renderer_.Render(line, line_.data());
      rendered_ = line;
    }
    const uint32_t piece = std::min(n - moved, perLine - offset);
    std::memcpy(out + moved, line_.data() + offset, piece);
    moved += piece;
    position_ += piece;
  }
  return moved;
}

}  // namespace scn::bench
