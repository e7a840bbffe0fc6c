#include "scn/image_file.h"

#ifndef SCN_NO_PNG  // a build without libpng writes PNM images only
#include <png.h>
#endif

#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstring>

namespace scn::tools {

namespace {

bool EndsWith(const std::string &text, const char *tail) {
  const size_t n = std::strlen(tail);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != tail[i])
      return false;
  return true;
}

class FileBase : public ImageFile {
 public:
  FileBase(std::string path, FILE *file, const ImageShape &shape)
      : path_(std::move(path)), file_(file), shape_(shape) {}

 protected:
  bool FlushChecked(std::string &error) {
    errno = 0;
    if (std::fflush(file_) == 0 && !std::ferror(file_)) return true;
    error = "writing " + path_ + " failed: " + std::strerror(errno != 0 ? errno : EIO);
    return false;
  }

  std::string path_;
  FILE *file_;
  ImageShape shape_;
};

class PnmFile final : public FileBase {
 public:
  using FileBase::FileBase;
  bool Start() {
    const char *magic = shape_.depth == 1 ? "P4" : shape_.channels == 1 ? "P5" : "P6";
    if (shape_.depth == 1)
      return std::fprintf(file_, "%s\n%u %u\n", magic, shape_.width, shape_.height) > 0;
    return std::fprintf(file_, "%s\n%u %u\n%u\n", magic, shape_.width, shape_.height,
                        shape_.depth == 16 ? 65535u : 255u) > 0;
  }
  bool WriteLine(const uint8_t *line) override {
    const size_t n = shape_.BytesPerLine();
    return std::fwrite(line, 1, n, file_) == n;
  }
  bool Finish(std::string &error) override { return FlushChecked(error); }
};

#ifndef SCN_NO_PNG
// libpng reports errors by longjmp; each call into it is wrapped so that no
// object with a destructor lives between setjmp and the call.
struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  char message[160] = {};
};

void PngError(png_structp png, png_const_charp message) {
  auto *state = static_cast<PngState *>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

bool PngStart(PngState &s, FILE *file, const ImageShape &shape) {
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s, PngError, PngWarning);
  if (s.png == nullptr) return false;
  s.info = png_create_info_struct(s.png);
  if (s.info == nullptr) return false;
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_init_io(s.png, file);
  png_set_IHDR(s.png, s.info, shape.width, shape.height, shape.depth,
               shape.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(s.png, s.info);
  if (shape.depth == 1) png_set_invert_mono(s.png);  // the scanner's 1 is black, PNG's white
  return true;
}

bool PngRow(PngState &s, const uint8_t *line) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_write_row(s.png, line);
  return true;
}

bool PngEnd(PngState &s) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_write_end(s.png, s.info);
  return true;
}

class PngFile final : public FileBase {
 public:
  using FileBase::FileBase;
  ~PngFile() override {
    if (state_.png != nullptr) png_destroy_write_struct(&state_.png, &state_.info);
  }
  bool Start(std::string &error) {
    if (PngStart(state_, file_, shape_)) return true;
    error = "cannot start the PNG image " + path_ + ": " + state_.message;
    return false;
  }
  bool WriteLine(const uint8_t *line) override { return PngRow(state_, line); }
  bool Finish(std::string &error) override {
    if (!PngEnd(state_)) {
      error = "writing " + path_ + " failed: " + state_.message;
      return false;
    }
    return FlushChecked(error);
  }

 private:
  PngState state_;
};
#endif

}  // namespace

bool FormatFromName(const std::string &path, ImageFormat &format) {
  if (EndsWith(path, ".png")) {
    format = ImageFormat::Png;
    return true;
  }
  for (const char *tail : {".pnm", ".pbm", ".pgm", ".ppm"}) {
    if (EndsWith(path, tail)) {
      format = ImageFormat::Pnm;
      return true;
    }
  }
  return false;
}

std::unique_ptr<ImageFile> CreateImageFile(FILE *file, const std::string &path, ImageFormat format,
                                           const ImageShape &shape, std::string &error) {
#ifdef SCN_NO_PNG
  if (format != ImageFormat::Pnm) {
    error = "this build writes no PNG images: name a .pnm, .pbm, .pgm or .ppm file";
    return nullptr;
  }
#endif
  if (format == ImageFormat::Pnm) {
    auto pnm = std::make_unique<PnmFile>(path, file, shape);
    if (!pnm->Start()) {
      error = "writing " + path + " failed: " + std::strerror(errno);
      return nullptr;
    }
    return pnm;
  }
#ifndef SCN_NO_PNG
  auto png = std::make_unique<PngFile>(path, file, shape);
  if (!png->Start(error)) return nullptr;
  return png;
#else
  return nullptr;
#endif
}

}  // namespace scn::tools
