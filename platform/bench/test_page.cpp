#include "platform/bench/test_page.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace scn::bench::test_page {

namespace {

// A 5 by 7 dot font: one byte per row, the leftmost dot in bit 4.
struct Glyph {
  char c;
  uint8_t rows[7];
};

constexpr Glyph kFont[] = {
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
    {'%', {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}},
};

// A line of text: its upper left corner and the size of one dot, in page
// units. Each character takes six dots across (five and a gap), seven down.
struct Text {
  uint32_t x;
  uint32_t y;
  uint32_t dot;
  std::string_view text;
  Rgb colour;
};

constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kDarkRed{170, 20, 20};

constexpr Text kTexts[] = {
    {1200, 1200, 60, "SCN BENCH TEST PAGE", kBlack},
    {1200, 1700, 24, "GRID 1/2 INCH - BED 8.5 X 11.7 INCH - 0 TO 100% BLACK", kBlack},
    {1200 + 40, 360, 24, "1", kBlack},
    {2400 + 40, 360, 24, "2", kBlack},
    {3600 + 40, 360, 24, "3", kBlack},
    {4800 + 40, 360, 24, "4", kBlack},
    {6000 + 40, 360, 24, "5", kBlack},
    {7200 + 40, 360, 24, "6", kBlack},
    {8400 + 40, 360, 24, "7", kBlack},
    {3825, 8775, 150, "SCN", kDarkRed},
    {1200, 12300, 40, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", kBlack},
    {1200, 12700, 40, "0123456789 .-:/%", kBlack},
};

// Band positions.
constexpr uint32_t kLeft = 1200, kRight = 9000;  // every band spans x 1.0 to 7.5 inch
constexpr uint32_t kRampTop = 2100, kRampBottom = 2700;
constexpr uint32_t kBarsTop = 3000, kBarsBottom = 3900;
constexpr uint32_t kHueTop = 4200, kHueBottom = 4800;
constexpr uint32_t kWedgeTop = 5100, kWedgeBottom = 6000;
constexpr uint32_t kWedgeLabels = 6060;
constexpr int kWedgeSteps = 11;

constexpr uint32_t kFrameInset = 300, kFrameThickness = 24;
constexpr double kCircleX = 5100, kCircleY = 9300, kCircleRadius = 2400, kCircleThickness = 36;

constexpr Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                          {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

const Glyph *FindGlyph(char c) {
  for (const Glyph &g : kFont)
    if (g.c == c) return &g;
  return nullptr;
}

bool TextDot(const Text &t, uint32_t x, uint32_t y) {
  if (x < t.x || y < t.y) return false;
  const uint32_t col = (x - t.x) / t.dot;
  const uint32_t row = (y - t.y) / t.dot;
  if (row >= 7 || col >= 6 * t.text.size()) return false;
  const uint32_t across = col % 6;
  if (across == 5) return false;
  const Glyph *g = FindGlyph(t.text[col / 6]);
  return g != nullptr && (g->rows[row] >> (4 - across) & 1) != 0;
}

// The percentage labels under the step wedge, centred on their patches.
bool WedgeLabelDot(uint32_t x, uint32_t y) {
  static constexpr std::string_view labels[kWedgeSteps] = {"0",  "10", "20", "30", "40", "50",
                                                           "60", "70", "80", "90", "100"};
  if (y < kWedgeLabels || x < kLeft || x >= kRight) return false;
  const uint32_t patch = (x - kLeft) * kWedgeSteps / (kRight - kLeft);
  const uint32_t centre = kLeft + (2 * patch + 1) * (kRight - kLeft) / (2 * kWedgeSteps);
  const uint32_t width = static_cast<uint32_t>(labels[patch].size()) * 6 * 24 - 24;
  const Text t{centre - width / 2, kWedgeLabels, 24, labels[patch], kBlack};
  return TextDot(t, x, y);
}

// True when the span [a0, a1) touches the line [p, p + thickness).
bool Touches(uint32_t a0, uint32_t a1, uint32_t p, uint32_t thickness) {
  return a0 < p + thickness && a1 > p;
}

Rgb Hue(uint32_t x) {
  const uint32_t h = (x - kLeft) * 1536 / (kRight - kLeft);  // six segments of 256
  const auto up = static_cast<uint8_t>(h % 256);
  const auto down = static_cast<uint8_t>(255 - h % 256);
  switch (h / 256) {
    case 0:
      return {255, up, 0};
    case 1:
      return {down, 255, 0};
    case 2:
      return {0, 255, up};
    case 3:
      return {0, down, 255};
    case 4:
      return {up, 0, 255};
    default:
      return {255, 0, down};
  }
}

}  // namespace

Rgb Sample(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
  const uint32_t x = (x0 + x1) / 2;
  const uint32_t y = (y0 + y1) / 2;

  for (const Text &t : kTexts)
    if (TextDot(t, x, y)) return t.colour;
  if (WedgeLabelDot(x, y)) return kBlack;

  const double dx = x - kCircleX, dy = y - kCircleY;
  const double reach = kCircleThickness / 2 + std::max(x1 - x0, y1 - y0) / 2.0;
  if (std::abs(std::sqrt(dx * dx + dy * dy) - kCircleRadius) < reach) return kBlack;

  const uint32_t far = kBedWidth - kFrameInset - kFrameThickness;
  const uint32_t bottom = kBedLength - kFrameInset - kFrameThickness;
  const bool withinX = x >= kFrameInset && x < kBedWidth - kFrameInset;
  const bool withinY = y >= kFrameInset && y < kBedLength - kFrameInset;
  if (withinY &&
      (Touches(x0, x1, kFrameInset, kFrameThickness) || Touches(x0, x1, far, kFrameThickness)))
    return kBlack;
  if (withinX &&
      (Touches(y0, y1, kFrameInset, kFrameThickness) || Touches(y0, y1, bottom, kFrameThickness)))
    return kBlack;

  if (x >= kLeft && x < kRight) {
    if (y >= kRampTop && y < kRampBottom) {
      const auto v = static_cast<uint8_t>((x - kLeft) * 255 / (kRight - kLeft - 1));
      return {v, v, v};
    }
    if (y >= kBarsTop && y < kBarsBottom) return kBars[(x - kLeft) * 8 / (kRight - kLeft)];
    if (y >= kHueTop && y < kHueBottom) return Hue(x);
    if (y >= kWedgeTop && y < kWedgeBottom) {
      const uint32_t step = (x - kLeft) * kWedgeSteps / (kRight - kLeft);
      const auto v = static_cast<uint8_t>(255 - (step * 255 + 5) / 10);
      return {v, v, v};
    }
  }

  // The grid, inside the frame: the line nearest the pixel, every half inch.
  if (withinX && withinY) {
    constexpr uint32_t kStep = kUnitsPerInch / 2;
    const auto touchesGrid = [](uint32_t a0, uint32_t a1, uint32_t centre, uint32_t &thickness) {
      const uint32_t p = (centre + kStep / 2) / kStep * kStep;
      thickness = p % kUnitsPerInch == 0 ? 12 : 6;
      return Touches(a0, a1, p - thickness / 2, thickness);
    };
    uint32_t tx = 0, ty = 0;
    const bool gx = touchesGrid(x0, x1, x, tx);
    const bool gy = touchesGrid(y0, y1, y, ty);
    if ((gx && tx == 12) || (gy && ty == 12)) return {100, 130, 210};
    if (gx || gy) return {180, 200, 240};
  }
  return kWhite;
}

}  // namespace scn::bench::test_page
