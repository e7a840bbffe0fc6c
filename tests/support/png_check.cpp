/*
 * Writes synthetic pages through the tools image writer and checks the resulting PNG files with a
 * small decoder of its own, which leans on zlib only for inflating and for CRCs. PngRoundTrip
 * drives it: it fills a page with a pattern, writes and closes the file, then has ReadPng parse it
 * and compares header, resolution and samples with what was sent. ReadPng walks the chunks, joins
 * the IDAT data and passes it through Inflate and then Unfilter, which leaves plain lines in the
 * image's rows. Sample reads both the decoded and the sent page, so the two are compared by the
 * same rules.
 */
#include "support/png_check.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace scn::test {

namespace {

// PNG integers are big-endian: the bytes 00 00 2E 23 give 11811. Widening each byte before its
// shift keeps a high first byte out of the sign bit of an int.
uint32_t Get32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool ReadFile(const std::string &path, std::vector<uint8_t> &bytes) {
  // Binary mode matters on Windows, where text mode would translate line ends and corrupt the
  // data.
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  uint8_t buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(file);
  return true;
}

// Picks whichever neighbour lies closest to a + b - c, with ties going to a, then b. For a = 10, b
// = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and the result is 20.
uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Undoes the five filter types line by line, in place into image.rows.
bool Unfilter(const std::vector<uint8_t> &filtered, PngImage &image, std::string &why) {
  const size_t n = image.BytesPerLine();
  const uint32_t channels = image.colourType == 2 ? 3 : 1;
  // The distance in bytes to the matching byte of the pixel on the left: 6 for 16-bit colour, and
  // 1 when several pixels share a byte.
  const size_t back = image.depth < 8 ? 1 : channels * image.depth / 8;
  // Each line carries one filter type byte ahead of its data, so 5 lines of 2 bytes take 15. The
  // indexing in the loop below relies on this size.
  if (filtered.size() != (n + 1) * image.height) {
    why = "inflated to " + std::to_string(filtered.size()) + " bytes, not " +
          std::to_string((n + 1) * image.height);
    return false;
  }
  image.rows.assign(n * image.height, 0);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t type = filtered[y * (n + 1)];
    const uint8_t *in = &filtered[y * (n + 1) + 1];
    uint8_t *out = &image.rows[y * n];
    const uint8_t *up = y == 0 ? nullptr : out - n;
    for (size_t i = 0; i < n; ++i) {
      // Neighbours come from the output, not the filtered input, so bytes must be restored left to
      // right and top to bottom. Those outside the image count as 0.
      const int a = i >= back ? out[i - back] : 0;
      const int b = up != nullptr ? up[i] : 0;
      const int c = i >= back && up != nullptr ? up[i - back] : 0;
      int predictor = 0;
      switch (type) {
        case 0:
          predictor = 0;
          break;
        case 1:
          predictor = a;
          break;
        case 2:
          predictor = b;
          break;
        case 3:
          // The sum is taken as int and so does not wrap at 8 bits: 200 and 100 average to 150.
          predictor = (a + b) / 2;
          break;
        case 4:
          predictor = Paeth(a, b, c);
          break;
        default:
          why = "line " + std::to_string(y) + " has filter type " + std::to_string(type);
          return false;
      }
      // The cast makes the addition modulo 256, as the filters require: 250 + 10 gives 4.
      out[i] = static_cast<uint8_t>(in[i] + predictor);
    }
  }
  return true;
}

bool Inflate(const std::vector<uint8_t> &compressed, std::vector<uint8_t> &out, std::string &why) {
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return false;
  s.next_in = const_cast<Bytef *>(compressed.data());
  s.avail_in = static_cast<uInt>(compressed.size());
  uint8_t buffer[65536];
  int result = Z_OK;
  // Cut-off input cannot loop forever: once inflate can make no progress it returns Z_BUF_ERROR,
  // which ends the loop.
  while (result == Z_OK) {
    s.next_out = buffer;
    s.avail_out = sizeof buffer;
    result = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - s.avail_out));
  }
  // Bytes left over after the end of the stream count as a failure too.
  const bool whole = result == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  if (!whole) why = "the image data is no whole zlib stream (" + std::to_string(result) + ")";
  return whole;
}

}  // namespace

size_t PngImage::BytesPerLine() const {
  const uint32_t channels = colourType == 2 ? 3 : 1;
  // Rounds up to whole bytes: 13 one-bit pixels take (13 + 7) / 8 = 2.
  return (size_t{width} * channels * depth + 7) / 8;
}

