// eSCL's scan settings read into a scan window, and refused with the HTTP
// status a client is owed.
#include "escl.h"

#include <gtest/gtest.h>

#include <string>

namespace scn::scnd {
namespace {

// The base scanner of these tests, with every option they vary switched on. The order of formats
// matters: a request that names no format gets the first entry, image/png. Bed size and 16-bit
// support are not set here, so the tests rest on the defaults of ScannerDescription for both.
ScannerDescription Duplex() {
  ScannerDescription s;
  s.makeAndModel = "ACME Test";
  s.feeder = s.duplex = true;
  s.formats = {{"image/png", 1}, {"image/jpeg", 2}};
  s.imageControls = true;
  return s;
}

// Wraps body in a well-formed root that binds the scan and pwg prefixes, so a refused case built
// with it is refused for its body and not for its envelope.
std::string Settings(const std::string &body) {
  return "<?xml version=\"1.0\"?><scan:ScanSettings xmlns:scan=\"" + std::string(kEsclNamespace) +
         "\" xmlns:pwg=\"" + kPwgNamespace + "\">" + body + "</scan:ScanSettings>";
}

// Besides the foreign prefixes, the request has spaces around the width and a units value with the
// prefix escl, which the document never declares. Both must still be read.
TEST(EsclSettings, ReadIntoTheWindow) {
  ScanRequest r;
  SettingsError e;
  // Another client's prefixes, the region in 1/300 inch, the duplex feeder.
  const std::string xml =
      "<s:ScanSettings xmlns:s=\"" + std::string(kEsclNamespace) + "\" xmlns:p=\"" + kPwgNamespace +
      "\"><p:ScanRegions><p:ScanRegion><p:ContentRegionUnits>escl:ThreeHundredthsOfInches"
      "</p:ContentRegionUnits><p:XOffset>30</p:XOffset><p:YOffset>60</p:YOffset>"
      "<p:Width> 300 </p:Width><p:Height>150</p:Height></p:ScanRegion></p:ScanRegions>"
      "<p:InputSource>Feeder</p:InputSource><s:Duplex>true</s:Duplex>"
      "<s:ColorMode>Grayscale16</s:ColorMode><s:XResolution>200</s:XResolution>"
      "<s:YResolution>200</s:YResolution><p:DocumentFormat>image/png</p:DocumentFormat>"
      "<s:Brightness>200</s:Brightness><s:Contrast>64</s:Contrast>"
      "<s:DocumentFormatExt>image/jpeg</s:DocumentFormatExt></s:ScanSettings>";
  ASSERT_TRUE(ParseScanSettings(xml, Duplex(), r, e)) << e.message;
  // The window counts in 1/1200 inch and the request in 1/300, so each length is multiplied by 4:
  // offset 30 becomes 120, width 300 becomes 1200.
  EXPECT_EQ(r.window.left, 120u);
  EXPECT_EQ(r.window.top, 240u);
  EXPECT_EQ(r.window.width, 1200u);
  EXPECT_EQ(r.window.length, 600u);
  EXPECT_EQ(r.window.resolution, 200);
  // The one word Grayscale16 sets two fields, the composition and the bits per pixel.
  EXPECT_EQ(r.window.composition, tools::kGrey);
  EXPECT_EQ(r.window.bitsPerPixel, 16);
  // Feeder alone does not select both sides; the separate Duplex element does.
  EXPECT_EQ(r.window.source, tools::kSourceDuplex);
  EXPECT_EQ(r.mimeType, "image/jpeg");  // DocumentFormatExt wins
  EXPECT_EQ(r.window.brightness, 200);  // onto the window, where the scanner has them
  EXPECT_EQ(r.window.contrast, 64);
  EXPECT_EQ(r.window.threshold, 0);  // not asked: the device's own

  // Nothing but the root: the whole bed, 300 dpi colour, the first format.
  ASSERT_TRUE(ParseScanSettings(Settings(""), Duplex(), r, e)) << e.message;
  // 8.5 by 11.7 inches at 1200 units an inch. As r still holds the first request, this also proves
  // that a parse replaces old values: the width was 1200 and the type image/jpeg.
  EXPECT_EQ(r.window.width, 10200u);
  EXPECT_EQ(r.window.length, 14040u);
  EXPECT_EQ(r.window.composition, tools::kColour);
  EXPECT_EQ(r.window.source, tools::kSourceFlatbed);
  EXPECT_EQ(r.mimeType, "image/png");
}

TEST(EsclSettings, RefusedWithTheirStatus) {
  // Both variants differ from the base scanner only in their feeder flags, so the same feeder
  // request can be refused for the missing feeder or for the missing second side.
  ScannerDescription flatbed = Duplex();
  flatbed.feeder = flatbed.duplex = false;
  ScannerDescription simplex = Duplex();
  simplex.duplex = false;
  const std::string region = "<pwg:ScanRegions><pwg:ScanRegion>";
  const struct {
    // In 1/300 inch the bed is 2550 wide (10200 / 4), so a region at 2000 with width 600 ends at
    // 2600 and is refused although each number fits by itself.
    std::string xml;
    // Null stands for the duplex scanner, which has every input source.
    const ScannerDescription *scanner;
    // 0 means the settings must be accepted. An unsupported document format is owed 415, the other
    // refusals 400.
    unsigned status;
  } cases[] = {
      {"<scan:ScanSettings>", nullptr, 400},  // not well formed
      {"<a>" + std::string(100, '<') + "</a>", nullptr, 400},
      {"<?xml version=\"1.0\"?><Other/>", nullptr, 400},
      {"<!DOCTYPE x [<!ENTITY a \"aaaa\">]><scan:ScanSettings>&a;</scan:ScanSettings>", nullptr,
       400},
      {Settings("<scan:XResolution>0</scan:XResolution>"), nullptr, 400},
      {Settings("<scan:XResolution>99999999999</scan:XResolution>"), nullptr, 400},
      {Settings("<scan:XResolution>-300</scan:XResolution>"), nullptr, 400},
      {Settings("<scan:XResolution>300</scan:XResolution><scan:YResolution>150</scan:YResolution>"),
       nullptr, 400},
      {Settings(region + "<pwg:XOffset>2000</pwg:XOffset><pwg:Width>600</pwg:Width>"
                         "</pwg:ScanRegion></pwg:ScanRegions>"),
       nullptr, 400},  // outside the bed
      {Settings(region + "<pwg:Width>0</pwg:Width></pwg:ScanRegion></pwg:ScanRegions>"), nullptr,
       400},
      {Settings(region +
                "<pwg:XOffset>4294967295</pwg:XOffset></pwg:ScanRegion></pwg:ScanRegions>"),
       nullptr, 400},  // no wrap-around past the bed
      {Settings(region + "<pwg:ContentRegionUnits>Pixels</pwg:ContentRegionUnits>"
                         "</pwg:ScanRegion></pwg:ScanRegions>"),
       nullptr, 400},
      {Settings("<scan:ColorMode>CMYK32</scan:ColorMode>"), nullptr, 400},
      {Settings("<pwg:InputSource>Camera</pwg:InputSource>"), nullptr, 400},
      {Settings("<pwg:InputSource>Feeder</pwg:InputSource>"), &flatbed, 400},
      {Settings("<pwg:InputSource>Feeder</pwg:InputSource><scan:Duplex>true</scan:Duplex>"),
       &simplex, 400},
      {Settings("<scan:ColorMode>RGB48</scan:ColorMode>"), &flatbed, 0},  // 16 bits offered
      {Settings("<pwg:DocumentFormat>image/gif</pwg:DocumentFormat>"), nullptr, 415},
      {Settings("<scan:Brightness>300</scan:Brightness>"), nullptr, 400},
  };
  const ScannerDescription duplex = Duplex();
  for (const auto &c : cases) {
    // Fresh for each case, so a status or message left by an earlier refusal cannot satisfy a
    // later one.
    ScanRequest r;
    SettingsError e;
    const bool ok = ParseScanSettings(c.xml, c.scanner ? *c.scanner : duplex, r, e);
    if (c.status == 0) {
      EXPECT_TRUE(ok) << c.xml << ": " << e.message;
    } else {
      EXPECT_FALSE(ok) << c.xml;
      EXPECT_EQ(e.status, c.status) << c.xml << ": " << e.message;
      EXPECT_FALSE(e.message.empty());
    }
  }
}

// One description is narrowed step by step, so each document differs from the previous one only by
// the options just switched off.
TEST(EsclDocuments, CapabilitiesNameTheFeederAndItsSides) {
  ScannerDescription s = Duplex();
  s.uuid = "0";
  const std::string duplex = CapabilitiesXml(s);
  // A duplex feeder must still advertise its one-sided mode next to the two-sided one.
  EXPECT_NE(duplex.find("<scan:AdfSimplexInputCaps>"), std::string::npos);
  EXPECT_NE(duplex.find("<scan:AdfDuplexInputCaps>"), std::string::npos);
  s.duplex = false;
  const std::string simplex = CapabilitiesXml(s);
  EXPECT_NE(simplex.find("<scan:AdfSimplexInputCaps>"), std::string::npos);
  EXPECT_EQ(simplex.find("<scan:AdfDuplexInputCaps>"), std::string::npos);
  s.feeder = false;
  s.sixteenBit = false;
  const std::string flatbed = CapabilitiesXml(s);
  // With its closing bracket the text matches only the enclosing Adf element, not names that
  // merely begin with Adf.
  EXPECT_EQ(flatbed.find("<scan:Adf>"), std::string::npos);
  EXPECT_EQ(flatbed.find("RGB48"), std::string::npos);
  // Losing 16 bits must not take the other colour modes with it.
  EXPECT_NE(flatbed.find("<scan:ColorMode>BlackAndWhite1</scan:ColorMode>"), std::string::npos);
}

}  // namespace
}  // namespace scn::scnd
