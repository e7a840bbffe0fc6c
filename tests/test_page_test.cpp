// The bench's test page: the line renderer gives every pixel that sampling
// the page pixel by pixel gives, in every format and over windows that cut
// through text, circle, bands and grid; 16-bit scans carry the ramps' finer
// steps.
#include "platform/bench/test_page.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace scn::bench::test_page {
namespace {

struct Window {
  uint32_t left, top, width, length;  // page units
  uint32_t xResolution, yResolution;
  std::string_view label = {};  // a feeder sheet's
};

uint32_t Pixels(const Window &w) { return w.width * w.xResolution / kUnitsPerInch; }
uint32_t Lines(const Window &w) { return w.length * w.yResolution / kUnitsPerInch; }

// The page pixel by pixel, as Sample and Sample16 give it.
std::vector<uint8_t> SampledLine(const Window &w, const PixelFormat &f, uint32_t line,
                                 uint32_t bytesPerLine) {
  std::vector<uint8_t> out(bytesPerLine, 0);
  const uint32_t y0 = w.top + line * kUnitsPerInch / w.yResolution;
  const uint32_t y1 = w.top + (line + 1) * kUnitsPerInch / w.yResolution;
  const uint32_t pixelBytes =
      f.kind == PixelFormat::Grey ? f.bitsPerSample / 8 : 3 * f.bitsPerSample / 8;
  for (uint32_t i = 0; i < Pixels(w); ++i) {
    const uint32_t x0 = w.left + i * kUnitsPerInch / w.xResolution;
    const uint32_t x1 = w.left + (i + 1) * kUnitsPerInch / w.xResolution;
    const Rgb c = Sample(x0, x1, y0, y1, w.label);
    if (f.kind == PixelFormat::LineArt) {
      if ((Luminance(c) < f.threshold) != f.reverse)
        out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    } else {
      EncodePixel(f, c, Sample16(x0, x1, y0, y1, w.label), out.data() + i * pixelBytes);
    }
  }
  return out;
}

TEST(TestPage, TheLineRendererGivesWhatSamplingGivesInEveryFormat) {
  const Window windows[] = {
      {0, 0, kBedWidth, kBedLength, 50, 50},                 // the whole bed, coarse
      {0, 0, kBedWidth, kBedLength, 73, 91},                 // uneven pixel sizes
      {1000, 1100, 5000, 3000, 200, 200},                    // title, ramp, bars, hue
      {2500, 7000, 5200, 4800, 150, 200},                    // the circle and "SCN"
      {1100, 6000, 8000, 400, 400, 300},                     // the wedge's labels
      {9400, 13300, 800, 740, 1200, 1200},                   // the frame's corner, fine
      {0, 5800, kBedWidth, 1400, 75, 120, "SHEET 12 BACK"},  // a sheet's label
  };
  const PixelFormat formats[] = {
      {PixelFormat::Grey, 8, false, 128},    {PixelFormat::Grey, 16, false, 128},
      {PixelFormat::Colour, 8, false, 128},  {PixelFormat::Colour, 16, true, 128},
      {PixelFormat::LineArt, 1, false, 128}, {PixelFormat::LineArt, 1, true, 200},
  };
  for (const Window &w : windows) {
    for (const PixelFormat &f : formats) {
      Renderer renderer;
      renderer.Start(w.left, w.top, Pixels(w), w.xResolution, w.yResolution, f,
                     std::string(w.label));
      std::vector<uint8_t> line(renderer.BytesPerLine());
      int differing = 0;
      for (uint32_t y = 0; y < Lines(w) && differing < 3; ++y) {
        renderer.Render(y, line.data());
        if (line != SampledLine(w, f, y, renderer.BytesPerLine())) {
          ADD_FAILURE() << "window at " << w.left << "," << w.top << " " << w.xResolution << "x"
                        << w.yResolution << " dpi, format " << int{f.kind} << "/"
                        << int{f.bitsPerSample} << ": line " << y << " differs";
          ++differing;
        }
      }
    }
  }
}

TEST(TestPage, SixteenBitRampsHaveFinerStepsThanEightBit) {
  // Across the grey ramp (y 1.75 to 2.25 inch) at 1200 dpi, in 16-bit grey.
  const PixelFormat grey16{PixelFormat::Grey, 16, false, 128};
  Renderer renderer;
  renderer.Start(2400, 2400, 2400, 1200, 1200, grey16);
  std::vector<uint8_t> line(renderer.BytesPerLine());
  renderer.Render(0, line.data());
  std::set<uint16_t> values;
  bool lowByteOwn = false;
  for (size_t i = 0; i < line.size(); i += 2) {
    values.insert(static_cast<uint16_t>(line[i] << 8 | line[i + 1]));
    if (line[i] != line[i + 1]) lowByteOwn = true;
  }
  EXPECT_TRUE(lowByteOwn) << "16-bit samples are 8-bit ones doubled";
  EXPECT_GT(values.size(), 2000u) << "two inches of the ramp at 1200 dpi hold over 2000 steps";
  const Rgb16 ramp = Sample16(1200 + 3900, 1200 + 3901, 2400, 2401);
  EXPECT_NEAR(ramp.r, 32768, 20);  // half way along, half way up
}

}  // namespace
}  // namespace scn::bench::test_page
