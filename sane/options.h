// The options a frontend sets, by SANE's well-known names and units: mode,
// depth, resolution, preview, source (Flatbed, and ADF, ADF Duplex on a
// scanner with a feeder), the scan area (tl-x, tl-y, br-x, br-y in mm, never
// narrower or shorter than one pixel at the lowest resolution), brightness and
// contrast (grey and colour) and threshold (line art), and the device's
// INQUIRY texts, read only.
#pragma once

#include <sane/sane.h>

#include <array>
#include <string>

#include "scanner/feeder.h"
#include "scanner/scanning.h"

namespace scn::sane {

enum Option : int {
  kNumOptions,
  kModeGroup,
  kMode,
  kDepth,
  kResolution,
  kPreview,
  kSource,
  kGeometryGroup,
  kTopLeftX,
  kTopLeftY,
  kBottomRightX,
  kBottomRightY,
  kEnhancementGroup,
  kBrightness,
  kContrast,
  kThreshold,
  kDeviceGroup,
  kVendor,
  kProduct,
  kRevision,
  kOptionCount
};

class Options {
 public:
  // The INQUIRY texts shown read only (each up to its NUL or 32 bytes); the
  // sources the feeder offers.
  Options(const char *vendor, const char *product, const char *revision, tools::FeederKind feeder);

  Options(const Options &) = delete;
  Options &operator=(const Options &) = delete;

  // The sources of the feeder as the device was found to have it when opened.
  void OfferSources(tools::FeederKind feeder);

  const SANE_Option_Descriptor *Descriptor(SANE_Int option) const;
  // SANE's sane_control_option for one option; info gets SANE_INFO_* bits.
  SANE_Status Control(SANE_Int option, SANE_Action action, void *value, SANE_Int *info);

  // The window the options describe; preview scans at most 75 dpi.
  tools::WindowSpec Window() const;

 private:
  SANE_Status Set(SANE_Int option, void *value, SANE_Int &info);
  // A corner of the scan area kept at least the smallest window's width (or
  // length) from the other corner: moved away from it, on the bed.
  SANE_Word KeepApart(SANE_Int option, SANE_Word corner) const;
  void UpdateActive();

  std::array<SANE_Option_Descriptor, kOptionCount> descriptors_{};
  std::array<SANE_Word, kOptionCount> words_{};  // the values of the word options
  std::string mode_;
  std::string source_;
  std::array<SANE_String_Const, 4> sources_{};  // the source list, ending in null
  bool feeder_ = false;
  std::array<std::string, 3> inquiry_;  // vendor, product, revision
};

}  // namespace scn::sane
