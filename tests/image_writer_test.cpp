// The image writers: every PNG mode read back with zlib alone (samples,
// depth, resolution, chunks), the order of a document's calls, a page given
// up inside a PDF or TIFF document (qpdf, poppler and libtiff's tools read
// what is left), a failed write reported, and the formats told by name and
// MIME type. tests/images/image_files.py holds every format's pixels against
// the scan's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "image/writer.h"
#include "support/png_check.h"
#include "support/tool.h"

namespace scn::test {
namespace {

using tools::ImageFormat;

// The process id keeps test processes that run at the same time off each other's files. Within one
// process the same tail gives the same path again, so each pass removes its file when it is done.
std::string TempPath(const std::string &tail) {
  return ::testing::TempDir() + "image_writer_" + std::to_string(getpid()) + "_" + tail;
}

// Collects what a writer writes.
class MemorySink final : public tools::ByteSink {
 public:
  // Appends and never fails. The class offers no way back to earlier bytes, which is what the TIFF
  // test below needs from it.
  bool Write(const uint8_t *data, size_t length) override {
    bytes.insert(bytes.end(), data, data + length);
    return true;
  }
  std::vector<uint8_t> bytes;
};

// A file in memory that the writer may go back in; fails every write from
// failAfter bytes on.
class MemoryFile final : public tools::SeekableSink {
 public:
  // With the default no write can fail, since no size_t is greater than SIZE_MAX.
  explicit MemoryFile(size_t failAfter = SIZE_MAX) : failAfter_(failAfter) {}
  bool Write(const uint8_t *data, size_t length) override {
    // A write that would cross the limit is refused whole and stores nothing. With a limit of 10
    // and 8 bytes written, a write of 4 fails and the count stays at 8.
    if (written_ + length > failAfter_) return false;
    // Counts every byte accepted, rewritten ones included. Seeking back does not lower it, so the
    // limit is on bytes written and not on the file's length.
    written_ += length;
    // Grows the file only where the write passes its end: with 10 bytes held, 3 bytes written at
    // offset 4 replace what is there and the size stays 10. After a seek past the end, the gap is
    // filled with zeros.
    if (bytes.size() < position_ + length) bytes.resize(position_ + length);
    std::memcpy(bytes.data() + position_, data, length);
    position_ += length;
    return true;
  }
  bool Seek(uint64_t offset) override {
    position_ = offset;
    return true;
  }
  uint64_t Tell() const override { return position_; }
  int64_t Read(uint8_t *data, size_t length) override {
    // A read at or past the end gives 0. The test comes first because the subtraction is unsigned
    // and would wrap. Near the end the read is short: at 96 of 100 bytes, asking for 10 gives 4.
    const size_t n = position_ >= bytes.size() ? 0 : std::min(length, bytes.size() - position_);
    if (n != 0) std::memcpy(data, bytes.data() + position_, n);
    position_ += n;
    return static_cast<int64_t>(n);
  }
  uint64_t Size() const override { return bytes.size(); }
  std::vector<uint8_t> bytes;

