// The text routines that reduce device answers to descriptor texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/text.h"
#include "frame/version.h"

namespace scn {
namespace {

// Both texts are std::string, not char pointers, because one case holds NUL bytes inside.
struct TrimCase {
  std::string source;
  std::string expected;
};

TEST(TrimCopy, KeepsFirstThroughLastAlphanumericByte) {
  const TrimCase cases[] = {
      {"        ", ""},
      {"  AB  CD  ", "AB  CD"},
      {"X-1 SCAN        ", "X-1 SCAN"},
      {std::string("\0A\0B\0", 5), std::string("A\0B", 3)},  // a NUL is an ordinary byte
      {"--!!--", ""},
      {"\xC4\xD6" "AB\xE9", "AB"},  // bytes from 0x80 up are not letters
      {"1.00", "1.00"},
  };
  for (const TrimCase &c : cases) {
    char out[32];
    // With the buffer filled beforehand, the NUL checked after the text can only have come from
    // TrimCopy.
    std::memset(out, 0x55, sizeof out);
    TrimCopy(out, c.source.data(), c.source.size());
    EXPECT_EQ(std::string(out, c.expected.size()), c.expected) << c.source;
    EXPECT_EQ(out[c.expected.size()], '\0') << c.source;
  }
}

// The span holds 32 bytes, so 31 characters and the NUL fit. The 33rd byte lies outside the span
// and must keep its fill.
TEST(TrimCopy, NeverWritesPastItsDestination) {
  const std::string source(40, 'A');
  char out[33];
  std::memset(out, 0x55, sizeof out);
  TrimCopy(std::span<char>(out, 32), source.data(), 32);  // 32 characters into 32 bytes
  EXPECT_EQ(std::strlen(out), 31u);
  EXPECT_EQ(out[32], 0x55);
}

// The text in start is already in the destination. With gap set, one underscore goes between it
// and what source adds.
struct JoinCase {
  const char *start;
  const char *source;
  size_t n;
  bool gap;
  const char *expected;
};

// A run of other bytes becomes one underscore, also at the front, but is dropped at the end: "
// lead" gives "_lead", "trail  " gives "trail".
TEST(AppendJoined, JoinsAlphanumericRunsWithOneUnderscore) {
  const JoinCase cases[] = {
      {"", "ABC D", 8, false, "ABC_D"},
      {"ABC_D", "X-100 Y", 16, true, "ABC_D_X_100_Y"},
      {"", "  lead", 8, false, "_lead"},
      {"", "trail  ", 8, false, "trail"},
      {"", "ABCDEFGHIJ", 4, false, "ABCD"},  // only n bytes are looked at
      {"", "AB\0CD", 8, false, "AB"},        // nor past the source's NUL
      {"V", "", 16, true, "V"},              // an empty text adds nothing
      {"", "a\xE9" "b", 8, false, "a_b"},
  };
  for (const JoinCase &c : cases) {
    char out[32] = {};
    std::strcpy(out, c.start);
    AppendJoined(out, c.source, c.n, c.gap);
    EXPECT_STREQ(out, c.expected) << c.source;
  }
}

// Six bytes hold five characters and the NUL. After "ABC" the gap's underscore takes one place and
// 'D' the last, so "EFGH" is dropped.
TEST(AppendJoined, StopsAtTheEndOfItsDestination) {
  char out[6] = "ABC";
  AppendJoined(out, "DEFGH", 8, true);
  EXPECT_STREQ(out, "ABC_D");
}

TEST(Descriptor, IsBuiltFromPaddedInquiryFields) {
  uint8_t inquiry[kInquiryLength] = {};
  std::memcpy(inquiry + 8, "AB  CD  ", 8);
  std::memcpy(inquiry + 16, "X-1 SCAN        ", 16);
  std::memcpy(inquiry + 32, "1.0 ", 4);
  // The serial is raw bytes with zeros inside, hence memcmp below instead of a string comparison.
  const uint8_t serial[8] = {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0xFF};
  std::memcpy(inquiry + 36, serial, 8);
  inquiry[44] = 1;
  Dev_Desc_t d{};
  FillDescriptorFromInquiry(d, inquiry);
  EXPECT_STREQ(d.vendor, "AB  CD");
  EXPECT_STREQ(d.product, "X-1 SCAN");
  EXPECT_STREQ(d.revision, "1.0");
  EXPECT_STREQ(d.model, "AB_CD_X_1_SCAN");
  EXPECT_EQ(std::memcmp(d.serial, serial, 8), 0);
  EXPECT_EQ(d.unit, 1);

  std::memcpy(inquiry + 8, "        ", 8);  // no vendor: the model begins with '_'
  Dev_Desc_t blank{};
  FillDescriptorFromInquiry(blank, inquiry);
  EXPECT_STREQ(blank.model, "_X_1_SCAN");
}

// The first number lands in the top byte: 300 is 0x12C and keeps 0x2C, and 4294967297 is 2^32 + 1
// and keeps 1. Parsing ends at the first thing out of place, such as the space before a comma in
// "2 , 1", and the numbers not reached stay 0.
TEST(VersionText, PacksTheLowEightBitsOfEachNumber) {
  const std::pair<const char *, uint32_t> cases[] = {
      {"2, 0, 0, 1", 0x02000001}, {" 2,0,0,7", 0x02000007}, {"", 0},
      {"300, 1, 2, 3", 0x2C010203}, {"2, 0", 0x02000000}, {"2 , 1, 1, 1", 0x02000000},
      {"2.0.0.1", 0x02000000},    {"1, x, 3, 4", 0x01000000}, {"4294967297,0,0,0", 0x01000000},
  };
  for (const auto &[text, packed] : cases) EXPECT_EQ(PackVersionText(text), packed) << text;
}

}  // namespace
}  // namespace scn
