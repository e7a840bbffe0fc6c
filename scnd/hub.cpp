/*
 * Finds the scanners behind the driver libraries and runs scan jobs on them, one at a time per
 * scanner, each on a thread of its own. Post creates a job and starts Run; Next asks for a page,
 * Delete cancels, and Take carries a page's bytes from the job's thread to the client's
 * connection. Requests that cannot be answered at once are parked as Waiters, which Answer
 * completes later. Jobs, streams and scanner states are shared under mutex_, while connections are
 * resumed with it released: they are collected by ResumeLater and resumed by ResumePending.
 * Discover has to run before jobs are posted, and Stop joins their threads.
 */
#include "hub.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include "image_writers.h"
#include "scanner/sense.h"

namespace scn::scnd {

namespace {

using Clock = std::chrono::steady_clock;

// A scanner warming up is asked again and again for about seven seconds
// apart from the warm-up itself, as the SANE backend does.
constexpr int kReadyTries = 12;
constexpr std::chrono::milliseconds kReadyPause{100};
// Counts the newest job as well: Post drops the oldest until fewer than this many remain, then
// adds the new one.
constexpr size_t kJobsKept = 8;

// Handed to the drivers as their log function; their messages are dropped.
void LibraryLog(int, const char *, ...) {}

// A name that fills its 32 bytes has no terminator, so the length is bounded by the field.
std::string Field(const char (&field)[32]) { return std::string(field, strnlen(field, 32)); }

// A device's text as XML, JSON and DNS-SD carry it: printable ASCII, the
// padding blanks at its end dropped.
std::string Trim(std::string text) {
  // Works byte by byte, so a two-byte UTF-8 character becomes two question marks.
  for (char &c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The serial number's 8 bytes: as text when they are printable, else in hex;
// none when they are all zero.
std::string SerialText(const uint8_t (&serial)[8]) {
  bool zero = true, printable = true;
  size_t length = 0;
  for (const uint8_t b : serial) {
    if (b != 0) zero = false;
    if (b == 0) break;
    ++length;
    // A blank counts as unprintable here, so a serial number with one inside is given in hex.
    if (b < 0x21 || b >= 0x7f) printable = false;
  }
  if (zero) return {};
  if (printable && length > 0) return std::string(reinterpret_cast<const char *>(serial), length);
  // Hex covers the full 8 bytes: 01 02 followed by six zeros gives 0102000000000000.
  std::string hex;
  for (const uint8_t b : serial) {
    static const char digits[] = "0123456789ABCDEF";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// 64-bit FNV-1a: stable from run to run and build to build.
uint64_t Fnv(std::string_view text, uint64_t hash) {
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// A name-based UUID from the device's identity (library, device name, INQUIRY
// texts and serial number): the same for the same device across restarts.
std::string StableUuid(std::string_view identity) {
  // The second half starts from the first one's hash, which makes 128 bits from a 64-bit function.
  // Any change to these two lines gives the known scanners new UUIDs.
  const uint64_t high = Fnv(identity, 0xcbf29ce484222325ull);
  const uint64_t low = Fnv(identity, high ^ 0x9e3779b97f4a7c15ull);
  uint8_t b[16];
  // The most significant byte goes first: i = 0 shifts by 56, i = 7 by 0.
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x80);  // version 8: vendor-defined
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

std::string RandomId() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  // The generator is shared by all callers and has a lock of its own, so this function does not
  // rely on mutex_ being held.
  std::lock_guard lock(mutex);
  const uint64_t a = generator(), b = generator();
  char text[37];
  // The fixed 4 and a are the version and variant digits of a random UUID; the other digits come
  // from the generator. The text has 36 characters, and the array one more for the terminator.
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-a%03x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>((b >> 48) & 0xfff),
                static_cast<unsigned long long>(b & 0xffffffffffffull));
  return text;
}

// The scanner's id in URLs: letters, digits, '-' and '_' only.
std::string UrlId(const std::string &library, const std::string &device) {
  // Library abc and device /dev/sg2 give abc-_dev_sg2. The cast below matters because isalnum is
  // undefined for negative values.
  std::string id = library + "-";
  for (const char c : device)
    id += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_';
  return id;
}

// The state as the JSON of Api carries it. AdfStateOf and ReasonOf put the same condition in
// eSCL's words for the scanner and for the job, so a new condition has to be considered in all
// three.
const char *StateOf(tools::FeederCondition condition) {
  switch (condition) {
    case tools::FeederCondition::PaperJam:
      return "jammed";
    case tools::FeederCondition::DoubleFeed:
      return "double-feed";
    case tools::FeederCondition::CoverOpen:
      return "cover-open";
    case tools::FeederCondition::NoDocument:
      return "empty";
    default:
      return "stopped";
  }
}

const char *AdfStateOf(tools::FeederCondition condition) {
  switch (condition) {
    case tools::FeederCondition::PaperJam:
      return "ScannerAdfJam";
    case tools::FeederCondition::DoubleFeed:
      // A double feed stops the feeder as a jam does, and clients that know
      // no other state (sane-airscan) then report the jam; the job's reason
      // names the double feed.
      return "ScannerAdfJam";
    case tools::FeederCondition::CoverOpen:
      return "ScannerAdfDoorOpen";
    case tools::FeederCondition::NoDocument:
      return "ScannerAdfEmpty";
    default:
      return "ScannerAdfLoaded";
  }
}

const char *ReasonOf(tools::FeederCondition condition) {
  switch (condition) {
    case tools::FeederCondition::PaperJam:
      return "ScannerAdfJam";  // eSCL's reasons name the feeder's state
    case tools::FeederCondition::DoubleFeed:
      return "ScannerAdfMultipickDetected";
    case tools::FeederCondition::CoverOpen:
      return "ScannerAdfDoorOpen";
    case tools::FeederCondition::NoDocument:
      return "ScannerAdfEmpty";
    default:
      return "AbortedBySystem";
  }
}

// The sink of the image writer: the page stream, waiting while the client is
// behind.
class StreamSink : public img::ByteSink {
 public:
  // The result of push goes back to the image writer, so a false from it reports to the writer
  // that its bytes are no longer taken.
  StreamSink(std::function<bool(const uint8_t *, size_t)> push) : push_(std::move(push)) {}
  bool Write(const uint8_t *data, size_t length) override { return push_(data, length); }

 private:
  std::function<bool(const uint8_t *, size_t)> push_;
};

}  // namespace

const char *JobStateName(JobState state) {
  switch (state) {
    case JobState::Processing:
      return "Processing";
    case JobState::Completed:
      return "Completed";
    case JobState::Canceled:
      return "Canceled";
    case JobState::Aborted:
      return "Aborted";
  }
  // Reached when the value is none of the enumerators.
  return "Aborted";
}

Hub::Hub(HubOptions options) : options_(std::move(options)) {}

Hub::~Hub() {
  // The job threads use the instances and the libraries' code, so they are joined first; then the
  // instances are closed, and the libraries are unloaded last.
  Stop();
  for (auto &scanner : scanners_)
    if (scanner->instance != nullptr) scanner->lib->driver.CloseDriver(scanner->instance);
  for (auto &library : libraries_) tools::UnloadDriver(library->driver);
}

// Fills the scanner list. A library that does not load or gives no instance is reported through
// problem and passed over, so the others are still used. The scanners keep their place in memory
// afterwards, because the list holds pointers to them.
void Hub::Discover(const std::vector<std::string> &libraries,
                   const std::vector<FormatOffer> &formats,
                   const std::function<void(const std::string &)> &problem) {
  for (const std::string &file : libraries) {
    auto library = std::make_unique<Library>();
    std::string error;
    if (!tools::LoadDriver(file, library->driver, error)) {
      problem("library " + file + ": " + error);
      continue;
    }
    // "/usr/lib/libabc.so.1" becomes "abc". Without a slash find_last_of gives npos, and npos + 1
    // is 0, so the whole name is used.
    std::string name = file.substr(file.find_last_of('/') + 1);
    if (name.rfind("lib", 0) == 0) name = name.substr(3);
    name = name.substr(0, name.find('.'));
    library->name = name;
    const tools::Driver &d = library->driver;
    void *lister = d.OpenDriver(&LibraryLog);
    if (lister == nullptr) {
      problem("library " + file + ": no driver instance");
      // This library is not put into libraries_, so the destructor would not unload it.
      tools::UnloadDriver(library->driver);
      continue;
    }
    Dev_Desc_t record{};
    // The driver is told the record's size, so it is set again after the record is cleared at the
    // end of each round.
    record.size = sizeof record;
    // Rescan is 1 for the first device and 0 afterwards, so that the later calls go on through the
    // list.
    for (int rescan = 1; d.GetNextDevice(lister, rescan, &record) == 1; rescan = 0) {
      auto s = std::make_unique<Scanner>();
      // Still valid after the library is moved into libraries_: moving the unique_ptr leaves the
      // object where it is.
      s->lib = library.get();
      s->record = record;
      s->library = library->name;
      s->device = Trim(Field(record.deviceName));
      s->vendor = Trim(Field(record.vendor));
      s->model = Trim(Field(record.product));
      s->id = UrlId(s->library, s->device);
      s->name = s->vendor + " " + s->model + " (" + s->library + ":" + s->device + ")";
      ScannerDescription &desc = s->description;
      desc.makeAndModel = s->vendor + " " + s->model;
      desc.serial = SerialText(record.serial);
      // The line breaks keep the parts apart, so "ab" with "c" and "a" with "bc" give different
      // UUIDs. Trim leaves no line break in the device's texts.
      desc.uuid = StableUuid(s->library + '\n' + s->device + '\n' + s->vendor + '\n' + s->model +
                             '\n' + desc.serial);
      desc.formats = formats;
      desc.imageControls = true;  // the window's brightness, contrast and threshold
      // Its feeder, and whether it takes 16-bit samples, asked once now.
      s->instance = d.OpenDriver(&LibraryLog);
      Dev_Desc_t filter = tools::ExactFilter(record);
      // A device that cannot be opened now is listed all the same, with the defaults: no feeder,
      // no duplex, 16-bit samples assumed.
      if (s->instance != nullptr && d.OpenDevice(s->instance, &filter) == SCN_OK) {
        const tools::FeederKind kind = tools::ProbeFeeder(d, s->instance, true);
        desc.feeder = kind == tools::FeederKind::Feeder || kind == tools::FeederKind::Simplex ||
                      kind == tools::FeederKind::Duplex;
        desc.duplex = kind == tools::FeederKind::Duplex;
        tools::WindowSpec deep;
        deep.bitsPerPixel = 16;
        // One inch each way is enough to ask whether 16 bits per pixel are accepted.
        deep.width = deep.length = tools::kUnitsPerInch;
        tools::ScanFailure failure;
        // A refusal is a check condition from the device. Another failure says nothing about the
        // depth, so the default of true is kept.
        desc.sixteenBit = tools::SetScanWindow(d, s->instance, deep, failure) ||
                          failure.result != SCN_E_CHECK_CONDITION;
        // The device is closed again, but the instance stays open: Run opens the device on it for
        // each job.
        d.CloseDevices(s->instance);
      }
      scanners_.push_back(std::move(s));
      record = Dev_Desc_t{};
      record.size = sizeof record;
    }
    d.CloseDriver(lister);
    libraries_.push_back(std::move(library));
  }
}

Scanner *Hub::Find(std::string_view id) {
  for (auto &s : scanners_)
    if (s->id == id) return s.get();
  return nullptr;
}

std::string Hub::Capabilities(const Scanner &scanner, const std::string &adminUri) {
  // Works on a copy, because the page's address varies with the caller while the description is
  // shared.
  ScannerDescription desc = scanner.description;
  desc.adminUri = adminUri;
  return CapabilitiesXml(desc);
}

std::string Hub::Status(const Scanner &scanner, const std::string &root) {
  StatusReport report;
  std::lock_guard lock(mutex_);
  const bool stopped = tools::StopsBatch(scanner.condition);
  // A running job outranks a condition; a stopping condition shows once the scanner has no job.
  report.state = scanner.job ? "Processing" : (stopped ? "Stopped" : "Idle");
  if (scanner.description.feeder) report.adfState = AdfStateOf(scanner.condition);
  // The feeder's state is settled in steps. During a feeder job without a condition it becomes
  // ScannerAdfProcessing; a job on the glass leaves the feeder idle, so the next test sets it back
  // to the condition's own state, ScannerAdfLoaded for None.
  if (scanner.job && scanner.condition == tools::FeederCondition::None)
    report.adfState = scanner.description.feeder ? "ScannerAdfProcessing" : "";
  if (scanner.job && scanner.job->request.inputSource == "Platen" && scanner.description.feeder)
    report.adfState = AdfStateOf(scanner.condition);
  const auto now = Clock::now();
  for (const auto &job : scanner.jobs) {
    JobStatus j;
    j.uri = root + "/" + job->path;
    j.uuid = job->id;
    j.ageSeconds = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - job->created).count());
    j.imagesCompleted = job->pagesDone;
    // A running job reports one image to transfer whatever the number of sheets; an ended one
    // reports 0.
    j.imagesToTransfer = job->state == JobState::Processing ? 1 : 0;
    j.state = JobStateName(job->state);
    j.reason = job->reason;
    report.jobs.push_back(std::move(j));
  }
  return StatusXml(report);
}

bool Hub::ImageInfo(const Scanner &scanner, std::string_view id, const std::string &root,
                    std::string &xml) {
  std::lock_guard lock(mutex_);
  for (const auto &job : scanner.jobs) {
    if (job->id != id) continue;
    scnd::ImageInfo info;
    info.jobUri = root + "/" + job->path;
    info.jobUuid = job->id;
    // The sizes come from the window asked for, so they are known before a page has been read.
    info.width = job->request.window.PixelsPerLine();
    info.height = job->request.window.Lines();
    info.bytesPerLine = job->request.window.BytesPerLine();
    xml = ScanImageInfoXml(info);
    return true;
  }
  return false;
}

nlohmann::json Hub::Api() {
  nlohmann::json list = nlohmann::json::array();
  std::lock_guard lock(mutex_);
  for (const auto &s : scanners_) {
    nlohmann::json j = {{"id", s->id},
                        {"name", s->name},
                        {"library", s->library},
                        {"device", s->device},
                        {"vendor", s->vendor},
                        {"model", s->model},
                        {"uuid", s->description.uuid},
                        {"flatbed", true},
                        {"feeder", s->description.feeder},
                        {"duplex", s->description.duplex},
                        {"esclRoot", "/eSCL/" + s->id},
                        {"port", s->port},
                        {"state", s->state},
                        {"job", nullptr}};
    // The running job if there is one, else the newest kept one, so that the page can still show
    // how the last scan ended.
    const std::shared_ptr<Job> job =
        s->job ? s->job : (s->jobs.empty() ? nullptr : s->jobs.front());
    if (job)
      j["job"] = {{"id", job->id},
                  {"state", JobStateName(job->state)},
                  {"pagesDone", job->pagesDone},
                  {"bytesRead", job->bytesRead.load()},
                  {"bytesTotal", job->bytesTotal},
                  {"reason", job->message.empty() ? job->reason : job->message}};
    list.push_back(std::move(j));
  }
  return {{"scanners", std::move(list)}};
}

// Call with mutex_ held: toResume_ is shared. The connection is merely noted, and the caller has
// to call ResumePending after releasing the lock.
void Hub::ResumeLater(void *connection) {
  if (connection != nullptr) toResume_.push_back(connection);
}

void Hub::ResumePending() {
  std::vector<void *> connections;
  {
    std::lock_guard lock(mutex_);
    // The list is swapped out under the lock and the callbacks run without it, so a resumed
    // connection that calls back into the hub does not meet a mutex this thread holds. Hence
    // mutex_ must not be held on entry.
    connections.swap(toResume_);
  }
  for (void *c : connections) options_.resume(c);
}

// The unused lock parameter makes the caller show that it holds mutex_. A null waiter or one
// already answered is passed over, so the first answer stands.
void Hub::Answer(std::shared_ptr<Waiter> waiter, unsigned status, std::string body,
                 std::unique_lock<std::mutex> &) {
  if (!waiter || waiter->done) return;
  waiter->status = status;
  waiter->body = std::move(body);
  waiter->done = true;
  ResumeLater(waiter->connection);
}

// Refuses with 503 while stopping or while the scanner has a job. Otherwise the waiter is parked
// in the job, and Run answers it: 201 when the device is ready and a feeder has its first sheet
// loaded, else the status of the failure.
void Hub::Post(Scanner &scanner, const ScanRequest &request, std::shared_ptr<Waiter> waiter) {
  std::vector<std::shared_ptr<Job>> evicted;
  {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      Answer(waiter, 503, "the server is stopping\n", lock);
    } else if (scanner.job) {
      Answer(waiter, 503, "the scanner is busy with another job\n", lock);
    } else {
      auto job = std::make_shared<Job>();
      job->id = RandomId();
      job->path = "ScanJobs/" + job->id;
      job->scanner = &scanner;
      job->request = request;
      job->created = job->lastActivity = Clock::now();
      job->next = waiter;  // the POST waits for the first sheet
      scanner.job = job;
      scanner.state = "scanning";
      scanner.condition = tools::FeederCondition::None;
      // The oldest kept job's thread ended long ago; joined outside the lock.
      while (scanner.jobs.size() >= kJobsKept) {
        evicted.push_back(scanner.jobs.back());
        scanner.jobs.pop_back();
      }
      scanner.jobs.push_front(job);
      try {
        // The lambda's copy of the pointer keeps the job alive as long as its thread runs. The
        // thread starts while mutex_ is held, so it waits at its first lock until this function
        // has let go.
        job->thread = std::thread([this, job] { Run(job); });
      } catch (const std::system_error &) {
        // No thread to be had: the job never starts, the scanner stays free.
        Finish(*job, JobState::Aborted, "AbortedBySystem", "no thread for the job", 503);
        // The job stays in the list as aborted, so a later request for its pages is answered with
        // its 503.
        Ended(*job);
        job->next = nullptr;
        scanner.job = nullptr;
        scanner.state = "idle";
        Answer(waiter, 503, "the server has no thread for the job\n", lock);
      }
    }
  }
  ResumePending();
  // An ended job's thread may still be in its last ResumePending, which takes mutex_; joining with
  // the lock held could then wait for ever.
  for (auto &old : evicted)
    if (old->thread.joinable()) old->thread.join();
}

// Parks the waiter when the job can give another page. A job that has reached its end but still
// holds the scanner answers it later, an ended one answers at once with its end status, and a page
// still under way gives 503, since a job delivers one page at a time.
void Hub::Next(Scanner &scanner, std::string_view id, std::shared_ptr<Waiter> waiter) {
  {
    std::unique_lock lock(mutex_);
    std::shared_ptr<Job> job;
    for (const auto &j : scanner.jobs)
      if (j->id == id) job = j;
    if (!job) {
      Answer(waiter, 404, "no such job\n", lock);
    } else if ((job->state != JobState::Processing || !job->hasMore) && scanner.job == job) {
      job->latecomers.push_back(waiter);  // answered once the job has let the scanner go
    } else if (job->state != JobState::Processing || !job->hasMore) {
      Answer(waiter, job->endStatus, job->message.empty() ? "no more pages\n" : job->message + "\n",
             lock);
    } else if (job->next || (job->stream && !job->stream->finished && !job->stream->failed)) {
      Answer(waiter, 503, "the job's page is under way\n", lock);
    } else {
      job->next = waiter;
      // The request counts as activity and moves the job's timeout on.
      job->lastActivity = Clock::now();
      job->wake.notify_all();
    }
  }
  ResumePending();
}

void Hub::Delete(Scanner &scanner, std::string_view id, std::shared_ptr<Waiter> waiter) {
  {
    std::unique_lock lock(mutex_);
    std::shared_ptr<Job> job;
    for (const auto &j : scanner.jobs)
      if (j->id == id) job = j;
    if (!job) {
      Answer(waiter, 404, "no such job\n", lock);
    } else if (job->state != JobState::Processing) {
      Answer(waiter, 200, "", lock);  // it has ended already
    } else {
      job->cancelled = true;
      // Answered at the end of Run, so when the client gets its 200 the scanner can take the next
      // job.
      job->enders.push_back(waiter);
      // Run may be waiting for a page request or, in Push, for room in the stream; both waits test
      // cancelled.
      job->wake.notify_all();
    }
  }
  ResumePending();
}

// Returns the number of bytes copied, 0 when the connection has been suspended, -1 at the end of
// the page and -2 when it failed. Queued bytes are handed out before an end or a failure is
// reported.
long Hub::Take(PageStream &stream, uint8_t *buffer, size_t max, void *connection,
               const std::function<void()> &suspend) {
  {
    std::lock_guard lock(mutex_);
    if (stream.queued > 0) {
      size_t n = 0;
      // With max 100 and chunks of 70 and 80 bytes, the first is used up and 30 come from the
      // second; offset is then 30 and queued falls from 150 to 50.
      while (n < max && !stream.chunks.empty()) {
        std::vector<uint8_t> &front = stream.chunks.front();
        const size_t take = std::min(max - n, front.size() - stream.offset);
        std::memcpy(buffer + n, front.data() + stream.offset, take);
        n += take;
        stream.offset += take;
        if (stream.offset == front.size()) {
          stream.chunks.pop_front();
          stream.offset = 0;
        }
      }
      stream.queued -= n;
      // The job's thread may be waiting in Push for the queue to shrink.
      for (const auto &s : scanners_)
        if (s->job && s->job->stream.get() == &stream) s->job->wake.notify_all();
      return static_cast<long>(n);
    }
    if (stream.failed) return -2;
    if (stream.finished) return -1;
  }
  // Nothing yet: the connection is suspended first and the stream looked at
  // again, so that what came in between is not missed. The job's thread
  // resumes the connection with the next bytes; if they are there already,
  // it is resumed at once, and the next call takes them.
  suspend();
  bool ready = false;
  {
    std::lock_guard lock(mutex_);
    ready = stream.queued > 0 || stream.failed || stream.finished;
    // Set under the same lock as the test above, so whoever adds bytes or ends the stream
    // afterwards finds the connection and resumes it.
    if (!ready) stream.waiting = connection;
  }
  if (ready) options_.resume(connection);
  return 0;
}

void Hub::Released(PageStream &stream) {
  std::lock_guard lock(mutex_);
  // A page handed out to its end is not abandoned; with bytes left or the end still to come, the
  // client has gone early. The wake below lets a waiting Push see that and return false.
  if (!stream.finished || stream.queued > 0) stream.abandoned = true;
  for (const auto &s : scanners_)
    if (s->job && s->job->stream.get() == &stream) s->job->wake.notify_all();
}

// Blocks the job's thread while the client is behind, which in turn holds back the encoding and
// the reading. The limit is tested before the append, so the queue can pass it by one write. False
// tells the writer to give up.
bool Hub::Push(Job &job, PageStream &stream, const uint8_t *data, size_t length) {
  {
    std::unique_lock lock(mutex_);
    job.wake.wait(lock, [&] {
      return stream.queued < kStreamBuffer || stream.abandoned || job.cancelled || stopping_;
    });
    if (stream.abandoned || job.cancelled || stopping_) return false;
    // Small writes (a PNG writer's) join the last chunk, up to 64 KiB, so that
    // the client is given strips, not crumbs.
    constexpr size_t kChunk = 64 * 1024;
    // With 60 KiB in the last chunk, 3 KiB more are joined to it, while 5 KiB would pass 64 and
    // start a new one. A chunk the client has begun to read is not extended.
    if (!stream.chunks.empty() && stream.chunks.size() > (stream.offset > 0 ? 1u : 0u) &&
        stream.chunks.back().size() + length <= kChunk) {
      stream.chunks.back().insert(stream.chunks.back().end(), data, data + length);
    } else {
      stream.chunks.emplace_back(data, data + length);
      // Room for the writes that follow, so that joining them does not move the data again and
      // again.
      if (length < kChunk) stream.chunks.back().reserve(kChunk);
    }
    stream.queued += length;
    job.lastActivity = Clock::now();
    // Cleared as it is taken, so that a connection is resumed once for each time it was suspended.
    ResumeLater(std::exchange(stream.waiting, nullptr));
  }
  ResumePending();
  return true;
}

// Records how the job ends without showing it yet: state stays Processing until Ended copies the
// record. In between, hasMore is false and Next parks its callers, so a client does not see an
// ended job while its scanner is still busy. Call with mutex_ held.
void Hub::Finish(Job &job, JobState state, const std::string &reason, const std::string &message,
                 unsigned endStatus) {
  job.ending.state = state;
  job.ending.reason = reason;
  job.ending.message = message;
  job.endStatus = endStatus;
  job.hasMore = false;
}

void Hub::Ended(Job &job) {
  job.state = job.ending.state;
  job.reason = job.ending.reason;
  job.message = job.ending.message;
}

// The whole life of a job: open the device, wait until it is ready, set the window, load a sheet
// if the feeder is used, answer the POST, then scan a page per request until an end is recorded.
// The failure paths record the ending through fail or Finish and fall through to the last part,
// which frees the scanner and answers whoever still waits. The first request waits in job->next,
// so an early failure reaches the POST itself.
void Hub::Run(std::shared_ptr<Job> job) {
  Scanner &s = *job->scanner;
  const tools::Driver &d = s.lib->driver;
  void *instance = s.instance;
  const ScanRequest &request = job->request;
  const tools::WindowSpec &window = request.window;
  const bool feeder = window.source != tools::kSourceFlatbed;
  tools::ScanFailure failure;
  bool open = false, sheetInPath = false, deviceActive = false;
  uint32_t sidesLeft = 0;
  uint32_t maxTransfer = 0;
  std::shared_ptr<PageStream> lastPage;  // the glass's page, ended with the job

  // Ends the job: fail(status, condition, message). What waits is answered,
  // and the scanner's condition said, once the scanner is free.
  const auto fail = [&](unsigned status, tools::FeederCondition condition,
                        const std::string &message) {
    std::fprintf(stderr, "scnd: %s: job %s: %s\n", s.name.c_str(), job->id.c_str(),
                 message.c_str());
    // Takes mutex_ itself, so fail must not be called with the lock held.
    std::lock_guard lock(mutex_);
    Finish(*job, JobState::Aborted, ReasonOf(condition), message, status);
    job->ending.condition = condition;
    job->ending.scannerState =
        condition == tools::FeederCondition::None ? "stopped" : StateOf(condition);
  };
  const auto deviceFailure = [&](const tools::ScanFailure &f) {
    const tools::FeederCondition condition = tools::ConditionOf(f.sense, sizeof f.sense);
    const std::string message =
        f.message.empty() ? f.step + " failed: " + tools::ResultName(f.result) : f.message;
    // What the feeder reports becomes a 409 with the condition in words; other failures become a
    // 503 with the step that failed.
    if (tools::StopsBatch(condition) || condition == tools::FeederCondition::NoDocument)
      fail(409, condition, std::string("the scanner reports ") + tools::ConditionText(condition));
    else
      fail(503, tools::FeederCondition::None, message);
  };
  const auto endOnDevice = [&] {
    // The flags are cleared afterwards, so the second call, just before the device is closed,
    // sends nothing after a failure has already been dealt with.
    if (deviceActive || sheetInPath) {
      Command_t stop = tools::ObjectPositionCommand(false);
      d.Cmd(instance, &stop);
    }
    deviceActive = sheetInPath = false;
    sidesLeft = 0;
  };
  // OBJECT POSITION load: false when the feeder had none or reported a condition.
  const auto loadSheet = [&]() -> tools::FeederCondition {
    Command_t c{};
    const int result = tools::LoadSheet(d, instance, c);
    if (result == SCN_OK) {
      sheetInPath = true;
      // A duplex sheet yields two pages before the next load, a simplex one yields one.
      sidesLeft = window.source == tools::kSourceDuplex ? 2 : 1;
      return tools::FeederCondition::None;
    }
    tools::FeederCondition condition = tools::ConditionOf(c.sense, sizeof c.sense);
    // The load failed but the sense data names no condition. None would read as success to the
    // callers, so another value stands in for it.
    if (condition == tools::FeederCondition::None)
      condition = tools::FeederCondition::BecomingReady;
    if (condition != tools::FeederCondition::NoDocument && result == SCN_E_CHECK_CONDITION) {
      // A jammed or double-fed sheet out, so that the next job goes on.
      Command_t eject{};
      tools::EjectSheet(d, instance, eject);
    }
    return condition;
  };

  Dev_Desc_t filter = tools::ExactFilter(s.record);
  open = instance != nullptr && d.OpenDevice(instance, &filter) == SCN_OK;
  if (!open) {
    fail(503, tools::FeederCondition::None, "the scanner could not be opened");
  } else {
    maxTransfer = filter.maxTransfer;
    const auto reopen = [&] {
      d.CloseDevices(instance);
      Dev_Desc_t again = tools::ExactFilter(s.record);
      return d.OpenDevice(instance, &again) == SCN_OK;
    };
    const auto warming = [&](const std::string &) {
      std::lock_guard lock(mutex_);
      s.state = "warming-up";
    };
    bool ready = tools::WaitUntilReady(
        d, instance, kReadyTries, kReadyPause, reopen, [](const std::string &) {}, failure,
        tools::kWarmUpLimit, warming);
    {
      std::lock_guard lock(mutex_);
      // Put back if warming set it, so the page shows the scan again.
      if (s.state == "warming-up") s.state = "scanning";
    }
    if (ready && !tools::SetScanWindow(d, instance, window, failure)) {
      ready = false;
      // Sense key 5 is SCSI's ILLEGAL REQUEST: the settings are at fault, not the device, so the
      // client gets a 400.
      if (tools::DecodeSense(failure.sense, sizeof failure.sense).key == 5) {
        fail(400, tools::FeederCondition::None, "the scanner refused the settings");
        failure = {};
        // Marks the failure as already reported; otherwise the branch below would call
        // deviceFailure and replace the 400.
        failure.step = "refused";
      }
    }
    if (!ready) {
      if (failure.step != "refused") deviceFailure(failure);
    } else if (feeder) {
      // The first sheet is loaded before the POST is answered, so an empty feeder is a 409 to the
      // POST and not a job without pages.
      const tools::FeederCondition condition = loadSheet();
      if (condition == tools::FeederCondition::NoDocument)
        fail(409, condition, "the feeder is empty");
      else if (condition != tools::FeederCondition::None)
        fail(409, condition, std::string("the scanner reports ") + tools::ConditionText(condition));
      else
        ready = true;
      if (condition != tools::FeederCondition::None) ready = false;
    }
    if (ready) {
      std::unique_lock lock(mutex_);
      // Taken out of next, so that the loop below waits for a request for a page and does not
      // mistake the POST for one.
      const std::shared_ptr<Waiter> post = std::exchange(job->next, nullptr);
      if (post) {
        post->location += job->path;
        Answer(post, 201, "", lock);
      }
    }
    ResumePending();

    // Page after page, each when a client asks for it.
    while (ready) {
      std::shared_ptr<Waiter> next;
      {
        std::unique_lock lock(mutex_);
        // A timeout, a page request, a cancel or the server's stop ends this wait. Cancel and stop
        // are tested first, so they win over a request that came at the same time.
        const bool asked = job->wake.wait_until(lock, job->lastActivity + options_.jobTimeout, [&] {
          return job->next || job->cancelled || stopping_;
        });
        if (job->cancelled || stopping_) {
          Finish(*job, JobState::Canceled, "JobCanceledByUser", "the job was cancelled", 404);
          break;
        }
        if (!asked) {
          // The deadline was worked out when the wait began; if there was activity since, the wait
          // starts again with the new one.
          if (Clock::now() < job->lastActivity + options_.jobTimeout) continue;
          Finish(*job, JobState::Aborted, "AbortedBySystem",
                 "the job was ended: nobody fetched its pages", 404);
          break;
        }
        // Stays in job->next until answer() runs. Until then a second request gets 503, and if the
        // page fails first, the end of the job answers this one with the failure's status.
        next = job->next;
      }
      if (!tools::SendScan(d, instance, failure)) {
        deviceFailure(failure);
        break;
      }
      deviceActive = true;
      auto stream = std::make_shared<PageStream>();
      stream->mimeType = request.mimeType;
      const uint64_t total = window.ImageBytes();
      // From the glass the page streams as it is read. A feeder's page is
      // read whole into a spool file first: a sheet can jam part way, and
      // only an answer not yet begun can still be a 409 that says so.
      const bool live = !feeder;
      // tmpfile's file is removed when it is closed. A null pointer here means the glass, or that
      // no file could be had, which is told apart below.
      std::unique_ptr<FILE, int (*)(FILE *)> spool(live ? nullptr : std::tmpfile(), &std::fclose);
      const auto answer = [&] {
        std::unique_lock lock(mutex_);
        // Take and Released find the job to wake through this pointer.
        job->stream = stream;
        job->next = nullptr;
        next->stream = stream;
        next->type = request.mimeType;
        Answer(next, 200, "", lock);
      };
      {
        std::lock_guard lock(mutex_);
        job->bytesTotal = total;
        job->bytesRead = 0;
      }
      // From the glass the 200 goes out before the first byte is read, so a later failure can no
      // longer change the status and shows as a failed stream.
      if (live) answer();
      ResumePending();

      // The page: READs, whole lines to the image writer, its bytes to the
      // client (or the spool file).
      StreamSink sink([&](const uint8_t *data, size_t length) {
        // Writing to the file has no limit on what is queued; the client's pace matters when the
        // file is sent.
        if (!live) return !job->cancelled && std::fwrite(data, 1, length, spool.get()) == length;
        return Push(*job, *stream, data, length);
      });
      std::string error;
      img::EncodeOptions encode = PdfOptions();
      encode.quality = options_.jpegQuality;
      std::unique_ptr<img::ImageWriter> writer =
          !live && !spool ? nullptr
                          : img::CreateImageWriter(static_cast<img::ImageFormat>(request.format),
                                                   encode, sink, error);
      if (!live && !spool) error = std::string("no spool file: ") + std::strerror(errno);
      if (!writer && error.empty()) error = "no image writer for " + request.mimeType;
      img::ImageShape shape;
      shape.width = window.PixelsPerLine();
      shape.height = window.Lines();
      shape.channels = window.composition == tools::kColour ? 3 : 1;
      // The writer wants bits per sample: 24 bits in colour are 8, 48 are 16, and grey is taken as
      // it is.
      shape.depth = window.composition == tools::kLineArt
                        ? 1
                        : (shape.channels == 3 ? window.bitsPerPixel / 3 : window.bitsPerPixel);
      shape.resolution = window.resolution;
      bool ok = writer && writer->BeginPage(shape, error);
      // The device is read on a thread of its own, a few READs ahead of the
      // encoding, so that reading and encoding overlap; whole lines go to the
      // image writer, a line cut by a READ's end waits for the rest.
      const uint32_t lineBytes = window.BytesPerLine();
      const uint32_t limit = tools::ReadLimit(maxTransfer);
      constexpr size_t kAhead = 4;  // READs read and not yet encoded, at most
      std::mutex pieceMutex;
      std::condition_variable pieceWake;
      std::deque<std::vector<uint8_t>> pieces;  // read, to encode
      std::vector<std::vector<uint8_t>> spare;  // encoded, to read into again
      bool readDone = false, stopReading = false;
      uint64_t received = 0;  // the reader's until it is joined
      bool ended = false, deviceFailed = false;
      int readResult = SCN_OK;
      Command_t c{};
      // Works on this function's locals by reference, so it has to be joined before the round
      // ends, whatever happens to the encoding.
      std::thread reader([&] {
        while (received < total && !ended && !job->cancelled && !stream->abandoned) {
          std::vector<uint8_t> piece;
          {
            std::unique_lock lock(pieceMutex);
            // Waits for room in the queue. The lock is released before the device is read, so the
            // encoder can take pieces meanwhile.
            pieceWake.wait(lock, [&] { return pieces.size() < kAhead || stopReading; });
            if (stopReading) break;
            if (!spare.empty()) {
              piece = std::move(spare.back());
              spare.pop_back();
            }
          }
          // With a limit of 65536 and 250000 bytes in all, three full READs leave 53392 for the
          // fourth. A short READ merely makes the following ones ask for the rest.
          const auto ask = static_cast<uint32_t>(std::min<uint64_t>(limit, total - received));
          piece.resize(ask);
          uint32_t got = 0;
          Command_t command{};
          const int result =
              tools::ReadImagePiece(d, instance, piece.data(), ask, got, ended, command);
          if (result != SCN_OK) {
            // These are read by the job's thread after the join, so they need no lock.
            readResult = result;
            c = command;
            deviceFailed = true;
            break;
          }
          received += got;
          job->bytesRead = received;
          piece.resize(got);
          {
            std::lock_guard lock(pieceMutex);
            pieces.push_back(std::move(piece));
          }
          pieceWake.notify_all();
        }
        {
          std::lock_guard lock(pieceMutex);
          // Set after the last piece is queued, and the encoder tests for pieces first, so it
          // empties the queue before it stops.
          readDone = true;
        }
        pieceWake.notify_all();
      });
      // Holds the start of a line cut by a piece's end. With lines of 1000 bytes and pieces of
      // 2500, the first piece gives two lines and leaves 500 here; the second completes that line
      // with its first 500 bytes and gives two more.
      std::vector<uint8_t> line(lineBytes);
      size_t held = 0;  // bytes of a line begun in the piece before
      while (ok) {
        std::vector<uint8_t> piece;
        {
          std::unique_lock lock(pieceMutex);
          pieceWake.wait(lock, [&] { return !pieces.empty() || readDone; });
          if (pieces.empty()) break;
          piece = std::move(pieces.front());
          pieces.pop_front();
        }
        pieceWake.notify_all();
        size_t at = 0;
        if (held > 0) {
          const size_t take = std::min<size_t>(lineBytes - held, piece.size());
          std::memcpy(line.data() + held, piece.data(), take);
          held += take;
          at = take;
          if (held == lineBytes) {
            ok = writer->WriteLines(line.data(), 1, error);
            held = 0;
          }
        }
        // Left out when the piece was too short to complete the line held: it has then been used
        // up entirely.
        if (held == 0) {
          const auto lines = static_cast<uint32_t>((piece.size() - at) / lineBytes);
          if (ok && lines > 0) ok = writer->WriteLines(piece.data() + at, lines, error);
          at += size_t{lines} * lineBytes;
          held = piece.size() - at;
          std::memcpy(line.data(), piece.data() + at, held);
        }
        std::lock_guard lock(pieceMutex);
        spare.push_back(std::move(piece));
      }
      {
        std::lock_guard lock(pieceMutex);
        // When the encoder leaves early on an error, the reader may be waiting for room that will
        // not come; without this the join would not return.
        stopReading = true;
      }
      pieceWake.notify_all();
      reader.join();
      if (deviceFailed || job->cancelled || stream->abandoned) ok = false;
      if (ok && received < total) ok = false;  // the device ended the image early
      // The image has been read to its end, so endOnDevice needs to stop no scan; a sheet in the
      // feeder still counts through sheetInPath.
      if (ok) deviceActive = false;
      // The writer may still put out bytes here, so the stream is marked as finished further down
      // and not before.
      if (ok) ok = writer->EndPage(error) && writer->Finish(error);
      writer.reset();
      if (ok && !live) {
        // The whole page is in the spool file: now it goes out.
        ok = std::fflush(spool.get()) == 0 && std::fseek(spool.get(), 0, SEEK_SET) == 0;
        // From here the feeder's page is known to be whole, and the 200 can no longer be followed
        // by a jam on this page.
        if (ok) answer();
        ResumePending();
        std::vector<uint8_t> piece(64 * 1024);
        while (ok) {
          const size_t n = std::fread(piece.data(), 1, piece.size(), spool.get());
          if (n == 0) {
            // A read of nothing is the end of the file or an error; the error makes the page fail.
            ok = !std::ferror(spool.get());
            break;
          }
          ok = Push(*job, *stream, piece.data(), n);
        }
      }
      spool.reset();
      {
        std::unique_lock lock(mutex_);
        if (ok && !feeder) {
          // The glass's one page: its end reaches the client once the
          // scanner is free, so that the client's next job finds it so.
          lastPage = stream;
        } else if (ok) {
          stream->finished = true;
          ++job->pagesDone;
        } else {
          // Take reports this once the bytes already queued are gone. If the page was not yet
          // answered, no client holds the stream and the request is answered at the job's end.
          stream->failed = true;
        }
        ResumeLater(std::exchange(stream->waiting, nullptr));
      }
      ResumePending();
      if (!ok) {
        const bool cancelled = job->cancelled || stream->abandoned || stopping_;
        // A device failure is looked at first, so a jam is reported as one even when the client
        // cancelled meanwhile.
        if (deviceFailed) {
          const tools::FeederCondition condition = tools::ConditionOf(c.sense, sizeof c.sense);
          endOnDevice();
          if (tools::StopsBatch(condition))
            fail(409, condition,
                 std::string("the scanner reports ") + tools::ConditionText(condition));
          else
            fail(503, tools::FeederCondition::None,
                 "READ failed: " + tools::ResultName(readResult));
        } else if (cancelled) {
          endOnDevice();
          std::lock_guard lock(mutex_);
          Finish(*job, JobState::Canceled, "JobCanceledByUser",
                 stream->abandoned ? "the client went away mid-page" : "the job was cancelled",
                 404);
        } else {
          endOnDevice();
          fail(503, tools::FeederCondition::None,
               error.empty() ? "the device ended the image early" : error);
        }
        break;
      }
      // The next page: the back of this sheet, the next sheet, or the end.
      if (!feeder) {
        std::lock_guard lock(mutex_);
        // A 404 is how a client that asks for one page more learns that there is none.
        Finish(*job, JobState::Completed, "JobCompletedSuccessfully", "", 404);
        break;
      }
      // In duplex the count goes from 2 to 1 after the front, and the loop scans the back without
      // a load; at 0 the next sheet is called for.
      if (--sidesLeft == 0) {
        const tools::FeederCondition condition = loadSheet();
        if (condition == tools::FeederCondition::NoDocument) {
          // Cleared so that endOnDevice sends no command for a sheet that is not there. An empty
          // feeder after at least one page is the normal end of the job.
          sheetInPath = false;
          std::lock_guard lock(mutex_);
          Finish(*job, JobState::Completed, "JobCompletedSuccessfully", "", 404);
          break;
        }
        if (condition != tools::FeederCondition::None) {
          sheetInPath = false;
          // The pages already sent stay valid; the next request gets the 409.
          fail(409, condition,
               std::string("the scanner reports ") + tools::ConditionText(condition));
          break;
        }
      }
      std::lock_guard lock(mutex_);
      // The client has its full time again from the end of this page, not from when it asked for
      // it.
      job->lastActivity = Clock::now();
    }
    endOnDevice();
    // Closed before the scanner is declared free, since the next job opens the device on the same
    // instance.
    d.CloseDevices(instance);
  }

  // The scanner is free: the job's end is said, and every request waiting
  // for it answered.
  std::unique_lock lock(mutex_);
  // A job that comes here without a recorded end is closed as cancelled, so the answers below have
  // a status to give.
  if (job->hasMore)
    Finish(*job, JobState::Canceled, "JobCanceledByUser", "the job was cancelled", 404);
  Ended(*job);
  if (lastPage) {
    // Held back since the page was read, so the client sees the page end together with the scanner
    // becoming free.
    lastPage->finished = true;
    ++job->pagesDone;
    ResumeLater(std::exchange(lastPage->waiting, nullptr));
  }
  // Answers the POST if the job failed before it was ready, or a page request that was not served.
  // With neither, next is null and Answer passes over it.
  Answer(std::exchange(job->next, nullptr), job->endStatus,
         job->message.empty() ? "no more pages\n" : job->message + "\n", lock);
  for (auto &ender : job->enders) Answer(ender, 200, "", lock);
  job->enders.clear();
  for (auto &late : job->latecomers)
    Answer(late, job->endStatus, job->message.empty() ? "no more pages\n" : job->message + "\n",
           lock);
  job->latecomers.clear();
  s.state = job->ending.scannerState;
  s.condition = job->ending.condition;
  // Set under the same lock as the answers above, and the connections are resumed after it is
  // released, so a client that posts again at once does not find this job in the way.
  s.job = nullptr;
  lock.unlock();
  ResumePending();
}

// Can be called again, as the destructor does: threads already joined are passed over. From here
// on Post refuses new jobs.
void Hub::Stop() {
  std::vector<std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto &s : scanners_) {
      for (auto &job : s->jobs) {
        // Set for ended jobs as well, where it has no effect, and woken under the lock so that a
        // wait about to begin does not miss it.
        job->cancelled = true;
        job->wake.notify_all();
        jobs.push_back(job);
      }
    }
  }
  // Joined without mutex_, because the threads need it to finish.
  for (auto &job : jobs)
    if (job->thread.joinable()) job->thread.join();
  ResumePending();
}

}  // namespace scn::scnd
