/*
 * Writes the eSCL documents for capabilities, status and image info, and reads posted scan
 * settings into a ScanRequest. The writers share a few helpers that append elements under a common
 * root and then turn the document into text. ParseScanSettings goes the other way: it finds
 * elements by local name, checks them one after another against the ScannerDescription, and
 * returns through Fail at the first that does not fit. What InputCaps advertises and what the
 * parser accepts rest on the same description and colour mode table, so a change to one side
 * usually needs the other. Nothing here keeps state between calls.
 */
#include "escl.h"

#include <charconv>
#include <cstring>
#include <pugixml.hpp>
#include <sstream>

namespace scn::scnd {

// Bits count the whole pixel, so RGB24 is three samples of 8. The order is the order in which
// clients are shown the modes, and the array's size is fixed in the header as well.
const ColorModeInfo kColorModes[5] = {
    {"BlackAndWhite1", tools::kLineArt, 1, false}, {"Grayscale8", tools::kGrey, 8, false},
    {"Grayscale16", tools::kGrey, 16, true},       {"RGB24", tools::kColour, 24, false},
    {"RGB48", tools::kColour, 48, true},
};

namespace {

// An empty text leaves the element empty, which is how the containers are made. pugixml escapes
// the text when the document is saved.
pugi::xml_node Add(pugi::xml_node parent, const char *name, const std::string &text = {}) {
  pugi::xml_node node = parent.append_child(name);
  if (!text.empty()) node.text().set(text.c_str());
  return node;
}

// A literal 0 lands here and not in the string overload: an integer conversion is preferred to
// building a std::string from a null pointer.
pugi::xml_node Add(pugi::xml_node parent, const char *name, uint32_t value) {
  pugi::xml_node node = parent.append_child(name);
  node.text().set(value);
  return node;
}

// The declaration has to be the first node of the document, and both prefixes have to be declared
// on the root because the elements below are named with them.
pugi::xml_node Root(pugi::xml_document &document, const char *name) {
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = document.append_child(name);
  root.append_attribute("xmlns:scan") = kEsclNamespace;
  root.append_attribute("xmlns:pwg") = kPwgNamespace;
  Add(root, "pwg:Version", "2.63");
  return root;
}

std::string Text(const pugi::xml_document &document) {
  std::ostringstream out;
  document.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

// Describes the glass and the feeder's two modes alike, so a feeder is offered the bed's size too.
// Lengths are in 1/300 inch: the default width of 2550 is 8.5 inches.
void InputCaps(pugi::xml_node parent, const char *name, const ScannerDescription &s) {
  pugi::xml_node caps = Add(parent, name);
  Add(caps, "scan:MinWidth", 16);
  Add(caps, "scan:MaxWidth", s.bedWidth);
  Add(caps, "scan:MinHeight", 16);
  Add(caps, "scan:MaxHeight", s.bedHeight);
  // One region is what ParseScanSettings reads: it takes the first ScanRegion and looks at no
  // other.
  Add(caps, "scan:MaxScanRegions", 1);
  pugi::xml_node profile = Add(Add(caps, "scan:SettingProfiles"), "scan:SettingProfile");
  pugi::xml_node modes = Add(profile, "scan:ColorModes");
  for (const ColorModeInfo &mode : kColorModes)
    if (!mode.sixteenBit || s.sixteenBit) Add(modes, "scan:ColorMode", mode.name);
  // Each type is listed under both element names, since a client may ask by either, as the parser
  // allows.
  pugi::xml_node formats = Add(profile, "scan:DocumentFormats");
  for (const FormatOffer &format : s.formats) {
    Add(formats, "pwg:DocumentFormat", format.mimeType);
    Add(formats, "scan:DocumentFormatExt", format.mimeType);
  }
  pugi::xml_node discrete =
      Add(Add(profile, "scan:SupportedResolutions"), "scan:DiscreteResolutions");
  for (const uint16_t r : kResolutions) {
    pugi::xml_node one = Add(discrete, "scan:DiscreteResolution");
    Add(one, "scan:XResolution", r);
    Add(one, "scan:YResolution", r);
  }
  pugi::xml_node spaces = Add(profile, "scan:ColorSpaces");
  Add(spaces, "scan:ColorSpace", "RGB");
  pugi::xml_node intents = Add(caps, "scan:SupportedIntents");
  for (const char *intent : {"Document", "TextAndGraphic", "Photo", "Preview"})
    Add(intents, "scan:Intent", intent);
  Add(caps, "scan:MaxOpticalXResolution", kMaxResolution);
  Add(caps, "scan:MaxOpticalYResolution", kMaxResolution);
  Add(caps, "scan:RiskyLeftMargin", 0);
  Add(caps, "scan:RiskyRightMargin", 0);
  Add(caps, "scan:RiskyTopMargin", 0);
  Add(caps, "scan:RiskyBottomMargin", 0);
}

// The step is 1, so whole numbers from min to max are offered, with normal as the neutral value.
void Range(pugi::xml_node parent, const char *name, uint32_t min, uint32_t max, uint32_t normal) {
  pugi::xml_node support = Add(parent, name);
  Add(support, "scan:Min", min);
  Add(support, "scan:Max", max);
  Add(support, "scan:Normal", normal);
  Add(support, "scan:Step", 1);
}

// The element's name without its namespace prefix: clients choose their own.
std::string_view LocalName(const pugi::xml_node &node) {
  const std::string_view name = node.name();
  // "scan:ColorMode" and "x:ColorMode" both give "ColorMode"; a name without a colon is returned
  // whole. The view points into the document and lasts as long as it does.
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Looks at direct child elements, not deeper, and the first of several with the same name wins.
// Without a match the null node returned tests as false, which the callers use to tell that a
// setting is absent.
pugi::xml_node Child(const pugi::xml_node &parent, std::string_view name) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element && LocalName(child) == name) return child;
  return {};
}

// Returns a view into the text given, so that text must outlive the result.
std::string_view Trimmed(const char *text) {
  std::string_view s = text;
  while (!s.empty() && std::strchr(" \t\r\n", s.front()) != nullptr) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.back()) != nullptr) s.remove_suffix(1);
  return s;
}

