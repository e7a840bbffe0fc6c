#include "platform/recording/player.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/classes/scsi_scanner.h"
#include "platform/instrument/instrument.h"
#include "platform/lasting.h"
#include "platform/locks.h"
#include "platform/recording/format.h"
#include "platform/recording/records.h"
#include "platform/recording/requests.h"

namespace scn::recording {

namespace {

class RecordingPlayer;

// The players of the process, linked through themselves: the list needs
// nothing made or given back, so that a player let go as the library unloads
// (a bench's replay device, whatever the order the bench and the list were
// made in) still finds it. The lock is given back with nothing.
platform::Mutex registryMutex;
RecordingPlayer *firstPlayer = nullptr;

// The first line where a session left its recording, any player's.
platform::Mutex divergedMutex;
std::string *firstDivergence = nullptr;

void NoteDivergence(const std::string &line) {
  std::lock_guard lock(divergedMutex);
  if (firstDivergence == nullptr) firstDivergence = platform::Lasting(new std::string(line));
}

// A buffer that begins with a record holding pointers is padded at its end to
// the pointers' alignment, 8 bytes in a 64-bit host and 4 in a 32-bit one
// (SP_SCSI's pass-through with its sense area: r+40 and r+36), so a request
// recorded by a host of the other width may have a few bytes more or fewer
// behind its record: the same size once padded as a 64-bit host pads it.
bool SameSize(const RecordLayout *layout, size_t a, size_t b) {
  if (a == b) return true;
  if (layout == nullptr) return false;
  const size_t own = RecordSize(*layout), wide = RecordSize(*layout, true);
  if (a < own || b < own) return false;
  const auto padded = [&](size_t size) { return (size - own + wide + 7) / 8 * 8; };
  return padded(a) == padded(b);
}

// The same request bytes (comparable ones: pointers and padding zero), the
// padding that one host has behind the record and the other has not zero.
bool SameBytes(DWORD code, const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  if (a == b) return true;
  if (!SameSize(InputRecord(code), a.size(), b.size())) return false;
  const std::vector<uint8_t> &shorter = a.size() < b.size() ? a : b;
  const std::vector<uint8_t> &longer = a.size() < b.size() ? b : a;
  return std::equal(shorter.begin(), shorter.end(), longer.begin()) &&
         std::all_of(longer.begin() + static_cast<std::ptrdiff_t>(shorter.size()), longer.end(),
                     [](uint8_t byte) { return byte == 0; });
}

// Where a request differs from the recorded one of the same code, for the
// message: the field of its record, or the first byte of its data, that differs.
std::string Difference(const Event &expected, const Event &got) {
  if (expected.verb != Verb::Ioctl || expected.code != got.code) return {};
  const auto first = [](const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
  };
  if (expected.in && got.in && !SameBytes(expected.code, *expected.in, *got.in)) {
    if (const RecordLayout *layout = InputRecord(expected.code))
      return " (the record differs in its " + DifferingField(*layout, *expected.in, *got.in) + ")";
    return " (the record differs from byte " + std::to_string(first(*expected.in, *got.in)) + ")";
  }
  if (!SameSize(OutputRecord(expected.code), expected.outSize, got.outSize))
    return " (the output size differs)";
  if (expected.dataOut && got.dataOut && *expected.dataOut != *got.dataOut)
    return " (the data out differs from byte " +
           std::to_string(first(*expected.dataOut, *got.dataOut)) + ")";
  return {};
}

// The library whose requests go to a device path, for a message that tells
// a recording made through another library.
const char *LibraryOfPath(std::string_view path) {
  const auto starts = [path](std::string_view prefix) {
    if (path.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(path[i])) !=
          std::tolower(static_cast<unsigned char>(prefix[i])))
        return false;
    return true;
  };
  if (starts(R"(\\.\SCANNER)")) return "SP_SCSI";
  if (starts(R"(\\.\QZUSBSC)")) return "SP_QZUSB";
  return "SP_USB";  // still-image port names
}

// Beyond this much of other devices' requests read ahead, a device's next
// request is taken to be missing: memory stays bounded whatever is asked.
constexpr size_t kLookAhead = 64u * 1024 * 1024;

size_t Weight(const Event &e) {
  return sizeof e + e.out.size() + e.written.size() + (e.in ? e.in->size() : 0) +
         (e.dataIn ? e.dataIn->size() : 0) + (e.dataOut ? e.dataOut->size() : 0);
}

class RecordingPlayer;

class ReplayHandle final : public platform::DeviceHandle {
 public:
  ReplayHandle(RecordingPlayer &player, unsigned device) : player_(player), device_(device) {}
  ~ReplayHandle() override;
  bool Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD &returned,
               DWORD &error) override;
  bool Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error) override;
  bool Write(const void *buffer, DWORD length, DWORD &transferred, DWORD &error) override;

 private:
  RecordingPlayer &player_;
  unsigned device_;
};