// The caller keeps x, y and channel in range, as nothing is checked here. One-bit samples start at
// the high bit, so index 10 is byte 1 shifted right by 5. Any depth other than 1 or 8 is read as
// 16 bits, high byte first.
uint32_t PngImage::Sample(uint32_t x, uint32_t y, uint32_t channel) const {
  const uint8_t *line = &rows[y * BytesPerLine()];
  const uint32_t channels = colourType == 2 ? 3 : 1;
  const size_t index = size_t{x} * channels + channel;
  if (depth == 1) return (line[index / 8] >> (7 - index % 8)) & 1;
  if (depth == 8) return line[index];
  return uint32_t{line[2 * index]} << 8 | line[2 * index + 1];
}

// Pass a fresh image: dataChunks is counted up from the value it already has.
bool ReadPng(const std::string &path, PngImage &image, std::string &why) {
  std::vector<uint8_t> bytes;
  if (!ReadFile(path, bytes)) {
    why = "cannot read " + path;
    return false;
  }
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) {
    why = "no PNG signature";
    return false;
  }
  std::vector<uint8_t> compressed;
  std::vector<std::string> order;
  size_t at = 8;
  while (at < bytes.size()) {
    // Length, type and CRC take 4 bytes each, so even an empty chunk needs 12.
    if (bytes.size() - at < 12) {
      why = "a chunk is cut off at byte " + std::to_string(at);
      return false;
    }
    const uint32_t length = Get32(&bytes[at]);
    // The check above ensures that this subtraction cannot wrap, and subtracting avoids adding an
    // untested length to the position.
    if (bytes.size() - at - 12 < length) {
      why = "a chunk runs past the end of the file";
      return false;
    }
    const uint8_t *type = &bytes[at + 4];
    const uint8_t *data = type + 4;
    const std::string name(reinterpret_cast<const char *>(type), 4);
    // The CRC covers the type and the data but not the length field; the second call continues
    // from the first.
    const uLong crc = crc32(crc32(0, type, 4), data, length);
    if (crc != Get32(data + length)) {
      why = name + " has a wrong CRC";
      return false;
    }
    // Catches a sequence such as IDAT, pHYs, IDAT: one was seen before, yet the last chunk was
    // another.
    if (name == "IDAT" && !order.empty() && order.back() != "IDAT" &&
        std::find(order.begin(), order.end(), "IDAT") != order.end()) {
      why = "the IDAT chunks are not consecutive";
      return false;
    }
    order.push_back(name);
    if (name == "IHDR" && length == 13) {
      image.width = Get32(data);
      image.height = Get32(data + 4);
      image.depth = data[8];
      image.colourType = data[9];
      if (data[10] != 0 || data[11] != 0 || data[12] != 0) {
        why = "IHDR asks for another compression, filter method or interlace";
        return false;
      }
    } else if (name == "pHYs" && length == 9) {
      image.hasPhysical = true;
      image.pixelsPerMetreX = Get32(data);
      image.pixelsPerMetreY = Get32(data + 4);
      image.unit = data[8];
    } else if (name == "IDAT") {
      ++image.dataChunks;
      compressed.insert(compressed.end(), data, data + length);
    }
    at += 12 + size_t{length};
  }
  if (order.empty() || order.front() != "IHDR" || order.back() != "IEND") {
    why = "IHDR is not first or IEND not last";
    return false;
  }
  std::vector<uint8_t> filtered;
  return Inflate(compressed, filtered, why) && Unfilter(filtered, image, why);
}

// The two numbers after each shape are the expected pixels per metre, the shape's last value
// divided by 0.0254 and rounded: 150 gives 5905.5, hence 5906. Zero means that no pHYs chunk may
// appear.
const std::vector<PngCase> kPngCases = {
    // line art: a width that leaves bits over in the last byte of a line
    {"line art 1-bit", {13, 5, 1, 1, 300}, 11811, 11811, false},
    {"grey 8-bit", {7, 4, 1, 8, 150}, 5906, 5906, false},
    {"grey 16-bit", {5, 3, 1, 16, 600}, 23622, 23622, false},
    {"colour 24-bit", {6, 4, 3, 8, 100}, 3937, 3937, false},
    {"colour 48-bit", {3, 3, 3, 16, 1200}, 47244, 47244, false},
    {"resolution not known", {4, 2, 1, 8, 0}, 0, 0, false},
    // 1.7 MB that deflate cannot pack: the data leaves in many chunks
    {"colour 24-bit, many chunks", {800, 700, 3, 8, 75}, 2953, 2953, true},
};

