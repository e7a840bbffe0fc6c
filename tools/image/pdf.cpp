// A raster PDF written as the pages arrive: each page an image XObject (JPEG
// through libjpeg, or deflated with PNG's Sub predictor; line art a 1-bit
// image), its content stream drawing the image over the page and the page
// object; the page tree, the cross-reference table and the trailer at the
// end. Each object's offset is counted as its bytes go out, and an image's
// /Length, known only once its stream is written, is an indirect object
// written after it, so nothing of a page is held back: a document of any
// number of pages holds one line, the encoder's buffer and an offset per
// object. (The PDF libraries of the distribution keep every page's image in
// memory until the document is saved.)
#include <cstdio>
#include <cstring>

#include "image/encoders.h"

namespace scn::tools::image {

namespace {

// Objects 1 to 3; each page then takes four.
constexpr uint32_t kCatalog = 1;
constexpr uint32_t kPages = 2;
constexpr uint32_t kInfo = 3;

class PdfWriter final : public WriterBase {
 public:
  PdfWriter(const EncodeOptions &options, ByteSink &sink)
      : WriterBase(true), options_(options), out_(sink) {}

 private:
  // A page's objects: the image, its length, the content stream, the page.
  struct PageObjects {
    uint32_t image, length, content, page;
  };

  bool Text(const std::string &text) {
    return out_.Write(reinterpret_cast<const uint8_t *>(text.data()), text.size());
  }
  // Notes where object number begins; its text follows.
  void Begin(uint32_t number) {
    if (offsets_.size() <= number) offsets_.resize(number + 1, 0);
    offsets_[number] = out_.Count();
  }
  bool Object(uint32_t number, const std::string &body) {
    Begin(number);
    return Text(std::to_string(number) + " 0 obj\n" + body + "\nendobj\n");
  }

  bool Start() {
    if (started_) return true;
    started_ = true;
    // The binary comment line tells transfer programs the file is binary.
    return Text("%PDF-1.5\n%\xE2\xE3\xCF\xD3\n") &&
           Object(kCatalog, "<< /Type /Catalog /Pages 2 0 R >>") &&
           Object(kInfo, "<< /Producer (scn) >>");
  }

  // Points for pixels at the page's resolution (72 dpi where it is not
  // known), to a hundredth of a point.
  std::string Points(uint32_t pixels) const {
    const double dpi = shape_.resolution != 0 ? shape_.resolution : 72.0;
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", pixels * 72.0 / dpi);
    std::string s(text);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
  }

  bool OnBegin(std::string &error) override {
    if (!Start()) return WriteFailed(error);
    objects_ = {next_, next_ + 1, next_ + 2, next_ + 3};
    next_ += 4;
    jpeg_ = shape_.depth != 1 && !options_.pdfFlate;
    const uint32_t depth = jpeg_ ? 8 : shape_.depth;
    std::string head = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(shape_.width) +
                       " /Height " + std::to_string(shape_.height) + " /ColorSpace " +
                       (shape_.channels == 3 ? "/DeviceRGB" : "/DeviceGray") +
                       " /BitsPerComponent " + std::to_string(depth);
    if (jpeg_) {
      head += " /Filter /DCTDecode";
    } else {
      head += " /Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors " +
              std::to_string(shape_.channels) + " /BitsPerComponent " + std::to_string(depth) +
              " /Columns " + std::to_string(shape_.width) + " >>";
    }
    head += " /Length " + std::to_string(objects_.length) + " 0 R >>\nstream\n";
    Begin(objects_.image);
    if (!Text(std::to_string(objects_.image) + " 0 obj\n" + head)) return WriteFailed(error);
    streamStart_ = out_.Count();
    if (jpeg_) return jpeg_encoder_.Start(shape_, options_.quality, out_, error);
    // Line art with 0 black, as DeviceGray has it.
    if (!deflater_.Start(shape_, true, [this](const uint8_t *data, size_t length) {
          return out_.Write(data, length);
        })) {
      error = "zlib refused to start";
      return false;
    }
    return true;
  }

  bool OnLines(const uint8_t *lines, uint32_t count, std::string &error) override {
    if (jpeg_) return jpeg_encoder_.Lines(lines, count, error);
    const size_t n = shape_.BytesPerLine();
    for (uint32_t i = 0; i < count; ++i)
      if (!deflater_.Row(lines + i * n)) return WriteFailed(error);
    return true;
  }