// A whole number in a setting's text; false for anything else, or a number
// too large to be a setting.
bool Number(const pugi::xml_node &node, uint32_t &value) {
  const std::string_view text = Trimmed(node.text().get());
  if (text.empty()) return false;
  // from_chars takes no sign or leading blank for an unsigned value, and the end check refuses
  // "300.5" or "300dpi". In those two cases value has already been overwritten with 300, so a
  // caller must not use it after false. The limit of 1000000 also keeps later sums of two settings
  // far from 32-bit overflow.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value <= 1000000;
}

// Returns false so that a caller can fill in the error and leave in one statement.
bool Fail(SettingsError &error, unsigned status, std::string message) {
  error.status = status;
  error.message = std::move(message);
  return false;
}

}  // namespace

std::string CapabilitiesXml(const ScannerDescription &s) {
  pugi::xml_document document;
  pugi::xml_node root = Root(document, "scan:ScannerCapabilities");
  Add(root, "pwg:MakeAndModel", s.makeAndModel);
  // Optional texts are left out when empty, so that a client does not meet an empty element.
  if (!s.serial.empty()) Add(root, "pwg:SerialNumber", s.serial);
  Add(root, "scan:UUID", s.uuid);
  if (!s.adminUri.empty()) Add(root, "scan:AdminURI", s.adminUri);
  if (!s.iconUri.empty()) Add(root, "scan:IconURI", s.iconUri);
  InputCaps(Add(root, "scan:Platen"), "scan:PlatenInputCaps", s);
  // Duplex is described inside the feeder's element, so a description with duplex but no feeder
  // shows neither.
  if (s.feeder) {
    pugi::xml_node adf = Add(root, "scan:Adf");
    InputCaps(adf, "scan:AdfSimplexInputCaps", s);
    if (s.duplex) InputCaps(adf, "scan:AdfDuplexInputCaps", s);
    pugi::xml_node options = Add(adf, "scan:AdfOptions");
    Add(options, "scan:AdfOption", "DetectPaperLoaded");
    if (s.duplex) Add(options, "scan:AdfOption", "Duplex");
  }
  if (s.imageControls) {
    // The range has to agree with the 1 to 255 that ParseScanSettings accepts.
    Range(root, "scan:BrightnessSupport", 1, 255, 128);
    Range(root, "scan:ContrastSupport", 1, 255, 128);
    Range(root, "scan:ThresholdSupport", 1, 255, 128);
  }
  return Text(document);
}

std::string StatusXml(const StatusReport &status) {
  pugi::xml_document document;
  pugi::xml_node root = Root(document, "scan:ScannerStatus");
  Add(root, "pwg:State", status.state);
  // An empty state stands for a scanner without a feeder and leaves the element out; the job list
  // is left out likewise when there are no jobs.
  if (!status.adfState.empty()) Add(root, "scan:AdfState", status.adfState);
  if (!status.jobs.empty()) {
    pugi::xml_node jobs = Add(root, "scan:Jobs");
    for (const JobStatus &job : status.jobs) {
      pugi::xml_node info = Add(jobs, "scan:JobInfo");
      Add(info, "pwg:JobUri", job.uri);
      Add(info, "pwg:JobUuid", job.uuid);
      Add(info, "scan:Age", job.ageSeconds);
      Add(info, "pwg:ImagesCompleted", job.imagesCompleted);
      Add(info, "pwg:ImagesToTransfer", job.imagesToTransfer);
      Add(info, "pwg:JobState", job.state);
      Add(Add(info, "pwg:JobStateReasons"), "pwg:JobStateReason", job.reason);
    }
  }
  return Text(document);
}

