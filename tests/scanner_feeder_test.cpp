// The bench scanner's document feeder, spoken to the model directly: the
// window selects the glass or the feeder, OBJECT POSITION feeds and ejects
// sheets, each side shows the page with its sheet and side on it, and a
// jam, a double feed, an opened cover and a warming lamp answer with their
// sense until they are cleared.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/bench/scanner_model.h"

namespace scn::bench {
namespace {

constexpr uint8_t kFlatbed = kSourceFlatbed, kAdf = kSourceFeeder, kDuplex = kSourceDuplex;

// A small grey window across the sheet's label, at 50 dpi.
std::array<uint8_t, 56> Parameters(uint8_t source, uint32_t descriptor = 48) {
  std::array<uint8_t, 56> p{};
  p[7] = static_cast<uint8_t>(descriptor);
  uint8_t *d = p.data() + 8;
  d[3] = d[5] = 50;
  const auto put32 = [](uint8_t *at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put32(d + 10, 6000);   // top
  put32(d + 14, 10200);  // width
  put32(d + 18, 1200);   // length
  d[25] = kCompositionGrey;
  d[26] = 8;
  d[40] = source;
  return p;
}

SenseCode CodeOf(const ScsiAnswer &a) {
  return {uint8_t(a.sense[2] & 0x0F), a.sense[12], a.sense[13]};
}

class Feeder : public ::testing::Test {
 protected:
  void Make(uint32_t sheets, bool duplex, double warmUp = 0) {
    ScannerSetup setup;
    setup.feeder = FeederSetup{sheets, duplex};
    setup.warmUpSeconds = warmUp;
    model = std::make_unique<ScannerModel>(setup, &faults);
  }
  ScsiAnswer Run(std::vector<uint8_t> cdb, uint8_t *data = nullptr, uint32_t length = 0) {
    const DataDirection direction =
        length == 0 ? DataDirection::None : ScannerModel::DirectionOf(cdb[0]);
    return model->Execute(cdb.data(), cdb.size(), direction, data, length);
  }
  ScsiAnswer SetWindow(uint8_t source, uint32_t descriptor = 48) {
    auto p = Parameters(source, descriptor);
    const auto n = static_cast<uint8_t>(8 + descriptor);
    return Run({0x24, 0, 0, 0, 0, 0, 0, 0, n, 0}, p.data(), n);
  }
  ScsiAnswer Tur() { return Run({0x00, 0, 0, 0, 0, 0}); }
  ScsiAnswer Load() { return Run({0x31, 1, 0, 0, 0, 0, 0, 0, 0, 0}); }
  ScsiAnswer Unload() { return Run({0x31, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }
  ScsiAnswer Scan() {
    uint8_t window = 0;
    return Run({0x1B, 0, 0, 0, 1, 0}, &window, 1);
  }
  ScsiAnswer Read(std::vector<uint8_t> &into, uint32_t n) {
    into.resize(n);
    return Run({0x28, 0, 0, 0, 0, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0}, into.data(),
               n);
  }
  SenseCode RequestSense() {
    uint8_t sense[18] = {};
    Run({0x03, 0, 0, 0, 18, 0}, sense, 18);
    return {uint8_t(sense[2] & 0x0F), sense[12], sense[13]};
  }
  // SCAN and the whole image of the side; empty when a command fails.
  std::vector<uint8_t> Side() {
    if (Scan().status != kStatusGood) return {};
    std::vector<uint8_t> image, piece;
    for (;;) {
      const ScsiAnswer a = Read(piece, 4096);
      image.insert(image.end(), piece.begin(), piece.begin() + a.transferred);
      if (a.status != kStatusGood)
        return (a.sense[2] & kSenseEom) != 0 ? image : std::vector<uint8_t>{};
    }
  }
  // The same window rendered with a label, as the page shows it.
  static std::vector<uint8_t> Page(const std::string &label) {
    ScanWindow w;
    w.xResolution = w.yResolution = 50;
    w.upperLeftY = 6000;
    w.length = 1200;
    ImageStream stream;
    stream.Start(w, label);
    std::vector<uint8_t> image(w.ImageBytes());
    stream.Read(image.data(), static_cast<uint32_t>(image.size()));
    return image;
  }

  FaultList faults;
  std::unique_ptr<ScannerModel> model;
};

TEST_F(Feeder, DuplexGivesBothSidesOfEverySheetThenTheFeederIsEmpty) {
  Make(2, true);
  ASSERT_EQ(SetWindow(kDuplex).status, kStatusGood);
  for (int sheet = 1; sheet <= 2; ++sheet) {
    ASSERT_EQ(Load().status, kStatusGood) << sheet;
    EXPECT_EQ(Side(), Page("SHEET " + std::to_string(sheet) + " FRONT")) << sheet;
    EXPECT_EQ(Side(), Page("SHEET " + std::to_string(sheet) + " BACK")) << sheet;
    EXPECT_EQ(CodeOf(Scan()), kSenseNoDocument) << "a third side of sheet " << sheet;
  }
  EXPECT_EQ(CodeOf(Load()), kSenseNoDocument);
  EXPECT_EQ(model->FeederNow().fed, 2u);
  EXPECT_NE(Page("SHEET 1 FRONT"), Page("SHEET 1 BACK"));
  EXPECT_NE(Page("SHEET 1 FRONT"), Page(""));
  // The glass still shows the plain page, a load there moves nothing.
  ASSERT_EQ(SetWindow(kFlatbed).status, kStatusGood);
  EXPECT_EQ(Load().status, kStatusGood);
  EXPECT_EQ(Side(), Page(""));
}

TEST_F(Feeder, SimplexScansFrontsAndTheWindowSaysWhatTheScannerHas) {
  Make(3, false);
  ASSERT_EQ(SetWindow(kAdf).status, kStatusGood);
  ASSERT_EQ(Load().status, kStatusGood);
  EXPECT_EQ(Side(), Page("SHEET 1 FRONT"));
  EXPECT_EQ(CodeOf(Scan()), kSenseNoDocument);  // no back in simplex
  ASSERT_EQ(Load().status, kStatusGood);        // ejects sheet 1, feeds sheet 2
  EXPECT_EQ(Side(), Page("SHEET 2 FRONT"));
  // Both sides where the feeder cannot: refused at the source byte.
  ScsiAnswer a = SetWindow(kDuplex);
  EXPECT_EQ(a.sense[12], 0x26);
  EXPECT_EQ(uint32_t{a.sense[16]} << 8 | a.sense[17], 8u + 40);
  // GET WINDOW gives the 48-byte descriptor with the source.
  uint8_t window[56] = {};
  Run({0x25, 0, 0, 0, 0, 0, 0, 0, 56, 0}, window, 56);
  EXPECT_EQ(window[7], 48);
  EXPECT_EQ(window[8 + 40], kAdf);
  // A 40-byte descriptor leaves the source as it was.
  ASSERT_EQ(SetWindow(kFlatbed, 40).status, kStatusGood);
  EXPECT_EQ(model->Window().source, kAdf);

  // A scanner without a feeder takes no feeder window.
  ScannerModel flatbed;
  auto p = Parameters(kAdf);
  const uint8_t cdb[10] = {0x24, 0, 0, 0, 0, 0, 0, 0, 56, 0};
  a = flatbed.Execute(cdb, 10, DataDirection::Out, p.data(), 56);
  EXPECT_EQ(uint32_t{a.sense[16]} << 8 | a.sense[17], 8u + 40);
}

TEST_F(Feeder, AJammedSheetStopsEveryCommandUntilUnloadTakesItOut) {
  Make(3, false);
  faults.Load(nlohmann::json::parse(R"([{"op": "jam", "sheet": 2, "skip": 2}])"));
  ASSERT_EQ(SetWindow(kAdf).status, kStatusGood);
  ASSERT_EQ(Load().status, kStatusGood);
  EXPECT_FALSE(Side().empty());
  ASSERT_EQ(Load().status, kStatusGood);
  ASSERT_EQ(Scan().status, kStatusGood);
  std::vector<uint8_t> piece;
  EXPECT_EQ(Read(piece, 100).status, kStatusGood);
  EXPECT_EQ(Read(piece, 100).status, kStatusGood);
  const ScsiAnswer jam = Read(piece, 100);  // part way down the page
  EXPECT_EQ(jam.transferred, 0u);
  EXPECT_EQ(CodeOf(jam), kSensePaperJam);
  EXPECT_EQ(CodeOf(Tur()), kSensePaperJam);
  EXPECT_EQ(CodeOf(Load()), kSensePaperJam);
  EXPECT_EQ(RequestSense(), kSensePaperJam);  // standing, with nothing else pending
  EXPECT_EQ(Unload().status, kStatusGood);
  EXPECT_EQ(Tur().status, kStatusGood);
  ASSERT_EQ(Load().status, kStatusGood);
  EXPECT_EQ(Side(), Page("SHEET 3 FRONT"));
}

TEST_F(Feeder, ADoubleFeedTakesTwoSheetsAndUnloadEjectsThem) {
  Make(4, true);
  faults.Load(nlohmann::json::parse(R"([{"op": "doubleFeed", "sheet": 2}])"));
  ASSERT_EQ(SetWindow(kDuplex).status, kStatusGood);
  ASSERT_EQ(Load().status, kStatusGood);
  EXPECT_EQ(CodeOf(Load()), kSenseDoubleFeed);
  EXPECT_EQ(CodeOf(Scan()), kSenseDoubleFeed);
  EXPECT_EQ(Unload().status, kStatusGood);
  ASSERT_EQ(Load().status, kStatusGood);
  EXPECT_EQ(Side(), Page("SHEET 4 FRONT"));
}

TEST_F(Feeder, AnOpenCoverFailsEveryCommandButInquiryUntilItCloses) {
  Make(3, true);
  faults.Load(nlohmann::json::parse(R"([{"op": "coverOpen", "sheet": 1, "side": "back", "times": 1},
                                        {"op": "coverClosed", "skip": 2, "times": 1}])"));
  ASSERT_EQ(SetWindow(kDuplex).status, kStatusGood);
  ASSERT_EQ(Load().status, kStatusGood);
  EXPECT_FALSE(Side().empty());           // the front
  ASSERT_EQ(Scan().status, kStatusGood);  // the back starts
  std::vector<uint8_t> piece;
  EXPECT_EQ(CodeOf(Read(piece, 100)), kSenseCoverOpen);  // and the cover opens
  EXPECT_FALSE(model->Image().Scanning());
  uint8_t inquiry[36] = {};
  EXPECT_EQ(Run({0x12, 0, 0, 0, 36, 0}, inquiry, 36).status, kStatusGood);
  EXPECT_EQ(RequestSense(), kSenseCoverOpen);
  EXPECT_EQ(CodeOf(Tur()), kSenseCoverOpen);
  EXPECT_EQ(CodeOf(Unload()), kSenseCoverOpen);
  EXPECT_EQ(Unload().status, kStatusGood);  // the third command closes it and runs
  ASSERT_EQ(Load().status, kStatusGood);
  EXPECT_EQ(Side(), Page("SHEET 2 FRONT"));

  // Without a closing rule, a power cycle closes it.
  faults.Clear();
  faults.Load(nlohmann::json::parse(R"([{"op": "coverOpen"}])"));
  EXPECT_EQ(CodeOf(Tur()), kSenseCoverOpen);
  faults.Clear();
  EXPECT_EQ(CodeOf(Tur()), kSenseCoverOpen);
  model->PowerCycle();
  EXPECT_EQ(Tur().status, kStatusGood);
}

TEST_F(Feeder, WarmUpIsNotReadyForItsWallClockTimeAfterTheFirstCommand) {
  Make(1, false, 0.3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CodeOf(Tur()), kSenseBecomingReady);
  EXPECT_EQ(RequestSense(), kSenseBecomingReady);
  EXPECT_EQ(CodeOf(SetWindow(kAdf)), kSenseBecomingReady);
  while (Tur().status != kStatusGood) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(SetWindow(kAdf).status, kStatusGood);
  RequestSense();  // the last not-ready answer's sense
  EXPECT_EQ(RequestSense(), (SenseCode{kSenseNoSense, 0, 0}));
}

}  // namespace
}  // namespace scn::bench