 private:
  size_t failAfter_;
  size_t written_ = 0;
  size_t position_ = 0;
};

// Lines of a page: a pattern of the page's own.
std::vector<uint8_t> Lines(const tools::ImageShape &shape, uint8_t seed) {
  std::vector<uint8_t> lines(size_t{shape.BytesPerLine()} * shape.height);
  // The value wraps at 256: with seed 9 the bytes run 9, 16, 23, and byte 36 is 261 - 256 = 5.
  // Different seeds give different bytes at every position.
  for (size_t i = 0; i < lines.size(); ++i) lines[i] = static_cast<uint8_t>(i * 7 + seed);
  return lines;
}

TEST(ImageWriter, ADocumentGoesOnAfterAPageGivenUp) {
  // Pages told apart by their width; the one given up is 77 pixels wide.
  const tools::ImageShape kept[] = {{40, 30, 1, 1, 150}, {50, 20, 3, 8, 300}, {60, 10, 1, 16, 75}};
  const tools::ImageShape givenUp{77, 40, 3, 8, 100};
  const struct {
    ImageFormat format;
    bool flate;
    const char *name;
  } kCases[] = {{ImageFormat::Pdf, false, "doc.pdf"},
                {ImageFormat::Pdf, true, "doc.pdf"},
                {ImageFormat::Tiff, false, "doc.tif"}};
  for (const auto &c : kCases) {
    for (size_t at = 0; at <= 3; ++at) {  // the page given up comes before kept page `at`
      SCOPED_TRACE(std::string(c.name) + (c.flate ? " (Flate)" : "") + ", given up at " +
                   std::to_string(at));
      MemoryFile file;
      tools::EncodeOptions options;
      options.pdfFlate = c.flate;
      std::string error;
      auto writer = tools::CreateImageWriter(c.format, options, file, error);
      ASSERT_NE(writer, nullptr) << error;
      // Runs one past the last kept page, so that with `at` 3 the page is given up after all the
      // kept ones, just before Finish.
      for (size_t page = 0; page <= 3; ++page) {
        if (page == at) {
          const auto lines = Lines(givenUp, 9);
          ASSERT_TRUE(writer->BeginPage(givenUp, error)) << error;
          // Only 20 of the 40 lines are written, so the page is given up when it is begun but
          // incomplete.
          ASSERT_TRUE(writer->WriteLines(lines.data(), givenUp.height / 2, error)) << error;
          ASSERT_TRUE(writer->AbandonPage(error)) << error;
        }
        // Has to stand after the page given up and before kept[page], which has no element 3.
        if (page == 3) break;
        const auto lines = Lines(kept[page], static_cast<uint8_t>(page));
        ASSERT_TRUE(writer->BeginPage(kept[page], error)) << error;
        ASSERT_TRUE(writer->WriteLines(lines.data(), kept[page].height, error)) << error;
        ASSERT_TRUE(writer->EndPage(error)) << error;
      }
      ASSERT_TRUE(writer->Finish(error)) << error;
      EXPECT_EQ(writer->PagesEnded(), 3u);
      const std::string path = TempPath(c.name);
      // The stream is a temporary, closed at the end of this statement, so the whole file is on
      // disk before the tools below open it.
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char *>(file.bytes.data()),
                 static_cast<std::streamsize>(file.bytes.size()));
      if (c.format == ImageFormat::Pdf) {
        // qpdf exits with a code other than 0 for warnings too, so a file it merely had to repair
        // also fails here.
        const ToolOutcome check = RunCommandLine("qpdf --check " + path);
        EXPECT_EQ(check.exit, 0) << check.output;
        const ToolOutcome list = RunCommandLine("pdfimages -list " + path);
        EXPECT_EQ(list.exit, 0) << list.output;
        // page, number, type, width: the three pages kept, in order.
        for (const char *row :
             {"   1     0 image      40", "   2     1 image      50", "   3     2 image      60"})
          EXPECT_NE(list.output.find(row), std::string::npos) << row << "\n" << list.output;
        EXPECT_EQ(list.output.find(" 77 "), std::string::npos) << list.output;
      } else {
        const ToolOutcome info = RunCommandLine("tiffinfo " + path);
        EXPECT_EQ(info.exit, 0) << info.output;
        size_t at40 = info.output.find("Image Width: 40 "),
               at50 = info.output.find("Image Width: 50 "),
               at60 = info.output.find("Image Width: 60 ");
        // npos is the largest size_t, so a missing width 40 or 50 breaks the chain by itself. A
        // missing 60 would satisfy it, hence the last condition.
        EXPECT_TRUE(at40 < at50 && at50 < at60 && at60 != std::string::npos) << info.output;
        EXPECT_EQ(info.output.find("Image Width: 77"), std::string::npos) << info.output;
      }
      std::remove(path.c_str());
    }
  }
}

TEST(ImageWriter, AFailedWriteIsReportedAtEveryPoint) {
  const tools::ImageShape shape{64, 48, 3, 8, 150};
  const auto lines = Lines(shape, 1);
  for (ImageFormat format : {ImageFormat::Pnm, ImageFormat::Png, ImageFormat::Jpeg,
                             ImageFormat::Pdf, ImageFormat::Tiff}) {
    // The whole document's length, then a sink that fails at points within it.
    size_t whole = 0;
    // SIZE_MAX has to come first: that pass sets `whole`, and while `whole` is 0 every other limit
    // would be skipped.
    for (size_t failAfter : {SIZE_MAX, size_t{0}, size_t{10}, size_t{200}, size_t{2000}}) {
      // A limit the document does not exceed need not make a write fail, so short formats skip the
      // larger ones.
      if (failAfter != SIZE_MAX && failAfter >= whole) continue;
      SCOPED_TRACE(std::string(tools::FormatName(format)) + ", failing after " +
                   std::to_string(failAfter) + " bytes");
      MemoryFile file(failAfter);
      std::string error;
      auto writer = tools::CreateImageWriter(format, {}, file, error);
      ASSERT_NE(writer, nullptr) << error;
      // The chain stops at the first call that fails. Which one it is does not matter, since a
      // writer may hold bytes back until a later call, but one of them must report the failure.
      const bool done = writer->BeginPage(shape, error) &&
                        writer->WriteLines(lines.data(), shape.height, error) &&
                        writer->EndPage(error) && writer->Finish(error);
      if (failAfter == SIZE_MAX) {
        ASSERT_TRUE(done) << error;
        whole = file.bytes.size();
      } else {
        EXPECT_FALSE(done);
        EXPECT_FALSE(error.empty());
      }
    }
  }
}

TEST(ImageWriter, TiffAsksForASinkItCanGoBackIn) {
  MemorySink sink;
  std::string error;
  // The refusal comes when the writer is made, before any page is begun, as a null writer and a
  // message.
  EXPECT_EQ(tools::CreateImageWriter(ImageFormat::Tiff, {}, sink, error), nullptr);
  EXPECT_NE(error.find("seeks back"), std::string::npos) << error;
  EXPECT_TRUE(tools::NeedsSeekableSink(ImageFormat::Tiff));
  EXPECT_FALSE(tools::NeedsSeekableSink(ImageFormat::Pdf));
}

TEST(ImageWriter, PngReadsBackAsWrittenInEveryMode) {
  for (const PngCase &c : kPngCases) {
    const std::string path = TempPath("mode.png");
    std::string why;
    // EXPECT rather than ASSERT, so a failing mode still has its file removed and the remaining
    // modes still run.
    EXPECT_TRUE(PngRoundTrip(c, path, why)) << c.what << ": " << why;
    std::remove(path.c_str());
  }
}

TEST(ImageWriter, APageOfTheWrongLengthIsRefused) {
  const tools::ImageShape shape{4, 3, 1, 8, 150};
  // Room for the page's three lines of 4 bytes, 12 in all; the bytes not listed are zero.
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
    // The refused fourth line does not spoil the page: its three lines are complete and it ends
    // normally. In the same way, the refused second page below leaves Finish to succeed.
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
    // All start as Pnm, so for the other formats a match shows that the call set the value. In the
    // Pnm row the returned true is what counts.
    ImageFormat byName = ImageFormat::Pnm, byWord = ImageFormat::Pnm, byMime = ImageFormat::Pnm;
    EXPECT_TRUE(tools::FormatFromName(c.name, byName) && byName == c.format) << c.name;
    EXPECT_TRUE(tools::FormatFromWord(c.word, byWord) && byWord == c.format) << c.word;
    // The rows cover a parameter after a semicolon, spaces around the type and mixed case, none of
    // which may change the result.
    EXPECT_TRUE(tools::FormatFromMimeType(c.mime, byMime) && byMime == c.format) << c.mime;
    EXPECT_TRUE(tools::FormatFromMimeType(tools::MimeType(c.format), byMime) && byMime == c.format);
  }
  ImageFormat format;
  EXPECT_FALSE(tools::FormatFromName("scan.gif", format));
  // A file name needs an extension: a bare "pdf" is refused here, though FormatFromWord takes the
  // same text.
  EXPECT_FALSE(tools::FormatFromName("pdf", format));
  EXPECT_FALSE(tools::FormatFromWord("gif", format));
  EXPECT_FALSE(tools::FormatFromMimeType("image/gif", format));
}

}  // namespace
}  // namespace scn::test
