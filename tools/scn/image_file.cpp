#include "scn/image_file.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace scn::tools {

namespace {

bool EndsWith(const std::string &text, const char *tail) {
  const size_t n = std::strlen(tail);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != tail[i])
      return false;
  return true;
}

class FileBase : public ImageFile {
 public:
  FileBase(std::string path, FILE *file, const ImageShape &shape)
      : path_(std::move(path)), file_(file), shape_(shape) {}

 protected:
  bool FlushChecked(std::string &error) {
    errno = 0;
    if (std::fflush(file_) == 0 && !std::ferror(file_)) return true;
    error = "writing " + path_ + " failed: " + std::strerror(errno != 0 ? errno : EIO);
    return false;
  }

  std::string path_;
  FILE *file_;
  ImageShape shape_;
};

class PnmFile final : public FileBase {
 public:
  using FileBase::FileBase;
  bool Start() {
    const char *magic = shape_.depth == 1 ? "P4" : shape_.channels == 1 ? "P5" : "P6";
    if (shape_.depth == 1)
      return std::fprintf(file_, "%s\n%u %u\n", magic, shape_.width, shape_.height) > 0;
    return std::fprintf(file_, "%s\n%u %u\n%u\n", magic, shape_.width, shape_.height,
                        shape_.depth == 16 ? 65535u : 255u) > 0;
  }
  bool WriteLine(const uint8_t *line) override {
    const size_t n = shape_.BytesPerLine();
    return std::fwrite(line, 1, n, file_) == n;
  }
  bool Finish(std::string &error) override { return FlushChecked(error); }
};

// PNG written on zlib: the signature, IHDR, pHYs when the resolution is
// known, the image data as IDAT chunks, each written as soon as deflate has
// filled the output buffer, and IEND. A scan of any size holds one line and
// one output buffer. Speed over size: deflate's fastest level, and each line
// filtered with Sub (each byte less the same byte of the pixel before), which
// costs one subtraction a byte and already turns the flat areas and ramps of a
// scan into runs deflate packs well.
class PngFile final : public FileBase {
 public:
  PngFile(std::string path, FILE *file, const ImageShape &shape)
      : FileBase(std::move(path), file, shape),
        row_(1 + size_t{shape.BytesPerLine()}),
        output_(kOutputSize),
        pixelBytes_(shape.depth < 8 ? 1u : shape.channels * shape.depth / 8u) {}
  ~PngFile() override {
    if (deflating_) deflateEnd(&stream_);
  }

  bool Start(std::string &error) {
    if (deflateInit(&stream_, Z_BEST_SPEED) != Z_OK) {
      error = "cannot start the PNG image " + path_ + ": zlib refused to start";
      return false;
    }
    deflating_ = true;
    stream_.next_out = output_.data();
    stream_.avail_out = static_cast<uInt>(output_.size());

    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    uint8_t header[13];
    Put32(header, shape_.width);
    Put32(header + 4, shape_.height);
    header[8] = shape_.depth;
    header[9] = shape_.channels == 3 ? 2 : 0;  // colour type: RGB or grey
    header[10] = 0;                            // deflate
    header[11] = 0;                            // adaptive filtering, one filter byte a line
    header[12] = 0;                            // not interlaced
    bool ok = std::fwrite(kSignature, 1, sizeof kSignature, file_) == sizeof kSignature &&
              Chunk("IHDR", header, sizeof header);
    if (ok && shape_.resolution != 0) {
      uint8_t physical[9];
      Put32(physical, PixelsPerMetre(shape_.resolution));
      Put32(physical + 4, PixelsPerMetre(shape_.resolution));
      physical[8] = 1;  // the unit is the metre
      ok = Chunk("pHYs", physical, sizeof physical);
    }
    if (!ok) error = "writing " + path_ + " failed: " + std::strerror(errno);
    return ok;
  }

