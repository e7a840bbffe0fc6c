// The options a frontend sets, by SANE's well-known names and units: mode,
// depth, resolution, preview, the scan area (tl-x, tl-y, br-x, br-y in mm),
// and the device's INQUIRY texts, read only.
#pragma once

#include <sane/sane.h>

#include <array>
#include <string>

#include "scanner/scanning.h"

namespace scn::sane {

enum Option : int {
  kNumOptions,
  kModeGroup,
  kMode,
  kDepth,
  kResolution,
  kPreview,
  kGeometryGroup,
  kTopLeftX,
  kTopLeftY,
  kBottomRightX,
  kBottomRightY,
  kDeviceGroup,
  kVendor,
  kProduct,
  kRevision,
  kOptionCount
};

class Options {
 public:
  // The INQUIRY texts shown read only (each up to its NUL or 32 bytes).
  Options(const char *vendor, const char *product, const char *revision);

  const SANE_Option_Descriptor *Descriptor(SANE_Int option) const;
  // SANE's sane_control_option for one option; info gets SANE_INFO_* bits.
  SANE_Status Control(SANE_Int option, SANE_Action action, void *value, SANE_Int *info);

  // The window the options describe; preview scans at most 75 dpi.
  tools::WindowSpec Window() const;

 private:
  SANE_Status Set(SANE_Int option, void *value, SANE_Int &info);
  void UpdateActive();

  std::array<SANE_Option_Descriptor, kOptionCount> descriptors_{};
  std::array<SANE_Word, kOptionCount> words_{};  // the values of the word options
  std::string mode_;
  std::array<std::string, 3> inquiry_;  // vendor, product, revision
};

}  // namespace scn::sane
