// scn's image files: every PNG mode read back with zlib alone (samples, depth,
// resolution, chunks), and an image of the wrong length refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/png_check.h"

namespace scn::test {
namespace {

std::string TempPath(const std::string &tail) {
  return ::testing::TempDir() + "image_file_" + std::to_string(getpid()) + "_" + tail;
}

TEST(ImageFile, PngReadsBackAsWrittenInEveryMode) {
  for (const PngCase &c : kPngCases) {
    const std::string path = TempPath("mode.png");
    std::string why;
    EXPECT_TRUE(PngRoundTrip(c, path, why)) << c.what << ": " << why;
    std::remove(path.c_str());
  }
}

TEST(ImageFile, PngOfTheWrongLengthIsRefused) {
  const tools::ImageShape shape{4, 3, 1, 8, 150};
  const uint8_t line[4] = {1, 2, 3, 4};
  const std::string path = TempPath("short.png");
  FILE *stream = std::fopen(path.c_str(), "wb");
  ASSERT_NE(stream, nullptr);
  std::string error;
  {
    // Fewer lines than the header holds: no image.
    auto file = tools::CreateImageFile(stream, path, tools::ImageFormat::Png, shape, error);
    ASSERT_NE(file, nullptr) << error;
    ASSERT_TRUE(file->WriteLine(line));
    EXPECT_FALSE(file->Finish(error));
    EXPECT_NE(error.find("ended after 1 of 3 lines"), std::string::npos) << error;
  }
  {
    // A line past the last is refused.
    auto file = tools::CreateImageFile(stream, path, tools::ImageFormat::Png, shape, error);
    ASSERT_NE(file, nullptr) << error;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(file->WriteLine(line));
    EXPECT_FALSE(file->WriteLine(line));
    EXPECT_TRUE(file->Finish(error)) << error;
  }
  std::fclose(stream);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace scn::test
