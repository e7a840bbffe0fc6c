// TIFF through libtiff, one directory (page) after another into a sink it
// may go back in: line art CCITT Group 4 (1 black, as the scanner sends
// it), grey and colour 8 or 16 bits deflated with the horizontal predictor,
// each strip of about 256 KiB written as it fills, the resolution in
// XResolution and YResolution. Every page ended is linked into the file, so
// the file holds a valid TIFF of the pages ended at every step. Builds
// without libtiff (the Windows cross builds) have no TIFF.
#include "image/encoders.h"

#if defined(SCN_IMAGE_TIFF)
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#endif

namespace scn::tools::image {

#if defined(SCN_IMAGE_TIFF)

namespace {

constexpr size_t kStripBytes = 256 * 1024;

// libtiff's file: the sink, which takes no write once frozen.
struct File {
  SeekableSink &sink;
  bool frozen = false;
};

tmsize_t ReadProc(thandle_t handle, void *data, tmsize_t size) {
  const int64_t got = static_cast<File *>(handle)->sink.Read(static_cast<uint8_t *>(data),
                                                             static_cast<size_t>(size));
  return static_cast<tmsize_t>(got);
}
tmsize_t WriteProc(thandle_t handle, void *data, tmsize_t size) {
  auto *file = static_cast<File *>(handle);
  if (file->frozen) return -1;
  return file->sink.Write(static_cast<const uint8_t *>(data), static_cast<size_t>(size)) ? size
                                                                                         : -1;
}
toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
  SeekableSink &sink = static_cast<File *>(handle)->sink;
  uint64_t to = offset;
  if (whence == SEEK_CUR)
    to = sink.Tell() + offset;
  else if (whence == SEEK_END)
    to = sink.Size() + offset;
  return sink.Seek(to) ? to : static_cast<toff_t>(-1);
}
int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t handle) { return static_cast<File *>(handle)->sink.Size(); }
int MapProc(thandle_t, void **, toff_t *) { return 0; }
void UnmapProc(thandle_t, void *, toff_t) {}

class TiffWriter final : public WriterBase {
 public:
  explicit TiffWriter(SeekableSink &sink) : WriterBase(true), file_{sink} {}
  ~TiffWriter() override {
    if (tiff_ != nullptr) Drop();
  }

 private:
  static int OnMessage(TIFF *, void *user, const char *module, const char *format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    auto *self = static_cast<TiffWriter *>(user);
    if (self->message_.empty())
      self->message_ = std::string("libtiff: ") + (module != nullptr ? module : "") + ": " + text;
    return 1;
  }

  // Opens the file for the next page: anew while no page is in it, else to
  // append after the pages ended (after a page given up, whose strips stay
  // as bytes no directory points to).
  bool Open(std::string &error) {
    if (tiff_ != nullptr) return true;
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, OnMessage, this);
    TIFFOpenOptionsSetWarningHandlerExtR(
        options, [](TIFF *, void *, const char *, const char *, va_list) { return 1; }, nullptr);
    message_.clear();
    file_.frozen = false;
    file_.sink.Seek(0);  // libtiff reads the header from where the file is
    tiff_ = TIFFClientOpenExt("scan", PagesEnded() == 0 ? "w" : "a", &file_, ReadProc, WriteProc,
                              SeekProc, CloseProc, SizeProc, MapProc, UnmapProc, options);
    TIFFOpenOptionsFree(options);
    return tiff_ != nullptr || Failed(error);
  }

  bool Failed(std::string &error) {
    error = message_.empty() ? "libtiff failed" : message_;
    return false;
  }

  bool OnBegin(std::string &error) override {
    if (!Open(error)) return false;
    TIFF *t = tiff_;
    const bool lineArt = shape_.depth == 1;
    const uint32_t rows = static_cast<uint32_t>(
        std::max<size_t>(1, std::min<size_t>(shape_.height, kStripBytes / shape_.BytesPerLine())));
    bool ok = TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
              TIFFSetField(t, TIFFTAG_IMAGEWIDTH, shape_.width) &&
              TIFFSetField(t, TIFFTAG_IMAGELENGTH, shape_.height) &&
              TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, shape_.depth) &&
              TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, shape_.channels) &&
              TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                           lineArt                ? PHOTOMETRIC_MINISWHITE
                           : shape_.channels == 3 ? PHOTOMETRIC_RGB
                                                  : PHOTOMETRIC_MINISBLACK) &&
              TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows) &&
              TIFFSetField(t, TIFFTAG_PAGENUMBER, PagesEnded(), 0) &&
              TIFFSetField(t, TIFFTAG_SOFTWARE, "scn");
    if (ok && lineArt) {
      ok = TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    } else if (ok) {
      ok = TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
           TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
           TIFFSetField(t, TIFFTAG_ZIPQUALITY, 1);
    }
    if (ok && shape_.resolution != 0) {
      ok = TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(shape_.resolution)) &&
           TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(shape_.resolution)) &&
           TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    if (!ok) return Failed(error);
    row_.assign(shape_.BytesPerLine(), 0);
    line_ = 0;
    return true;
  }

  bool OnLines(const uint8_t *lines, uint32_t count, std::string &error) override {
    const size_t n = shape_.BytesPerLine();
    for (uint32_t y = 0; y < count; ++y) {
      // libtiff takes a line it may change (a codec works in place) with
      // samples in the machine's order.
      const uint8_t *line = lines + y * n;
      if (shape_.depth == 16 && kLittleEndian) {
        for (size_t i = 0; i + 1 < n; i += 2) {
          row_[i] = line[i + 1];
          row_[i + 1] = line[i];
        }
      } else {
        std::memcpy(row_.data(), line, n);
      }
      if (TIFFWriteScanline(tiff_, row_.data(), line_++, 0) != 1) return Failed(error);
    }
    return true;
  }

  bool OnEnd(std::string &error) override {
    return TIFFWriteDirectory(tiff_) == 1 || Failed(error);
  }

  bool OnAbandon(std::string &) override {
    Drop();
    return true;
  }

  // Lets go of the page under way: libtiff's cleanup would write its
  // directory, so the file takes no more writes first and stays as the last
  // page ended left it.
  void Drop() {
    file_.frozen = true;
    TIFFCleanup(tiff_);
    tiff_ = nullptr;
    message_.clear();
  }

  bool OnFinish(std::string &error) override {
    if (tiff_ == nullptr) return true;
    TIFF *t = tiff_;
    tiff_ = nullptr;
    message_.clear();
    TIFFClose(t);
    return message_.empty() || Failed(error);
  }

  static constexpr bool kLittleEndian = std::endian::native == std::endian::little;
  File file_;
  TIFF *tiff_ = nullptr;
  std::string message_;  // libtiff's first error
  std::vector<uint8_t> row_;
  uint32_t line_ = 0;
};

}  // namespace

bool TiffAvailable() { return true; }
std::unique_ptr<ImageWriter> CreateTiffWriter(SeekableSink &sink) {
  return std::make_unique<TiffWriter>(sink);
}

#else

bool TiffAvailable() { return false; }
std::unique_ptr<ImageWriter> CreateTiffWriter(SeekableSink &) { return nullptr; }

#endif

}  // namespace scn::tools::image
