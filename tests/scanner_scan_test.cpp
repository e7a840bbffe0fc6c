// The bench scanner's scanning commands, spoken to the model directly: a window
// is set and read back, the test page streams out in pieces of any length, the
// end of the image is reported as a SCSI-2 scanner reports it, and bad windows
// are refused with the field that is wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "platform/bench/scanner_model.h"

namespace scn::bench {
namespace {

struct Window {
  uint16_t resolution = 100;
  uint32_t x = 0, y = 0, width = 1200, length = 1200;
  uint8_t composition = kCompositionGrey;
  uint8_t bits = 8;
  uint8_t brightness = 0, threshold = 0, contrast = 0;
};

// The SET WINDOW parameter list: header and one 40-byte descriptor.
std::array<uint8_t, 48> WindowParameters(const Window &w) {
  std::array<uint8_t, 48> p{};
  p[7] = 40;
  uint8_t *d = p.data() + 8;
  auto put32 = [](uint8_t *at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  d[2] = d[4] = static_cast<uint8_t>(w.resolution >> 8);
  d[3] = d[5] = static_cast<uint8_t>(w.resolution);
  put32(d + 6, w.x);
  put32(d + 10, w.y);
  put32(d + 14, w.width);
  put32(d + 18, w.length);
  d[22] = w.brightness;
  d[23] = w.threshold;
  d[24] = w.contrast;
  d[25] = w.composition;
  d[26] = w.bits;
  return p;
}

class ScannerScan : public ::testing::Test {
 protected:
  ScsiAnswer SetWindow(std::array<uint8_t, 48> p, uint32_t listLength = 48) {
    const uint8_t cdb[10] = {0x24, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(listLength), 0};
    return model.Execute(cdb, 10, DataDirection::Out, p.data(), listLength);
  }
  ScsiAnswer Scan() {
    const uint8_t cdb[6] = {0x1B, 0, 0, 0, 1, 0};
    uint8_t window = 0;
    return model.Execute(cdb, 6, DataDirection::Out, &window, 1);
  }
  ScsiAnswer Read(uint8_t *data, uint32_t n) {
    const uint8_t cdb[10] = {0x28,
                             0,
                             0,
                             0,
                             0,
                             0,
                             static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8),
                             static_cast<uint8_t>(n),
                             0};
    return model.Execute(cdb, 10, DataDirection::In, data, n);
  }
  // Scans the window and reads the whole image in pieces of the given size.
  std::vector<uint8_t> ScanAll(const Window &w, uint32_t piece) {
    EXPECT_EQ(SetWindow(WindowParameters(w)).status, kStatusGood);
    EXPECT_EQ(Scan().status, kStatusGood);
    std::vector<uint8_t> image;
    std::vector<uint8_t> buffer(piece);
    for (;;) {
      const ScsiAnswer a = Read(buffer.data(), piece);
      image.insert(image.end(), buffer.begin(), buffer.begin() + a.transferred);
      if (a.status != kStatusGood) break;
    }
    return image;
  }

  ScannerModel model;
};

uint32_t Information(const ScsiAnswer &a) {
  return uint32_t{a.sense[3]} << 24 | uint32_t{a.sense[4]} << 16 | uint32_t{a.sense[5]} << 8 |
         a.sense[6];
}

TEST_F(ScannerScan, ColourBarsStreamInPiecesOfAnyLength) {
  // The eight bars at 100 dpi: 650 pixels by 75 lines from x 1 inch, y 2.5 inch.
  const Window bars{.resolution = 100,
                    .x = 1200,
                    .y = 3000,
                    .width = 7800,
                    .length = 900,
                    .composition = kCompositionColour,
                    .bits = 24};
  const std::vector<uint8_t> image = ScanAll(bars, 4099);
  ASSERT_EQ(image.size(), 650u * 3 * 75);
  auto pixel = [&](uint32_t i, uint32_t line) {
    const uint8_t *p = image.data() + (line * 650 + i) * 3;
    return Rgb{p[0], p[1], p[2]};
  };
  EXPECT_EQ(pixel(10, 40), (Rgb{255, 255, 255}));
  EXPECT_EQ(pixel(100, 40), (Rgb{255, 255, 0}));
  EXPECT_EQ(pixel(450, 40), (Rgb{255, 0, 0}));
  EXPECT_EQ(pixel(560, 40), (Rgb{0, 0, 255}));
  EXPECT_EQ(pixel(640, 74), (Rgb{0, 0, 0}));
  // The same image in other pieces is the same image.
  EXPECT_EQ(ScanAll(bars, 1), image);
  EXPECT_EQ(ScanAll(bars, 65536), image);
}

TEST_F(ScannerScan, GreyRampRunsFromBlackToWhiteAndLineArtThresholdsIt) {
  const Window ramp{.resolution = 50, .x = 1200, .y = 2160, .width = 7800, .length = 480};
  const std::vector<uint8_t> grey = ScanAll(ramp, 1000);
  ASSERT_EQ(grey.size(), 325u * 20);
  EXPECT_LE(grey[0], 2);
  EXPECT_GE(grey[324], 253);
  for (uint32_t i = 1; i < 325; ++i) EXPECT_GE(grey[i], grey[i - 1]) << i;

  Window lineArt = ramp;
  lineArt.composition = kCompositionLineArt;
  lineArt.bits = 1;
  const std::vector<uint8_t> bits = ScanAll(lineArt, 7);
  ASSERT_EQ(bits.size(), 41u * 20);  // 325 pixels padded to 41 bytes a line
  EXPECT_EQ(bits[0], 0xFF);          // black at the dark end
  EXPECT_EQ(bits[39], 0x00);         // white at the light end
}

// A sample under the window's brightness and contrast, worked out apart from
// the bench: the distance from the middle grey scaled by c / (256 - c), then
// (b - 128) / 255 of the scale added, rounded half up, held on the scale; 0
// for either is the scanner's default, 128.
uint32_t Expected(uint32_t v, uint32_t top, uint8_t b, uint8_t c) {
  const double contrast = c == 0 ? 128 : c, brightness = b == 0 ? 128 : b;
  const double scaled = (2.0 * v - top) * contrast / (256 - contrast);
  const double shifted = (top + scaled) / 2 + (brightness - 128) * top / 255;
  return static_cast<uint32_t>(std::clamp(std::floor(shifted + 0.5), 0.0, double(top)));
}

TEST_F(ScannerScan, BrightnessAndContrastShiftAndScaleGreyAndColourSamples) {
  // The grey ramp, the colour bars and the hue ramp, in every depth; each
  // sample as the same window without the controls gives it, then changed.
  const Window bands{.resolution = 50, .x = 1200, .y = 2100, .width = 7800, .length = 2700};
  const struct {
    uint8_t composition, bits;
  } formats[] = {{kCompositionGrey, 8},
                 {kCompositionGrey, 16},
                 {kCompositionColour, 24},
                 {kCompositionColour, 48}};
  const struct {
    uint8_t brightness, contrast;
  } controls[] = {{0, 0}, {128, 128}, {200, 0}, {1, 0},    {0, 255},
                  {0, 1}, {0, 160},   {60, 90}, {255, 255}};
  for (const auto &f : formats) {
    Window w = bands;
    w.composition = f.composition;
    w.bits = f.bits;
    const std::vector<uint8_t> plain = ScanAll(w, 65536);
    const bool wide = f.bits == 16 || f.bits == 48;
    const uint32_t top = wide ? 65535 : 255;
    for (const auto &k : controls) {
      w.brightness = k.brightness;
      w.contrast = k.contrast;
      const std::vector<uint8_t> image = ScanAll(w, 65536);
      ASSERT_EQ(image.size(), plain.size());
      int wrong = 0;
      for (size_t i = 0; i < image.size() && wrong < 3; i += wide ? 2 : 1) {
        const uint32_t v = wide ? uint32_t{plain[i]} << 8 | plain[i + 1] : plain[i];
        const uint32_t got = wide ? uint32_t{image[i]} << 8 | image[i + 1] : image[i];
        if (got != Expected(v, top, k.brightness, k.contrast)) {
          ADD_FAILURE() << int{f.bits} << " bits, brightness " << int{k.brightness} << ", contrast "
                        << int{k.contrast} << ": sample " << v << " gave " << got << ", not "
                        << Expected(v, top, k.brightness, k.contrast);
          ++wrong;
        }
      }
    }
  }
  // At the extremes: contrast 255 leaves black and white, brightness 255 lifts
  // black to the middle grey.
  Window w = bands;
  w.contrast = 255;
  std::vector<uint8_t> image = ScanAll(w, 65536);
  EXPECT_TRUE(
      std::all_of(image.begin(), image.end(), [](uint8_t v) { return v == 0 || v == 255; }));
  w.contrast = 0;
  w.brightness = 255;
  image = ScanAll(w, 65536);
  EXPECT_EQ(*std::min_element(image.begin(), image.end()), 127);
}

TEST_F(ScannerScan, LineArtIsBlackWhereTheGreyIsBelowTheThreshold) {
  Window grey{.resolution = 50, .x = 1200, .y = 2100, .width = 7800, .length = 2700};
  const std::vector<uint8_t> plain = ScanAll(grey, 65536);
  const uint32_t pixels = 325, perLine = 41;
  for (const uint8_t threshold : {0, 1, 64, 128, 129, 200, 255}) {
    Window lineArt = grey;
    lineArt.composition = kCompositionLineArt;
    lineArt.bits = 1;
    lineArt.threshold = threshold;
    lineArt.brightness = 250;  // brightness and contrast leave line art alone
    lineArt.contrast = 20;
    const std::vector<uint8_t> bits = ScanAll(lineArt, 65536);
    ASSERT_EQ(bits.size(), perLine * (plain.size() / pixels));
    const uint32_t level = threshold == 0 ? 128 : threshold;
    int wrong = 0;
    for (size_t i = 0; i < plain.size() && wrong < 3; ++i) {
      const size_t line = i / pixels, x = i % pixels;
      const bool black = (bits[line * perLine + x / 8] >> (7 - x % 8) & 1) != 0;
      if (black != (plain[i] < level)) {
        ADD_FAILURE() << "threshold " << int{threshold} << ": grey " << int{plain[i]}
                      << (black ? " black" : " white");
        ++wrong;
      }
    }
  }
}

TEST_F(ScannerScan, EndOfImageGivesEomAndIliWithTheResidue) {
  const Window small{.resolution = 50, .width = 240, .length = 240};  // 10 by 10 grey
  ASSERT_EQ(SetWindow(WindowParameters(small)).status, kStatusGood);
  uint8_t buffer[64];
  EXPECT_EQ(Read(buffer, 10).status, kStatusCheckCondition) << "READ before SCAN";
  EXPECT_EQ(model.PendingSense()[2], kSenseIllegalRequest);
  EXPECT_EQ(model.PendingSense()[12], 0x2C);

  ASSERT_EQ(Scan().status, kStatusGood);
  ScsiAnswer a = Read(buffer, 60);
  EXPECT_EQ(a.status, kStatusGood);
  EXPECT_EQ(a.transferred, 60u);
  a = Read(buffer, 64);  // 40 left
  EXPECT_EQ(a.status, kStatusCheckCondition);
  EXPECT_EQ(a.transferred, 40u);
  EXPECT_EQ(a.sense[0], 0x70 | kSenseValid);
  EXPECT_EQ(a.sense[2], kSenseNoSense | kSenseEom | kSenseIli);
  EXPECT_EQ(Information(a), 24u);
  a = Read(buffer, 64);  // nothing left
  EXPECT_EQ(a.transferred, 0u);
  EXPECT_EQ(Information(a), 64u);

  // A READ that takes the last bytes exactly ends GOOD; the next one reports the end.
  ASSERT_EQ(Scan().status, kStatusGood);
  EXPECT_EQ(Read(buffer, 50).status, kStatusGood);
  EXPECT_EQ(Read(buffer, 50).status, kStatusGood);
  a = Read(buffer, 1);
  EXPECT_EQ(a.status, kStatusCheckCondition);
  EXPECT_EQ(a.sense[2], kSenseEom | kSenseIli);
  EXPECT_EQ(Information(a), 1u);
}

TEST_F(ScannerScan, BufferStatusCountsDownAndUnloadEndsTheScan) {
  ASSERT_EQ(SetWindow(WindowParameters({.resolution = 50, .width = 240, .length = 240})).status,
            kStatusGood);
  ASSERT_EQ(Scan().status, kStatusGood);
  const uint8_t status[10] = {0x34, 0, 0, 0, 0, 0, 0, 0, 10, 0};
  uint8_t answer[10] = {};
  ASSERT_EQ(model.Execute(status, 10, DataDirection::In, answer, 10).transferred, 10u);
  EXPECT_EQ(answer[9], 100);  // scan data buffer filled: the whole 10 by 10 image
  uint8_t buffer[30];
  Read(buffer, 30);
  model.Execute(status, 10, DataDirection::In, answer, 10);
  EXPECT_EQ(answer[9], 70);

  const uint8_t unload[10] = {0x31, 0x00};
  EXPECT_EQ(model.Execute(unload, 10, DataDirection::None, nullptr, 0).status, kStatusGood);
  EXPECT_EQ(Read(buffer, 30).status, kStatusCheckCondition);
  EXPECT_EQ(model.PendingSense()[12], 0x2C);
}

TEST_F(ScannerScan, GetWindowReadsBackTheWindowSet) {
  const auto set = WindowParameters({.resolution = 300,
                                     .x = 600,
                                     .y = 1200,
                                     .width = 2400,
                                     .length = 3600,
                                     .composition = kCompositionColour,
                                     .bits = 48,
                                     .brightness = 90,
                                     .threshold = 7,
                                     .contrast = 200});
  ASSERT_EQ(SetWindow(set).status, kStatusGood);
  const uint8_t cdb[10] = {0x25, 0x01, 0, 0, 0, 0, 0, 0, 48, 0};
  std::array<uint8_t, 48> got{};
  ASSERT_EQ(model.Execute(cdb, 10, DataDirection::In, got.data(), 48).transferred, 48u);
  EXPECT_EQ(got[1], 46);  // window data length
  EXPECT_EQ(std::vector(got.begin() + 6, got.end()), std::vector(set.begin() + 6, set.end()));
  EXPECT_EQ(model.Window().PixelsPerLine(), 600u);
  EXPECT_EQ(model.Window().Lines(), 900u);
}

struct BadWindow {
  const char *what;
  Window window;
  uint32_t field;  // byte of the parameter list the sense points at
};

TEST_F(ScannerScan, RefusesABadWindowWithTheFieldThatIsWrong) {
  const BadWindow cases[] = {
      {"resolution 0", {.resolution = 0}, 8 + 2},
      {"resolution 2400", {.resolution = 2400}, 8 + 2},
      {"left edge off the bed", {.x = 10200}, 8 + 6},
      {"top edge off the bed", {.y = 14040}, 8 + 10},
      {"zero width", {.width = 0}, 8 + 14},
      {"wider than the bed", {.x = 1200, .width = 9600}, 8 + 14},
      {"longer than the bed", {.length = 14041}, 8 + 18},
      {"narrower than a pixel", {.resolution = 50, .width = 20}, 8 + 14},
      {"halftone", {.composition = 1, .bits = 1}, 8 + 25},
      {"grey at 1 bit", {.composition = kCompositionGrey, .bits = 1}, 8 + 26},
      {"colour at 8 bits", {.composition = kCompositionColour, .bits = 8}, 8 + 26},
  };
  for (const BadWindow &c : cases) {
    const ScsiAnswer a = SetWindow(WindowParameters(c.window));
    ASSERT_EQ(a.status, kStatusCheckCondition) << c.what;
    EXPECT_EQ(a.sense[2], kSenseIllegalRequest) << c.what;
    EXPECT_EQ(a.sense[12], 0x26) << c.what;  // invalid field in parameter list
    EXPECT_EQ(a.sense[15], 0x80) << c.what;  // field pointer valid, in the parameter list
    EXPECT_EQ(uint32_t{a.sense[16]} << 8 | a.sense[17], c.field) << c.what;
  }
  auto p = WindowParameters({});
  p[8] = 1;  // window identifier 1
  EXPECT_EQ(SetWindow(p).sense[17], 8);
  p = WindowParameters({});
  p[8 + 32] = 1;  // compression
  EXPECT_EQ(SetWindow(p).sense[17], 8 + 32);
  p = WindowParameters({});
  p[7] = 20;  // descriptor shorter than the standard's 40 bytes
  EXPECT_EQ(SetWindow(p).sense[17], 6);
  const ScsiAnswer shortList = SetWindow(WindowParameters({}), 30);
  EXPECT_EQ(shortList.sense[12], 0x1A);  // parameter list length error
  // A refused window leaves the one before it.
  EXPECT_EQ(model.Window().xResolution, 100);
  EXPECT_EQ(model.Window().width, 10200u);
}

}  // namespace
}  // namespace scn::bench
