/*
 * Turns a file name, a word or a MIME type into an ImageFormat, answers what a format can hold,
 * and creates the writer that encodes pages into a sink. WriterBase keeps the order of calls for
 * the encoders: BeginPage, lines through WriteLines or LinesPut, EndPage or AbandonPage, and at
 * last Finish. It tracks this in inPage_, finished_, lines_ and pages_, and leaves the format's
 * own work to hooks such as OnLines. RowDeflater is a zlib stream fed a row at a time, whose
 * output goes to a callback in full buffers until Finish sends the rest.
 */
#include "image/writer.h"

#include <cctype>
#include <cstring>

#include "image/encoders.h"

namespace scn::tools {

namespace {

// Only text is folded to lower case, so tail must already be in lower case. With "a.PNG" and
// ".png", n is 4 and the comparison starts at index 1.
bool EndsWith(const std::string &text, const char *tail) {
  const size_t n = std::strlen(tail);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != tail[i])
      return false;
  return true;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

bool FormatFromName(const std::string &path, ImageFormat &format) {
  static const struct {
    const char *tail;
    ImageFormat format;
  } kTails[] = {{".png", ImageFormat::Png},   {".pnm", ImageFormat::Pnm},
                {".pbm", ImageFormat::Pnm},   {".pgm", ImageFormat::Pnm},
                {".ppm", ImageFormat::Pnm},   {".jpg", ImageFormat::Jpeg},
                {".jpeg", ImageFormat::Jpeg}, {".tif", ImageFormat::Tiff},
                {".tiff", ImageFormat::Tiff}, {".pdf", ImageFormat::Pdf}};
  // No tail is the end of another one, so the order of the table does not matter. Without a match,
  // format keeps the value it had.
  for (const auto &t : kTails) {
    if (EndsWith(path, t.tail)) {
      format = t.format;
      return true;
    }
  }
  return false;
}

// Takes fewer spellings than FormatFromName: "pnm" stands for the whole family, and "pgm" is
// refused here though the name "x.pgm" is accepted.
bool FormatFromWord(std::string_view word, ImageFormat &format) {
  const std::string w = Lower(word);
  if (w == "png")
    format = ImageFormat::Png;
  else if (w == "pnm")
    format = ImageFormat::Pnm;
  else if (w == "jpeg" || w == "jpg")
    format = ImageFormat::Jpeg;
  else if (w == "tiff" || w == "tif")
    format = ImageFormat::Tiff;
  else if (w == "pdf")
    format = ImageFormat::Pdf;
  else
    return false;
  return true;
}

bool FormatFromMimeType(std::string_view type, ImageFormat &format) {
  // Without a ';' find gives npos and substr keeps the whole text. Blanks are trimmed after the
  // cut, since they may stand before the ';': " Image/PNG ; a=b" becomes "image/png".
  std::string t = Lower(type.substr(0, type.find(';')));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(0, 1);
  if (t == "image/png")
    format = ImageFormat::Png;
  else if (t == "image/jpeg" || t == "image/jpg")
    format = ImageFormat::Jpeg;
  else if (t == "image/tiff")
    format = ImageFormat::Tiff;
  else if (t == "application/pdf")
    format = ImageFormat::Pdf;
  else if (t == "image/x-portable-anymap" || t == "image/x-portable-bitmap" ||
           t == "image/x-portable-graymap" || t == "image/x-portable-pixmap")
    format = ImageFormat::Pnm;
  else
    return false;
  return true;
}

const char *MimeType(ImageFormat format) {
  switch (format) {
    case ImageFormat::Pnm:
      return "image/x-portable-anymap";
    case ImageFormat::Png:
      return "image/png";
    case ImageFormat::Jpeg:
      return "image/jpeg";
    case ImageFormat::Tiff:
      return "image/tiff";
    case ImageFormat::Pdf:
      return "application/pdf";
  }
  // Reached only by a value outside the enum. The switch has no default, so that a compiler which
  // checks enum switches can point out a format added without a case.
  return "application/octet-stream";
}

const char *FormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::Pnm:
      return "PNM";
    case ImageFormat::Png:
      return "PNG";
    case ImageFormat::Jpeg:
      return "JPEG";
    case ImageFormat::Tiff:
      return "TIFF";
    case ImageFormat::Pdf:
      return "PDF";
  }
  return "?";
}

