// Reading back the PNG images scn writes, with zlib and nothing of the writer:
// every chunk and its CRC, the header, the resolution, and the samples once
// inflated and unfiltered. Plain C++ on zlib, so that the Windows tests use it
// too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/writer.h"

namespace scn::test {

struct PngImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t depth = 0;
  uint8_t colourType = 0;  // 0 grey, 2 RGB
  bool hasPhysical = false;
  uint32_t pixelsPerMetreX = 0;
  uint32_t pixelsPerMetreY = 0;
  uint8_t unit = 0;
  uint32_t dataChunks = 0;    // IDAT chunks
  std::vector<uint8_t> rows;  // the unfiltered lines, without filter bytes

  size_t BytesPerLine() const;
  // A sample of a pixel (channel 0 for grey), whatever the depth.
  uint32_t Sample(uint32_t x, uint32_t y, uint32_t channel) const;
};

// Reads and checks a whole PNG file; false with the reason in why.
bool ReadPng(const std::string &path, PngImage &image, std::string &why);

// One image written through the image writers and read back.
struct PngCase {
  const char *what;
  tools::ImageShape shape;
  uint32_t pixelsPerMetreX, pixelsPerMetreY;  // 0: no pHYs chunk expected
  bool noise;  // samples that deflate cannot pack, so that many chunks come out
};

// The image modes scn writes, each with a resolution, and one without.
extern const std::vector<PngCase> kPngCases;

// Writes the case's image (a pattern of its own) to path, reads it back and
// holds every sample, the header and the resolution against what was written.
bool PngRoundTrip(const PngCase &c, const std::string &path, std::string &why);

// A sink into a stdio stream.
class FileSink final : public tools::ByteSink {
 public:
  explicit FileSink(FILE *stream) : stream_(stream) {}
  bool Write(const uint8_t *data, size_t length) override {
    return std::fwrite(data, 1, length, stream_) == length;
  }

 private:
  FILE *stream_;
};

}  // namespace scn::test