class ReplayLock final : public platform::DeviceLock {
 public:
  ReplayLock(RecordingPlayer &player, unsigned device) : player_(player), device_(device) {}
  ~ReplayLock() override;
  HRESULT Lock(DWORD milliseconds) override;
  HRESULT Unlock() override;

 private:
  RecordingPlayer &player_;
  unsigned device_;
};

class RecordingPlayer final : public Player {
 public:
  RecordingPlayer(SourceMaker make, std::string file, ReplayOptions options)
      : make_(std::move(make)),
        file_(std::move(file)),
        options_(options),
        start_(std::chrono::steady_clock::now()) {}
  ~RecordingPlayer() override {
    std::lock_guard lock(registryMutex);
    for (RecordingPlayer **at = &firstPlayer; *at != nullptr; at = &(*at)->nextPlayer_) {
      if (*at == this) {
        *at = nextPlayer_;
        break;
      }
    }
  }

  // Reads the header and what comes before the first request; false with why.
  bool Start(std::string &why) {
    std::unique_ptr<Source> source = make_(why);
    if (!source) return false;
    main_ = std::make_unique<Reader>(std::move(source), file_, true);
    if (!main_->Begin(why)) return false;
    ReadOne();
    if (!broken_.empty()) {
      why = broken_;
      return false;
    }
    std::lock_guard lock(registryMutex);
    RecordingPlayer **last = &firstPlayer;
    while (*last != nullptr) last = &(*last)->nextPlayer_;
    *last = this;
    return true;
  }

  const RecordingPlayer *NextPlayer() const { return nextPlayer_; }

  bool Answers(std::string_view path) const override {
    std::lock_guard lock(mutex_);
    return PathDevice(path) != 0;
  }

  std::unique_ptr<platform::DeviceHandle> Open(std::string_view path, DWORD &error) override {
    std::lock_guard lock(mutex_);
    const unsigned device = PathDevice(path);
    const std::string got = "open of " + std::string(path);
    if (device == 0) {
      error =
          Mismatch(nullptr, 0, got + ", a path the recording does not hold", LibraryOfPath(path));
      return nullptr;
    }
    if (!Take(device, Verb::Open, "open", error)) return nullptr;
    return std::make_unique<ReplayHandle>(*this, device);
  }

  bool StillImageDevices(std::vector<platform::StillImageListing> &devices, DWORD &error) override {
    std::lock_guard lock(mutex_);
    const Event *e = Take(0, Verb::List, "list", error);
    if (e == nullptr) return false;
    const DWORD count = e->count;
    devices.clear();
    for (DWORD i = 0; i < count; ++i) {
      const Event *listed = Next(0);
      if (listed == nullptr || listed->verb != Verb::Listed) break;
      devices.push_back(listed->listed);
      Consume(0);
    }
    return true;
  }

  std::unique_ptr<platform::DeviceLock> MakeDeviceLock(std::u16string_view internalName,
                                                       DWORD &error) override {
    std::lock_guard lock(mutex_);
    const unsigned device = StillImageDevice(internalName);
    const std::string got = "lock-make of " + TextToken(Utf8(internalName));
    if (device == 0) {
      error = Mismatch(nullptr, 0, got + ", a device the recording does not hold", "SP_USB");
      return nullptr;
    }
    if (!Take(device, Verb::LockMake, got, error)) return nullptr;
    return std::make_unique<ReplayLock>(*this, device);
  }