bool HoldsPages(ImageFormat format) {
  return format == ImageFormat::Pdf || format == ImageFormat::Tiff;
}

bool NeedsSeekableSink(ImageFormat format) { return format == ImageFormat::Tiff; }

bool FormatAvailable(ImageFormat format, const EncodeOptions &options, std::string &why) {
  if (format == ImageFormat::Jpeg && !image::JpegAvailable()) {
    why =
        "this build of scn has no JPEG encoder (libjpeg); write PNG, PNM or a PDF with "
        "lossless images (--pdf-images flate)";
    return false;
  }
  // A PDF needs the JPEG encoder only when its images are not Flate, so the same build can refuse
  // one PDF and write another, depending on pdfFlate.
  if (format == ImageFormat::Pdf && !options.pdfFlate && !image::JpegAvailable()) {
    why =
        "this build of scn has no JPEG encoder (libjpeg) for a PDF's JPEG images; give "
        "--pdf-images flate";
    return false;
  }
  if (format == ImageFormat::Tiff && !image::TiffAvailable()) {
    why = "this build of scn has no TIFF encoder (libtiff); write PNG, PNM or PDF";
    return false;
  }
  // Checked for every format, even those that make no use of the quality: a PNG with quality 0 is
  // refused too.
  if (options.quality < 1 || options.quality > 100) {
    why = "the JPEG quality " + std::to_string(options.quality) + " is not from 1 to 100";
    return false;
  }
  return true;
}

ImageShape StoredShape(ImageFormat format, const EncodeOptions &options, const ImageShape &shape) {
  ImageShape stored = shape;
  const bool jpeg =
      format == ImageFormat::Jpeg || (format == ImageFormat::Pdf && !options.pdfFlate);
  // Line art becomes 8-bit only in a JPEG file; in a PDF it stays at 1 bit whatever pdfFlate says.
  // 16-bit samples drop to 8 in both, unless the PDF is Flate.
  if (jpeg && shape.depth == 1 && format == ImageFormat::Jpeg) stored.depth = 8;
  if (jpeg && shape.depth == 16) stored.depth = 8;
  return stored;
}

// The answer for writers whose PassesLinesThrough is false; WriterBase::LinesPut also falls back
// on it when no page is under way.
bool ImageWriter::LinesPut(uint64_t, std::string &error) {
  error = "this format's lines do not go to the file as they are";
  return false;
}

std::unique_ptr<ImageWriter> CreateImageWriter(ImageFormat format, const EncodeOptions &options,
                                               ByteSink &sink, std::string &error) {
  if (!FormatAvailable(format, options, error)) return nullptr;
  switch (format) {
    case ImageFormat::Pnm:
      return image::CreatePnmWriter(sink);
    case ImageFormat::Png:
      return image::CreatePngWriter(sink);
    case ImageFormat::Jpeg:
      return image::CreateJpegWriter(options, sink);
    case ImageFormat::Pdf:
      return image::CreatePdfWriter(options, sink);
    case ImageFormat::Tiff: {
      // The sink's real type decides, not the caller's word, so a plain stream is refused here
      // before a TIFF writer exists.
      auto *seekable = dynamic_cast<SeekableSink *>(&sink);
      if (seekable == nullptr) {
        error = "a TIFF file is written with seeks back into it: give a file, not a stream";
        return nullptr;
      }
      return image::CreateTiffWriter(*seekable);
    }
  }
  error = "no such image format";
  return nullptr;
}

