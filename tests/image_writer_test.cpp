// The image writers: every PNG mode read back with zlib alone (samples,
// depth, resolution, chunks), the order of a document's calls, and the
// formats told by name and MIME type.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "image/writer.h"
#include "support/png_check.h"

namespace scn::test {
namespace {

using tools::ImageFormat;

std::string TempPath(const std::string &tail) {
  return ::testing::TempDir() + "image_writer_" + std::to_string(getpid()) + "_" + tail;
}

// Collects what a writer writes.
class MemorySink final : public tools::ByteSink {
 public:
  bool Write(const uint8_t *data, size_t length) override {
    bytes.insert(bytes.end(), data, data + length);
    return true;
  }
  std::vector<uint8_t> bytes;
};

TEST(ImageWriter, PngReadsBackAsWrittenInEveryMode) {
  for (const PngCase &c : kPngCases) {
    const std::string path = TempPath("mode.png");
    std::string why;
    EXPECT_TRUE(PngRoundTrip(c, path, why)) << c.what << ": " << why;
    std::remove(path.c_str());
  }
}

TEST(ImageWriter, APageOfTheWrongLengthIsRefused) {
  const tools::ImageShape shape{4, 3, 1, 8, 150};
  const uint8_t lines[16] = {1, 2, 3, 4};
  for (ImageFormat format : {ImageFormat::Png, ImageFormat::Pnm}) {
    MemorySink sink;
    std::string error;
    // Fewer lines than the page holds: no page.
    auto writer = tools::CreateImageWriter(format, {}, sink, error);
    ASSERT_NE(writer, nullptr) << error;
    ASSERT_TRUE(writer->BeginPage(shape, error)) << error;
    ASSERT_TRUE(writer->WriteLines(lines, 1, error)) << error;
    EXPECT_FALSE(writer->EndPage(error));
    EXPECT_NE(error.find("ended after 1 of 3 lines"), std::string::npos) << error;
    EXPECT_FALSE(writer->Finish(error));  // no page ended
    // A line past the last is refused; a one-page format takes no second page.
    writer = tools::CreateImageWriter(format, {}, sink, error);
    ASSERT_TRUE(writer->BeginPage(shape, error)) << error;
    EXPECT_TRUE(writer->WriteLines(lines, 3, error)) << error;
    EXPECT_FALSE(writer->WriteLines(lines, 1, error));
    EXPECT_TRUE(writer->EndPage(error)) << error;
    EXPECT_FALSE(writer->BeginPage(shape, error));
    EXPECT_TRUE(writer->Finish(error)) << error;
  }
}

TEST(ImageWriter, FormatsByNameWordAndMimeType) {
  const struct {
    const char *name, *word, *mime;
    ImageFormat format;
  } kCases[] = {
      {"a/b/Scan.PNG", "png", "image/png", ImageFormat::Png},
      {"page.pgm", "PNM", "image/x-portable-graymap", ImageFormat::Pnm},
      {"photo.jpeg", "jpg", "image/jpeg; q=0.9", ImageFormat::Jpeg},
      {"archive.tif", "TIFF", "image/tiff", ImageFormat::Tiff},
      {"doc.pdf", "pdf", " application/PDF ", ImageFormat::Pdf},
  };
  for (const auto &c : kCases) {
    ImageFormat byName = ImageFormat::Pnm, byWord = ImageFormat::Pnm, byMime = ImageFormat::Pnm;
    EXPECT_TRUE(tools::FormatFromName(c.name, byName) && byName == c.format) << c.name;
    EXPECT_TRUE(tools::FormatFromWord(c.word, byWord) && byWord == c.format) << c.word;
    EXPECT_TRUE(tools::FormatFromMimeType(c.mime, byMime) && byMime == c.format) << c.mime;
    EXPECT_TRUE(tools::FormatFromMimeType(tools::MimeType(c.format), byMime) && byMime == c.format);
  }
  ImageFormat format;
  EXPECT_FALSE(tools::FormatFromName("scan.gif", format));
  EXPECT_FALSE(tools::FormatFromName("pdf", format));
  EXPECT_FALSE(tools::FormatFromWord("gif", format));
  EXPECT_FALSE(tools::FormatFromMimeType("image/gif", format));
}

}  // namespace
}  // namespace scn::test
