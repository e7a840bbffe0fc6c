#include "image/encoders.h"
namespace scn::tools::image {
std::unique_ptr<ImageWriter> CreatePdfWriter(const EncodeOptions &, ByteSink &) { return nullptr; }
}  // namespace scn::tools::image
