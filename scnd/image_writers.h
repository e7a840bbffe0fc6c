// The image writers scnd encodes pages with, and the formats it offers.
#pragma once

#include <string>
#include <vector>

#include "escl.h"
#include "image/writer.h"

namespace scn::scnd {

namespace img = scn::tools;

// A PDF's images: JPEG where the build has it, else deflated.
inline img::EncodeOptions PdfOptions() {
  img::EncodeOptions options;
  std::string why;
  options.pdfFlate = !img::FormatAvailable(img::ImageFormat::Jpeg, options, why);
  return options;
}

// The formats the image writers can write as a stream, in the order the
// capabilities list them (the first the default of a job that names none).
inline std::vector<FormatOffer> OfferedFormats() {
  std::vector<FormatOffer> offers;
  for (const img::ImageFormat format :
       {img::ImageFormat::Jpeg, img::ImageFormat::Png, img::ImageFormat::Pdf}) {
    // A writer made for the format: the build's image writers may lack one.
    struct Nowhere : img::ByteSink {
      bool Write(const uint8_t *, size_t) override { return true; }
    } nowhere;
    std::string why;
    if (img::NeedsSeekableSink(format) || !img::FormatAvailable(format, PdfOptions(), why) ||
        !img::CreateImageWriter(format, PdfOptions(), nowhere, why))
      continue;
    offers.push_back({img::MimeType(format), static_cast<int>(format)});
  }
  return offers;
}

}  // namespace scn::scnd
