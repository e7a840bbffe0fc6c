#include "platform/instrument/instrument.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/lasting.h"
#include "platform/locks.h"

namespace scn::instrument {

namespace {

// Call counts by the name's address: the names are the callers' literals, so
// counting a call compares pointers, not texts. A fixed table, probed from the
// pointer's hash, that takes a name with one compare-and-swap and counts
// without a lock.
using detail::CallCount;
constexpr size_t kCallNames = 512;

struct State {
  scn::platform::Mutex mutex;
  CallCount calls[kCallNames];
  std::atomic<long> memoryBlocks{0}, openHandles{0}, liveInterfaces{0};
  // A planned failure (detail::failureArmed tells, without the lock, that
  // one is planned).
  std::string failName;
  long failCountdown = 0;
  TraceSink sink;
  NoteSink notes;
  std::map<uint32_t, std::string> messages;
};

// The state, made on the first call from anywhere, tracing from the start
// when SCN_TRACE asks.
[[gnu::noinline]] State *MakeState() {
  auto *s = platform::Lasting(new State);
  const std::string trace = platform::EnvironmentText("SCN_TRACE");
  if (!trace.empty() && trace[0] != '0') {
    s->sink = [](const TraceRecord &r) {
      std::fprintf(stderr, "trace %s %s\n", r.call.c_str(), r.detail.c_str());
    };
  }
  detail::tracing.store(s->sink ? 1 : -1, std::memory_order_release);
  return s;
}

// Inlined into every platform call's counting: a test of the guard once made.
inline State &Global() {
  static State *state = MakeState();
  return *state;
}

// The place of a name; a full table counts the rest nowhere.
CallCount &PlaceOf(State &s, const char *name) {
  static CallCount nowhere;
  size_t i = (reinterpret_cast<uintptr_t>(name) >> 3) % kCallNames;
  for (size_t probes = 0; probes < kCallNames; ++probes, i = (i + 1) % kCallNames) {
    CallCount &slot = s.calls[i];
    const char *held = slot.name.load(std::memory_order_acquire);
    // An empty place is taken; when another name took it first, held is that.
    if (held == nullptr && slot.name.compare_exchange_strong(held, name, std::memory_order_acq_rel))
      held = name;
    if (held == name) return slot;
  }
  return nowhere;
}

}  // namespace

Counters Snapshot() {
  State &s = Global();
  Counters c;
  c.memoryBlocks = s.memoryBlocks.load();
  c.openHandles = s.openHandles.load();
  c.liveInterfaces = s.liveInterfaces.load();
  // Every call is counted under its name; the total is their sum.
  for (const CallCount &slot : s.calls) {
    const char *name = slot.name.load(std::memory_order_acquire);
    const long count = slot.count.load(std::memory_order_relaxed);
    c.totalCalls += count;
    if (name != nullptr && count != 0) c.calls[name] += count;
  }
  return c;
}

void ResetCallCounts() {
  State &s = Global();
  for (CallCount &slot : s.calls) slot.count.store(0, std::memory_order_relaxed);
}

void FailCallAt(const std::string &name, long n) {
  State &s = Global();
  std::lock_guard lock(s.mutex);
  s.failName = name;
  s.failCountdown = n;
  detail::failureArmed.store(n > 0, std::memory_order_release);
}

namespace detail {

std::atomic<bool> failureArmed{false};

CallCount &CountOf(const char *name) { return PlaceOf(Global(), name); }

bool PlannedFailure(const char *name) {
  State &s = Global();
  std::lock_guard lock(s.mutex);
  if (s.failCountdown <= 0) return false;
  if (!s.failName.empty() && s.failName != name) return false;
  if (--s.failCountdown != 0) return false;
  failureArmed.store(false, std::memory_order_release);
  return true;
}

}  // namespace detail

bool FailThisCall(const char *name) { return FailThisCall(detail::CountOf(name), name); }

void CountAllocation(int delta) { Global().memoryBlocks.fetch_add(delta); }
void CountHandle(int delta) { Global().openHandles.fetch_add(delta); }
void CountInterface(int delta) { Global().liveInterfaces.fetch_add(delta); }

void SetTraceSink(TraceSink sink) {
  State &s = Global();
  std::lock_guard lock(s.mutex);
  s.sink = std::move(sink);
  detail::tracing.store(s.sink ? 1 : -1, std::memory_order_release);
}

namespace detail {

std::atomic<int> tracing{0};

bool TracingFromState() {
  Global();
  return tracing.load(std::memory_order_acquire) > 0;
}

}  // namespace detail

void Trace(const std::string &call, const std::string &detail) {
  TraceSink sink;
  {
    State &s = Global();
    std::lock_guard lock(s.mutex);
    sink = s.sink;
  }
  if (sink) sink(TraceRecord{call, detail});
}

void SetNoteSink(NoteSink sink) {
  State &s = Global();
  std::lock_guard lock(s.mutex);
  s.notes = std::move(sink);
}

void Note(const std::string &line) {
  NoteSink notes;
  {
    State &s = Global();
    std::lock_guard lock(s.mutex);
    notes = s.notes;
  }
  if (notes) notes(line);
  if (Tracing())
    Trace("os", line);
  else
    Say(line);
}

void Say(const std::string &line) {
  std::fprintf(stderr, "scnplatform: %s\n", line.c_str());
#if defined(_WIN32)
  const std::string text = "scnplatform: " + line + "\n";
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 0) return;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
  OutputDebugStringW(wide.c_str());
#endif
}

void OverrideMessageText(uint32_t code, const char *text) {
  State &s = Global();
  std::lock_guard lock(s.mutex);
  if (text == nullptr)
    s.messages.erase(code);
  else
    s.messages[code] = text;
}

std::optional<std::string> MessageOverride(uint32_t code) {
  State &s = Global();
  std::lock_guard lock(s.mutex);
  const auto found = s.messages.find(code);
  if (found == s.messages.end()) return std::nullopt;
  return found->second;
}

std::string Hex(const void *data, size_t length, size_t limit) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const auto *bytes = static_cast<const uint8_t *>(data);
  if (bytes == nullptr) return "-";
  for (size_t i = 0; i < length && i < limit; ++i) {
    if (i > 0) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  if (length > limit) out += " ... (" + std::to_string(length) + " bytes)";
  return out;
}

}  // namespace scn::instrument
