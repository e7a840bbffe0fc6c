// The pages of a batch encoded on threads of their own while the scanner
// reads the next: each page's image goes, as READ brings it, to an encoder
// of its own (a PNG's filter and deflate, a JPEG's compression), which puts
// the file in place once the page is whole. A few pages at most are encoded
// at once, and the image not yet encoded is bounded, so memory stays flat
// however long the batch; a reader faster than the encoders waits for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scanner/feeder.h"
#include "scn/image_output.h"

namespace scn::tools {

class PageEncoders {
 public:
  // Whether this system gives scn threads to encode on (not the Windows
  // toolchain's standard library): without, a batch encodes as it reads.
  static bool Available();
  // workers pages at most at once, bytes of image not yet encoded at most.
  PageEncoders(unsigned workers, size_t bytes);
  ~PageEncoders();  // every page under way abandoned, every encoder ended
  PageEncoders(const PageEncoders &) = delete;
  PageEncoders &operator=(const PageEncoders &) = delete;

  // A page put in place, or given up, in the order the pages began.
  struct Done {
    BatchPage page;
    std::string name;
    bool written = false;
    std::string error;  // why not, naming the file
  };
  // Waits until fewer than workers pages are being encoded; the pages done
  // meanwhile are kept for Reap.
  void MakeRoom();
  // Starts encoding a page into output, opened and its page begun.
  void Start(std::unique_ptr<ImageOutput> output, const BatchPage &page, const std::string &name);
  // The page's next bytes; false once its encoder has failed.
  bool Write(const uint8_t *data, uint32_t n);
  // The page is whole: its encoder ends it and puts the file in place.
  void End();
  // The page leaves nothing.
  void Abandon();
  // The pages done since the last call, in their order; with all, once
  // every page begun is done.
  std::vector<Done> Reap(bool all);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace scn::tools
