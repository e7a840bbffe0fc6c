// A stream whose bytes a thread of its own writes: each write of the caller
// is copied into blocks of 1 MiB and the caller goes on while the thread
// writes the full blocks to the file, so that scanning an image and the
// system's writing of it overlap. A few blocks at most are held, whatever the
// file's size: a caller that outruns the file waits for a free block.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

namespace scn::tools {

class BlockStream {
 public:
  // Takes fd, which the stream's fclose closes; none where the system has no
  // such streams (then fd is the caller's still). A write that waits for room
  // (a pipe or socket whose reader does not read) gives up once interrupted
  // says so, failing with EINTR, so that a signal that stops the work is not
  // held up by the file; a file that takes its bytes is never given up.
  static std::unique_ptr<BlockStream> Open(int fd, bool (*interrupted)() = nullptr);
  virtual ~BlockStream() = default;
  // The stream to write to. Its fclose writes what is left and closes the
  // file; it fails, with the first failed write's errno, if any write failed.
  // The stream is closed before the BlockStream goes.
  virtual FILE *Stream() const = 0;
  // What is not written yet is dropped: the file is being given up.
  virtual void Abandon() = 0;
  // Room in the block being filled for the caller to put bytes there in
  // place, after what the stream holds: bytes is lowered to what is left of
  // the block, so that every block is written whole and each write begins at
  // a multiple of kBlock in the file (a write that begins within a page
  // costs the file system far more). None once a write has failed (errno
  // says why). Wrote then says how many were put there.
  static constexpr size_t kBlock = 1u << 20;
  virtual char *Room(size_t &bytes) = 0;
  virtual void Wrote(size_t bytes) = 0;
};

}  // namespace scn::tools