  bool StillImageAvailable(DWORD &error) override {
    std::lock_guard lock(mutex_);
    return Take(0, Verb::Framework, "framework", error) != nullptr;
  }

  std::vector<platform::StillImageListing> Listing() const override {
    std::lock_guard lock(mutex_);
    while (!listingDone_ && Scout()) {
    }
    return listing_;
  }

  bool Finished(std::string *unused) const override {
    std::lock_guard lock(mutex_);
    const Event *first = nullptr;
    for (auto &[device, queue] : queued_)
      for (const Event &e : queue)
        if (!Skipped(e)) {
          if (first == nullptr || e.line < first->line) first = &e;
          break;
        }
    // Nothing waits: the recording is used up when nothing that counts follows.
    while (first == nullptr && broken_.empty() && ReadOne()) {
      const Event &e = queued_[lastRead_].back();
      if (!Skipped(e)) first = &e;
    }
    if (first == nullptr && broken_.empty()) return true;
    if (unused != nullptr)
      *unused = first != nullptr
                    ? file_ + ":" + std::to_string(first->line) + ": " + Describe(*first)
                    : broken_;
    return false;
  }

  // --- the requests of handles and locks ---

  bool Control(unsigned device, DWORD code, void *in, DWORD inSize, void *out, DWORD outSize,
               DWORD &returned, DWORD &error) {
    returned = 0;
    if (options_.ignoreTimeouts && IsTimeoutRequest(code)) return true;
    std::lock_guard lock(mutex_);
    Event got;
    TakeRequest(code, in, inSize, outSize, got);
    const Event *e = Next(device);
    bool same = e != nullptr && e->verb == Verb::Ioctl && e->code == code &&
                SameSize(OutputRecord(code), e->outSize, outSize) &&
                e->in.has_value() == got.in.has_value() &&
                (!e->in || SameBytes(code, Comparable(code, *e->in, options_.ignoreTimeouts),
                                     Comparable(code, *got.in, options_.ignoreTimeouts)));
    // The data a request sends is compared once its record is known to be
    // the recorded one, whose pointers the device then followed.
    if (same && e->dataOut) {
      got.dataOut = DataOut(code, in, inSize, out, outSize);
      same = got.dataOut == e->dataOut;
    }
    if (!same) {
      if (got.in) got.in = Comparable(code, *got.in, false);
      error = Mismatch(e, device, Describe(got) + (e != nullptr ? Difference(*e, got) : ""),
                       DeviceLibrary(device));
      return false;
    }
    const Event answer = TakeFront(device);
    Wait(answer);
    GiveAnswer(answer, in, inSize, out, outSize);
    if (!answer.ok) {
      error = answer.error;
      return false;
    }
    // Never more than the caller's buffer holds, whatever the recording says.
    returned = std::min(answer.count, out != nullptr ? outSize : DWORD{0});
    return true;
  }

  bool Read(unsigned device, void *buffer, DWORD length, DWORD &transferred, DWORD &error) {
    transferred = 0;
    std::lock_guard lock(mutex_);
    const Event *e = Next(device);
    if (e == nullptr || e->verb != Verb::Read || e->length != length) {
      error = Mismatch(e, device, "read " + std::to_string(length), DeviceLibrary(device));
      return false;
    }
    const Event answer = TakeFront(device);
    Wait(answer);
    if (buffer != nullptr)
      std::copy(answer.out.begin(), answer.out.end(), static_cast<uint8_t *>(buffer));
    transferred = buffer != nullptr ? answer.count : 0;
    if (!answer.ok) error = answer.error;
    return answer.ok;
  }

  bool Write(unsigned device, const void *buffer, DWORD length, DWORD &transferred, DWORD &error) {
    transferred = 0;
    std::lock_guard lock(mutex_);
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    const size_t sent = buffer != nullptr ? length : 0;
    const Event *e = Next(device);
    // The bytes are compared where they lie; they are copied only to say how
    // they differ.
    if (e == nullptr || e->verb != Verb::Write || e->written.size() != sent ||
        !std::equal(e->written.begin(), e->written.end(), bytes)) {
      Event got;
      got.verb = Verb::Write;
      if (sent != 0) got.written.assign(bytes, bytes + sent);
      error = Mismatch(e, device, Describe(got), DeviceLibrary(device));
      return false;
    }
    const Event answer = TakeFront(device);
    Wait(answer);
    transferred = answer.count;
    if (!answer.ok) error = answer.error;
    return answer.ok;
  }

