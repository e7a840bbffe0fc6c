/*
 * Takes a page's bytes in pieces of any size and passes them to an image writer, which writes to
 * one of two sinks: the output file's stream, or a descriptor for a format that has to seek. Open
 * builds the chain of output file, sink and writer, BeginPage chooses how Write takes the bytes,
 * and Commit completes the document and puts the file in place. Open must have succeeded before a
 * page begins, since the page methods use writer_ unchecked. A failed BeginPage, EndPage or Commit
 * runs Discard; a failed Write only sets failed_ and leaves the rest to the caller.
 */
#include "scn/image_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace scn::tools {

// The bytes of an image file, into the output file's stream.
class ImageOutput::StreamSink final : public ByteSink {
 public:
  explicit StreamSink(FILE *stream) : stream_(stream) {}
  bool Write(const uint8_t *data, size_t length) override {
    return std::fwrite(data, 1, length, stream_) == length;
  }

 private:
  FILE *stream_;
};

// A file written where the writer says, with pwrite and pread.
class ImageOutput::DescriptorSink final : public SeekableSink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}
  bool Write(const uint8_t *data, size_t length) override {
#if defined(_WIN32)
    (void)data;
    (void)length;
    errno = ENOSYS;
    return false;
#else
    while (length != 0) {
      // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped; a call
      // interrupted by a signal is simply repeated.
      const ssize_t n = pwrite(fd_, data, length, static_cast<off_t>(position_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      length -= static_cast<size_t>(n);
      position_ += static_cast<uint64_t>(n);
      // The size is the furthest byte written, not the sum of the writes: 108 bytes from offset 0,
      // then 4 bytes rewritten at offset 4, leave it at 108.
      if (position_ > size_) size_ = position_;
    }
    return true;
#endif
  }
  bool Seek(uint64_t offset) override {
    position_ = offset;
    return true;
  }
  uint64_t Tell() const override { return position_; }
  int64_t Read(uint8_t *data, size_t length) override {
#if defined(_WIN32)
    (void)data;
    (void)length;
    return -1;
#else
    size_t done = 0;
    while (done < length) {
      const ssize_t n = pread(fd_, data + done, length - done, static_cast<off_t>(position_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      // End of file: the caller gets a count below length, and -1 is kept for real errors.
      if (n == 0) break;
      done += static_cast<size_t>(n);
      position_ += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
#endif
  }
  uint64_t Size() const override { return size_; }

 private:
  int fd_;
  uint64_t position_ = 0;
  uint64_t size_ = 0;
};

namespace {

// An unnamed file in $TMPDIR (or /tmp), gone once closed however scn ends.
int OpenSpool() {
#if defined(_WIN32)
  return -1;
#else
  const char *dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
#if defined(O_TMPFILE)
  // Not every file system can make an unnamed file; where this fails, a named one is made below
  // and unlinked at once, so that only the descriptor keeps it alive.
  const int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string name = std::string(dir) + "/scn-spool-XXXXXX";
  const int made = mkstemp(name.data());
  if (made >= 0) unlink(name.c_str());
  return made;
#endif
}

}  // namespace

ImageOutput::ImageOutput() = default;
ImageOutput::~ImageOutput() { Discard(); }

bool ImageOutput::Open(const std::string &name, ImageFormat format, const EncodeOptions &options,
                       std::string &error) {
  Discard();
  failed_ = false;
  name_ = name;
  if (!output_.Open(name, error)) return false;
  ByteSink *sink = nullptr;
  if (NeedsSeekableSink(format)) {
    int fd = output_.SeekableDescriptor();
    if (fd < 0) {
      // A spool_ of 0 or more is what tells Commit to copy and Discard to close. A descriptor that
      // belongs to output_ leaves it at -1 and is neither copied nor closed here.
      spool_ = fd = OpenSpool();
      if (fd < 0) {
        error = "cannot create a temporary file for the TIFF image of " +
                (name == "-" ? std::string("standard output") : name) + ": " +
                std::strerror(errno) + " (TIFF goes back in its file: set TMPDIR)";
        output_.Discard();
        return false;
      }
    }
    seekable_ = std::make_unique<DescriptorSink>(fd);
    sink = seekable_.get();
  } else {
    stream_ = std::make_unique<StreamSink>(output_.Stream());
    sink = stream_.get();
  }
  writer_ = CreateImageWriter(format, options, *sink, error);
  if (writer_ == nullptr) {
    Discard();
    return false;
  }
  return true;
}

bool ImageOutput::BeginPage(const ImageShape &shape, std::string &error) {
  failed_ = false;
  filled_ = 0;
  if (!writer_->BeginPage(shape, error)) {
    Discard();
    return false;
  }
  line_.assign(shape.BytesPerLine(), 0);
  // With passThrough_ the bytes go to the file as they come and the writer is only told their
  // count; inPlace_ spares even the fwrite. Otherwise Write gathers whole lines, using line_ for
  // the split ones.
  passThrough_ = writer_->PassesLinesThrough();
  inPlace_ = passThrough_ && output_.GivesRoom();
  return true;
}

ImageRoom ImageOutput::Room() {
  if (!inPlace_) return {};
  return [this](uint32_t &n) {
    size_t bytes = n;
    // The size wanted goes in through bytes, and what output_ makes of it goes back to the caller
    // in n.
    uint8_t *into = output_.Room(bytes);
    n = static_cast<uint32_t>(bytes);
    failed_ = into == nullptr;
    return into;
  };
}

bool ImageOutput::Write(const uint8_t *data, uint32_t n) {
  std::string error;
  if (inPlace_) {
    output_.Wrote(n);  // already where Room put it
    failed_ = !writer_->LinesPut(n, error);
    return !failed_;
  }
  if (passThrough_) {
    failed_ = std::fwrite(data, 1, n, output_.Stream()) != n || !writer_->LinesPut(n, error);
    return !failed_;
  }
  const size_t lineBytes = line_.size();
  if (filled_ != 0) {  // the rest of a line begun by the READ before
    // With lines of 100 bytes, a first READ of 250 gives two whole lines and keeps 50 bytes; a
    // second of 250 spends 50 on completing that line, then gives two more and keeps none.
    const size_t piece = std::min<size_t>(n, lineBytes - filled_);
    std::memcpy(line_.data() + filled_, data, piece);
    filled_ += piece;
    data += piece;
    n -= static_cast<uint32_t>(piece);
    if (filled_ < lineBytes) return true;
    filled_ = 0;
    if (!writer_->WriteLines(line_.data(), 1, error)) return Fail();
  }
  // The whole lines of this READ straight from where it put them.
  const auto whole = static_cast<uint32_t>(n / lineBytes);
  if (whole != 0 && !writer_->WriteLines(data, whole, error)) return Fail();
  const size_t rest = n - size_t{whole} * lineBytes;
  std::memcpy(line_.data(), data + size_t{whole} * lineBytes, rest);
  filled_ = rest;
  return true;
}

bool ImageOutput::EndPage(std::string &error) {
  if (writer_->EndPage(error)) return true;
  if (error == "writing the image failed")
    error = "writing " + name_ + " failed: " + std::strerror(errno);
  // Comes after the message is built, because closing files may change errno.
  Discard();
  return false;
}

void ImageOutput::AbandonPage() {
  std::string ignored;
  if (writer_ != nullptr) writer_->AbandonPage(ignored);
}

uint32_t ImageOutput::PagesEnded() const { return writer_ == nullptr ? 0 : writer_->PagesEnded(); }

// The spooled TIFF file, copied to where the file goes.
bool ImageOutput::CopySpool(std::string &error) {
#if defined(_WIN32)
  error = "no spool";
  return false;
#else
  std::vector<uint8_t> block(1u << 20);
  uint64_t offset = 0;
  for (;;) {
    // Reading by explicit offset starts at the first byte wherever the descriptor's own position
    // stands.
    const ssize_t n = pread(spool_, block.data(), block.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "reading back the temporary file of " + name_ + " failed: " + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    if (std::fwrite(block.data(), 1, static_cast<size_t>(n), output_.Stream()) !=
        static_cast<size_t>(n)) {
      error = "writing " + (name_ == "-" ? std::string("standard output") : name_) +
              " failed: " + std::strerror(errno);
      return false;
    }
    offset += static_cast<uint64_t>(n);
  }
#endif
}

bool ImageOutput::Commit(std::string &error) {
  // The writer finishes first, since it may still go back and change bytes already in the spool;
  // only then is the spool fit to copy, and only a full copy is committed.
  bool done = writer_->Finish(error);
  if (!done && error == "writing the image failed")
    error = "writing " + name_ + " failed: " + std::strerror(errno);
  if (done && spool_ >= 0) done = CopySpool(error);
  done = done && output_.Commit(error);
  if (!done) Discard();
  writer_.reset();
  Discard();
  return done;
}

void ImageOutput::Discard() {
  // The writer goes before the sinks because it was created on a reference to one of them. Each
  // step also works on an object that was never opened, so Discard can run repeatedly.
  writer_.reset();
  output_.Discard();
  stream_.reset();
  seekable_.reset();
#if !defined(_WIN32)
  if (spool_ >= 0) close(spool_);
#endif
  spool_ = -1;
}

}  // namespace scn::tools
