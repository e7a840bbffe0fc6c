// The scanners scnd serves and their scan jobs. Each scanner has its own
// driver instance of the library that reaches it; a job runs on a thread of
// its own, which alone talks to the device, so that status and the other
// requests are answered at once from what the hub knows.
//
// The HTTP side hands a request that waits for the device (a POST, a
// NextDocument, a DELETE) over as a Waiter after it has suspended the
// connection; the hub fills in the answer and calls resume (from any thread,
// never under its lock). A page streams through a PageStream: the job's thread
// puts the encoded bytes in, a strip at a time and at most kStreamBuffer
// ahead of the client; the HTTP side takes them out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "escl.h"
#include "scanner/driver.h"
#include "scanner/feeder.h"
#include "scanner/scanning.h"

namespace scn::scnd {

inline constexpr size_t kStreamBuffer = 256 * 1024;

// A suspended request's answer.
struct Waiter {
  void *connection = nullptr;
  bool done = false;
  unsigned status = 0;
  std::string type = "text/plain";
  std::string body;
  std::string location;  // the job's path, for a 201
  std::shared_ptr<struct PageStream> stream;
};

// A page's encoded bytes on their way to the client.
struct PageStream {
  std::string mimeType;
  std::deque<std::vector<uint8_t>> chunks;
  size_t offset = 0;                   // into the front chunk
  size_t queued = 0;                   // bytes in chunks, less offset
  bool finished = false;               // the whole page is in chunks
  bool failed = false;                 // the page will not be whole: end the response with an error
  std::atomic<bool> abandoned{false};  // the client went away
  void *waiting = nullptr;             // the suspended connection waiting for bytes
};

enum class JobState { Processing, Completed, Canceled, Aborted };

struct Scanner;

struct Job {
  std::string id;
  std::string path;  // the job's path under the scanner's root: ScanJobs/ID
  Scanner *scanner = nullptr;
  ScanRequest request;
  // What status and the JSON API say of the job. Its end is decided on the
  // job's thread (ending) and said only once the job has let the scanner go,
  // so that a client told the job has ended finds the scanner free.
  JobState state = JobState::Processing;
  std::string reason = "JobScanning";  // eSCL's job state reason
  std::string message;                 // for a person
  struct Ending {
    JobState state = JobState::Canceled;
    std::string reason, message;
    // The scanner's after the job: idle, or what stopped it.
    tools::FeederCondition condition = tools::FeederCondition::None;
    std::string scannerState = "idle";
  } ending;
  unsigned endStatus = 404;  // NextDocument's answer once the job has ended
  uint32_t pagesDone = 0;
  std::atomic<uint64_t> bytesRead{0};
  uint64_t bytesTotal = 0;  // of the page under way
  bool hasMore = true;      // another page may come
  std::chrono::steady_clock::time_point created, lastActivity;
  std::atomic<bool> cancelled{false};
  std::shared_ptr<Waiter> next;                     // a NextDocument waiting for its page
  std::vector<std::shared_ptr<Waiter>> enders;      // DELETEs waiting for the end
  std::vector<std::shared_ptr<Waiter>> latecomers;  // NextDocuments after the last page
  std::shared_ptr<PageStream> stream;               // the page under way
  std::condition_variable wake;
  std::thread thread;
};

struct Library {
  std::string name;  // SP_SCSI
  tools::Driver driver;
};

struct Scanner {
  ScannerDescription description;
  std::string id;       // SP_SCSI-SCANNER0: the scanner's folder under /eSCL
  std::string name;     // ACME FlatScan 1200 (SP_SCSI:SCANNER0)
  std::string library;  // SP_SCSI
  std::string device;   // SCANNER0
  std::string vendor, model;
  uint16_t port = 0;  // its own port, /eSCL at the root
  Library *lib = nullptr;
  Dev_Desc_t record{};
  void *instance = nullptr;  // its own driver instance
  // What the hub knows (under its lock).
  std::string state = "idle";
  tools::FeederCondition condition = tools::FeederCondition::None;
  std::shared_ptr<Job> job;               // the job under way, if any
  std::deque<std::shared_ptr<Job>> jobs;  // the recent ones, newest first
};

struct HubOptions {
  std::chrono::milliseconds jobTimeout{std::chrono::seconds(60)};
  std::function<void(void *connection)> resume;
  int jpegQuality = 85;
};

class Hub {
 public:
  explicit Hub(HubOptions options);
  ~Hub();
  Hub(const Hub &) = delete;
  Hub &operator=(const Hub &) = delete;

  // Loads the libraries (names or paths) and lists their scanners; problems
  // hears each library that could not be loaded. formats: what the image
  // writers offer.
  void Discover(const std::vector<std::string> &libraries, const std::vector<FormatOffer> &formats,
                const std::function<void(const std::string &)> &problem);
  std::vector<std::unique_ptr<Scanner>> &Scanners() { return scanners_; }
  Scanner *Find(std::string_view id);

  std::string Capabilities(const Scanner &scanner, const std::string &adminUri);
  std::string Status(const Scanner &scanner, const std::string &root);
  bool ImageInfo(const Scanner &scanner, std::string_view job, const std::string &root,
                 std::string &xml);
  nlohmann::json Api();

  // The requests that wait: waiter is answered and resumed, perhaps at once.
  void Post(Scanner &scanner, const ScanRequest &request, std::shared_ptr<Waiter> waiter);
  void Next(Scanner &scanner, std::string_view job, std::shared_ptr<Waiter> waiter);
  void Delete(Scanner &scanner, std::string_view job, std::shared_ptr<Waiter> waiter);

  // The HTTP side's end of a page stream: copies up to max bytes; 0 with
  // nothing yet (connection is then registered to be resumed), -1 the end,
  // -2 an error. suspend is called first when nothing is there.
  long Take(PageStream &stream, uint8_t *buffer, size_t max, void *connection,
            const std::function<void()> &suspend);
  // The response is gone: whole, or the client went away.
  void Released(PageStream &stream);

  // Ends every job (their devices told) and answers every waiter.
  void Stop();

 private:
  void Run(std::shared_ptr<Job> job);
  bool Push(Job &job, PageStream &stream, const uint8_t *data, size_t length);
  void Answer(std::shared_ptr<Waiter> waiter, unsigned status, std::string body,
              std::unique_lock<std::mutex> &lock);
  void Finish(Job &job, JobState state, const std::string &reason, const std::string &message,
              unsigned endStatus);
  void Ended(Job &job);
  void ResumeLater(void *connection);
  void ResumePending();

  HubOptions options_;
  std::vector<std::unique_ptr<Library>> libraries_;
  std::vector<std::unique_ptr<Scanner>> scanners_;
  std::mutex mutex_;
  std::vector<void *> toResume_;  // under mutex_, resumed outside it
  bool stopping_ = false;
  std::vector<std::thread> finished_;  // job threads to join
};

const char *JobStateName(JobState state);

}  // namespace scn::scnd