  bool WriteLine(const uint8_t *line) override {
    if (lines_ == shape_.height) return false;  // more lines than the header says
    const size_t n = row_.size() - 1;
    uint8_t *filtered = row_.data() + 1;
    row_[0] = 1;  // Sub
    // Line art goes in inverted: the scanner's 1 is black, a grey PNG's 0.
    const uint8_t flip = shape_.depth == 1 ? 0xFF : 0x00;
    const size_t lead = std::min<size_t>(pixelBytes_, n);
    for (size_t i = 0; i < lead; ++i) filtered[i] = line[i] ^ flip;
    for (size_t i = lead; i < n; ++i)
      filtered[i] = static_cast<uint8_t>((line[i] ^ flip) - (line[i - pixelBytes_] ^ flip));
    ++lines_;
    stream_.next_in = row_.data();
    stream_.avail_in = static_cast<uInt>(row_.size());
    return Deflate(Z_NO_FLUSH);
  }

  bool Finish(std::string &error) override {
    if (lines_ != shape_.height) {
      error = "the image " + path_ + " ended after " + std::to_string(lines_) + " of " +
              std::to_string(shape_.height) + " lines";
      return false;
    }
    if (!Deflate(Z_FINISH) || !Chunk("IEND", nullptr, 0)) {
      error = "writing " + path_ + " failed: " + std::strerror(errno != 0 ? errno : EIO);
      return false;
    }
    return FlushChecked(error);
  }

 private:
  static constexpr size_t kOutputSize = 256 * 1024;  // bytes of an IDAT chunk at most

  static void Put32(uint8_t *to, uint32_t value) {
    to[0] = static_cast<uint8_t>(value >> 24);
    to[1] = static_cast<uint8_t>(value >> 16);
    to[2] = static_cast<uint8_t>(value >> 8);
    to[3] = static_cast<uint8_t>(value);
  }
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
    return std::fwrite(head, 1, sizeof head, file_) == sizeof head &&
           (length == 0 || std::fwrite(data, 1, length, file_) == length) &&
           std::fwrite(tail, 1, sizeof tail, file_) == sizeof tail;
  }

  // Runs deflate on the pending input; every full output buffer becomes an
  // IDAT chunk, and with Z_FINISH so does the rest.
  bool Deflate(int flush) {
    for (;;) {
      const int result = deflate(&stream_, flush);
      if (result == Z_STREAM_ERROR) return false;
      const bool full = stream_.avail_out == 0;
      const bool done = flush == Z_FINISH && result == Z_STREAM_END;
      if (full || done) {
        const auto used = static_cast<uint32_t>(output_.size() - stream_.avail_out);
        if (used != 0 && !Chunk("IDAT", output_.data(), used)) return false;
        stream_.next_out = output_.data();
        stream_.avail_out = static_cast<uInt>(output_.size());
      }
      if (done) return true;
      if (flush != Z_FINISH && stream_.avail_in == 0 && !full) return true;
    }
  }

  z_stream stream_{};
  bool deflating_ = false;
  std::vector<uint8_t> row_;     // the filter byte, then the filtered line
  std::vector<uint8_t> output_;  // deflate's output: the next IDAT chunk
  size_t pixelBytes_;            // bytes a pixel, at least 1: the distance Sub looks back
  uint32_t lines_ = 0;
};

}  // namespace

bool FormatFromName(const std::string &path, ImageFormat &format) {
  if (EndsWith(path, ".png")) {
    format = ImageFormat::Png;
    return true;
  }
  for (const char *tail : {".pnm", ".pbm", ".pgm", ".ppm"}) {
    if (EndsWith(path, tail)) {
      format = ImageFormat::Pnm;
      return true;
    }
  }
  return false;
}

std::unique_ptr<ImageFile> CreateImageFile(FILE *file, const std::string &path, ImageFormat format,
                                           const ImageShape &shape, std::string &error) {
  if (format == ImageFormat::Pnm) {
    auto pnm = std::make_unique<PnmFile>(path, file, shape);
    if (!pnm->Start()) {
      error = "writing " + path + " failed: " + std::strerror(errno);
      return nullptr;
    }
    return pnm;
  }
  auto png = std::make_unique<PngFile>(path, file, shape);
  if (!png->Start(error)) return nullptr;
  return png;
}

}  // namespace scn::tools
