// The scan window of a bench scanner and the image it streams.
//
// A window is set and read back as a SCSI-2 scanner window descriptor (SET
// WINDOW, GET WINDOW): an 8-byte header whose bytes 6-7 give the length of each
// descriptor that follows, then descriptors of at least 40 bytes:
//
//   0      window identifier (this scanner has one window, 0)
//   2-3    x resolution, pixels per inch (50 to 1200)
//   4-5    y resolution, pixels per inch (50 to 1200)
//   6-9    upper left x     } in 1/1200 inch, the basic measurement unit;
//   10-13  upper left y     } the window must lie on the bed
//   14-17  width            } (10200 by 14040 units, 8.5 by 11.7 inches)
//   18-21  length           }
//   22     brightness (grey and colour)
//   23     threshold (line art: a pixel whose grey is below it is black)
//   24     contrast (grey and colour); each of the three 1 to 255, 0 the
//          scanner's default, the middle: 128 (brightness and contrast
//          change the samples as test_page::Adjust gives it)
//   25     image composition: 0 line art, 2 grey scale, 5 colour (RGB)
//   26     bits per pixel: 1 for line art; 8 or 16 for grey; 24 or 48 for colour
//   29     bit 7 RIF: reverse the image (white is 1 in line art, 0 elsewhere)
//   32     compression type: 0 (none) only
//   40     (vendor-unique, in descriptors of 41 bytes or more) the document
//          source: 0 the glass (flatbed), 1 the feeder, front sides only, 2 the
//          feeder, both sides of each sheet (duplex). A descriptor of 40 bytes
//          leaves the source as it was.
// All fields are big-endian; bytes not listed are kept and read back as 0.
//
// The image is the test page under the window, line by line from the top:
// pixelsPerLine = width * xResolution / 1200 and lines = length * yResolution /
// 1200 (both rounded down, at least 1). Line art packs eight pixels a byte, the
// leftmost in bit 7, 1 black, each line padded to whole bytes; grey and colour
// give one or two big-endian bytes per sample, 0 black, colour as R, G, B.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bench/test_page.h"

namespace scn::bench {

inline constexpr uint8_t kCompositionLineArt = 0;
inline constexpr uint8_t kCompositionGrey = 2;
inline constexpr uint8_t kCompositionColour = 5;

inline constexpr uint32_t kWindowHeaderLength = 8;
inline constexpr uint32_t kWindowDescriptorLength = 40;
// The descriptor of a scanner with a document feeder: the standard 40 bytes
// and 8 vendor-unique ones, the first the document source.
inline constexpr uint32_t kFeederDescriptorLength = 48;
inline constexpr uint32_t kSourceOffset = 40;

inline constexpr uint8_t kSourceFlatbed = 0;
inline constexpr uint8_t kSourceFeeder = 1;
inline constexpr uint8_t kSourceDuplex = 2;

struct ScanWindow {
  uint16_t xResolution = 100;
  uint16_t yResolution = 100;
  uint32_t upperLeftX = 0;
  uint32_t upperLeftY = 0;
  uint32_t width = test_page::kBedWidth;
  uint32_t length = test_page::kBedLength;
  uint8_t brightness = 0;
  uint8_t threshold = 0;
  uint8_t contrast = 0;
  uint8_t composition = kCompositionGrey;
  uint8_t bitsPerPixel = 8;
  bool reverse = false;
  uint8_t source = kSourceFlatbed;

  uint32_t PixelsPerLine() const;
  uint32_t Lines() const;
  uint32_t BytesPerLine() const;
  uint64_t ImageBytes() const { return uint64_t{BytesPerLine()} * Lines(); }
};

// Reads one window descriptor of length bytes (at least
// kWindowDescriptorLength). The offset of the first field the scanner cannot
// take, or none when the window is good (it is then written to window).
std::optional<uint32_t> ReadWindowDescriptor(const uint8_t *descriptor, uint32_t length,
                                             ScanWindow &window);
// Writes the window as a descriptor of length bytes (kWindowDescriptorLength,
// or kFeederDescriptorLength with the source).
void WriteWindowDescriptor(const ScanWindow &window, uint8_t *descriptor, uint32_t length);

// The image of one scan, rendered a line at a time as the host reads it.
class ImageStream {
 public:
  // label: the sheet's label printed on the page, empty on the glass.
  void Start(const ScanWindow &window, std::string label = {});
  void Stop();
  bool Scanning() const { return scanning_; }
  uint64_t Total() const { return total_; }
  uint64_t Remaining() const { return total_ - position_; }
  // Copies the next bytes of the image, at most n; returns how many.
  uint32_t Read(uint8_t *out, uint32_t n);

 private:
  void Render(uint32_t line);

  ScanWindow window_;
  bool scanning_ = false;
  uint64_t total_ = 0;
  uint64_t position_ = 0;
  uint32_t rendered_ = UINT32_MAX;  // the line in line_
  std::vector<uint8_t> line_;
  test_page::Renderer renderer_;
};

}  // namespace scn::bench