namespace image {

// Stores the most significant byte first whatever the machine's byte order: 0x01020304 becomes 1,
// 2, 3, 4.
void Put32(uint8_t *to, uint32_t value) {
  to[0] = static_cast<uint8_t>(value >> 24);
  to[1] = static_cast<uint8_t>(value >> 16);
  to[2] = static_cast<uint8_t>(value >> 8);
  to[3] = static_cast<uint8_t>(value);
}

// Returns false in every case, so that a caller can set the message and fail in one return
// statement.
bool WriteFailed(std::string &error) {
  error = "writing the image failed";
  return false;
}

bool WriterBase::BeginPage(const ImageShape &shape, std::string &error) {
  if (finished_ || inPage_) {
    error = finished_ ? "the document is finished" : "a page is under way";
    return false;
  }
  // pages_ counts only pages that EndPage completed, so a one-page format still takes a new page
  // after one was abandoned.
  if (pages_ != 0 && !holdsPages_) {
    error = "this format holds one page";
    return false;
  }
  // The product is taken in 64 bits so that a huge width cannot wrap round and pass. The limit of
  // 2^31 bits a line also keeps the 32-bit sum in BytesPerLine from overflowing; at 3 x 16 bits
  // the widest page is 44739242 pixels.
  const bool depthFits =
      shape.depth == 16 || shape.depth == 8 || (shape.depth == 1 && shape.channels == 1);
  if (shape.width == 0 || shape.height == 0 || (shape.channels != 1 && shape.channels != 3) ||
      !depthFits || uint64_t{shape.width} * shape.channels * shape.depth > (uint64_t{1} << 31)) {
    error = "the image's shape (" + std::to_string(shape.width) + " x " +
            std::to_string(shape.height) + ", " + std::to_string(shape.channels) + " x " +
            std::to_string(shape.depth) + " bits) cannot be written";
    return false;
  }
  shape_ = shape;
  lines_ = 0;
  putBytes_ = 0;
  // shape_ and the counters are set first, so OnBegin can rely on them. If it fails, inPage_ stays
  // false: lines are refused, and neither AbandonPage nor Finish calls OnAbandon for this page.
  if (!OnBegin(error)) return false;
  inPage_ = true;
  return true;
}

bool WriterBase::WriteLines(const uint8_t *lines, uint32_t count, std::string &error) {
  if (!inPage_) {
    error = "no page is under way";
    return false;
  }
  // lines_ is never above the height, so the subtraction cannot wrap, while lines_ + count could.
  if (count > shape_.height - lines_) {
    error = "more lines than the page's " + std::to_string(shape_.height);
    return false;
  }
  if (count == 0) return true;
  // After a failure lines_ does not move, so those lines do not count towards what EndPage
  // demands.
  if (!OnLines(lines, count, error)) return false;
  lines_ += count;
  return true;
}

bool WriterBase::LinesPut(uint64_t bytes, std::string &error) {
  if (!inPage_ || !PassesLinesThrough()) return ImageWriter::LinesPut(bytes, error);
  // The caller may report pieces that end inside a line, so bytes are summed and lines_ is the
  // number of whole lines in the sum. With 2 bytes a line and 3 lines, reports of 3 and 3 bytes
  // give lines_ 1, then 3. WriteLines does not add to putBytes_, so a page is fed by one of the
  // two methods, not by both.
  const uint64_t whole = uint64_t{shape_.BytesPerLine()} * shape_.height;
  if (bytes > whole - putBytes_) {
    error = "more lines than the page's " + std::to_string(shape_.height);
    return false;
  }
  putBytes_ += bytes;
  lines_ = static_cast<uint32_t>(putBytes_ / shape_.BytesPerLine());
  return true;
}

bool WriterBase::EndPage(std::string &error) {
  if (!inPage_) {
    error = "no page is under way";
    return false;
  }
  if (lines_ != shape_.height) {
    error = "the image ended after " + std::to_string(lines_) + " of " +
            std::to_string(shape_.height) + " lines";
    return false;
  }
  // Cleared before OnEnd: if that fails, the page is over but not counted in pages_, and Finish
  // does not abandon it a second time.
  inPage_ = false;
  if (!OnEnd(error)) return false;
  ++pages_;
  return true;
}

bool WriterBase::AbandonPage(std::string &error) {
  if (!inPage_) return true;
  inPage_ = false;
  return OnAbandon(error);
}

bool WriterBase::Finish(std::string &error) {
  if (finished_) {
    error = "the document is finished";
    return false;
  }
  std::string ignored;
  // A failure to abandon does not stop the document; its message is dropped and the pages already
  // ended are still completed.
  if (inPage_) AbandonPage(ignored);
  // Set before the page count is checked, so even a Finish that fails for want of pages closes the
  // document to further calls.
  finished_ = true;
  if (pages_ == 0) {
    error = "the document has no page";
    return false;
  }
  return OnFinish(error);
}

RowDeflater::~RowDeflater() { Stop(); }

void RowDeflater::Stop() {
  if (running_) deflateEnd(&stream_);
  running_ = false;
}

// Can be called again for a new page, as Stop first releases a stream still running. The output
// callback is kept until the next Start, so whatever it refers to must live as long as rows are
// written.
bool RowDeflater::Start(const ImageShape &shape, bool invert, Output output) {
  Stop();
  stream_ = z_stream{};
  if (deflateInit(&stream_, Z_BEST_SPEED) != Z_OK) return false;
  running_ = true;
  output_ = std::move(output);
  // One byte more than the line, for the filter type that PNG's row format puts before each row.
  row_.assign(1 + size_t{shape.BytesPerLine()}, 0);
  out_.resize(kOutputSize);
  // The distance back to the same byte of the previous pixel: 6 for 3 channels of 16 bits, 1 for
  // 8-bit grey. Line art packs several pixels in a byte and uses 1.
  pixelBytes_ = shape.depth < 8 ? 1u : shape.channels * shape.depth / 8u;
  flip_ = invert && shape.depth == 1 ? 0xFF : 0x00;
  stream_.next_out = out_.data();
  stream_.avail_out = static_cast<uInt>(out_.size());
  return true;
}

bool RowDeflater::Row(const uint8_t *line) {
  const size_t n = row_.size() - 1;
  uint8_t *filtered = row_.data() + 1;
  row_[0] = 1;  // Sub
  const uint8_t flip = flip_;
  const size_t lead = std::min<size_t>(pixelBytes_, n);
  for (size_t i = 0; i < lead; ++i) filtered[i] = line[i] ^ flip;
  // Each byte becomes its difference, modulo 256, from the byte one pixel to the left; the first
  // pixel has no neighbour and stays as it is. Grey 10, 12, 5 becomes 10, 2, 249. Both bytes are
  // flipped before the subtraction, since a reader adds up the inverted values.
  for (size_t i = lead; i < n; ++i)
    filtered[i] = static_cast<uint8_t>((line[i] ^ flip) - (line[i - pixelBytes_] ^ flip));
  // zlib reads straight from row_, which the next row overwrites. That works because Deflate
  // returns true only once all this input is taken.
  stream_.next_in = row_.data();
  stream_.avail_in = static_cast<uInt>(row_.size());
  return Deflate(Z_NO_FLUSH);
}

bool RowDeflater::Finish() {
  const bool done = Deflate(Z_FINISH);
  Stop();
  return done;
}

// Runs deflate on the pending input; every full output buffer leaves, and
// with Z_FINISH so does the rest.
bool RowDeflater::Deflate(int flush) {
  for (;;) {
    const int result = deflate(&stream_, flush);
    // Z_BUF_ERROR is let through on purpose: it only means that no progress was possible, which
    // can happen on the extra call after a buffer filled exactly.
    if (result == Z_STREAM_ERROR) return false;
    const bool full = stream_.avail_out == 0;
    const bool done = flush == Z_FINISH && result == Z_STREAM_END;
    if (full || done) {
      const size_t used = out_.size() - stream_.avail_out;
      if (used != 0 && !output_(out_.data(), used)) return false;
      stream_.next_out = out_.data();
      stream_.avail_out = static_cast<uInt>(out_.size());
    }
    if (done) return true;
    // After a full buffer zlib may still hold output, so the loop goes round again even when the
    // input is used up.
    if (flush != Z_FINISH && stream_.avail_in == 0 && !full) return true;
  }
}

}  // namespace image
}  // namespace scn::tools
