/*
 * Encodes pages in the background with glibc, one thread for each page, while the caller goes on
 * reading. A page goes through Start, then Write, which queues its bytes in pieces, then End or
 * Abandon; its encoder empties the queue and finishes or discards the output. MakeRoom before
 * Start keeps to the limit on pages, which Start itself does not check, and Reap hands back
 * results in the order the pages began. One mutex guards the queues, flags and byte count that
 * these threads share. Elsewhere Available is false and nothing is encoded.
 */
#include "scn/page_encoders.h"

#if defined(__GLIBC__)
#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#endif

namespace scn::tools {

#if defined(__GLIBC__)

namespace {
// What a page's bytes are gathered into before its encoder takes them.
constexpr size_t kPiece = 256u << 10;
}  // namespace

struct PageEncoders::State {
  struct Job {
    std::unique_ptr<ImageOutput> output;
    Done done;
    std::deque<std::vector<uint8_t>> pieces;
    bool ended = false;      // the page is whole
    bool abandoned = false;  // the page leaves nothing
    bool failed = false;     // a write failed: the rest is dropped
    bool finished = false;   // the encoder is done with it
    std::thread thread;
  };

  // At least one worker: with 0, MakeRoom's loop would go on to look at the front of an empty
  // queue.
  State(unsigned w, size_t b) : workers(w == 0 ? 1 : w), bytes(b) {}

  // Runs on the page's own thread. The lock is dropped around Write, Finish and Discard, so that a
  // slow output holds up neither the reader nor other encoders.
  void Encode(Job &job) {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !job.pieces.empty() || job.ended || job.abandoned; });
      if (job.abandoned || job.failed) break;
      if (job.pieces.empty()) break;  // ended, every byte encoded
      std::vector<uint8_t> piece = std::move(job.pieces.front());
      job.pieces.pop_front();
      lock.unlock();
      errno = 0;
      const bool wrote = job.output->Write(piece.data(), static_cast<uint32_t>(piece.size()));
      // Saved before the lock is taken again, which might change errno.
      const int saved = errno;
      lock.lock();
      // Lowered only after the write, so a piece being encoded still counts against the bound.
      pending -= piece.size();
      changed.notify_all();
      if (!wrote) {
        job.failed = true;
        job.done.error =
            "writing " + job.done.name + " failed: " + std::strerror(saved != 0 ? saved : EIO);
      }
    }
    // Pieces dropped after a failure or Abandon leave the count too; otherwise the reader could
    // wait for room that never comes.
    for (const auto &piece : job.pieces) pending -= piece.size();
    job.pieces.clear();
    const bool keep = job.ended && !job.abandoned && !job.failed;
    lock.unlock();
    std::string error;
    if (keep) {
      job.done.written = job.output->Finish(error);
      if (!job.done.written) job.done.error = error;
    } else {
      job.output->Discard();
    }
    job.output.reset();
    lock.lock();
    job.finished = true;
    changed.notify_all();
  }

  // The jobs done at the front, taken out in order.
  void Take(std::unique_lock<std::mutex> &lock, std::vector<Done> &out, bool all) {
    while (!jobs.empty()) {
      Job &front = *jobs.front();
      if (!front.finished && !all) break;
      changed.wait(lock, [&] { return front.finished; });
      // The reference stays good without the lock, since the queue holds pointers to jobs.
      lock.unlock();
      front.thread.join();
      lock.lock();
      out.push_back(std::move(front.done));
      jobs.pop_front();
    }
  }

  const unsigned workers;
  const size_t bytes;
  std::mutex mutex;
  // Shared by encoders waiting for pieces, the reader waiting for room and Take waiting for an
  // end, hence notify_all throughout.
  std::condition_variable changed;
  std::deque<std::unique_ptr<Job>> jobs;  // in the order begun
  Job *current = nullptr;                 // the page being read
  size_t pending = 0;                     // bytes not yet encoded, every page's
  std::vector<Done> reaped;               // taken out by MakeRoom, for Reap
};

bool PageEncoders::Available() { return true; }