  // Closes and lock releases cannot fail: a difference is only said.
  void Expect(unsigned device, Verb verb, const char *what) {
    std::lock_guard lock(mutex_);
    const Event *e = Next(device);
    if (e == nullptr || e->verb != verb) {
      Mismatch(e, device, what, DeviceLibrary(device));
      return;
    }
    Consume(device);
  }

  HRESULT LockRequest(unsigned device, Verb verb, DWORD milliseconds) {
    std::lock_guard lock(mutex_);
    const Event *e = Next(device);
    const bool same = e != nullptr && e->verb == verb &&
                      (verb != Verb::Lock || options_.ignoreTimeouts || e->length == milliseconds);
    if (!same) {
      const std::string got =
          verb == Verb::Lock ? "lock " + std::to_string(milliseconds) : std::string("unlock");
      return HRESULT_FROM_WIN32(Mismatch(e, device, got, "SP_USB"));
    }
    const Event answer = TakeFront(device);
    Wait(answer);
    return answer.result;
  }

 private:
  // The next request of a device when it is one of this verb, taken and
  // waited for; none when another comes (said as a difference) or when the
  // recorded one failed (its error given).
  const Event *Take(unsigned device, Verb verb, const std::string &got, DWORD &error) {
    const Event *e = Next(device);
    if (e == nullptr || e->verb != verb) {
      error = Mismatch(e, device, got, device == 0 ? "SP_USB" : DeviceLibrary(device));
      return nullptr;
    }
    taken_ = TakeFront(device);
    Wait(taken_);
    if (!taken_.ok) {
      error = taken_.error;
      return nullptr;
    }
    return &taken_;
  }

  // The device a path stands for, read ahead for when the recording has not
  // come to it yet; 0 when the recording does not hold it.
  unsigned PathDevice(std::string_view path) const {
    for (;;) {
      for (const Reader *reader : {main_.get(), scout_.get()}) {
        if (reader == nullptr) continue;
        for (const auto &[n, recorded] : reader->Paths())
          if (platform::SamePath(recorded, path)) return n;
      }
      if (scoutEnded_) return 0;
      Scout();
    }
  }

  unsigned StillImageDevice(std::u16string_view internalName) const {
    for (;;) {
      for (const Reader *reader : {main_.get(), scout_.get()}) {
        if (reader == nullptr) continue;
        for (const auto &[n, name] : reader->StillImage())
          if (name == internalName) return n;
      }
      if (scoutEnded_) return 0;
      Scout();
    }
  }

  // Reads ahead with a second reader of the same recording, up to its next
  // device line or request of the device list; false at its end.
  bool Scout() const {
    if (scoutEnded_) return false;
    std::string why;
    if (!scout_) {
      std::unique_ptr<Source> source = make_(why);
      if (source) scout_ = std::make_unique<Reader>(std::move(source), file_);
      if (!scout_ || !scout_->Begin(why)) {
        scoutEnded_ = true;
        return false;
      }
    }
    Event e;
    const Reader::Got got = scout_->Next(e, why, true);
    if (got == Reader::Got::Device) return true;  // a device found: the caller looks
    if (got != Reader::Got::Event) {
      scoutEnded_ = listingDone_ = true;
      return false;
    }
    if (!listingDone_) {
      if (e.verb == Verb::List) {
        listingDone_ = listingStarted_ || !e.ok;
        listingStarted_ = e.ok;
        listingLeft_ = e.count;
      } else if (listingStarted_ && listingLeft_ > 0) {
        listing_.push_back(e.listed);
        --listingLeft_;
      }
      if (listingStarted_ && listingLeft_ == 0) listingDone_ = true;
    }
    return true;
  }

  // The library whose requests a device takes, as its path says.
  const char *DeviceLibrary(unsigned device) const {
    const auto path = main_->Paths().find(device);
    return path != main_->Paths().end() ? LibraryOfPath(path->second) : "SP_USB";
  }

