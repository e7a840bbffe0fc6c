/*
 * Draws a fixed scanner test page by calculation, with no stored picture: frame, grid, colour
 * bands, step wedge, circle and text, all placed in page units. Two paths lead to a pixel. Sample
 * and Sample16 find the colour of one pixel's footprint, asking Above first and Underneath after
 * it, while Renderer writes encoded lines of a window, copying a cached background line and
 * painting the overlays on it. Both share the tables and the band and grid helpers but hold the
 * drawing order separately, so a change to what is drawn on top of what belongs in both.
 * Renderer::Start has to run before Render.
 */
#include "platform/bench/test_page.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

namespace scn::bench::test_page {

namespace {

// A 5 by 7 dot font: one byte per row, the leftmost dot in bit 4.
struct Glyph {
  char c;
  uint8_t rows[7];
};

// A character without a row here, such as the space or a lower-case letter, draws nothing but
// still takes its six dots of width. Reading a row: the top of 'A' is 0x0E, binary 01110, so the
// three middle dots are set.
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
constexpr Rgb kDarkRed{170, 20, 20};

// The order is a priority: Above takes the first entry with a dot at the point, and Render paints
// from the last entry to the first to the same effect. The 40 added to x for the inch numbers
// keeps them clear of the grid line, which at 1200 covers 1194 to 1206.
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

// Where a feeder sheet's label goes: between the step wedge's labels and the
// circle, one dot 1/15 inch.
constexpr uint32_t kLabelX = 1200, kLabelY = 6300, kLabelDot = 80;

// The Text only views the label, so it must not outlive the caller's string. "SHEET 1 FRONT" is 13
// characters of 480 units and ends at x 7440; its height of 560 ends at y 6860, just above the
// circle's stroke, which begins at 6882.
Text LabelText(std::string_view label) { return {kLabelX, kLabelY, kLabelDot, label, kBlack}; }

// Band positions.
constexpr uint32_t kLeft = 1200, kRight = 9000;  // every band spans x 1.0 to 7.5 inch
// The bands are half-open in y and must not overlap, since BandAt returns the first that matches.
// The 300 units between neighbours leave room for the grid to show.
constexpr uint32_t kRampTop = 2100, kRampBottom = 2700;
constexpr uint32_t kBarsTop = 3000, kBarsBottom = 3900;
constexpr uint32_t kHueTop = 4200, kHueBottom = 4800;
constexpr uint32_t kWedgeTop = 5100, kWedgeBottom = 6000;
constexpr uint32_t kWedgeLabels = 6060;
constexpr int kWedgeSteps = 11;

constexpr uint32_t kFrameInset = 300, kFrameThickness = 24;
// The radius runs to the middle of the stroke, so the ring lies between 2382 and 2418 units from
// the centre. These are doubles so that differences from unsigned coordinates can be negative.
constexpr double kCircleX = 5100, kCircleY = 9300, kCircleRadius = 2400, kCircleThickness = 36;

// Eight bars share the 7800 units of the band, 975 each, from white at the left to black at the
// right.
constexpr Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                          {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

const Glyph *FindGlyph(char c) {
  for (const Glyph &g : kFont)
    if (g.c == c) return &g;
  return nullptr;
}

// Finds the character cell and the dot in it by division. For the title at (1200, 1200) with dots
// of 60, the point (1330, 1200) gives column 2, row 0 of 'S'; its row 0x0F shifted right by 2 ends
// in a 1, so the dot is set.
bool TextDot(const Text &t, uint32_t x, uint32_t y) {
  // Has to come before the subtractions, which are unsigned and would wrap for a point left of or
  // above the text.
  if (x < t.x || y < t.y) return false;
  const uint32_t col = (x - t.x) / t.dot;
  const uint32_t row = (y - t.y) / t.dot;
  // Bounds both indexes used below: the glyph row and the character col / 6. An empty text fails
  // here for any column.
  if (row >= 7 || col >= 6 * t.text.size()) return false;
  const uint32_t across = col % 6;
  if (across == 5) return false;
  const Glyph *g = FindGlyph(t.text[col / 6]);
  return g != nullptr && (g->rows[row] >> (4 - across) & 1) != 0;
}

// The percentage labels under the step wedge, centred on their patches.
bool WedgeLabelDot(uint32_t x, uint32_t y) {
  // Render has a table of its own with the same labels; the two must stay alike.
  static constexpr std::string_view labels[kWedgeSteps] = {"0",  "10", "20", "30", "40", "50",
                                                           "60", "70", "80", "90", "100"};
  if (y < kWedgeLabels || x < kLeft || x >= kRight) return false;
  // With x below kRight the result stays within 0 to 10: the last unit gives 7799 * 11 / 7800 =
  // 10.
  const uint32_t patch = (x - kLeft) * kWedgeSteps / (kRight - kLeft);
  const uint32_t centre = kLeft + (2 * patch + 1) * (kRight - kLeft) / (2 * kWedgeSteps);
  // The gap after the last character is left out so that the visible dots are centred. "100" is 3
  // * 144 - 24 = 408 units wide; around the centre 8645 of the last patch it runs from 8441 to
  // 8849.
  const uint32_t width = static_cast<uint32_t>(labels[patch].size()) * 6 * 24 - 24;
  const Text t{centre - width / 2, kWedgeLabels, 24, labels[patch], kBlack};
  return TextDot(t, x, y);
}

// True when the span [a0, a1) touches the line [p, p + thickness).
bool Touches(uint32_t a0, uint32_t a1, uint32_t p, uint32_t thickness) {
  // Testing the whole span and not its centre keeps a line visible when it is thinner than a
  // pixel. Spans that merely meet do not count: for a line from 1194 to 1206, [1182, 1194) misses
  // and [1194, 1206) touches.
  return a0 < p + thickness && a1 > p;
}

// Needs x within [kLeft, kRight), which keeps h at 1535 or less and the default case for the sixth
// segment. In the middle, x 5100 gives h 768, segment 3 with down at 255: cyan.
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

// Worked out afresh at 16 bits instead of widening Hue, whose 1536 steps over 7800 units give
// about five neighbouring units the same colour.
Rgb16 Hue16(uint32_t x) {
  const uint64_t h = uint64_t{x - kLeft} * 6 * 65536 / (kRight - kLeft);  // six of 65536
  const auto up = static_cast<uint16_t>(h % 65536);
  const auto down = static_cast<uint16_t>(65535 - h % 65536);
  switch (h / 65536) {
    case 0:
      return {65535, up, 0};
    case 1:
      return {down, 65535, 0};
    case 2:
      return {0, 65535, up};
    case 3:
      return {0, down, 65535};
    case 4:
      return {up, 0, 65535};
    default:
      return {65535, 0, down};
  }
}

// 257 is 65535 / 255, so 0 and 255 land exactly on the ends of the 16-bit range; 170 becomes
// 43690.
Rgb16 Deep(Rgb c) {
  return {static_cast<uint16_t>(c.r * 257), static_cast<uint16_t>(c.g * 257),
          static_cast<uint16_t>(c.b * 257)};
}

// What covers a point of the page apart from text and circle: a plain colour,
// or a point of the grey or the hue ramp.
struct Cover {
  // Keeping the kind of cover instead of a finished colour lets the 8-bit and the 16-bit colour
  // both be derived from the same point, so a deep ramp keeps its fine steps. x has a meaning for
  // the two ramps alone, colour for Plain.
  enum What : uint8_t { Plain, GreyRamp, HueRamp } what = Plain;
  Rgb colour;
  uint32_t x = 0;
};

Rgb ColourOf(const Cover &c) {
  switch (c.what) {
    case Cover::GreyRamp: {
      // Dividing by the width less one makes the ramp reach both ends: 0 at x 1200 and 7799 * 255
      // / 7799 = 255 at x 8999.
      const auto v = static_cast<uint8_t>((c.x - kLeft) * 255 / (kRight - kLeft - 1));
      return {v, v, v};
    }
    case Cover::HueRamp:
      return Hue(c.x);
    default:
      return c.colour;
  }
}

Rgb16 DeepColourOf(const Cover &c) {
  switch (c.what) {
    case Cover::GreyRamp: {
      const auto v = static_cast<uint16_t>(uint64_t{c.x - kLeft} * 65535 / (kRight - kLeft - 1));
      return {v, v, v};
    }
    case Cover::HueRamp:
      return Hue16(c.x);
    default:
      return Deep(c.colour);
  }
}

// The left edge of the frame's right-hand stroke; kBottom is likewise the top edge of its lower
// stroke. Both strokes end kFrameInset short of the bed's edge.
constexpr uint32_t kFar = kBedWidth - kFrameInset - kFrameThickness;
constexpr uint32_t kBottom = kBedLength - kFrameInset - kFrameThickness;
constexpr uint32_t kGridStep = kUnitsPerInch / 2;

// The grid line nearest the centre, every half inch: its thickness when the
// span touches it, else 0.
uint8_t GridTouch(uint32_t a0, uint32_t a1, uint32_t centre) {
  // Rounds to the nearest half inch: a centre of 1300 gives (1300 + 300) / 600 * 600 = 1200, a
  // full inch and so 12 thick, while 700 gives 600 and 6 thick. The callers draw the grid only
  // inside the frame, where the centre is at least 300 and p therefore at least 600.
  const uint32_t p = (centre + kGridStep / 2) / kGridStep * kGridStep;
  const uint32_t thickness = p % kUnitsPerInch == 0 ? 12 : 6;
  return Touches(a0, a1, p - thickness / 2, thickness) ? static_cast<uint8_t>(thickness) : 0;
}

// The band a line's centre lies in: 0 none, 1 grey ramp, 2 colour bars, 3 hue
// ramp, 4 step wedge.
uint8_t BandAt(uint32_t y) {
  if (y >= kRampTop && y < kRampBottom) return 1;
  if (y >= kBarsTop && y < kBarsBottom) return 2;
  if (y >= kHueTop && y < kHueBottom) return 3;
  if (y >= kWedgeTop && y < kWedgeBottom) return 4;
  return 0;
}

// The caller must have checked that x is within [kLeft, kRight): the bar index and the ramp
// positions depend on it. Any band other than 1 to 3 is treated as the wedge.
Cover BandCover(uint8_t band, uint32_t x) {
  Cover c;
  switch (band) {
    case 1:
      c.what = Cover::GreyRamp;
      c.x = x;
      break;
    case 2:
      c.colour = kBars[(x - kLeft) * 8 / (kRight - kLeft)];
      break;
    case 3:
      c.what = Cover::HueRamp;
      c.x = x;
      break;
    default: {
      const uint32_t step = (x - kLeft) * kWedgeSteps / (kRight - kLeft);
      // Adding 5 before dividing by 10 rounds to the nearest level: step 0 gives 255, step 1 gives
      // 255 - 26 = 229, step 5 gives 127 and step 10 gives 0.
      const auto v = static_cast<uint8_t>(255 - (step * 255 + 5) / 10);
      c.colour = {v, v, v};
    }
  }
  return c;
}

constexpr Rgb kGridThick{100, 130, 210};
constexpr Rgb kGridThin{180, 200, 240};

// The frame, the bands and the grid over one pixel, in that order.
Cover Underneath(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
  // The pixel's centre decides which area it belongs to; its whole span decides whether it touches
  // a line.
  const uint32_t x = (x0 + x1) / 2;
  const uint32_t y = (y0 + y1) / 2;
  const bool withinX = x >= kFrameInset && x < kBedWidth - kFrameInset;
  const bool withinY = y >= kFrameInset && y < kBedLength - kFrameInset;
  Cover c;
  if (withinY &&
      (Touches(x0, x1, kFrameInset, kFrameThickness) || Touches(x0, x1, kFar, kFrameThickness))) {
    c.colour = kBlack;
    return c;
  }
  if (withinX && (Touches(y0, y1, kFrameInset, kFrameThickness) ||
                  Touches(y0, y1, kBottom, kFrameThickness))) {
    c.colour = kBlack;
    return c;
  }
  // Tested ahead of the grid, so grid lines stop at a band's edges and do not alter its colours.
  if (const uint8_t band = BandAt(y); band != 0 && x >= kLeft && x < kRight)
    return BandCover(band, x);
  if (withinX && withinY) {
    const uint8_t gx = GridTouch(x0, x1, x), gy = GridTouch(y0, y1, y);
    if (gx == 12 || gy == 12)
      c.colour = kGridThick;
    else if (gx != 0 || gy != 0)
      c.colour = kGridThin;
  }
  return c;
}

bool OnCircle(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
  const uint32_t x = (x0 + x1) / 2;
  const uint32_t y = (y0 + y1) / 2;
  const double dx = x - kCircleX, dy = y - kCircleY;
  // Half the stroke plus half the pixel's longer side, so that coarse pixels leave no holes in the
  // ring. Pixels of 12 units give 18 + 6 = 24.
  const double reach = kCircleThickness / 2 + std::max(x1 - x0, y1 - y0) / 2.0;
  return std::abs(std::sqrt(dx * dx + dy * dy) - kCircleRadius) < reach;
}

// Text, wedge labels, the sheet's label and the circle over one pixel: true
// with their colour.
bool Above(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, std::string_view label,
           Rgb &colour) {
  const uint32_t x = (x0 + x1) / 2;
  const uint32_t y = (y0 + y1) / 2;
  // Tested first so that the sheet's label wins over whatever else lies at the point. Text is
  // judged at the pixel's centre alone, unlike the circle.
  if (!label.empty() && TextDot(LabelText(label), x, y)) {
    colour = kBlack;
    return true;
  }
  for (const Text &t : kTexts) {
    if (TextDot(t, x, y)) {
      colour = t.colour;
      return true;
    }
  }
  if (WedgeLabelDot(x, y) || OnCircle(x0, x1, y0, y1)) {
    colour = kBlack;
    return true;
  }
  return false;
}

}  // namespace

Rgb Sample(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, std::string_view label) {
  Rgb colour;
  if (Above(x0, x1, y0, y1, label, colour)) return colour;
  return ColourOf(Underneath(x0, x1, y0, y1));
}

Rgb16 Sample16(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, std::string_view label) {
  Rgb colour;
  // Text and circle have plain 8-bit colours, so widening them loses nothing; the ramps go through
  // DeepColourOf instead.
  if (Above(x0, x1, y0, y1, label, colour)) return Deep(colour);
  return DeepColourOf(Underneath(x0, x1, y0, y1));
}

// Contrast 128 is a gain of 1 and brightness 128 a shift of 0, which together return v unchanged.
// With top 255 and contrast 192 the gain is 3: v 150 becomes 195, and v 200 would become 345 and
// is held at 255. Contrast is at most 255, so the denominator cannot be zero.
uint16_t Adjust(uint32_t v, uint32_t top, uint8_t brightness, uint8_t contrast) {
  // 2 * result = top + (2v - top) * c / (256 - c) + 2 * shift, rounded: the
  // fraction's numerator over its denominator, floored after adding a half.
  const int64_t c = contrast, shift = (int64_t{brightness} - 128) * top / 255;
  const int64_t den = 2 * (256 - c);
  const int64_t num = (int64_t{top} + 2 * shift + 1) * (256 - c) + (2 * int64_t{v} - top) * c;
  // Integer division rounds towards zero, so a negative numerator is floored by hand.
  const int64_t floored = num >= 0 ? num / den : -((-num + den - 1) / den);
  return static_cast<uint16_t>(std::clamp<int64_t>(floored, 0, top));
}

// Writes whole bytes for grey and colour: 16-bit samples high byte first, colour in the order red,
// green, blue. Line art packs several pixels into a byte, so Base and Put handle it before they
// get here.
void EncodePixel(const PixelFormat &f, Rgb c, Rgb16 deep, uint8_t *out) {
  const bool plain = f.brightness == 128 && f.contrast == 128;
  const auto put16 = [&out, &f, plain](uint16_t v) {
    if (!plain) v = Adjust(v, 65535, f.brightness, f.contrast);
    // Reversal comes after brightness and contrast, so these act on the picture as it was before
    // it was inverted.
    if (f.reverse) v = static_cast<uint16_t>(65535 - v);
    *out++ = static_cast<uint8_t>(v >> 8);
    *out++ = static_cast<uint8_t>(v);
  };
  const auto put8 = [&out, &f, plain](uint8_t v) {
    if (!plain) v = static_cast<uint8_t>(Adjust(v, 255, f.brightness, f.contrast));
    *out++ = f.reverse ? static_cast<uint8_t>(255 - v) : v;
  };
  if (f.kind == PixelFormat::Grey) {
    if (f.bitsPerSample == 16)
      put16(Luminance16(deep));
    else
      put8(Luminance(c));
    return;
  }
  if (f.bitsPerSample == 16) {
    for (uint16_t v : {deep.r, deep.g, deep.b}) put16(v);
  } else {
    for (uint8_t v : {c.r, c.g, c.b}) put8(v);
  }
}

// Sets up one window. Both resolutions must be non-zero if there are pixels to render, since they
// are divisors here and in Render.
void Renderer::Start(uint32_t left, uint32_t top, uint32_t pixels, uint32_t xResolution,
                     uint32_t yResolution, const PixelFormat &format, std::string label) {
  top_ = top;
  label_ = std::move(label);
  yResolution_ = yResolution;
  format_ = format;
  const uint32_t bits = format.kind == PixelFormat::LineArt ? 1
                        : format.kind == PixelFormat::Grey  ? format.bitsPerSample
                                                            : 3u * format.bitsPerSample;
  // Rounds a line up to whole bytes: 10 pixels of line art take (10 + 7) / 8 = 2. For line art
  // pixelBytes_ comes out as 0 and is not used.
  bytesPerLine_ = static_cast<uint32_t>((uint64_t{pixels} * bits + 7) / 8);
  pixelBytes_ = bits / 8;
  columns_.resize(pixels);
  for (uint32_t i = 0; i < pixels; ++i) {
    Column &c = columns_[i];
    // Both edges are computed from the pixel's index, so rounding does not add up across the line
    // and a pixel ends where the next begins. At 300 dpi with left 0, pixel 5 covers 20 to 24,
    // centre 22.
    c.x0 = static_cast<uint32_t>(left + uint64_t{i} * kUnitsPerInch / xResolution);
    c.x1 = static_cast<uint32_t>(left + (uint64_t{i} + 1) * kUnitsPerInch / xResolution);
    c.x = (c.x0 + c.x1) / 2;
    c.withinX = c.x >= kFrameInset && c.x < kBedWidth - kFrameInset;
    c.frame = Touches(c.x0, c.x1, kFrameInset, kFrameThickness) ||
              Touches(c.x0, c.x1, kFar, kFrameThickness);
    c.grid = GridTouch(c.x0, c.x1, c.x);
  }
  // The cached lines depend on the columns and the format, which their key does not contain;
  // keeping them would show the previous window's pixels.
  bases_.clear();
}

// A line without its text and circle depends on the band it crosses, the
// horizontal lines it touches and whether it lies inside the frame: one line
// of each such kind is rendered once per window and copied.
const std::vector<uint8_t> &Renderer::Base(const Key &key) {
  auto found = bases_.find(key);
  if (found != bases_.end()) return found->second;
  std::vector<uint8_t> &line = bases_[key];
  // The zeros matter for line art, where the loop below sets bits but does not clear any.
  line.assign(bytesPerLine_, 0);
  for (uint32_t i = 0; i < columns_.size(); ++i) {
    const Column &c = columns_[i];
    Cover cover;
    // The order of these cases has to match Underneath: frame sides, frame top and bottom, band,
    // grid.
    if (key.withinY && c.frame) {
      cover.colour = kBlack;
    } else if (c.withinX && key.frame) {
      cover.colour = kBlack;
    } else if (key.band != 0 && c.x >= kLeft && c.x < kRight) {
      cover = BandCover(key.band, c.x);
    } else if (c.withinX && key.withinY && (c.grid != 0 || key.grid != 0)) {
      cover.colour = c.grid == 12 || key.grid == 12 ? kGridThick : kGridThin;
    }
    const Rgb colour = ColourOf(cover);
    if (format_.kind == PixelFormat::LineArt) {
      // The inequality acts as an exclusive or: a pixel darker than the threshold gives a 1 bit,
      // and reverse swaps the two outcomes.
      if ((Luminance(colour) < format_.threshold) != format_.reverse)
        line[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    } else {
      EncodePixel(format_, colour, DeepColourOf(cover), line.data() + size_t{i} * pixelBytes_);
    }
  }
  return line;
}

// Paints over a pixel that already has a value, so for line art it must clear the bit as well as
// set it.
void Renderer::Put(uint32_t i, Rgb c, uint8_t *out) const {
  if (format_.kind == PixelFormat::LineArt) {
    const auto bit = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((Luminance(c) < format_.threshold) != format_.reverse)
      out[i / 8] |= bit;
    else
      out[i / 8] &= static_cast<uint8_t>(~bit);
    return;
  }
  EncodePixel(format_, c, Deep(c), out + size_t{i} * pixelBytes_);
}

void Renderer::Fill(uint32_t x0, uint32_t x1, Rgb c, uint8_t *out) const {
  // The binary search relies on the column centres not decreasing, as Start builds them. A pixel
  // belongs to the dot when its centre is in [x0, x1), so a dot that falls between two centres
  // gets no pixel.
  auto at = std::lower_bound(columns_.begin(), columns_.end(), x0,
                             [](const Column &column, uint32_t x) { return column.x < x; });
  for (; at != columns_.end() && at->x < x1; ++at)
    Put(static_cast<uint32_t>(at - columns_.begin()), c, out);
}

// out must have room for a full line of bytesPerLine_ bytes. With no columns nothing is written.
void Renderer::Render(uint32_t line, uint8_t *out) {
  if (columns_.empty()) return;
  const auto y0 = static_cast<uint32_t>(top_ + uint64_t{line} * kUnitsPerInch / yResolution_);
  const auto y1 = static_cast<uint32_t>(top_ + (uint64_t{line} + 1) * kUnitsPerInch / yResolution_);
  const uint32_t y = (y0 + y1) / 2;
  Key key{};
  key.band = BandAt(y);
  key.withinY = y >= kFrameInset && y < kBedLength - kFrameInset;
  key.frame =
      Touches(y0, y1, kFrameInset, kFrameThickness) || Touches(y0, y1, kBottom, kFrameThickness);
  key.grid = GridTouch(y0, y1, y);
  const std::vector<uint8_t> &base = Base(key);
  // Replaces the whole line, so what out held before does not matter. The overlays then go on from
  // the lowest priority to the highest, the reverse of the order in which Above tests them.
  std::memcpy(out, base.data(), base.size());

  // The circle: only the pixels near where the line crosses it are tried.
  const uint32_t widest = std::max(columns_.front().x1 - columns_.front().x0 + 1, y1 - y0);
  const double reach = kCircleThickness / 2 + widest / 2.0 + 1;
  const double dy = y - kCircleY;
  const double outer = kCircleRadius + reach, inner = kCircleRadius - reach;
  if (std::abs(dy) < outer) {
    // Half the chord this line cuts from the outer circle; near is the same for the inner one, or
    // 0 where the line misses it. On the centre line with 12-unit pixels, x from about 2673 to
    // 2727 and its mirror image are tried. The range is a little generous, and OnCircle makes the
    // decision.
    const double far = std::sqrt(outer * outer - dy * dy);
    const double near = std::abs(dy) < inner ? std::sqrt(inner * inner - dy * dy) : 0;
    const auto tryPixels = [&](double from, double to) {
      // Converting a negative double to an unsigned integer is undefined, hence the floor at 0.
      const auto first = static_cast<uint32_t>(std::max(0.0, from));
      auto at = std::lower_bound(columns_.begin(), columns_.end(), first,
                                 [](const Column &column, uint32_t x) { return column.x < x; });
      for (; at != columns_.end() && at->x <= to; ++at)
        if (OnCircle(at->x0, at->x1, y0, y1))
          Put(static_cast<uint32_t>(at - columns_.begin()), kBlack, out);
    };
    // Near the top and bottom of the circle near is 0 and the two ranges overlap; painting the
    // same black twice does no harm.
    tryPixels(kCircleX - far - 1, kCircleX - near + 1);
    tryPixels(kCircleX + near - 1, kCircleX + far + 1);
  }

  // The wedge's labels, each inside its patch.
  if (y >= kWedgeLabels && (y - kWedgeLabels) / 24 < 7) {
    static constexpr std::string_view labels[kWedgeSteps] = {"0",  "10", "20", "30", "40", "50",
                                                             "60", "70", "80", "90", "100"};
    for (uint32_t patch = 0; patch < kWedgeSteps; ++patch) {
      const uint32_t centre = kLeft + (2 * patch + 1) * (kRight - kLeft) / (2 * kWedgeSteps);
      const uint32_t width = static_cast<uint32_t>(labels[patch].size()) * 6 * 24 - 24;
      const Text t{centre - width / 2, kWedgeLabels, 24, labels[patch], kBlack};
      const uint32_t row = (y - t.y) / t.dot;
      for (uint32_t k = 0; k < t.text.size(); ++k) {
        const Glyph *g = FindGlyph(t.text[k]);
        for (uint32_t across = 0; g != nullptr && across < 5; ++across) {
          if ((g->rows[row] >> (4 - across) & 1) == 0) continue;
          // Each character advances six dots of 24 units, as in TextDot. The pixels are chosen by
          // their centres, and those outside the label's own patch are passed over, as
          // WedgeLabelDot does by picking the label from the patch.
          const uint32_t from = t.x + (k * 6 + across) * t.dot;
          auto at = std::lower_bound(columns_.begin(), columns_.end(), from,
                                     [](const Column &column, uint32_t x) { return column.x < x; });
          for (; at != columns_.end() && at->x < from + t.dot; ++at)
            if (at->x >= kLeft && at->x < kRight &&
                (at->x - kLeft) * kWedgeSteps / (kRight - kLeft) == patch)
              Put(static_cast<uint32_t>(at - columns_.begin()), kBlack, out);
        }
      }
    }
  }

  // Text: the dots of the glyph rows the line crosses. The first text that
  // has a dot at a point colours it, so the texts go on last to first, the
  // sheet's label above them all.
  const auto putText = [&](const Text &t) {
    // The first test guards the unsigned subtraction, the second skips texts whose seven rows do
    // not reach this line.
    if (y < t.y || (y - t.y) / t.dot >= 7) return;
    const uint32_t row = (y - t.y) / t.dot;
    for (uint32_t k = 0; k < t.text.size(); ++k) {
      const Glyph *g = FindGlyph(t.text[k]);
      for (uint32_t across = 0; g != nullptr && across < 5; ++across)
        if ((g->rows[row] >> (4 - across) & 1) != 0)
          Fill(t.x + (k * 6 + across) * t.dot, t.x + (k * 6 + across + 1) * t.dot, t.colour, out);
    }
  };
  for (size_t n = std::size(kTexts); n-- > 0;) putText(kTexts[n]);
  if (!label_.empty()) putText(LabelText(label_));
}

}  // namespace scn::bench::test_page
