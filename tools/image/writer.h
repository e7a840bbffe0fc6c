// Writing scanned images as the files people keep: PNM, PNG, JPEG, TIFF and
// PDF, encoded as the lines arrive, a strip at a time, into a sink that takes
// the bytes in order. A document holds one page, or several for the formats
// that hold pages (TIFF, PDF); memory stays flat whatever the page size or
// the number of pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace scn::tools {

enum class ImageFormat { Pnm, Png, Jpeg, Tiff, Pdf };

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

// quality: JPEG's, and that of a PDF's JPEG images, 1 to 100. pdfFlate: a
// PDF's grey and colour images lossless (Flate) instead of JPEG. Line art is
// a 1-bit image in every format but JPEG.
struct EncodeOptions {
  int quality = 85;
  bool pdfFlate = false;
};

// Where encoded bytes go, in order. Write returns false when a write failed;
// the writer then stops and reports it.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool Write(const uint8_t *data, size_t length) = 0;
};

// A sink the writer may also go back in: TIFF's writer (libtiff) goes back
// to link each page's directory to the one before. Write writes at the
// position and moves it on; Seek moves it (past the end, a later Write
// fills the gap); Read reads from the position and moves it on, returning
// the bytes read (less at the end, -1 on an error); Size is the length so
// far.
class SeekableSink : public ByteSink {
 public:
  virtual bool Seek(uint64_t offset) = 0;
  virtual uint64_t Tell() const = 0;
  virtual int64_t Read(uint8_t *data, size_t length) = 0;
  virtual uint64_t Size() const = 0;
};

// The format a file name asks for: .png; .pnm/.pbm/.pgm/.ppm; .jpg/.jpeg;
// .tif/.tiff; .pdf. False for anything else.
bool FormatFromName(const std::string &path, ImageFormat &format);
// The format of a --format word (png, pnm, jpeg, jpg, tiff, tif, pdf).
bool FormatFromWord(std::string_view word, ImageFormat &format);
// The format of a MIME type (image/jpeg, image/png, image/tiff,
// application/pdf, image/x-portable-anymap and its kinds), parameters ignored.
bool FormatFromMimeType(std::string_view type, ImageFormat &format);
const char *MimeType(ImageFormat format);
const char *FormatName(ImageFormat format);  // "PNG", "JPEG", ...
// Whether one file of the format holds several pages (PDF, TIFF).
bool HoldsPages(ImageFormat format);
// Whether the format needs a SeekableSink (TIFF).
bool NeedsSeekableSink(ImageFormat format);

// Whether this build writes the format with these options (the Windows
// builds have neither JPEG nor TIFF); false with a message that says what
// to use instead.
bool FormatAvailable(ImageFormat format, const EncodeOptions &options, std::string &why);

// What the file holds of a page of this shape: the same, or what the format
// turns it into (line art and 16-bit samples become 8-bit grey or colour in
// JPEG and in a PDF's JPEG images). The caller says so before scanning.
ImageShape StoredShape(ImageFormat format, const EncodeOptions &options, const ImageShape &shape);

// A document of one or more pages (one, unless the format HoldsPages); the
// lines arrive in the scanner's layout (ImageShape).
class ImageWriter {
 public:
  virtual ~ImageWriter() = default;
  // Starts a page: its header goes to the sink.
  virtual bool BeginPage(const ImageShape &shape, std::string &error) = 0;
  // The next count whole lines of the page, count * BytesPerLine bytes.
  // More lines than the page holds are refused.
  virtual bool WriteLines(const uint8_t *lines, uint32_t count, std::string &error) = 0;
  // Ends the page, which must have all its lines.
  virtual bool EndPage(std::string &error) = 0;
  // Gives up the page under way (a jam, a failed read): the document goes on
  // as if it had not been started, and Finish writes the pages ended.
  virtual bool AbandonPage(std::string &error) = 0;
  // Completes the document: a valid file of the pages ended (a page under
  // way is abandoned). Nothing more may be written.
  virtual bool Finish(std::string &error) = 0;
  // Whether the page's lines go to the sink as they are (PNM): a caller
  // that puts them there itself (a scan reading into the file's own blocks)
  // then only tells the writer with LinesPut.
  virtual bool PassesLinesThrough() const { return false; }
  virtual bool LinesPut(uint64_t bytes, std::string &error);
  // The pages ended so far.
  virtual uint32_t PagesEnded() const = 0;
};

// A writer of the format into sink, which must be a SeekableSink where the
// format NeedsSeekableSink. None, with the reason in error, for a format
// this build lacks or a sink that does not fit. The sink outlives the writer.
std::unique_ptr<ImageWriter> CreateImageWriter(ImageFormat format, const EncodeOptions &options,
                                               ByteSink &sink, std::string &error);

}  // namespace scn::tools