  bool Skipped(const Event &e) const {
    return options_.ignoreTimeouts && e.verb == Verb::Ioctl && IsTimeoutRequest(e.code);
  }

  // Reads the next request of the recording into its device's queue; false
  // at the end or where the recording cannot be read on (said once).
  bool ReadOne() const {
    if (ended_ || !broken_.empty()) return false;
    Event e;
    std::string why;
    switch (main_->Next(e, why)) {
      case Reader::Got::End:
        ended_ = true;
        return false;
      case Reader::Got::Error:
        broken_ = why;
        return false;
      case Reader::Got::Event:
      case Reader::Got::Device:  // (given only to a skimming reader)
        break;
    }
    if (firstLibrary_ == nullptr) {
      firstLibrary_ = e.device == 0 || main_->StillImage().count(e.device)
                          ? "SP_USB"
                          : LibraryOfPath(main_->Paths().at(e.device));
      firstLine_ = e.line;
    }
    lastRead_ = e.device;
    queuedBytes_ += Weight(e);
    queued_[e.device].push_back(std::move(e));
    return true;
  }

  // The next recorded request of a device that counts; none at its end, or
  // when it lies too far ahead of the others.
  const Event *Next(unsigned device) {
    std::deque<Event> &queue = queued_[device];
    for (;;) {
      while (!queue.empty() && Skipped(queue.front())) Pop(queue);
      if (!queue.empty()) return &queue.front();
      if (queuedBytes_ > kLookAhead) {
        farAhead_ = true;
        return nullptr;
      }
      if (!ReadOne()) return nullptr;
    }
  }

  void Pop(std::deque<Event> &queue) {
    queuedBytes_ -= Weight(queue.front());
    queue.pop_front();
  }

  // Takes the next request of a device, and says again what the platform
  // said about the device before its answer.
  Event TakeFront(unsigned device) {
    std::deque<Event> &queue = queued_[device];
    Event e = std::move(queue.front());
    queuedBytes_ -= Weight(e);
    queue.pop_front();
    last_[device] = e.line;
    for (const std::string &note : e.notes) instrument::Note(note);
    return e;
  }
  void Consume(unsigned device) {
    if (!queued_[device].empty()) TakeFront(device);
  }

  void Wait(const Event &e) {
    if (!options_.recordedDelays) return;
    std::this_thread::sleep_until(start_ +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(e.time)));
  }

  std::string DeviceName(unsigned device) const {
    if (device == 0) return "the still-image framework";
    const auto path = main_->Paths().find(device);
    if (path != main_->Paths().end()) return path->second;
    const auto sti = main_->StillImage().find(device);
    return sti != main_->StillImage().end() ? Utf8(sti->second)
                                            : "device " + std::to_string(device);
  }

  // Says where the session leaves the recording, in the session's words:
  // the line, what the recording holds there and what came; a session of
  // another library than the recording's is told so.
  DWORD Mismatch(const Event *expected, unsigned device, const std::string &got,
                 const char *library) {
    std::string line;
    if (expected == nullptr && !broken_.empty()) {
      line = "replay " + broken_ + ": the replay cannot go on (got " + got + ")";
    } else if (expected != nullptr) {
      line = "replay " + file_ + ":" + std::to_string(expected->line) + ": expected " +
             Describe(*expected) + " on " + DeviceName(device) + " got " + got;
    } else {
      const auto at = last_.find(device);
      const size_t where = at != last_.end() ? at->second
                           : firstLine_ != 0 ? firstLine_
                                             : main_->LineNumber();
      const std::string subject = device != 0 ? "on " + DeviceName(device) : "of " + DeviceName(0);
      line =
          "replay " + file_ + ":" + std::to_string(where) + ": expected nothing more " + subject +
          (farAhead_ ? " in the next " + std::to_string(kLookAhead >> 20) + " MiB of the recording"
                     : "") +
          " got " + got;
    }
    if (firstLibrary_ != nullptr && library != nullptr &&
        std::string_view(firstLibrary_) != library)
      line += std::string("; the recording was made through ") + firstLibrary_ + " (line " +
              std::to_string(firstLine_) + "), and this session asks as " + library + " does";
    Say(line);
    NoteDivergence(line);
    return ERROR_INVALID_DATA;
  }

  static void Say(const std::string &line) {
    instrument::Say(line);
    if (instrument::Tracing()) instrument::Trace("replay", line);
  }

  SourceMaker make_;
  std::string file_;
  ReplayOptions options_;
  std::chrono::steady_clock::time_point start_;
  mutable platform::Mutex mutex_;
  // What is read ahead is kept by the const reads too (Answers, Listing, Finished).
  mutable std::unique_ptr<Reader> main_;
  mutable std::unique_ptr<Reader> scout_;
  mutable std::map<unsigned, std::deque<Event>> queued_;
  mutable size_t queuedBytes_ = 0;
  mutable unsigned lastRead_ = 0;
  mutable bool ended_ = false;
  mutable std::string broken_;
  mutable bool farAhead_ = false;
  mutable const char *firstLibrary_ = nullptr;
  mutable size_t firstLine_ = 0;
  mutable bool scoutEnded_ = false;
  mutable bool listingDone_ = false, listingStarted_ = false;
  mutable DWORD listingLeft_ = 0;
  mutable std::vector<platform::StillImageListing> listing_;
  Event taken_;
  RecordingPlayer *nextPlayer_ = nullptr;  // the next in the process's list
  std::map<unsigned, size_t> last_;        // the last line taken on each device
};

