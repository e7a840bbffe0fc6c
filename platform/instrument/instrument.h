// What the platform library counts and lets fail: every Win32 call it serves
// is counted by name, can be made to fail from code, and can be traced, so that
// tests, benchmarks and the host tool see the calls a library makes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace scn::instrument {

struct Counters {
  long memoryBlocks = 0;    // GlobalAlloc/LocalAlloc blocks not yet given back
  long openHandles = 0;     // device handles not yet closed
  long liveInterfaces = 0;  // still-image interfaces not yet released
  long totalCalls = 0;
  std::map<std::string, long> calls;  // platform calls by name
};

// A snapshot of the counters.
Counters Snapshot();
// Sets the call counts to zero (the live counts stay).
void ResetCallCounts();

// Makes the n-th platform call from now (counting from 1) fail, counting only
// calls of the given name, or all calls when name is empty. n 0 cancels.
void FailCallAt(const std::string &name, long n);

// Counts one call of the named platform function; true when the call is the one
// planned to fail.
bool FailThisCall(const char *name);

namespace detail {
// One name's count.
struct CallCount {
  std::atomic<const char *> name{nullptr};
  std::atomic<long> count{0};
};
// The count of a name, taken the first time.
CallCount &CountOf(const char *name);
// Whether a failure is planned, and whether this call is it.
extern std::atomic<bool> failureArmed;
[[gnu::cold]] bool PlannedFailure(const char *name);
}  // namespace detail

// The same for a call on a command's road, its count found once by its
// caller:
//   static auto &count = instrument::detail::CountOf("DeviceIoControl");
//   if (instrument::FailThisCall(count, "DeviceIoControl")) ...
inline bool FailThisCall(detail::CallCount &count, const char *name) {
  count.count.fetch_add(1, std::memory_order_relaxed);
  return detail::failureArmed.load(std::memory_order_acquire) && detail::PlannedFailure(name);
}

void CountAllocation(int delta);
void CountHandle(int delta);
void CountInterface(int delta);

// Replaces the system's message text for a code, as a national or unusual
// system would answer it: an empty text makes FormatMessageA find none; a
// null text restores the built-in one.
void OverrideMessageText(uint32_t code, const char *text);
// The override for a code, or none.
std::optional<std::string> MessageOverride(uint32_t code);

// One traced platform call: its name, what it named (path, request code) and
// the bytes that went in and came out, already written as text.
struct TraceRecord {
  std::string call;
  std::string detail;
};
using TraceSink = std::function<void(const TraceRecord &)>;
// Sets where traced calls go; none stops tracing. SCN_TRACE=1 in the
// environment traces to standard error from the start.
void SetTraceSink(TraceSink sink);
// Whether calls are traced: asked on every device request, so a flag read in
// place; only the first asking, before anything made the state, reads the
// environment.
namespace detail {
extern std::atomic<int> tracing;  // 1 tracing, -1 not, 0 not yet known
bool TracingFromState();
}  // namespace detail
inline bool Tracing() {
  const int tracing = detail::tracing.load(std::memory_order_acquire);
  return tracing != 0 ? tracing > 0 : detail::TracingFromState();
}
[[gnu::cold]] void Trace(const std::string &call, const std::string &detail);
// A line the platform says about the machine's devices (why a device was
// refused: busy, not permitted): into the trace when tracing, otherwise on
// standard error as "scnplatform: LINE"; and to the note sink, which a
// recording sets so that its replay says the line again.
using NoteSink = std::function<void(const std::string &)>;
void SetNoteSink(NoteSink sink);
[[gnu::cold]] void Note(const std::string &line);
// A line the platform says to the person running the host, "scnplatform:
// LINE": on standard error, and on Windows also to the debugger
// (OutputDebugString), where a host without a console (a GUI application)
// has it seen.
[[gnu::cold]] void Say(const std::string &line);
// Bytes as hex, at most limit of them, for trace lines.
[[gnu::cold]] std::string Hex(const void *data, size_t length, size_t limit = 64);

}  // namespace scn::instrument
