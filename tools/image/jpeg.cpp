// JPEG through libjpeg-turbo's libjpeg API: each line handed to
// jpeg_write_scanlines as it arrives, the compressed data leaving through a
// destination of 64 KiB into the sink. Builds without libjpeg (the Windows
// cross builds) have no JPEG.
#include "image/encoders.h"

#if defined(SCN_IMAGE_JPEG)
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#endif

namespace scn::tools::image {

#if defined(SCN_IMAGE_JPEG)

namespace {

// A page whose compressed data is larger than this reaches the sink in several writes, and a
// smaller one in a single write from TermDestination.
constexpr size_t kDestinationSize = 64 * 1024;

// libjpeg reports a fault by calling error_exit, which must not return: it
// jumps back to the call into libjpeg (no C++ object lives in between).
struct ErrorManager {
  // Must stay the first member: libjpeg holds only a pointer to this base, and ErrorExit casts it
  // back to the whole ErrorManager.
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// The text is formatted into the manager before the jump, so the caller can still read it once
// setjmp has returned 1.
void ErrorExit(j_common_ptr info) {
  auto *manager = reinterpret_cast<ErrorManager *>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

// Takes the place of libjpeg's default, which prints to stderr.
void NoMessage(j_common_ptr) {}

// As with ErrorManager, base comes first so that the callbacks can cast info->dest back.
struct Destination {
  jpeg_destination_mgr base;
  ByteSink *sink;
  bool failed;
  uint8_t buffer[kDestinationSize];
};

void InitDestination(j_compress_ptr info) {
  auto *d = reinterpret_cast<Destination *>(info->dest);
  d->base.next_output_byte = d->buffer;
  d->base.free_in_buffer = kDestinationSize;
}

// libjpeg calls this with the buffer full, so all of it is written whatever free_in_buffer says.
// Returning TRUE lets compression go on; FALSE would suspend it and leave a scanline untaken.
boolean EmptyBuffer(j_compress_ptr info) {
  auto *d = reinterpret_cast<Destination *>(info->dest);
  // A failed write is noted and the data dropped: the writer reports it.
  if (!d->failed && !d->sink->Write(d->buffer, kDestinationSize)) d->failed = true;
  d->base.next_output_byte = d->buffer;
  d->base.free_in_buffer = kDestinationSize;
  return TRUE;
}

// Runs from jpeg_finish_compress and writes the partly filled buffer: with 65000 of the 65536
// bytes still free, 536 go out.
void TermDestination(j_compress_ptr info) {
  auto *d = reinterpret_cast<Destination *>(info->dest);
  const size_t used = kDestinationSize - d->base.free_in_buffer;
  if (!d->failed && used != 0 && !d->sink->Write(d->buffer, used)) d->failed = true;
}

}  // namespace

// Lives on the heap at a fixed address, since info points into it through err and dest.
struct JpegEncoder::State {
  jpeg_compress_struct info{};
  ErrorManager error{};
  Destination destination{};
  bool created = false;
  bool started = false;
  ImageShape shape;
  std::vector<uint8_t> row;  // a line as 8-bit samples, where it is not one already
};

namespace {

// The libjpeg calls, each behind setjmp: false with libjpeg's message.
bool StartCompress(JpegEncoder::State &s, const ImageShape &stored, int quality) {
  // A jump target is valid only while the function that called setjmp is running, so each wrapper
  // sets its own.
  if (setjmp(s.error.jump) != 0) return false;
  s.info.image_width = stored.width;
  s.info.image_height = stored.height;
  s.info.input_components = stored.channels;
  s.info.in_color_space = stored.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
  // Reads in_color_space, so that is set before; it also resets quality and density, so those are
  // set after.
  jpeg_set_defaults(&s.info);
  jpeg_set_quality(&s.info, quality, TRUE);
  s.info.dct_method = JDCT_ISLOW;
  s.info.write_JFIF_header = TRUE;
  // The JFIF density fields hold 16 bits. An unknown or larger resolution leaves the default,
  // which gives no unit.
  if (stored.resolution != 0 && stored.resolution <= 65535) {
    s.info.density_unit = 1;  // dots per inch
    s.info.X_density = static_cast<UINT16>(stored.resolution);
    s.info.Y_density = static_cast<UINT16>(stored.resolution);
  }
  // TRUE writes the full tables into each image, so every page of a PDF decodes on its own.
  jpeg_start_compress(&s.info, TRUE);
  return true;
}

bool WriteScanline(JpegEncoder::State &s, const uint8_t *row) {
  if (setjmp(s.error.jump) != 0) return false;
  JSAMPROW rows[1] = {const_cast<JSAMPLE *>(row)};
  return jpeg_write_scanlines(&s.info, rows, 1) == 1;
}

// libjpeg raises an error here if fewer lines were written than the height given to Start.
bool FinishCompress(JpegEncoder::State &s) {
  if (setjmp(s.error.jump) != 0) return false;
  jpeg_finish_compress(&s.info);
  return true;
}

}  // namespace

JpegEncoder::JpegEncoder() : state_(std::make_unique<State>()) {}

JpegEncoder::~JpegEncoder() {
  if (state_->created) jpeg_destroy_compress(&state_->info);
}

bool JpegEncoder::Start(const ImageShape &shape, int quality, ByteSink &sink, std::string &error) {
  State &s = *state_;
  // The compressor is created once and reused by later pages. jpeg_create_compress clears the
  // struct except for err, so err is set before it and dest after.
  if (!s.created) {
    s.info.err = jpeg_std_error(&s.error.base);
    s.error.base.error_exit = ErrorExit;
    s.error.base.output_message = NoMessage;
    if (setjmp(s.error.jump) != 0) {
      error = std::string("libjpeg: ") + s.error.message;
      return false;
    }
    jpeg_create_compress(&s.info);
    s.created = true;
    s.destination.base.init_destination = InitDestination;
    s.destination.base.empty_output_buffer = EmptyBuffer;
    s.destination.base.term_destination = TermDestination;
    s.info.dest = &s.destination.base;
  }
  if (shape.width > JPEG_MAX_DIMENSION || shape.height > JPEG_MAX_DIMENSION) {
    error = "a JPEG image is at most " + std::to_string(JPEG_MAX_DIMENSION) + " pixels a side";
    return false;
  }
  s.destination.sink = &sink;
  s.destination.failed = false;
  s.shape = shape;
  ImageShape stored = shape;
  stored.depth = 8;
  // Stays empty for 8-bit input, whose lines go to libjpeg uncopied; otherwise it has one byte a
  // sample, and its size bounds the loops in Lines.
  s.row.assign(shape.depth == 8 ? 0 : size_t{shape.width} * shape.channels, 0);
  if (!StartCompress(s, stored, quality)) {
    error = std::string("libjpeg: ") + s.error.message;
    Abort();
    return false;
  }
  s.started = true;
  return true;
}

bool JpegEncoder::Lines(const uint8_t *lines, uint32_t count, std::string &error) {
  State &s = *state_;
  const size_t bytes = s.shape.BytesPerLine();
  for (uint32_t y = 0; y < count; ++y) {
    const uint8_t *line = lines + y * bytes;
    const uint8_t *row = line;
    if (s.shape.depth == 16) {
      // Samples arrive high byte first and are cut, not rounded: 0x12FF becomes 0x12.
      for (size_t i = 0; i < s.row.size(); ++i) s.row[i] = line[2 * i];  // the high byte
      row = s.row.data();
    } else if (s.shape.depth == 1) {
      // The leftmost pixel is the top bit: pixel 10 is byte 1 shifted right by 5. A set bit is
      // black and becomes 0.
      for (size_t x = 0; x < s.row.size(); ++x)
        s.row[x] = (line[x >> 3] >> (7 - (x & 7)) & 1) != 0 ? 0 : 255;
      row = s.row.data();
    }
    if (!WriteScanline(s, row)) {
      error = std::string("libjpeg: ") + s.error.message;
      return false;
    }
    // The destination callbacks cannot return an error, so a failed write is picked up here after
    // the line that caused it.
    if (s.destination.failed) return WriteFailed(error);
  }
  return true;
}

bool JpegEncoder::Finish(std::string &error) {
  State &s = *state_;
  s.started = false;
  if (!FinishCompress(s)) {
    error = std::string("libjpeg: ") + s.error.message;
    // Resets the compressor but keeps it allocated, so Start can be called again.
    jpeg_abort_compress(&s.info);
    return false;
  }
  // The last buffer is written during FinishCompress, so its failure shows only now.
  return !s.destination.failed || WriteFailed(error);
}

// Data still in the buffer is dropped, as TermDestination does not run. PdfWriter counts the
// stream's length after this call, so the count covers just the bytes that went out.
void JpegEncoder::Abort() {
  if (state_->created) jpeg_abort_compress(&state_->info);
  state_->started = false;
}

bool JpegAvailable() { return true; }

namespace {

class JpegWriter final : public WriterBase {
 public:
  JpegWriter(const EncodeOptions &options, ByteSink &sink)
      : WriterBase(false), quality_(options.quality), sink_(sink) {}

