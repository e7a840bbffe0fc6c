#include "platform/instrument/instrument.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace scn::instrument {

namespace {

struct State {
  std::mutex mutex;
  Counters counters;  // calls is filled from byName when a snapshot is taken
  // Call counts by the name's address: the names are the callers' literals, so
  // counting a call compares pointers, not texts.
  std::vector<std::pair<const char *, long>> byName;
  std::string failName;
  long failCountdown = 0;
  TraceSink sink;
  std::atomic<bool> tracing{false};  // whether sink is set
  std::map<uint32_t, std::string> messages;
};

State &Global() {
  static State *state = [] {
    auto *s = new State;
    const char *trace = std::getenv("SCN_TRACE");
    if (trace != nullptr && trace[0] != '\0' && trace[0] != '0') {
      s->sink = [](const TraceRecord &r) {
        std::fprintf(stderr, "trace %s %s\n", r.call.c_str(), r.detail.c_str());
      };
      s->tracing = true;
    }
    return s;
  }();
  return *state;
}

}  // namespace

Counters Snapshot() {
  State &s = Global();
  std::lock_guard lock(s.mutex);
  Counters c = s.counters;
  for (const auto &[name, count] : s.byName) c.calls[name] += count;
  return c;
}

void ResetCallCounts() {
  State &s = Global();
  std::lock_guard lock(s.mutex);
  s.byName.clear();
  s.counters.totalCalls = 0;
}

void FailCallAt(const std::string &name, long n) {
  State &s = Global();
  std::lock_guard lock(s.mutex);
  s.failName = name;
  s.failCountdown = n;
}

bool FailThisCall(const char *name) {
  State &s = Global();
  std::lock_guard lock(s.mutex);
  auto counted = std::find_if(s.byName.begin(), s.byName.end(),
                              [name](const auto &entry) { return entry.first == name; });
  if (counted == s.byName.end()) {
    s.byName.emplace_back(name, 0);
    counted = s.byName.end() - 1;
  }
  ++counted->second;
  ++s.counters.totalCalls;
  if (s.failCountdown <= 0) return false;
  if (!s.failName.empty() && s.failName != name) return false;
  return --s.failCountdown == 0;
}

void CountAllocation(int delta) {
  State &s = Global();
  std::lock_guard lock(s.mutex);
  s.counters.memoryBlocks += delta;
}

void CountHandle(int delta) {
  State &s = Global();
  std::lock_guard lock(s.mutex);
  s.counters.openHandles += delta;
}

void CountInterface(int delta) {
  State &s = Global();
  std::lock_guard lock(s.mutex);
  s.counters.liveInterfaces += delta;
}

void SetTraceSink(TraceSink sink) {
  State &s = Global();
  std::lock_guard lock(s.mutex);
  s.sink = std::move(sink);
  s.tracing.store(static_cast<bool>(s.sink), std::memory_order_release);
}

// Asked on every device request: a flag, not the lock.
bool Tracing() { return Global().tracing.load(std::memory_order_acquire); }

void Trace(const std::string &call, const std::string &detail) {
  TraceSink sink;
  {
    State &s = Global();
    std::lock_guard lock(s.mutex);
    sink = s.sink;
  }
  if (sink) sink(TraceRecord{call, detail});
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
