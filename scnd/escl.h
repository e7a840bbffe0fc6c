// The XML of eSCL as scnd speaks it: the capabilities and status documents it
// writes, and the scan settings a client posts, read into a scan window. No
// network here: the server and the fuzz target both call these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/scanning.h"

namespace scn::scnd {

inline constexpr const char *kEsclNamespace = "http://schemas.hp.com/imaging/escl/2011/05/03";
inline constexpr const char *kPwgNamespace = "http://www.pwg.org/schemas/2010/12/sm";

// eSCL measures the bed and the regions in 1/300 inch; the window in 1/1200.
inline constexpr uint32_t kEsclUnitsPerInch = 300;
inline constexpr uint32_t kWindowPerEscl = tools::kUnitsPerInch / kEsclUnitsPerInch;

// The resolutions offered, across and down alike.
inline constexpr uint16_t kResolutions[] = {75, 100, 150, 200, 300, 600, 1200};
inline constexpr uint16_t kMinResolution = 50;
inline constexpr uint16_t kMaxResolution = 1200;

// A document format a client can ask for, by its MIME type.
struct FormatOffer {
  std::string mimeType;
  int format = 0;  // the image writer's ImageFormat, as an int
};

// What the capabilities say about one scanner.
struct ScannerDescription {
  std::string makeAndModel;
  std::string serial;
  std::string uuid;
  std::string adminUri;  // the page, absolute
  std::string iconUri;
  bool feeder = false;
  bool duplex = false;
  bool sixteenBit = true;     // Grayscale16 and RGB48 besides
  uint32_t bedWidth = 2550;   // 1/300 inch
  uint32_t bedHeight = 3510;  // 1/300 inch
  std::vector<FormatOffer> formats;
  bool imageControls = false;  // brightness, contrast, threshold
};

// The eSCL colour modes and the window's composition and bits per pixel.
struct ColorModeInfo {
  const char *name;
  uint8_t composition;
  uint8_t bitsPerPixel;
  bool sixteenBit;
};
extern const ColorModeInfo kColorModes[5];

std::string CapabilitiesXml(const ScannerDescription &scanner);

// The feeder's state as ScannerStatus names it: ScannerAdfLoaded,
// ScannerAdfEmpty, ScannerAdfJam, ScannerAdfDoorOpen,
// ScannerAdfMultipickDetected, ScannerAdfProcessing.
struct JobStatus {
  std::string uri;   // /eSCL/ScanJobs/ID under the scanner's root
  std::string uuid;  // ID
  uint32_t ageSeconds = 0;
  uint32_t imagesCompleted = 0;
  uint32_t imagesToTransfer = 0;
  std::string state;   // Pending, Processing, Completed, Canceled, Aborted
  std::string reason;  // JobScanning, JobCompletedSuccessfully, ...
};
struct StatusReport {
  std::string state;            // Idle, Processing, Stopped
  std::string adfState;         // empty on a scanner without a feeder
  std::vector<JobStatus> jobs;  // newest first
};
std::string StatusXml(const StatusReport &status);

// The settings of a ScanJobs request, checked against the scanner.
struct ScanRequest {
  tools::WindowSpec window;
  std::string mimeType;
  int format = 0;
  std::string colorMode;  // the eSCL name
  std::string inputSource = "Platen";
  bool duplex = false;
  uint32_t brightness = 0, contrast = 0, threshold = 0;  // 0: not asked for
};

// Why a request was refused: the HTTP status to answer and a sentence.
struct SettingsError {
  unsigned status = 400;
  std::string message;
};

// Reads ScanSettings. formats: the scanner's, the first the default. False with
// error filled for XML that is not well formed or not ScanSettings (400), a
// setting outside what the scanner takes (400: resolution, region, colour
// mode, source, duplex) or a format it does not write (415).
bool ParseScanSettings(std::string_view xml, const ScannerDescription &scanner,
                       ScanRequest &request, SettingsError &error);

struct ImageInfo {
  std::string jobUri, jobUuid;
  uint32_t width = 0, height = 0, bytesPerLine = 0;
};
std::string ScanImageInfoXml(const ImageInfo &info);

}  // namespace scn::scnd
