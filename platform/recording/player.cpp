#include "platform/recording/player.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/classes/scsi_scanner.h"
#include "platform/instrument/instrument.h"
#include "platform/lasting.h"
#include "platform/recording/format.h"
#include "platform/recording/requests.h"

namespace scn::recording {

namespace {

std::mutex &RegistryMutex() {
  static auto *mutex = platform::Lasting(new std::mutex);
  return *mutex;
}
std::vector<const Player *> &Registry() {
  static auto *players = platform::Lasting(new std::vector<const Player *>);
  return *players;
}

// Where a request differs from the recorded one of the same code, for the
// message: the first byte of its record or of its data that differs.
std::string Difference(const Event &expected, const Event &got) {
  if (expected.verb != Verb::Ioctl || expected.code != got.code) return {};
  const auto first = [](const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
  };
  if (expected.in && got.in && *expected.in != *got.in)
    return " (the record differs from byte " + std::to_string(first(*expected.in, *got.in)) + ")";
  if (expected.outSize != got.outSize) return " (the output size differs)";
  if (expected.dataOut && got.dataOut && *expected.dataOut != *got.dataOut)
    return " (the data out differs from byte " +
           std::to_string(first(*expected.dataOut, *got.dataOut)) + ")";
  return {};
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
  RecordingPlayer(Recording recording, ReplayOptions options)
      : recording_(std::move(recording)), options_(options), start_(std::chrono::steady_clock::now()) {
    for (size_t i = 0; i < recording_.events.size(); ++i)
      streams_[recording_.events[i].device].push_back(i);
    std::lock_guard lock(RegistryMutex());
    Registry().push_back(this);
  }
  ~RecordingPlayer() override {
    std::lock_guard lock(RegistryMutex());
    std::erase(Registry(), this);
  }

  bool Answers(std::string_view path) const override { return PathDevice(path) != 0; }

  std::unique_ptr<platform::DeviceHandle> Open(std::string_view path, DWORD &error) override {
    std::lock_guard lock(mutex_);
    const unsigned device = PathDevice(path);
    const std::string got = "open of " + std::string(path);
    if (device == 0) {
      error = Mismatch(nullptr, 0, got + ", a path the recording does not hold");
      return nullptr;
    }
    if (!Take(device, Verb::Open, "open", error)) return nullptr;
    return std::make_unique<ReplayHandle>(*this, device);
  }

  bool StillImageDevices(std::vector<platform::StillImageListing> &devices,
                         DWORD &error) override {
    std::lock_guard lock(mutex_);
    const Event *e = Take(0, Verb::List, "list", error);
    if (e == nullptr) return false;
    devices.clear();
    for (DWORD i = 0; i < e->count; ++i) {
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
    unsigned device = 0;
    for (const auto &[n, name] : recording_.stillImage)
      if (name == internalName) device = n;
    const std::string got = "lock-make of " + TextToken(Utf8(internalName));
    if (device == 0) {
      error = Mismatch(nullptr, 0, got + ", a device the recording does not hold");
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
    std::vector<platform::StillImageListing> devices;
    const auto &events = recording_.events;
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].verb != Verb::List || !events[i].ok) continue;
      for (size_t j = i + 1; j < events.size() && events[j].verb == Verb::Listed; ++j)
        devices.push_back(events[j].listed);
      break;
    }
    return devices;
  }

  bool Finished(std::string *unused) const override {
    std::lock_guard lock(mutex_);
    size_t first = SIZE_MAX;
    for (const auto &[device, stream] : streams_)
      for (size_t i : stream)
        if (!Skipped(recording_.events[i])) {
          first = std::min(first, i);
          break;
        }
    if (first == SIZE_MAX) return true;
    if (unused != nullptr) {
      const Event &e = recording_.events[first];
      *unused = recording_.file + ":" + std::to_string(e.line) + ": " + Describe(e);
    }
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
    bool same = e != nullptr && e->verb == Verb::Ioctl && e->code == code && e->outSize == outSize &&
                e->in.has_value() == got.in.has_value() &&
                (!e->in || Comparable(code, *e->in, options_.ignoreTimeouts) ==
                               Comparable(code, *got.in, options_.ignoreTimeouts));
    // The data a request sends is compared once its record is known to be
    // the recorded one, whose pointers the device then followed.
    if (same && e->dataOut) {
      got.dataOut = DataOut(code, in, inSize, out, outSize);
      same = got.dataOut == e->dataOut;
    }
    if (!same) {
      if (got.in) got.in = Comparable(code, *got.in, false);
      error = Mismatch(e, device, Describe(got) + Difference(*e, got));
      return false;
    }
    Consume(device);
    Wait(*e);
    GiveAnswer(*e, in, inSize, out, outSize);
    if (!e->ok) {
      error = e->error;
      return false;
    }
    // Never more than the caller's buffer holds, whatever the recording says.
    returned = std::min(e->count, out != nullptr ? outSize : DWORD{0});
    return true;
  }

