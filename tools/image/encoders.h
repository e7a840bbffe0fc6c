// Inside the image library: the page bookkeeping every writer shares, the
// deflate of PNG rows that PNG and a PDF's Flate images share, and each
// format's writer.
#pragma once

#include <zlib.h>

#include <functional>
#include <vector>

#include "image/writer.h"

namespace scn::tools::image {

// The order of a document's calls, checked once for every format: a page
// begun, its lines (no more than it holds), ended or abandoned; Finish once.
// The formats implement the On* steps.
class WriterBase : public ImageWriter {
 public:
  bool BeginPage(const ImageShape &shape, std::string &error) final;
  bool WriteLines(const uint8_t *lines, uint32_t count, std::string &error) final;
  bool EndPage(std::string &error) final;
  bool AbandonPage(std::string &error) final;
  bool Finish(std::string &error) final;
  bool LinesPut(uint64_t bytes, std::string &error) override;
  uint32_t PagesEnded() const final { return pages_; }

 protected:
  explicit WriterBase(bool holdsPages) : holdsPages_(holdsPages) {}
  virtual bool OnBegin(std::string &error) = 0;
  virtual bool OnLines(const uint8_t *lines, uint32_t count, std::string &error) = 0;
  virtual bool OnEnd(std::string &error) = 0;
  virtual bool OnAbandon(std::string &error) = 0;
  virtual bool OnFinish(std::string &error) = 0;
  ImageShape shape_;

 private:
  bool holdsPages_;
  bool inPage_ = false;
  bool finished_ = false;
  uint32_t lines_ = 0;
  uint32_t pages_ = 0;
  uint64_t putBytes_ = 0;  // of a page whose lines the caller put in the sink
};

// PNG's image data: each line with the filter byte Sub (each byte less the
// same byte of the pixel before), deflated by zlib at its fastest level. One
// subtraction a byte already turns the flat areas and ramps of a scan into
// runs deflate packs well. A PDF's Flate image with /Predictor 11 is the
// same stream. Line art may be inverted on the way (PNG's and PDF's grey
// have 0 black). Output leaves through the callback in pieces of at most
// 256 KiB.
class RowDeflater {
 public:
  using Output = std::function<bool(const uint8_t *data, size_t length)>;
  RowDeflater() = default;
  RowDeflater(const RowDeflater &) = delete;
  RowDeflater &operator=(const RowDeflater &) = delete;
  ~RowDeflater();
  bool Start(const ImageShape &shape, bool invert, Output output);
  bool Row(const uint8_t *line);
  bool Finish();  // the rest of the stream, then the deflater stops
  void Stop();

 private:
  bool Deflate(int flush);

  static constexpr size_t kOutputSize = 256 * 1024;
  z_stream stream_{};
  bool running_ = false;
  Output output_;
  std::vector<uint8_t> row_;  // the filter byte, then the filtered line
  std::vector<uint8_t> out_;
  size_t pixelBytes_ = 1;  // the distance Sub looks back, at least a byte
  uint8_t flip_ = 0;
};

// A sink that counts what goes through it to another.
class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(ByteSink &to) : to_(to) {}
  bool Write(const uint8_t *data, size_t length) override {
    count_ += length;
    return to_.Write(data, length);
  }
  uint64_t Count() const { return count_; }

 private:
  ByteSink &to_;
  uint64_t count_ = 0;
};

// One page's JPEG image (libjpeg), written to a sink as lines arrive: line
// art as 8-bit grey (black 0, white 255), 16-bit samples reduced to their
// high byte, the resolution as the JFIF density.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder &) = delete;
  JpegEncoder &operator=(const JpegEncoder &) = delete;
  bool Start(const ImageShape &shape, int quality, ByteSink &sink, std::string &error);
  bool Lines(const uint8_t *lines, uint32_t count, std::string &error);
  bool Finish(std::string &error);
  void Abort();
  struct State;

 private:
  std::unique_ptr<State> state_;
};

bool JpegAvailable();
bool TiffAvailable();

std::unique_ptr<ImageWriter> CreatePnmWriter(ByteSink &sink);
std::unique_ptr<ImageWriter> CreatePngWriter(ByteSink &sink);
std::unique_ptr<ImageWriter> CreateJpegWriter(const EncodeOptions &options, ByteSink &sink);
std::unique_ptr<ImageWriter> CreatePdfWriter(const EncodeOptions &options, ByteSink &sink);
std::unique_ptr<ImageWriter> CreateTiffWriter(SeekableSink &sink);

void Put32(uint8_t *to, uint32_t value);
// Sets the text of a failed write to the sink; false.
bool WriteFailed(std::string &error);

}  // namespace scn::tools::image
