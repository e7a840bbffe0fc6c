// Writing a scanned image to a file, line by line: PNG (deflated by zlib, with
// the scan's resolution) or PNM (PBM for line art, PGM for grey, PPM for
// colour).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace scn::tools {

enum class ImageFormat { Png, Pnm };

// The image as the scanner sends it: line art 1 bit a pixel, 1 black, the
// leftmost pixel in bit 7; grey and colour 8 or 16 bits a sample, big-endian,
// colour as R, G, B.
struct ImageShape {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t channels = 1;     // 1 or 3
  uint8_t depth = 8;        // bits a sample: 1, 8 or 16
  uint32_t resolution = 0;  // pixels per inch, across and down (0: not known)
  uint32_t BytesPerLine() const { return (width * channels * depth + 7) / 8; }
};

// The format a file name asks for: .png, or .pnm/.pbm/.pgm/.ppm; none for
// anything else.
bool FormatFromName(const std::string &path, ImageFormat &format);

class ImageFile {
 public:
  virtual ~ImageFile() = default;
  // Writes the next line (BytesPerLine bytes). false on an I/O error.
  virtual bool WriteLine(const uint8_t *line) = 0;
  // Completes the image and flushes it to the stream; false with the reason in error.
  virtual bool Finish(std::string &error) = 0;
};

// Starts an image on an open stream, which the caller keeps and closes; name
// is the file's name for messages. None with the reason in error.
std::unique_ptr<ImageFile> CreateImageFile(FILE *stream, const std::string &name,
                                           ImageFormat format, const ImageShape &shape,
                                           std::string &error);

}  // namespace scn::tools
