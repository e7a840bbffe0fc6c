// One image file of a scan: an OutputFile (put in place by its rules) and
// the image writer of its format, fed with the scanner's bytes as READ
// brings them. A file holds one page, or (PDF, TIFF) every page of a batch.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "image/writer.h"
#include "scanner/scanning.h"
#include "scn/output_file.h"

namespace scn::tools {

class ImageOutput {
 public:
  ImageOutput();
  ~ImageOutput();
  ImageOutput(const ImageOutput &) = delete;
  ImageOutput &operator=(const ImageOutput &) = delete;

  // Opens the file and starts its document; false with error, which names
  // the file. A TIFF file is written in the temporary file in place; to a
  // pipe, a device or standard output through an unnamed temporary file
  // that is copied there once the document is complete.
  bool Open(const std::string &name, ImageFormat format, const EncodeOptions &options,
            std::string &error);
  bool IsOpen() const { return writer_ != nullptr; }
  // --no-clobber: no file of the name is written over (OutputFile).
  void KeepExisting(bool keep) { output_.KeepExisting(keep); }
  bool Exists() const { return output_.Exists(); }
  // Starts a page; false with error (and the file given up).
  bool BeginPage(const ImageShape &shape, std::string &error);
  // Where each READ of a PNM image puts its data, when the file gives room:
  // in the file's own blocks, which Write then only counts. Empty otherwise.
  ImageRoom Room();
  // The next bytes of the page, in any pieces; false when writing failed.
  bool Write(const uint8_t *data, uint32_t n);
  // Ends the page; false with error (and the file given up).
  bool EndPage(std::string &error);
  // The page under way leaves nothing; the pages ended stay.
  void AbandonPage();
  uint32_t PagesEnded() const;
  // Completes the document and puts the file in place; false with error.
  bool Commit(std::string &error);
  // A one-page file: the page ended, then the file put in place.
  bool Finish(std::string &error) { return EndPage(error) && Commit(error); }
  // Gives the file up: the file named is not touched.
  void Discard();
  // A write failed (errno says why).
  bool Failed() const { return failed_; }
  bool InPlace() const { return output_.InPlace(); }

 private:
  class StreamSink;
  class DescriptorSink;
  bool Fail() {
    failed_ = true;
    return false;
  }
  bool CopySpool(std::string &error);

  OutputFile output_;
  std::unique_ptr<StreamSink> stream_;
  std::unique_ptr<DescriptorSink> seekable_;
  int spool_ = -1;  // the unnamed temporary file of a TIFF written in place
  std::unique_ptr<ImageWriter> writer_;
  std::string name_;
  std::vector<uint8_t> line_;
  size_t filled_ = 0;
  bool passThrough_ = false;
  bool inPlace_ = false;  // READs land in the file's blocks (Room)
  bool failed_ = false;
};

}  // namespace scn::tools
