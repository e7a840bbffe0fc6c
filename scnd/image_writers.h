// The image writers scnd encodes pages with, and the formats it offers.
#pragma once

#include <string>
#include <vector>

#include "escl.h"
#include "image/writer.h"

namespace scn::scnd {

namespace img = scn::tools;

// The formats the image writers can write as a stream, in the order the
// capabilities list them (the first the default of a job that names none).
inline std::vector<FormatOffer> OfferedFormats() {
  std::vector<FormatOffer> offers;
  for (const img::ImageFormat format :
       {img::ImageFormat::Jpeg, img::ImageFormat::Png, img::ImageFormat::Pdf}) {
    std::string why;
    if (img::NeedsSeekableSink(format) || !img::FormatAvailable(format, {}, why)) continue;
    offers.push_back({img::MimeType(format), static_cast<int>(format)});
  }
  return offers;
}

}  // namespace scn::scnd
