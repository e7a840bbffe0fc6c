// A page scanned through each library as a host scans it: SET WINDOW, SCAN and
// READs no larger than the device's maxTransfer, through every transport and
// framing, arriving as the bench's test page; then the device's end of the
// image as the host sees it through the library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bench/bench.h"
#include "platform/instrument/instrument.h"
#include "scanner/scanning.h"
#include "support/host.h"
#include "support/session.h"

namespace scn::test {
namespace {

struct ScanCase {
  const char *name;
  const char *library;
  const char *device;  // a bench file device entry
};

void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.name; }

const ScanCase kCases[] = {
    {"ScsiPassThrough", "SP_SCSI",
     R"({"kind": "scsi", "number": 2, "maxTransferLength": "0x10000", "maxPhysicalPages": 17})"},
    {"ScsiClassCommand", "SP_SCSI",
     R"({"kind": "scsi", "number": 4, "passThrough": false, "maxTransferLength": "0x20000"})"},
    {"QzusbHeader", "SP_QZUSB",
     R"({"kind": "qzusb", "number": 0, "vendorId": "0x04A9", "productId": "0x1601"})"},
    {"QzusbBlockC", "SP_QZUSB",
     R"({"kind": "qzusb", "number": 1, "vendorId": "0x04C5", "productId": "0x0100"})"},
    {"QzusbBlockKfxc", "SP_QZUSB",
     R"({"kind": "qzusb", "number": 7, "vendorId": "0x1402", "productId": "0x0030"})"},
    {"StillImageHeader", "SP_USB",
     R"({"kind": "sti", "vendorId": "0x04A9", "productId": "0x1601"})"},
    {"StillImageBlockC", "SP_USB",
     R"({"kind": "sti", "vendorId": "0x04C5", "productId": "0x0100"})"},
};

// A band across the page through the grey ramp and the colour bars, in
// colour at 100 dpi: 850 pixels by 210 lines, 535,500 bytes.
constexpr tools::WindowSpec kBand{.resolution = 100,
                                  .left = 0,
                                  .top = 2400,
                                  .width = 10200,
                                  .length = 2520,
                                  .composition = tools::kColour,
                                  .bitsPerPixel = 24};

class ScanPath : public ::testing::TestWithParam<ScanCase> {
 protected:
  void SetUp() override {
    std::string error;
    const std::string bench = std::string(R"({"devices": [)") + GetParam().device + "]}";
    if (!bench::LoadBench(bench, &error)) {
      if (error.find("unknown device kind") != std::string::npos)
        GTEST_SKIP() << "this bench has no such device kind yet: " << error;
      FAIL() << error;
    }
    ASSERT_EQ(session_.Open(GetParam().library), "");
    handle_ = session_.handle();
    maxTransfer_ = session_.maxTransfer();
    ASSERT_GT(maxTransfer_, 0u);
  }
  void TearDown() override {
    EXPECT_TRUE(session_.Close());
    EXPECT_EQ(instrument::Snapshot().openHandles, 0);
    bench::ClearBench();
  }
  const tools::Driver &api() const { return session_.api(); }

  HostSession session_;
  void *handle_ = nullptr;
  uint32_t maxTransfer_ = 0;
};

TEST_P(ScanPath, ScansTheTestPageInPiecesNoLargerThanMaxTransfer) {
  std::vector<uint8_t> image;
  uint32_t largest = 0;
  const auto sink = [&](const uint8_t *data, uint32_t n) {
    image.insert(image.end(), data, data + n);
    largest = std::max(largest, n);
    return true;
  };
  tools::ScanFailure failure;
  tools::ScanProgress done;
  ASSERT_TRUE(tools::ScanWindow(api(), handle_, kBand, maxTransfer_, sink, nullptr, failure, &done))
      << failure.message << "\n"
      << LogText();
  ASSERT_EQ(image.size(), 850u * 3 * 210);
  EXPECT_LE(largest, maxTransfer_);
  EXPECT_GE(done.reads, 2u);
  auto pixel = [&](uint32_t i, uint32_t line) {
    const uint8_t *p = image.data() + (size_t{line} * 850 + i) * 3;
    return std::vector<int>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(pixel(20, 10), (std::vector<int>{255, 255, 255}));  // outside the frame
  EXPECT_EQ(pixel(100, 10), (std::vector<int>{0, 0, 0}));       // the ramp's black end
  EXPECT_GE(pixel(749, 10)[0], 250);                            // and its white end
  EXPECT_EQ(pixel(220, 87), (std::vector<int>{255, 255, 0}));   // yellow bar
  EXPECT_EQ(pixel(550, 87), (std::vector<int>{255, 0, 0}));     // red bar
  EXPECT_EQ(pixel(630, 87), (std::vector<int>{0, 0, 255}));     // blue bar

  // Past the end: CHECK CONDITION, NO SENSE with EOM, nothing moved.
  uint8_t buffer[512];
  Command_t read = tools::ReadImageCommand(buffer, sizeof buffer);
  ASSERT_EQ(api().Cmd(handle_, &read), SCN_E_CHECK_CONDITION);
  EXPECT_EQ(read.sense[2] & 0x0F, 0);
  EXPECT_NE(read.sense[2] & 0x40, 0) << "EOM";
  EXPECT_EQ(read.sense[6] | read.sense[5] << 8, 512) << "residue";
}

TEST_P(ScanPath, BadWindowIsRefusedWithIllegalRequest) {
  tools::WindowSpec offTheBed = kBand;
  offTheBed.left = 9000;  // 9000 + 10200 runs off the bed
  tools::ScanFailure failure;
  EXPECT_FALSE(tools::ScanWindow(
      api(), handle_, offTheBed, maxTransfer_, [](const uint8_t *, uint32_t) { return true; },
      nullptr, failure));
  EXPECT_EQ(failure.step, "SET WINDOW");
  EXPECT_EQ(failure.result, SCN_E_CHECK_CONDITION);
  EXPECT_EQ(failure.sense[2] & 0x0F, 0x05);  // ILLEGAL REQUEST
  EXPECT_EQ(failure.sense[12], 0x26);        // invalid field in parameter list
}

INSTANTIATE_TEST_SUITE_P(EachTransport, ScanPath, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace scn::test