bool PngRoundTrip(const PngCase &c, const std::string &path, std::string &why) {
  const tools::ImageShape &shape = c.shape;
  const size_t n = shape.BytesPerLine();
  std::vector<uint8_t> image(n * shape.height);
  uint32_t noise = 12345;
  for (size_t i = 0; i < image.size(); ++i) {
    // Unsigned arithmetic wraps by definition, so the sequence is the same on every run. The top
    // byte is used because the low bits of such a generator repeat quickly.
    noise = noise * 1103515245u + 12345u;
    image[i] = c.noise ? static_cast<uint8_t>(noise >> 24)
                       : static_cast<uint8_t>(i * 37 + i / n * 11 + (i % 7 == 0 ? 200 : 0));
  }
  FILE *stream = std::fopen(path.c_str(), "wb");
  if (stream == nullptr) {
    why = "cannot create " + path;
    return false;
  }
  bool written = false;
  {
    // The sink is declared before the writer that uses it, so it is destroyed after it, and the
    // block ends both before the stream is closed.
    FileSink sink(stream);
    std::unique_ptr<tools::ImageWriter> file =
        tools::CreateImageWriter(tools::ImageFormat::Png, {}, sink, why);
    written = file != nullptr && file->BeginPage(shape, why);
    // Lines go in pairs, with min trimming the last batch: a height of 5 is sent as 2, 2 and 1.
    for (uint32_t y = 0; written && y < shape.height; y += 2)
      written = file->WriteLines(&image[y * n], std::min(2u, shape.height - y), why);
    written = written && file->EndPage(why) && file->Finish(why);
  }
  // Closing flushes buffered data and can fail by itself. It happens even after a failed write,
  // whose reason in why is then kept.
  if (std::fclose(stream) != 0 && written) {
    why = "closing " + path + " failed";
    written = false;
  }
  if (!written) return false;
  PngImage png;
  if (!ReadPng(path, png, why)) return false;
  if (png.width != shape.width || png.height != shape.height || png.depth != shape.depth ||
      png.colourType != (shape.channels == 3 ? 2 : 0)) {
    why = "IHDR says " + std::to_string(png.width) + " x " + std::to_string(png.height) +
          ", depth " + std::to_string(png.depth) + ", colour type " +
          std::to_string(png.colourType);
    return false;
  }
  // The chunk must be present exactly when a resolution is expected; unit 1 is the metre.
  if (png.hasPhysical != (c.pixelsPerMetreX != 0) ||
      (png.hasPhysical && (png.pixelsPerMetreX != c.pixelsPerMetreX ||
                           png.pixelsPerMetreY != c.pixelsPerMetreY || png.unit != 1))) {
    why = png.hasPhysical
              ? "pHYs says " + std::to_string(png.pixelsPerMetreX) + " x " +
                    std::to_string(png.pixelsPerMetreY) + " unit " + std::to_string(png.unit)
              : "no pHYs chunk";
    return false;
  }
  if (c.noise && png.dataChunks < 2) {
    why = "the image data came in one chunk";
    return false;
  }
  // Every sample as the scanner sent it; line art inverted (the scanner's 1 is
  // black, a grey PNG's 0).
  const PngImage sent{shape.width, shape.height, shape.depth, png.colourType, false, 0, 0, 0,
                      0,           image};
  // Going by samples rather than bytes leaves out the padding bits at the end of a line, 3 of them
  // for 13 one-bit pixels.
  for (uint32_t y = 0; y < shape.height; ++y)
    for (uint32_t x = 0; x < shape.width; ++x)
      for (uint32_t ch = 0; ch < shape.channels; ++ch) {
        const uint32_t expected =
            shape.depth == 1 ? 1 - sent.Sample(x, y, ch) : sent.Sample(x, y, ch);
        if (png.Sample(x, y, ch) != expected) {
          why = "sample " + std::to_string(ch) + " of pixel (" + std::to_string(x) + ", " +
                std::to_string(y) + ") is " + std::to_string(png.Sample(x, y, ch)) + ", not " +
                std::to_string(expected);
          return false;
        }
      }
  return true;
}

}  // namespace scn::test
