/*
 * Keeps the settings of one scanner as SANE options and turns them into the window a scan is made
 * with. The constructor fills a table of descriptors, with word values in a parallel array indexed
 * by the same option number and texts in strings. Control checks each request against the
 * descriptor, answers reads itself and hands writes to Set, which brings a word to an allowed
 * value before storing it. Mode decides which enhancement options are active, so UpdateActive must
 * follow each change of it. Window reads the stored values afresh at each call and relies on Set
 * having kept them in range.
 */
#include "options.h"

#include <sane/saneopts.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace scn::sane {

namespace {

constexpr double kMillimetresPerInch = 25.4;
constexpr SANE_Int kPreviewResolution = 75;

// The bed of the SCSI-2 scanners the libraries reach: 8.5 x 11.7 inch.
const SANE_Range kResolutionRange = {50, 1200, 1};
// Fixed-point millimetres with 16 fraction bits: 8.5 inch is 215.9 mm, held as 14149222. The last
// field, 0, means no step between values, so clamping to the ends is enough to satisfy the range.
const SANE_Range kWidthRange = {0, SANE_FIX(8.5 * kMillimetresPerInch), 0};
const SANE_Range kLengthRange = {0, SANE_FIX(11.7 * kMillimetresPerInch), 0};
// The smallest scan area: a pixel at the lowest resolution, 1/50 inch, with
// room for the rounding of each corner to the window's 1/1200 inch.
const SANE_Word kSmallestSpan = SANE_FIX(0.51);
// Brightness and contrast about the middle (0, the scanner's default), the
// threshold a grey level (128, the middle, the scanner's default).
const SANE_Range kControlRange = {-127, 127, 1};
// Starts at 1 because Window leaves 0 to mean the scanner's default.
const SANE_Range kThresholdRange = {1, 255, 1};
constexpr SANE_Word kThresholdMiddle = 128;
// A SANE word list begins with its own length: the 2 counts the entries after it and is not a
// depth.
const SANE_Word kDepths[] = {2, 8, 16};  // per sample: grey and colour
// The null ends the list; Set walks the entries until it meets it.
const SANE_String_Const kModes[] = {SANE_VALUE_SCAN_MODE_LINEART, SANE_VALUE_SCAN_MODE_GRAY,
                                    SANE_VALUE_SCAN_MODE_COLOR, nullptr};
constexpr SANE_Int kModeSize = 8;  // the longest mode, "Lineart", and its NUL
constexpr const char *kFlatbed = "Flatbed";
constexpr const char *kFeeder = "ADF";
constexpr const char *kDuplex = "ADF Duplex";
constexpr SANE_Int kSourceSize = 11;  // "ADF Duplex" and its NUL

// A descriptor: a group has no name, value or size; a word option is one
// word a frontend may set; a text option, size bytes with the NUL, only read
// unless the caller allows setting it.
SANE_Option_Descriptor Describe(const char *name, const char *title, const char *desc,
                                SANE_Value_Type type, SANE_Unit unit, SANE_Int size, SANE_Int cap) {
  // Zeroed first, which leaves the constraint type at none, so only options with a constraint need
  // to set one.
  SANE_Option_Descriptor d{};
  d.name = name;
  d.title = title;
  d.desc = desc;
  d.type = type;
  d.unit = unit;
  d.size = size;
  d.cap = cap;
  return d;
}

SANE_Option_Descriptor Group(const char *title) {
  return Describe("", title, "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0);
}

SANE_Option_Descriptor Word(const char *name, const char *title, const char *desc,
                            SANE_Value_Type type, SANE_Unit unit) {
  return Describe(name, title, desc, type, unit, sizeof(SANE_Word),
                  SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT);
}

SANE_Option_Descriptor Text(const char *name, const char *title, const char *desc, SANE_Int size) {
  return Describe(name, title, desc, SANE_TYPE_STRING, SANE_UNIT_NONE, size, SANE_CAP_SOFT_DETECT);
}

// Rounds to the nearest window unit, because fixed point falls slightly short of the true length:
// the full width comes back as just under 215.9 mm, about 10199.9997 units at 1200 to the inch,
// and truncating would lose a unit. The argument must not be negative, as the result is unsigned.
uint32_t Units(double millimetres) {
  return static_cast<uint32_t>(
      std::lround(millimetres * tools::kUnitsPerInch / kMillimetresPerInch));
}

}  // namespace

// The texts are measured with strnlen because a field filled to its 32 bytes has no NUL to stop
// at.
Options::Options(const char *vendor, const char *product, const char *revision,
                 tools::FeederKind feeder)
    : mode_(SANE_VALUE_SCAN_MODE_GRAY),
      source_(kFlatbed),
      inquiry_{std::string(vendor, strnlen(vendor, 32)), std::string(product, strnlen(product, 32)),
               std::string(revision, strnlen(revision, 32))} {
  auto &d = descriptors_;
  d[kNumOptions] = Word(SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS,
                        SANE_TYPE_INT, SANE_UNIT_NONE);
  // Replaces the capabilities Word gave, dropping the one for setting, so Control refuses to
  // change the count.
  d[kNumOptions].cap = SANE_CAP_SOFT_DETECT;
  // The count takes in the groups and this option itself: 20 in all.
  words_[kNumOptions] = kOptionCount;

  d[kModeGroup] = Group(SANE_TITLE_SCAN_MODE);
  d[kMode] = Text(SANE_NAME_SCAN_MODE, SANE_TITLE_SCAN_MODE, SANE_DESC_SCAN_MODE, kModeSize);
  // Mode and source are the only texts given this capability. Set depends on that: it stores a
  // text that is not the mode as the source.
  d[kMode].cap |= SANE_CAP_SOFT_SELECT;
  d[kMode].constraint_type = SANE_CONSTRAINT_STRING_LIST;
  d[kMode].constraint.string_list = kModes;

  d[kDepth] = Word(SANE_NAME_BIT_DEPTH, SANE_TITLE_BIT_DEPTH, SANE_DESC_BIT_DEPTH, SANE_TYPE_INT,
                   SANE_UNIT_BIT);
  d[kDepth].constraint_type = SANE_CONSTRAINT_WORD_LIST;
  d[kDepth].constraint.word_list = kDepths;
  // The value array starts at zero, which is outside this list, so a default has to be stored; the
  // same goes for resolution and threshold.
  words_[kDepth] = 8;

  d[kResolution] = Word(SANE_NAME_SCAN_RESOLUTION, SANE_TITLE_SCAN_RESOLUTION,
                        SANE_DESC_SCAN_RESOLUTION, SANE_TYPE_INT, SANE_UNIT_DPI);
  d[kResolution].constraint_type = SANE_CONSTRAINT_RANGE;
  d[kResolution].constraint.range = &kResolutionRange;
  words_[kResolution] = 150;

  d[kPreview] = Word(SANE_NAME_PREVIEW, SANE_TITLE_PREVIEW, SANE_DESC_PREVIEW, SANE_TYPE_BOOL,
                     SANE_UNIT_NONE);
  words_[kPreview] = SANE_FALSE;

  d[kSource] =
      Text(SANE_NAME_SCAN_SOURCE, SANE_TITLE_SCAN_SOURCE, SANE_DESC_SCAN_SOURCE, kSourceSize);
  d[kSource].cap |= SANE_CAP_SOFT_SELECT;
  d[kSource].constraint_type = SANE_CONSTRAINT_STRING_LIST;
  // Points into this object, so a copy would refer to the list of the object it came from; that is
  // one reason copying is deleted. OfferSources rewrites the entries in place, which keeps this
  // pointer valid.
  d[kSource].constraint.string_list = sources_.data();
  OfferSources(feeder);

  d[kGeometryGroup] = Group(SANE_TITLE_GEOMETRY);
  const struct {
    Option option;
    const char *name, *title, *desc;
    const SANE_Range *range;
  } geometry[] = {
      {kTopLeftX, SANE_NAME_SCAN_TL_X, SANE_TITLE_SCAN_TL_X, SANE_DESC_SCAN_TL_X, &kWidthRange},
      {kTopLeftY, SANE_NAME_SCAN_TL_Y, SANE_TITLE_SCAN_TL_Y, SANE_DESC_SCAN_TL_Y, &kLengthRange},
      {kBottomRightX, SANE_NAME_SCAN_BR_X, SANE_TITLE_SCAN_BR_X, SANE_DESC_SCAN_BR_X, &kWidthRange},
      {kBottomRightY, SANE_NAME_SCAN_BR_Y, SANE_TITLE_SCAN_BR_Y, SANE_DESC_SCAN_BR_Y,
       &kLengthRange},
  };
  for (const auto &g : geometry) {
    d[g.option] = Word(g.name, g.title, g.desc, SANE_TYPE_FIXED, SANE_UNIT_MM);
    d[g.option].constraint_type = SANE_CONSTRAINT_RANGE;
    d[g.option].constraint.range = g.range;
  }
  // The top left corner stays at the zeros the array starts with, so the default area is the whole
  // bed.
  words_[kBottomRightX] = kWidthRange.max;
  words_[kBottomRightY] = kLengthRange.max;

  d[kEnhancementGroup] = Group(SANE_I18N("Enhancement"));
  d[kBrightness] = Word(SANE_NAME_BRIGHTNESS, SANE_TITLE_BRIGHTNESS, SANE_DESC_BRIGHTNESS,
                        SANE_TYPE_INT, SANE_UNIT_NONE);
  d[kContrast] = Word(SANE_NAME_CONTRAST, SANE_TITLE_CONTRAST, SANE_DESC_CONTRAST, SANE_TYPE_INT,
                      SANE_UNIT_NONE);
  for (const Option control : {kBrightness, kContrast}) {
    d[control].constraint_type = SANE_CONSTRAINT_RANGE;
    d[control].constraint.range = &kControlRange;
  }
  d[kThreshold] = Word(SANE_NAME_THRESHOLD, SANE_TITLE_THRESHOLD, SANE_DESC_THRESHOLD,
                       SANE_TYPE_INT, SANE_UNIT_NONE);
  d[kThreshold].constraint_type = SANE_CONSTRAINT_RANGE;
  d[kThreshold].constraint.range = &kThresholdRange;
  words_[kThreshold] = kThresholdMiddle;

  d[kDeviceGroup] = Group(SANE_I18N("Device"));
  // 33 is the 32 bytes kept by the constructor and a NUL.
  d[kVendor] = Text("inquiry-vendor", SANE_I18N("Vendor"),
                    SANE_I18N("The vendor the scanner names in its INQUIRY data"), 33);
  d[kProduct] = Text("inquiry-product", SANE_I18N("Product"),
                     SANE_I18N("The product the scanner names in its INQUIRY data"), 33);
  d[kRevision] = Text("inquiry-revision", SANE_I18N("Revision"),
                      SANE_I18N("The firmware revision in the scanner's INQUIRY data"), 33);
  // Must come after the descriptors are filled in, since the assignments above replace them whole
  // and would wipe the inactive bits.
  UpdateActive();
}

// Runs in the constructor and again when Scanner::Open has probed the feeder. Unknown counts as no
// feeder. A duplex feeder gives Flatbed, ADF, ADF Duplex; any other feeder gives the first two.
// The entries have no gap before the first null, because duplex implies a feeder.
void Options::OfferSources(tools::FeederKind feeder) {
  feeder_ = feeder != tools::FeederKind::Unknown && feeder != tools::FeederKind::None;
  // A scanner without a feeder has the glass alone, its one source: still an
  // option a frontend may set, as frontends set the source they were given.
  sources_ = {kFlatbed, feeder_ ? kFeeder : nullptr,
              feeder == tools::FeederKind::Duplex ? kDuplex : nullptr, nullptr};
  if (!feeder_) source_ = kFlatbed;
}

// Line art uses the threshold; grey and colour use depth, brightness and contrast. An option
// switched off keeps its stored value and shows it again when the mode returns, but until then
// Control refuses even to read it.
void Options::UpdateActive() {
  const bool lineArt = mode_ == SANE_VALUE_SCAN_MODE_LINEART;
  const auto activate = [this](Option option, bool active) {
    if (active)
      descriptors_[option].cap &= ~SANE_CAP_INACTIVE;
    else
      descriptors_[option].cap |= SANE_CAP_INACTIVE;
  };
  activate(kDepth, !lineArt);
  activate(kBrightness, !lineArt);
  activate(kContrast, !lineArt);
  activate(kThreshold, lineArt);
}

// Expects a corner already clamped to the bed, and moves only that one; the other stays. With tl-x
// at 10 mm, a br-x of 10.2 becomes 10.51. With tl-x at 215.7, a br-x of 215.9 would need 216.21,
// past the bed, so it goes to 215.19 on the other side; Window sorts the corners afterwards.
SANE_Word Options::KeepApart(SANE_Int option, SANE_Word corner) const {
  const bool across = option == kTopLeftX || option == kBottomRightX;
  // The opposite corner on the same axis. Any option outside the four corners would end up at the
  // last branch, so the caller has to filter them.
  const SANE_Word other = words_[option == kTopLeftX       ? kBottomRightX
                                 : option == kBottomRightX ? kTopLeftX
                                 : option == kTopLeftY     ? kBottomRightY
                                                           : kTopLeftY];
  if (std::llabs(int64_t{corner} - other) >= kSmallestSpan) return corner;
  // On the side of the other corner it lies on; a bottom right corner on the
  // same spot goes below and right of it, a top left one above and left.
  const bool after =
      corner != other ? corner > other : option == kBottomRightX || option == kBottomRightY;
  const SANE_Word bed = across ? kWidthRange.max : kLengthRange.max;
  const SANE_Word beyond = other + kSmallestSpan, before = other - kSmallestSpan;
  // If one side runs off the bed the other must fit, as the bed is far larger than two of the
  // smallest spans.
  if (after) return beyond <= bed ? beyond : before;
  return before >= 0 ? before : beyond;
}

// The pointer stays good for the life of this object, but what it points to changes with the mode
// and the feeder. Null marks a number outside the table.
const SANE_Option_Descriptor *Options::Descriptor(SANE_Int option) const {
  if (option < 0 || option >= kOptionCount) return nullptr;
  return &descriptors_[option];
}

SANE_Status Options::Control(SANE_Int option, SANE_Action action, void *value, SANE_Int *info) {
  // Cleared before any check, so a refused call reports no changes.
  if (info != nullptr) *info = 0;
  if (option < 0 || option >= kOptionCount || value == nullptr) return SANE_STATUS_INVAL;
  const SANE_Option_Descriptor &d = descriptors_[option];
  if (d.type == SANE_TYPE_GROUP || (d.cap & SANE_CAP_INACTIVE) != 0) return SANE_STATUS_INVAL;
  if (action == SANE_ACTION_GET_VALUE) {
    if (d.type != SANE_TYPE_STRING) {
      // Copied bytewise, so the caller's buffer needs room for a word but no particular alignment.
      std::memcpy(value, &words_[option], sizeof(SANE_Word));
      return SANE_STATUS_GOOD;
    }
    // The remaining texts are the three INQUIRY ones; indexing by the distance from kVendor needs
    // their enum values to stay consecutive and in the array's order.
    const std::string &text = option == kMode     ? mode_
                              : option == kSource ? source_
                                                  : inquiry_[option - kVendor];
    // The buffer must hold the descriptor's size in bytes: a full 32-byte vendor text and its NUL
    // take all 33.
    const size_t n = std::min(text.size(), static_cast<size_t>(d.size) - 1);
    std::memcpy(value, text.data(), n);
    static_cast<char *>(value)[n] = '\0';
    return SANE_STATUS_GOOD;
  }
  if (action != SANE_ACTION_SET_VALUE || (d.cap & SANE_CAP_SOFT_SELECT) == 0)
    return SANE_STATUS_INVAL;  // no option of ours is automatic
  SANE_Int changed = 0;
  const SANE_Status status = Set(option, value, changed);
  if (info != nullptr) *info = changed;
  return status;
}

// Relies on Control for a valid, active and settable option. A text must match a list entry,
// ignoring case, while a number out of range is moved to an allowed one instead of being refused.
SANE_Status Options::Set(SANE_Int option, void *value, SANE_Int &info) {
  const SANE_Option_Descriptor &d = descriptors_[option];
  if (d.type == SANE_TYPE_STRING) {
    // The frontend's text, at most the option's size.
    const char *text = static_cast<const char *>(value);
    // Bounded by the option's size, so text without a NUL is not read further than that.
    const std::string given(text, strnlen(text, static_cast<size_t>(d.size)));
    std::string &held = option == kMode ? mode_ : source_;
    for (const SANE_String_Const *m = d.constraint.string_list; *m != nullptr; ++m) {
      if (strcasecmp(given.c_str(), *m) != 0) continue;
      if (held != *m) info |= SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
      if (given != *m) info |= SANE_INFO_INEXACT;
      // Stores the list's spelling, not the caller's: UpdateActive and Window compare these
      // strings exactly, so a held "gray" would match no mode there.
      held = *m;
      UpdateActive();
      return SANE_STATUS_GOOD;
    }
    return SANE_STATUS_INVAL;
  }
  SANE_Word word;
  std::memcpy(&word, value, sizeof word);
  SANE_Word chosen = word;
  if (d.type == SANE_TYPE_BOOL) {
    if (word != SANE_FALSE && word != SANE_TRUE) return SANE_STATUS_INVAL;
  } else if (d.constraint_type == SANE_CONSTRAINT_RANGE) {
    // A resolution of 2000 becomes 1200, and 10 becomes 50.
    chosen = std::clamp(word, d.constraint.range->min, d.constraint.range->max);
    // Clamped first because KeepApart expects a corner on the bed. The test relies on the four
    // corners being neighbours in the enum.
    if (option >= kTopLeftX && option <= kBottomRightY) chosen = KeepApart(option, chosen);
  } else if (d.constraint_type == SANE_CONSTRAINT_WORD_LIST) {
    // The nearest of the list.
    const SANE_Word *list = d.constraint.word_list;
    chosen = list[1];
    // Only a strictly nearer entry replaces the choice, so a tie keeps the earlier one: 12 gives
    // 8, 13 gives 16. The differences are taken in 64 bits because the caller's word is not
    // clamped here and could overflow 32.
    for (SANE_Word i = 1; i <= list[0]; ++i)
      if (std::llabs(int64_t{list[i]} - word) < std::llabs(int64_t{chosen} - word))
        chosen = list[i];
  }
  // The value really taken goes back into the caller's buffer, along with the flag saying it
  // differs from the request.
  if (chosen != word) {
    info |= SANE_INFO_INEXACT;
    std::memcpy(value, &chosen, sizeof chosen);
  }
  // Compared before the store below, which would otherwise hide the change.
  if (words_[option] != chosen) info |= SANE_INFO_RELOAD_PARAMS;
  words_[option] = chosen;
  return SANE_STATUS_GOOD;
}

// Scanner::Start keeps its own copy of the result, so options changed during a scan do not alter
// the frame being read.
tools::WindowSpec Options::Window() const {
  tools::WindowSpec w;
  w.resolution = static_cast<uint16_t>(words_[kResolution]);
  // Preview only lowers the resolution: 150 becomes 75, while 50 stays 50.
  if (words_[kPreview] == SANE_TRUE)
    w.resolution = static_cast<uint16_t>(std::min<SANE_Int>(w.resolution, kPreviewResolution));
  if (mode_ == SANE_VALUE_SCAN_MODE_LINEART) {
    w.composition = tools::kLineArt;
    w.bitsPerPixel = 1;
  } else if (mode_ == SANE_VALUE_SCAN_MODE_GRAY) {
    w.composition = tools::kGrey;
    w.bitsPerPixel = static_cast<uint8_t>(words_[kDepth]);
  } else {
    w.composition = tools::kColour;
    // Three samples make a pixel, so depths 8 and 16 give 24 and 48 bits; GetParameters divides by
    // three to get the depth back.
    w.bitsPerPixel = static_cast<uint8_t>(3 * words_[kDepth]);
  }
  w.source = source_ == kDuplex   ? tools::kSourceDuplex
             : source_ == kFeeder ? tools::kSourceFeeder
                                  : tools::kSourceFlatbed;
  // Tells whether the scanner has a feeder, not whether one is selected, so it is also set for a
  // flatbed scan on such a device.
  w.sourceByte = feeder_;
  // A frontend may give the corners in either order.
  const double x0 = SANE_UNFIX(std::min(words_[kTopLeftX], words_[kBottomRightX]));
  const double x1 = SANE_UNFIX(std::max(words_[kTopLeftX], words_[kBottomRightX]));
  const double y0 = SANE_UNFIX(std::min(words_[kTopLeftY], words_[kBottomRightY]));
  const double y1 = SANE_UNFIX(std::max(words_[kTopLeftY], words_[kBottomRightY]));
  w.left = Units(x0);
  w.top = Units(y0);
  // Rounded apart, the corner and the size may reach a unit past the bed.
  w.width = std::min(Units(x1 - x0), tools::kBedWidth - w.left);
  // For instance, a top of 10.6 units and a length of 20.6 round to 11 and 21, ending at 32
  // although the true end is 31.2. The subtraction is unsigned and relies on the top lying on the
  // bed.
  w.length = std::min(Units(y1 - y0), tools::kBedLength - w.top);
  // Each control where the mode uses it; 0, the scanner's default, for the
  // middle and where the mode does not.
  if (w.composition == tools::kLineArt) {
    if (words_[kThreshold] != kThresholdMiddle)
      w.threshold = static_cast<uint8_t>(words_[kThreshold]);
  } else {
    // Shifts -127..127 to 1..255, so a value that was set cannot turn into the 0 that means
    // default: -127 gives 1 and -28 gives 100.
    if (words_[kBrightness] != 0) w.brightness = static_cast<uint8_t>(128 + words_[kBrightness]);
    if (words_[kContrast] != 0) w.contrast = static_cast<uint8_t>(128 + words_[kContrast]);
  }
  return w;
}

}  // namespace scn::sane
