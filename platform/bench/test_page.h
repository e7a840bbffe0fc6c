// The page that lies on every bench scanner's glass: a test chart of the whole
// bed, drawn in page coordinates (1/1200 inch from the bed's upper left
// corner), so that a scan of any window at any resolution shows the same chart.
// Sample gives its colour over one pixel; a Renderer makes whole lines of a
// window from runs worked out once per window (the colours of each column, a
// line for each combination of the bands a line crosses) and the few dots of
// text and circle that a line holds, so a scan moves at the speed of memory.
// The ramps have 16-bit precision: a 16-bit scan shows every step of them.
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
//   - the alphabet and the digits near the bottom;
//   - on a sheet from the document feeder, a label such as "SHEET 2 BACK" in
//     large black letters (each dot 1/15 inch) at x 1.0, y 5.25 to 5.72, so
//     that the pages of a batch can be told apart.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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
// label is the sheet's label (empty on the glass).
Rgb Sample(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, std::string_view label = {});

// The same colour with 16 bits a sample: the ramps finer, every other
// colour its 8-bit value times 257.
struct Rgb16 {
  uint16_t r = 65535;
  uint16_t g = 65535;
  uint16_t b = 65535;
  bool operator==(const Rgb16 &) const = default;
};
Rgb16 Sample16(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, std::string_view label = {});

// Grey value of a colour (ITU-R BT.601 weights), 0 black to 255 white.
inline uint8_t Luminance(Rgb c) {
  return static_cast<uint8_t>((299u * c.r + 587u * c.g + 114u * c.b + 500u) / 1000u);
}
inline uint16_t Luminance16(Rgb16 c) {
  return static_cast<uint16_t>((299u * c.r + 587u * c.g + 114u * c.b + 500u) / 1000u);
}

// How a window's pixels are written: line art one bit a pixel (1 black unless
// reversed, black when the grey is below threshold), grey one 8 or 16-bit
// sample, colour three (R, G, B); samples big-endian, 0 black unless reversed.
// Brightness and contrast (1 to 255, 128 leaving the samples as they are)
// change grey and colour samples, as Adjust gives them, before reversing;
// line art is the threshold's alone.
struct PixelFormat {
  enum Kind : uint8_t { LineArt, Grey, Colour };
  Kind kind = Grey;
  uint8_t bitsPerSample = 8;  // 1, 8 or 16
  bool reverse = false;
  uint8_t threshold = 128;
  uint8_t brightness = 128;
  uint8_t contrast = 128;
};

// A sample v of full scale top (255 or 65535) under brightness b and
// contrast c (each 1 to 255, 128 the middle): contrast scales its distance
// from the middle grey (top / 2) by c / (256 - c), from 1/255 to 255 times;
// brightness then adds (b - 128) * top / 255, up to half the scale either way;
// rounded to the nearest (halves up) and held within 0 to top.
uint16_t Adjust(uint32_t v, uint32_t top, uint8_t brightness, uint8_t contrast);

// The bytes of one pixel of a colour, as format writes it (not line art).
void EncodePixel(const PixelFormat &format, Rgb c, Rgb16 deep, uint8_t *out);

// Renders the lines of one window: each as Sample (or Sample16 at 16 bits)
// gives its pixels, written in the window's format.
class Renderer {
 public:
  // The window: its upper left corner in page units, pixels across and
  // resolution across and down; the sheet's label, if any.
  void Start(uint32_t left, uint32_t top, uint32_t pixels, uint32_t xResolution,
             uint32_t yResolution, const PixelFormat &format, std::string label = {});
  uint32_t BytesPerLine() const { return bytesPerLine_; }
  // Writes line (0 the window's top) to out, BytesPerLine bytes.
  void Render(uint32_t line, uint8_t *out);

 private:
  struct Column {
    uint32_t x0, x1, x;  // the pixel's span and centre in page units
    uint8_t grid;        // the vertical grid line it touches: 0 none, 6 or 12 units thick
    bool frame;          // it touches the frame's left or right side
    bool withinX;        // its centre lies inside the frame
  };
  struct Key {
    uint8_t band, grid;
    bool frame, withinY;
    auto operator<=>(const Key &) const = default;
  };
  const std::vector<uint8_t> &Base(const Key &key);
  void Put(uint32_t pixel, Rgb c, uint8_t *out) const;
  // Pixels whose centre lies in [x0, x1) of the page.
  void Fill(uint32_t x0, uint32_t x1, Rgb c, uint8_t *out) const;

  uint32_t top_ = 0, yResolution_ = 1, bytesPerLine_ = 0, pixelBytes_ = 0;
  PixelFormat format_;
  std::string label_;
  std::vector<Column> columns_;
  std::map<Key, std::vector<uint8_t>> bases_;
};

}  // namespace test_page
}  // namespace scn::bench
