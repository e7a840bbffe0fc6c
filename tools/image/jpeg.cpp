#include "image/encoders.h"
namespace scn::tools::image {
bool JpegAvailable() { return false; }
std::unique_ptr<ImageWriter> CreateJpegWriter(const EncodeOptions &, ByteSink &) { return nullptr; }
}  // namespace scn::tools::image