 private:
  bool OnBegin(std::string &error) override {
    return encoder_.Start(shape_, quality_, sink_, error);
  }
  bool OnLines(const uint8_t *lines, uint32_t count, std::string &error) override {
    return encoder_.Lines(lines, count, error);
  }
  bool OnEnd(std::string &error) override { return encoder_.Finish(error); }
  bool OnAbandon(std::string &) override {
    encoder_.Abort();
    return true;
  }
  // Nothing is left to write: OnEnd has already completed the JPEG stream.
  bool OnFinish(std::string &) override { return true; }

  int quality_;
  ByteSink &sink_;
  JpegEncoder encoder_;
};

}  // namespace

std::unique_ptr<ImageWriter> CreateJpegWriter(const EncodeOptions &options, ByteSink &sink) {
  return std::make_unique<JpegWriter>(options, sink);
}

#else  // no libjpeg

struct JpegEncoder::State {};
JpegEncoder::JpegEncoder() : state_(std::make_unique<State>()) {}
JpegEncoder::~JpegEncoder() = default;
// A PDF page that needs JPEG fails with this text, while line art and pdfFlate pages never call
// it.
bool JpegEncoder::Start(const ImageShape &, int, ByteSink &, std::string &error) {
  error = "this build has no JPEG encoder";
  return false;
}
bool JpegEncoder::Lines(const uint8_t *, uint32_t, std::string &) { return false; }
bool JpegEncoder::Finish(std::string &) { return false; }
void JpegEncoder::Abort() {}
bool JpegAvailable() { return false; }
// Callers get null here, which JpegAvailable tells them beforehand.
std::unique_ptr<ImageWriter> CreateJpegWriter(const EncodeOptions &, ByteSink &) { return nullptr; }

#endif

}  // namespace scn::tools::image
