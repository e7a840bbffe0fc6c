// PNM (PBM for line art, PGM for grey, PPM for colour: the scanner's bytes as
// they are) and PNG (deflated by zlib, with the scan's resolution).
#include <cstdio>
#include <cstring>

#include "image/encoders.h"

namespace scn::tools::image {

namespace {

class PnmWriter final : public WriterBase {
 public:
  explicit PnmWriter(ByteSink &sink) : WriterBase(false), sink_(sink) {}
  bool PassesLinesThrough() const override { return true; }

 private:
  bool OnBegin(std::string &error) override {
    char header[64];
    int n = 0;
    if (shape_.depth == 1)
      n = std::snprintf(header, sizeof header, "P4\n%u %u\n", shape_.width, shape_.height);
    else
      n = std::snprintf(header, sizeof header, "%s\n%u %u\n%u\n",
                        shape_.channels == 1 ? "P5" : "P6", shape_.width, shape_.height,
                        shape_.depth == 16 ? 65535u : 255u);
    return sink_.Write(reinterpret_cast<const uint8_t *>(header), static_cast<size_t>(n)) ||
           WriteFailed(error);
  }
  bool OnLines(const uint8_t *lines, uint32_t count, std::string &error) override {
    return sink_.Write(lines, size_t{shape_.BytesPerLine()} * count) || WriteFailed(error);
  }
  bool OnEnd(std::string &) override { return true; }
  bool OnAbandon(std::string &) override { return true; }
  bool OnFinish(std::string &) override { return true; }

  ByteSink &sink_;
};

// PNG: the signature, IHDR, pHYs when the resolution is known, the image
// data as IDAT chunks, each written as soon as deflate has filled its output
// buffer, and IEND. A page of any size holds one line and one output buffer.
class PngWriter final : public WriterBase {
 public:
  explicit PngWriter(ByteSink &sink) : WriterBase(false), sink_(sink) {}

 private:
  bool OnBegin(std::string &error) override {
    if (!deflater_.Start(shape_, true, [this](const uint8_t *data, size_t length) {
          return Chunk("IDAT", data, static_cast<uint32_t>(length));
        })) {
      error = "zlib refused to start";
      return false;
    }
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    uint8_t header[13];
    Put32(header, shape_.width);
    Put32(header + 4, shape_.height);
    header[8] = shape_.depth;
    header[9] = shape_.channels == 3 ? 2 : 0;  // colour type: RGB or grey
    header[10] = 0;                            // deflate
    header[11] = 0;                            // adaptive filtering, one filter byte a line
    header[12] = 0;                            // not interlaced
    bool ok = sink_.Write(kSignature, sizeof kSignature) && Chunk("IHDR", header, sizeof header);
    if (ok && shape_.resolution != 0) {
      uint8_t physical[9];
      Put32(physical, PixelsPerMetre(shape_.resolution));
      Put32(physical + 4, PixelsPerMetre(shape_.resolution));
      physical[8] = 1;  // the unit is the metre
      ok = Chunk("pHYs", physical, sizeof physical);
    }
    return ok || WriteFailed(error);
  }
  bool OnLines(const uint8_t *lines, uint32_t count, std::string &error) override {
    const size_t n = shape_.BytesPerLine();
    for (uint32_t i = 0; i < count; ++i)
      if (!deflater_.Row(lines + i * n)) return WriteFailed(error);
    return true;
  }
  bool OnEnd(std::string &error) override {
    return (deflater_.Finish() && Chunk("IEND", nullptr, 0)) || WriteFailed(error);
  }
  bool OnAbandon(std::string &) override {
    deflater_.Stop();
    return true;
  }
  bool OnFinish(std::string &) override { return true; }

  // Dots per inch in pixels per metre, rounded: 150 dpi is 5906.
  static uint32_t PixelsPerMetre(uint32_t dpi) {
    return static_cast<uint32_t>((uint64_t{dpi} * 10000 + 127) / 254);
  }

  bool Chunk(const char *type, const uint8_t *data, uint32_t length) {
    uint8_t head[8];
    Put32(head, length);
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (length != 0) crc = crc32(crc, data, length);
    uint8_t tail[4];
    Put32(tail, static_cast<uint32_t>(crc));
    return sink_.Write(head, sizeof head) && (length == 0 || sink_.Write(data, length)) &&
           sink_.Write(tail, sizeof tail);
  }

  ByteSink &sink_;
  RowDeflater deflater_;
};

}  // namespace

std::unique_ptr<ImageWriter> CreatePnmWriter(ByteSink &sink) {
  return std::make_unique<PnmWriter>(sink);
}
std::unique_ptr<ImageWriter> CreatePngWriter(ByteSink &sink) {
  return std::make_unique<PngWriter>(sink);
}

}  // namespace scn::tools::image
