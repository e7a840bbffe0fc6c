#include "image/encoders.h"
namespace scn::tools::image {
bool TiffAvailable() { return false; }
std::unique_ptr<ImageWriter> CreateTiffWriter(SeekableSink &) { return nullptr; }
}  // namespace scn::tools::image