  bool Read(unsigned device, void *buffer, DWORD length, DWORD &transferred, DWORD &error) {
    transferred = 0;
    std::lock_guard lock(mutex_);
    const Event *e = Next(device);
    if (e == nullptr || e->verb != Verb::Read || e->length != length) {
      error = Mismatch(e, device, "read " + std::to_string(length));
      return false;
    }
    Consume(device);
    Wait(*e);
    if (buffer != nullptr) std::copy(e->out.begin(), e->out.end(), static_cast<uint8_t *>(buffer));
    transferred = buffer != nullptr ? e->count : 0;
    if (!e->ok) error = e->error;
    return e->ok;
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
      error = Mismatch(e, device, Describe(got));
      return false;
    }
    Consume(device);
    Wait(*e);
    transferred = e->count;
    if (!e->ok) error = e->error;
    return e->ok;
  }

  // Closes and lock releases cannot fail: a difference is only said.
  void Expect(unsigned device, Verb verb, const char *what) {
    std::lock_guard lock(mutex_);
    const Event *e = Next(device);
    if (e == nullptr || e->verb != verb) {
      Mismatch(e, device, what);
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
      return HRESULT_FROM_WIN32(Mismatch(e, device, got));
    }
    Consume(device);
    Wait(*e);
    return e->result;
  }

 private:
  // The next request of a device when it is one of this verb, taken and
  // waited for; none when another comes (said as a difference) or when the
  // recorded one failed (its error given).
  const Event *Take(unsigned device, Verb verb, const std::string &got, DWORD &error) {
    const Event *e = Next(device);
    if (e == nullptr || e->verb != verb) {
      error = Mismatch(e, device, got);
      return nullptr;
    }
    Consume(device);
    Wait(*e);
    if (!e->ok) {
      error = e->error;
      return nullptr;
    }
    return e;
  }

  unsigned PathDevice(std::string_view path) const {
    for (const auto &[n, recorded] : recording_.paths)
      if (platform::SamePath(recorded, path)) return n;
    return 0;
  }

  bool Skipped(const Event &e) const {
    return options_.ignoreTimeouts && e.verb == Verb::Ioctl && IsTimeoutRequest(e.code);
  }

  // The next recorded request of a device that counts; none at its end.
  const Event *Next(unsigned device) {
    std::deque<size_t> &stream = streams_[device];
    while (!stream.empty() && Skipped(recording_.events[stream.front()])) stream.pop_front();
    return stream.empty() ? nullptr : &recording_.events[stream.front()];
  }

  // Takes the next request of a device, and says again what the platform
  // said about the device before its answer.
  void Consume(unsigned device) {
    std::deque<size_t> &stream = streams_[device];
    if (!stream.empty()) {
      const Event &e = recording_.events[stream.front()];
      last_[device] = e.line;
      stream.pop_front();
      for (const std::string &note : e.notes) instrument::Note(note);
    }
  }

  void Wait(const Event &e) {
    if (!options_.recordedDelays) return;
    std::this_thread::sleep_until(start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(e.time)));
  }

  DWORD Mismatch(const Event *expected, unsigned device, const std::string &got) {
    std::string line;
    if (expected != nullptr) {
      line = "replay " + recording_.file + ":" + std::to_string(expected->line) + ": expected " +
             Describe(*expected) + " got " + got;
    } else {
      const auto at = last_.find(device);
      line = "replay " + recording_.file + ":" +
             (at != last_.end() ? std::to_string(at->second) : std::string("0")) +
             ": expected nothing more" +
             (device != 0 ? " of device " + std::to_string(device) : std::string()) + " got " + got;
    }
    std::fprintf(stderr, "scnplatform: %s\n", line.c_str());
    if (instrument::Tracing()) instrument::Trace("replay", line);
    return ERROR_INVALID_DATA;
  }

  Recording recording_;
  ReplayOptions options_;
  std::chrono::steady_clock::time_point start_;
  mutable std::mutex mutex_;
  std::map<unsigned, std::deque<size_t>> streams_;
  std::map<unsigned, size_t> last_;  // the last line taken on each device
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
  Recording recording;
  if (!Parse(text, file, recording, why)) return nullptr;
  return std::make_unique<RecordingPlayer>(std::move(recording), options);
}

bool AllReplaysFinished(std::string *unused) {
  std::lock_guard lock(RegistryMutex());
  for (const Player *player : Registry())
    if (!player->Finished(unused)) return false;
  return true;
}

}  // namespace scn::recording