ReplayHandle::~ReplayHandle() { player_.Expect(device_, Verb::Close, "close"); }

bool ReplayHandle::Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize,
                           DWORD &returned, DWORD &error) {
  return player_.Control(device_, code, in, inSize, out, outSize, returned, error);
}
bool ReplayHandle::Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error) {
  return player_.Read(device_, buffer, length, transferred, error);
}
bool ReplayHandle::Write(const void *buffer, DWORD length, DWORD &transferred, DWORD &error) {
  return player_.Write(device_, buffer, length, transferred, error);
}

ReplayLock::~ReplayLock() { player_.Expect(device_, Verb::LockRelease, "lock-release"); }
HRESULT ReplayLock::Lock(DWORD milliseconds) {
  return player_.LockRequest(device_, Verb::Lock, milliseconds);
}
HRESULT ReplayLock::Unlock() { return player_.LockRequest(device_, Verb::Unlock, 0); }

}  // namespace

bool OptionsFrom(std::string_view words, ReplayOptions &options, std::string &why) {
  size_t at = 0;
  while (at <= words.size()) {
    size_t end = words.find(',', at);
    if (end == std::string_view::npos) end = words.size();
    const std::string_view word = words.substr(at, end - at);
    if (word == "ignore-timeouts") {
      options.ignoreTimeouts = true;
    } else if (word == "recorded-delays") {
      options.recordedDelays = true;
    } else if (!word.empty()) {
      why = "unknown replay option \"" + std::string(word) +
            "\" (options: ignore-timeouts, recorded-delays)";
      return false;
    }
    at = end + 1;
  }
  return true;
}

std::unique_ptr<Player> LoadRecording(std::string_view text, const std::string &file,
                                      ReplayOptions options, std::string &why) {
  auto player = std::make_unique<RecordingPlayer>(
      [copy = std::string(text)](std::string &) { return TextSource(copy); }, file, options);
  if (!player->Start(why)) return nullptr;
  return player;
}

std::unique_ptr<Player> OpenRecording(const std::string &file, ReplayOptions options,
                                      std::string &why) {
  auto player = std::make_unique<RecordingPlayer>(
      [file](std::string &why) {
        std::unique_ptr<Source> source = FileSource(file, why);
        if (!source) why = file + ": " + why;
        return source;
      },
      file, options);
  if (!player->Start(why)) return nullptr;
  return player;
}

bool ReplayDiverged(std::string *line) {
  std::lock_guard lock(divergedMutex);
  if (firstDivergence == nullptr) return false;
  if (line != nullptr) *line = *firstDivergence;
  return true;
}

bool AllReplaysFinished(std::string *unused) {
  std::lock_guard lock(registryMutex);
  for (const RecordingPlayer *player = firstPlayer; player != nullptr;
       player = player->NextPlayer())
    if (!player->Finished(unused)) return false;
  return true;
}

}  // namespace scn::recording
