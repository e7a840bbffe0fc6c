#include "scn/block_stream.h"

#if defined(__GLIBC__)
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#endif

namespace scn::tools {

#if defined(__GLIBC__)

namespace {

// One being filled, one being written and one waiting: as fast as more (the
// file's pace is even), and a flat 3 MiB whatever the image's size.
constexpr size_t kBlocks = 3;

class ThreadStream final : public BlockStream {
 public:
  ThreadStream(int fd, bool (*interrupted)()) : fd_(fd), interrupted_(interrupted) {
    // A pipe or socket may keep a write waiting for its reader: its writes
    // wait by poll, in pieces a blocking one takes without waiting.
    struct stat status {};
    waits_ = fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
    const int flags = fcntl(fd, F_GETFL);
    blocking_ = flags < 0 || (flags & O_NONBLOCK) == 0;
    // Not cleared: a page is taken only once a block reaches it.
    for (size_t i = 0; i < kBlocks; ++i)
      free_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    // The thread takes no signal: they go to the thread that handles them.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    thread_ = std::thread([this] { Run(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    const cookie_io_functions_t functions{nullptr, &ThreadStream::Write, nullptr,
                                          &ThreadStream::Close};
    stream_ = fopencookie(this, "wb", functions);
    // The blocks are the buffer: each write goes straight to Put.
    if (stream_ != nullptr) std::setvbuf(stream_, nullptr, _IONBF, 0);
  }
  ~ThreadStream() override { Stop(); }

  char *Room(size_t &bytes) override {
    std::unique_lock lock(mutex_);
    if (!Take(lock)) return nullptr;
    bytes = std::min(bytes, kBlock - used_);
    return current_.get() + used_;
  }
  void Wrote(size_t bytes) override {
    std::unique_lock lock(mutex_);
    used_ += bytes;
    if (used_ == kBlock) Hand(lock);
  }

  bool Opened() const { return stream_ != nullptr; }
  FILE *Stream() const override { return stream_; }
  void Abandon() override {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    givenUp_.store(true);
    for (auto &block : full_) free_.push_back(std::move(block.data));
    full_.clear();
    changed_.notify_all();
  }

 private:
  struct Full {
    std::unique_ptr<char[]> data;
    size_t size;
  };

  static ssize_t Write(void *cookie, const char *data, size_t n) {
    return static_cast<ThreadStream *>(cookie)->Put(data, n);
  }
  static int Close(void *cookie) {
    auto *self = static_cast<ThreadStream *>(cookie);
    const int error = self->Drain();
    self->Stop();
    const bool closed = close(self->fd_) == 0;
    errno = error != 0 ? error : errno;
    return error == 0 && closed ? 0 : -1;
  }

  // Copies into the block being filled, handing each full one to the thread.
  ssize_t Put(const char *data, size_t n) {
    const size_t asked = n;
    std::unique_lock lock(mutex_);
    while (n != 0) {
      if (!Take(lock)) return 0;  // a cookie stream's failed write
      const size_t piece = std::min(n, kBlock - used_);
      lock.unlock();  // the thread never touches the block being filled
      std::memcpy(current_.get() + used_, data, piece);
      lock.lock();
      used_ += piece;
      data += piece;
      n -= piece;
      if (used_ == kBlock) Hand(lock);
    }
    return static_cast<ssize_t>(asked);
  }

  // A block to fill: the one being filled, or a free one once there is one;
  // false with errno set once a write has failed.
  bool Take(std::unique_lock<std::mutex> &lock) {
    if (!current_ && error_ == 0) {
      changed_.wait(lock, [&] { return !free_.empty() || error_ != 0; });
      if (error_ == 0) {
        current_ = std::move(free_.back());
        free_.pop_back();
        used_ = 0;
      }
    }
    if (error_ == 0) return true;
    Failed(lock);
    return false;
  }

  // A failed write, as the caller's own would have failed: errno set and, for
  // a pipe or socket with no reader left, SIGPIPE raised on the caller's
  // thread (the writing thread takes no signal).
  void Failed(std::unique_lock<std::mutex> &lock) {
    if (error_ == EPIPE && !piped_) {
      piped_ = true;
      lock.unlock();
      std::raise(SIGPIPE);
      lock.lock();
    }
    errno = error_;
  }

  void Hand(std::unique_lock<std::mutex> &) {
    if (abandoned_) {
      free_.push_back(std::move(current_));
    } else {
      full_.push_back({std::move(current_), used_});
      changed_.notify_all();
    }
    used_ = 0;
  }

  // Waits until every byte put so far is written; the first failed write's
  // errno, 0 for none.
  int Drain() {
    std::unique_lock lock(mutex_);
    if (current_ && used_ != 0) Hand(lock);
    if (current_) free_.push_back(std::move(current_));
    changed_.wait(lock, [&] { return full_.empty() && !writing_; });
    if (error_ != 0) Failed(lock);
    return error_;
  }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !full_.empty() || stopping_; });
      if (full_.empty()) return;
      Full block = std::move(full_.front());
      full_.pop_front();
      writing_ = true;
      const bool skip = error_ != 0 || abandoned_;
      lock.unlock();
      int failure = 0;
      for (size_t done = 0; !skip && done < block.size;) {
        if (waits_ && !Writable()) {
          failure = EINTR;
          break;
        }
        const size_t piece =
            waits_ && blocking_ ? std::min<size_t>(block.size - done, PIPE_BUF) : block.size - done;
        const ssize_t n = ::write(fd_, block.data.get() + done, piece);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          failure = n < 0 ? errno : EIO;
          break;
        }
        done += static_cast<size_t>(n);
      }
      lock.lock();
      if (failure != 0 && error_ == 0) error_ = failure;
      free_.push_back(std::move(block.data));
      writing_ = false;
      changed_.notify_all();
    }
  }

  // Waits until the file takes bytes; false once interrupted says so while
  // it waits.
  bool Writable() {
    pollfd one{fd_, POLLOUT, 0};
    for (;;) {
      const int ready = poll(&one, 1, 100);
      if (ready > 0 || (ready < 0 && errno != EINTR)) return true;  // write says what is wrong
      if (givenUp_.load() || (interrupted_ != nullptr && interrupted_())) return false;
    }
  }

  int fd_;
  bool (*interrupted_)();
  bool waits_ = false;                // a pipe or socket
  bool blocking_ = true;              // its writes wait for room themselves
  std::atomic<bool> givenUp_{false};  // Abandon: a write waiting for room stops
  FILE *stream_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<char[]>> free_;
  std::deque<Full> full_;
  std::unique_ptr<char[]> current_;  // the block being filled, the caller's alone
  size_t used_ = 0;
  int error_ = 0;
  bool writing_ = false;
  bool abandoned_ = false;
  bool piped_ = false;  // SIGPIPE raised for a failed write
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<BlockStream> BlockStream::Open(int fd, bool (*interrupted)()) {
  auto stream = std::make_unique<ThreadStream>(fd, interrupted);
  if (!stream->Opened()) return nullptr;
  return stream;
}

#else

std::unique_ptr<BlockStream> BlockStream::Open(int, bool (*)()) { return nullptr; }

#endif

}  // namespace scn::tools
