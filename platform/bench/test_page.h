// The page that lies on every bench scanner's glass: a test chart of the whole
// bed, drawn in page coordinates (1/1200 inch from the bed's upper left
// corner), so that a scan of any window at any resolution shows the same chart.
// It is computed point by point; nothing of it is held in memory.
//
// What it shows, from the top (positions in inches):
//   - a black frame 1/4 inch inside the bed's edge, inch numbers along the top;
//   - a grid of thin lines every 1/2 inch, darker every inch;
//   - the title "SCN BENCH TEST PAGE" (1.0 to 1.35) and a line of text under it;
//   - a grey ramp from black (left, x 1.0) to white (right, x 7.5), y 1.75 to 2.25;
//   - eight colour bars, y 2.5 to 3.25: white, yellow, cyan, green, magenta,
//     red, blue, black, each 0.8125 inch wide from x 1.0;
//   - a hue ramp, y 3.5 to 4.0, and a step wedge of eleven grey patches with
//     their percentages, y 4.25 to 5.0;
//   - a circle of radius 2 inches around (4.25, 7.75) with "SCN" inside;
//   - the alphabet and the digits near the bottom.
#pragma once

#include <cstdint>

namespace scn::bench {

struct Rgb {
  uint8_t r = 255;
  uint8_t g = 255;
  uint8_t b = 255;
  bool operator==(const Rgb &) const = default;
};

namespace test_page {

inline constexpr uint32_t kUnitsPerInch = 1200;
// The bed: 8.5 by 11.7 inches.
inline constexpr uint32_t kBedWidth = 10200;
inline constexpr uint32_t kBedLength = 14040;

// The colour of the page over one pixel: the pixel covers [x0, x1) by [y0, y1)
// in page units. Thin lines show in every pixel they touch, so they stay
// visible at low resolutions; areas take the colour at the pixel's centre.
Rgb Sample(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1);

// Grey value of a colour (ITU-R BT.601 weights), 0 black to 255 white.
inline uint8_t Luminance(Rgb c) {
  return static_cast<uint8_t>((299u * c.r + 587u * c.g + 114u * c.b + 500u) / 1000u);
}

}  // namespace test_page
}  // namespace scn::bench