PageEncoders::PageEncoders(unsigned workers, size_t bytes)
    : state_(std::make_unique<State>(workers, bytes)) {}

// Pages already ended are still completed; each thread is joined before the state it uses goes
// away.
PageEncoders::~PageEncoders() {
  Abandon();
  Reap(true);
}

void PageEncoders::MakeRoom() {
  std::unique_lock lock(state_->mutex);
  State &s = *state_;
  s.Take(lock, s.reaped, false);
  while (s.jobs.size() >= s.workers) {
    // Waits for the oldest page even if a later one is done, as results leave in order.
    s.changed.wait(lock, [&] { return s.jobs.front()->finished; });
    s.Take(lock, s.reaped, false);
  }
}

void PageEncoders::Start(std::unique_ptr<ImageOutput> output, const BatchPage &page,
                         const std::string &name) {
  auto job = std::make_unique<State::Job>();
  job->output = std::move(output);
  job->done.page = page;
  job->done.name = name;
  State::Job *raw = job.get();
  std::lock_guard lock(state_->mutex);
  // The encoder takes no signal: they go to the thread that handles them.
  sigset_t all, before;
  sigfillset(&all);
  // A new thread inherits this mask; the caller's own is put back below.
  pthread_sigmask(SIG_BLOCK, &all, &before);
  // The encoder first waits for the mutex held here, so the job is queued before it runs.
  raw->thread = std::thread([this, raw] { state_->Encode(*raw); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  state_->jobs.push_back(std::move(job));
  state_->current = raw;
}

bool PageEncoders::Write(const uint8_t *data, uint32_t n) {
  std::unique_lock lock(state_->mutex);
  State &s = *state_;
  State::Job *job = s.current;
  if (job == nullptr || job->failed) return false;
  // A reader ahead of the encoders by more than the bound waits for them.
  s.changed.wait(lock, [&] { return s.pending < s.bytes || job->failed; });
  if (job->failed) return false;
  while (n != 0) {
    if (job->pieces.empty() || job->pieces.back().size() >= kPiece) {
      job->pieces.emplace_back();
      job->pieces.back().reserve(kPiece);
    }
    std::vector<uint8_t> &piece = job->pieces.back();
    // With 200000 bytes in the last piece and n at 100000, 62144 fill it to 262144 and 37856 begin
    // another.
    const size_t take = std::min<size_t>(n, kPiece - piece.size());
    piece.insert(piece.end(), data, data + take);
    data += take;
    n -= static_cast<uint32_t>(take);
    s.pending += take;
  }
  s.changed.notify_all();
  return true;
}

void PageEncoders::End() {
  std::lock_guard lock(state_->mutex);
  if (state_->current != nullptr) state_->current->ended = true;
  state_->current = nullptr;
  state_->changed.notify_all();
}

void PageEncoders::Abandon() {
  std::lock_guard lock(state_->mutex);
  if (state_->current != nullptr) state_->current->abandoned = true;
  state_->current = nullptr;
  state_->changed.notify_all();
}

std::vector<PageEncoders::Done> PageEncoders::Reap(bool all) {
  std::unique_lock lock(state_->mutex);
  // Pages MakeRoom took out are older than those still queued, so they come first.
  std::vector<Done> out = std::move(state_->reaped);
  state_->reaped.clear();
  state_->Take(lock, out, all);
  return out;
}

#else

struct PageEncoders::State {};
bool PageEncoders::Available() { return false; }
PageEncoders::PageEncoders(unsigned, size_t) {}
PageEncoders::~PageEncoders() = default;
void PageEncoders::MakeRoom() {}
void PageEncoders::Start(std::unique_ptr<ImageOutput> output, const BatchPage &,
                         const std::string &) {
  output->Discard();
}
bool PageEncoders::Write(const uint8_t *, uint32_t) { return false; }
void PageEncoders::End() {}
void PageEncoders::Abandon() {}
std::vector<PageEncoders::Done> PageEncoders::Reap(bool) { return {}; }

#endif

}  // namespace scn::tools