std::string ScanImageInfoXml(const ImageInfo &info) {
  pugi::xml_document document;
  pugi::xml_node root = Root(document, "scan:ScanImageInfo");
  Add(root, "pwg:JobUri", info.jobUri);
  Add(root, "pwg:JobUuid", info.jobUuid);
  Add(root, "scan:ActualWidth", info.width);
  Add(root, "scan:ActualHeight", info.height);
  Add(root, "scan:ActualBytesPerLine", info.bytesPerLine);
  return Text(document);
}

// Settings left out get defaults: glass, RGB24, 300 dpi, the whole bed and the first format. After
// a refusal the request may be partly filled, so it counts only when true is returned.
bool ParseScanSettings(std::string_view xml, const ScannerDescription &scanner,
                       ScanRequest &request, SettingsError &error) {
  pugi::xml_document document;
  // pugixml expands no entity but XML's own; a document type declaration,
  // which eSCL never sends, is refused outright.
  const pugi::xml_parse_result parsed = document.load_buffer(
      xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
  if (!parsed)
    return Fail(error, 400, std::string("the scan settings are not XML: ") + parsed.description());
  // The parse_doctype flag above is what makes the declaration show up as a node; by default
  // pugixml skips it silently and this loop would find nothing.
  for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling())
    if (node.type() == pugi::node_doctype)
      return Fail(error, 400, "the scan settings carry a document type declaration");
  const pugi::xml_node settings = document.document_element();
  // A document without a root element gives an empty name here and is refused as well.
  if (LocalName(settings) != "ScanSettings")
    return Fail(error, 400, "the document is not ScanSettings");
  request = ScanRequest{};
  tools::WindowSpec &w = request.window;

  // Source: the glass unless the feeder is asked for.
  if (const pugi::xml_node source = Child(settings, "InputSource")) {
    const std::string_view name = Trimmed(source.text().get());
    // The three spellings are stored as "Feeder", which the checks below and the hub compare
    // against.
    if (name == "Feeder" || name == "Adf" || name == "ADF") {
      if (!scanner.feeder) return Fail(error, 400, "the scanner has no document feeder");
      request.inputSource = "Feeder";
    } else if (name != "Platen") {
      return Fail(error, 400, "unknown input source " + std::string(name));
    }
  }
  if (const pugi::xml_node duplex = Child(settings, "Duplex")) {
    const std::string_view text = Trimmed(duplex.text().get());
    if (text == "true" || text == "1") {
      request.duplex = true;
    } else if (text != "false" && text != "0") {
      return Fail(error, 400, "Duplex is neither true nor false");
    }
  }
  // Duplex asked for together with the glass is not refused: the source chosen below is then the
  // flatbed.
  if (request.duplex && request.inputSource == "Feeder" && !scanner.duplex)
    return Fail(error, 400, "the scanner's feeder scans the front sides alone");
  w.source = request.inputSource == "Platen"
                 ? tools::kSourceFlatbed
                 : (request.duplex ? tools::kSourceDuplex : tools::kSourceFeeder);
  w.sourceByte = scanner.feeder;

  // Colour mode.
  request.colorMode = "RGB24";
  if (const pugi::xml_node mode = Child(settings, "ColorMode"))
    request.colorMode = std::string(Trimmed(mode.text().get()));
  const ColorModeInfo *mode = nullptr;
  // A 16-bit mode on a scanner without 16-bit samples finds no match and is answered like an
  // unknown name.
  for (const ColorModeInfo &m : kColorModes)
    if (request.colorMode == m.name && (!m.sixteenBit || scanner.sixteenBit)) mode = &m;
  if (mode == nullptr) return Fail(error, 400, "unknown colour mode " + request.colorMode);
  w.composition = mode->composition;
  w.bitsPerPixel = mode->bitsPerPixel;

  // Resolution: one for both directions.
  uint32_t x = 300, y = 300;
  const pugi::xml_node xNode = Child(settings, "XResolution");
  const pugi::xml_node yNode = Child(settings, "YResolution");
  if (xNode && !Number(xNode, x)) return Fail(error, 400, "XResolution is not a number");
  if (yNode && !Number(yNode, y)) return Fail(error, 400, "YResolution is not a number");
  // One direction given alone counts for both: XResolution 600 by itself means 600 by 600.
  if (xNode && !yNode) y = x;
  if (yNode && !xNode) x = y;
  if (x != y) return Fail(error, 400, "the resolutions across and down differ");
  // Values between the advertised ones pass, 240 for example; the upper bound also makes the cast
  // to 16 bits lossless.
  if (x < kMinResolution || x > kMaxResolution)
    return Fail(error, 400, "resolution " + std::to_string(x) + " dpi is outside 50 to 1200");
  w.resolution = static_cast<uint16_t>(x);

  // Region, in 1/300 inch; the whole bed when none is given.
  uint32_t left = 0, top = 0, width = scanner.bedWidth, height = scanner.bedHeight;
  // A field left out keeps its default. With a bed 2550 wide, XOffset 300 without a Width makes
  // 2850 and is refused below.
  if (const pugi::xml_node regions = Child(settings, "ScanRegions")) {
    const pugi::xml_node region = Child(regions, "ScanRegion");
    if (!region) return Fail(error, 400, "ScanRegions holds no ScanRegion");
    if (const pugi::xml_node units = Child(region, "ContentRegionUnits")) {
      // The units are a prefixed name inside the text, so the prefix is cut off here as LocalName
      // does for elements.
      std::string_view name = Trimmed(units.text().get());
      if (const size_t colon = name.find(':'); colon != std::string_view::npos)
        name.remove_prefix(colon + 1);
      if (name != "ThreeHundredthsOfInches")
        return Fail(error, 400, "unknown region units " + std::string(name));
    }
    struct Field {
      const char *name;
      uint32_t &value;
    } fields[] = {{"XOffset", left}, {"YOffset", top}, {"Width", width}, {"Height", height}};
    for (Field &field : fields)
      if (const pugi::xml_node node = Child(region, field.name); node && !Number(node, field.value))
        return Fail(error, 400, std::string(field.name) + " is not a number");
  }
  if (width == 0 || height == 0) return Fail(error, 400, "the region is empty");
  // The parsed values are at most 1000000 each, so the sums cannot wrap round and slip under the
  // bed's size.
  if (left + width > scanner.bedWidth || top + height > scanner.bedHeight)
    return Fail(error, 400, "the region reaches outside the bed");
  // From 1/300 to 1/1200 inch is a factor of 4: a width of 2550 becomes 10200.
  w.left = left * kWindowPerEscl;
  w.top = top * kWindowPerEscl;
  w.width = width * kWindowPerEscl;
  w.length = height * kWindowPerEscl;
  // A region can be nonzero and still too small: 1/300 inch at 50 dpi is a sixth of a pixel.
  if (w.PixelsPerLine() == 0 || w.Lines() == 0)
    return Fail(error, 400, "the region holds no pixel at this resolution");

  // Format: DocumentFormatExt wins over DocumentFormat, as eSCL says.
  std::string type;
  if (const pugi::xml_node ext = Child(settings, "DocumentFormatExt"))
    type = std::string(Trimmed(ext.text().get()));
  // An empty DocumentFormatExt counts as absent and falls back to DocumentFormat, then to the
  // scanner's first format.
  if (type.empty())
    if (const pugi::xml_node format = Child(settings, "DocumentFormat"))
      type = std::string(Trimmed(format.text().get()));
  if (type.empty() && !scanner.formats.empty()) type = scanner.formats.front().mimeType;
  const FormatOffer *offer = nullptr;
  // The comparison is exact, including case, and a type that is not offered is answered with 415,
  // not 400.
  for (const FormatOffer &f : scanner.formats)
    if (f.mimeType == type) offer = &f;
  if (offer == nullptr) return Fail(error, 415, "the scanner does not write " + type);
  request.mimeType = offer->mimeType;
  request.format = offer->format;

  // Image controls, 1 to 255 (128 the device's own), where the scanner has them.
  struct Control {
    const char *name;
    uint32_t &value;
  } controls[] = {{"Brightness", request.brightness},
                  {"Contrast", request.contrast},
                  {"Threshold", request.threshold}};
  // The range is checked even on a scanner without image controls, so a bad value is refused there
  // too. A control left out keeps 0, the mark for not asked for.
  for (Control &control : controls) {
    const pugi::xml_node node = Child(settings, control.name);
    if (!node) continue;
    if (!Number(node, control.value) || control.value < 1 || control.value > 255)
      return Fail(error, 400, std::string(control.name) + " is outside 1 to 255");
    if (!scanner.imageControls) control.value = 0;  // not offered: the device's own
  }
  // Each value is 0 or 1 to 255 by now, so the casts lose nothing.
  w.brightness = static_cast<uint8_t>(request.brightness);
  w.contrast = static_cast<uint8_t>(request.contrast);
  w.threshold = static_cast<uint8_t>(request.threshold);
  return true;
}

}  // namespace scn::scnd