  // The image's stream closed, with its length.
  bool EndImage() {
    const uint64_t length = out_.Count() - streamStart_;
    return Text("\nendstream\nendobj\n") && Object(objects_.length, std::to_string(length));
  }

  bool OnEnd(std::string &error) override {
    if (jpeg_) {
      if (!jpeg_encoder_.Finish(error)) return false;
    } else if (!deflater_.Finish()) {
      return WriteFailed(error);
    }
    const std::string width = Points(shape_.width), height = Points(shape_.height);
    const std::string draw = "q\n" + width + " 0 0 " + height + " 0 0 cm\n/Im0 Do\nQ\n";
    const bool ok =
        EndImage() &&
        Object(objects_.content, "<< /Length " + std::to_string(draw.size()) + " >>\nstream\n" +
                                     draw + "endstream") &&
        Object(objects_.page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + width + " " +
                                  height + "] /Resources << /XObject << /Im0 " +
                                  std::to_string(objects_.image) + " 0 R >> >> /Contents " +
                                  std::to_string(objects_.content) + " 0 R >>");
    if (!ok) return WriteFailed(error);
    kids_.push_back(objects_.page);
    return true;
  }

  // The image's stream is closed where it stopped and its objects stay
  // out of the cross-reference table (free): the document is as before.
  bool OnAbandon(std::string &error) override {
    if (jpeg_)
      jpeg_encoder_.Abort();
    else
      deflater_.Stop();
    const bool ok = EndImage();
    offsets_[objects_.image] = 0;
    offsets_[objects_.length] = 0;
    return ok || WriteFailed(error);
  }

  bool OnFinish(std::string &error) override {
    std::string kids;
    for (uint32_t kid : kids_) kids += std::to_string(kid) + " 0 R ";
    if (!Object(kPages, "<< /Type /Pages /Kids [ " + kids + "] /Count " +
                            std::to_string(kids_.size()) + " >>"))
      return WriteFailed(error);
    // The cross-reference table: 20 bytes an entry, the free entries (object
    // 0 and those of abandoned pages) linked in a list.
    offsets_.resize(next_, 0);
    const uint64_t xref = out_.Count();
    if (!Text("xref\n0 " + std::to_string(offsets_.size()) + "\n")) return WriteFailed(error);
    std::vector<uint32_t> freeAfter(offsets_.size(), 0);
    uint32_t nextFree = 0;
    for (size_t i = offsets_.size(); i-- > 0;) {
      if (offsets_[i] != 0 && i != 0) continue;
      freeAfter[i] = nextFree;
      nextFree = static_cast<uint32_t>(i);
    }
    std::string table;
    char entry[48];
    for (size_t i = 0; i < offsets_.size(); ++i) {
      if (i != 0 && offsets_[i] != 0)
        std::snprintf(entry, sizeof entry, "%010llu 00000 n\r\n",
                      static_cast<unsigned long long>(offsets_[i]));
      else
        std::snprintf(entry, sizeof entry, "%010u %05u f\r\n", freeAfter[i], i == 0 ? 65535u : 1u);
      table += entry;
      if (table.size() >= 64 * 1024 || i + 1 == offsets_.size()) {
        if (!Text(table)) return WriteFailed(error);
        table.clear();
      }
    }
    if (!Text("trailer\n<< /Size " + std::to_string(offsets_.size()) +
              " /Root 1 0 R /Info 3 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n"))
      return WriteFailed(error);
    return true;
  }

  EncodeOptions options_;
  CountingSink out_;
  bool started_ = false;
  uint32_t next_ = 4;  // the next object number
  std::vector<uint64_t> offsets_;
  std::vector<uint32_t> kids_;
  PageObjects objects_{};
  uint64_t streamStart_ = 0;
  bool jpeg_ = false;
  JpegEncoder jpeg_encoder_;
  RowDeflater deflater_;
};

}  // namespace

std::unique_ptr<ImageWriter> CreatePdfWriter(const EncodeOptions &options, ByteSink &sink) {
  return std::make_unique<PdfWriter>(options, sink);
}

}  // namespace scn::tools::image
