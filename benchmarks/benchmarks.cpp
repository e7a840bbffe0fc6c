// The cost of each scanner library on the simulated bench, beside the platform
// calls its transport must make for the same command, made directly: the time
// of a command, the platform calls per command and per scan, heap allocations,
// data bytes copied and, read from a callgrind run, the library's own
// instructions. Run by scripts/benchmark.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <optional>
#include <vector>

#include <unistd.h>

#include "heap_count.h"
#include "io_watch.h"
#include "platform/bench/bench.h"
#include "platform/instrument/instrument.h"
#include "direct_calls.h"

namespace scn::measure {
namespace {

// What is measured apart from the time, once per library and command.
struct Figures {
  CallCounts libraryCalls;
  CallCounts directCalls;
  double libraryAllocations = 0;  // per command
  double directAllocations = 0;
  int64_t copied = 0;  // data bytes not handed to the device in place
  int result = 0;
};

// Resident memory before and after a long run of commands on one instance.
struct LongRun {
  long before = 0;
  long after = 0;
  long failures = 0;
};
constexpr long kLongRunCommands = 2'000'000;

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

struct Setup {
  std::unique_ptr<DirectCalls> calls;
  std::optional<LongRun> longRun;
  std::unique_ptr<Session> session;
  std::map<Op, Figures> figures;
  CallCounts scanCalls;
  CommandBuffer buffer;  // the data buffer of the library and the direct calls alike
  int scanFound = 0;
  std::string error;
};

constexpr int kTidyEvery = 4096;
constexpr int kAllocationRuns = 1000;

CallCounts CallsOf(const std::function<void()> &work) {
  instrument::ResetCallCounts();
  work();
  return instrument::Snapshot().calls;
}

// Allocations per run once the devices' own records have grown to the size the
// runs need (the devices keep their requests; Tidy keeps the room).
double AllocationsPerRun(DirectCalls &calls, const std::function<void()> &work) {
  for (int i = 0; i < kAllocationRuns + 100; ++i) work();
  calls.Tidy();
  const uint64_t before = HeapAllocations();
  for (int i = 0; i < kAllocationRuns; ++i) work();
  return static_cast<double>(HeapAllocations() - before) / kAllocationRuns;
}

void Measure(Setup &s) {
  DirectCalls &calls = *s.calls;
  for (Op op : kOps) {
    Figures f;
    CommandBuffer library;
    CommandBuffer direct;
    Prepare(op, library);
    calls.PrepareDirect(op, direct);
    // The first command after the open may settle what the open left (a
    // time-out, a handle); the counts are those of a command that follows.
    s.session->Run(library.command);
    f.libraryCalls = CallsOf([&] { f.result = s.session->Run(library.command); });
    f.directCalls = CallsOf([&] { calls.Direct(op, direct); });
    f.libraryAllocations = AllocationsPerRun(calls, [&] { s.session->Run(library.command); });
    f.directAllocations = AllocationsPerRun(calls, [&] { calls.Direct(op, direct); });
    calls.Tidy();
    WatchBuffer(library.command.data, library.command.dataLength);
    s.session->Run(library.command);
    f.copied = static_cast<int64_t>(library.command.dataLength) -
               static_cast<int64_t>(std::min<uint64_t>(BytesInPlace(), library.command.dataLength));
    WatchBuffer(nullptr, 0);
    s.figures[op] = f;
  }
  s.scanFound = s.session->Scan(s.scanCalls);
}

// A tick counter for short intervals: the time-stamp counter where there is
// one (a few nanoseconds to read), the steady clock elsewhere.
inline uint64_t Ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_ia32_rdtsc();
#else
  return std::chrono::steady_clock::now().time_since_epoch().count();
#endif
}

// Nanoseconds per tick, and the ticks that reading the counter twice costs.
struct TickScale {
  double nsPerTick = 1;
  double emptyTicks = 0;
};

TickScale Calibrate() {
  TickScale scale;
  const auto wallStart = std::chrono::steady_clock::now();
  const uint64_t tickStart = Ticks();
  while (std::chrono::steady_clock::now() - wallStart < std::chrono::milliseconds(50)) {
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wallStart)
          .count();
  scale.nsPerTick = ns / static_cast<double>(Ticks() - tickStart);
  uint64_t least = UINT64_MAX;
  for (int i = 0; i < 10000; ++i) {
    const uint64_t a = Ticks();
    const uint64_t b = Ticks();
    least = std::min(least, b - a);
  }
  scale.emptyTicks = static_cast<double>(least);
  return scale;
}

const TickScale &Scale() {
  static const TickScale scale = Calibrate();
  return scale;
}

// One library command and the same platform calls made directly, in turns
// (each goes first every other time), so that whatever else the machine does
// weighs on both alike. The iteration time is the library's; the counters give
// both times and the ratio of their throughputs.
void TimePair(benchmark::State &state, Setup *s, Op op) {
  CommandBuffer &buffer = s->buffer;
  Command_t library{};
  Prepare(op, buffer);
  library = buffer.command;
  s->calls->PrepareDirect(op, buffer);
  uint64_t libraryTicks = 0;
  uint64_t directTicks = 0;
  int64_t i = 0;
  const auto runLibrary = [&] {
    const uint64_t t0 = Ticks();
    benchmark::DoNotOptimize(s->session->Run(library));
    libraryTicks += Ticks() - t0;
  };
  const auto runDirect = [&] {
    const uint64_t t0 = Ticks();
    benchmark::DoNotOptimize(s->calls->Direct(op, buffer));
    directTicks += Ticks() - t0;
  };
  for (auto _ : state) {
    if ((i & 1) == 0) {
      runLibrary();
      runDirect();
    } else {
      runDirect();
      runLibrary();
    }
    if (++i % kTidyEvery == 0) s->calls->Tidy();
  }
  const double n = static_cast<double>(state.iterations());
  const double empty = Scale().emptyTicks;
  const double libraryNs = (static_cast<double>(libraryTicks) / n - empty) * Scale().nsPerTick;
  const double directNs = (static_cast<double>(directTicks) / n - empty) * Scale().nsPerTick;
  state.counters["library_ns"] = libraryNs;
  state.counters["direct_ns"] = directNs;
  state.counters["ratio"] = directNs / libraryNs;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * library.dataLength);
}

// Collects the median counters of every benchmark while the console shows them.
class Collector : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double library = 0, direct = 0, ratio = 0;
  };
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // With one repetition there is no median: the run itself counts.
      const auto counter = [&](const char *name) {
        const auto found = run.counters.find(name);
        return found == run.counters.end() ? 0.0 : found->second.value;
      };
      times[run.run_name.function_name] = {counter("library_ns"), counter("direct_ns"),
                                           counter("ratio")};
    }
  }
  std::map<std::string, Times> times;
};

std::string Key(const Setup &s, Op op) { return s.calls->Label() + "/" + OpName(op); }

std::string CountsText(const CallCounts &counts) {
  std::string out;
  for (const auto &[name, n] : counts) {
    if (n == 0) continue;
    if (!out.empty()) out += ", ";
    out += name + " " + std::to_string(n);
  }
  return out.empty() ? "none" : out;
}

CallCounts WithoutZeros(CallCounts counts) {
  std::erase_if(counts, [](const auto &entry) { return entry.second == 0; });
  return counts;
}

// Instructions per command from the callgrind run: lines "LIBRARY OP N".
std::map<std::string, double> ReadInstructions(const std::string &file) {
  std::map<std::string, double> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string label;
    // The label may hold a blank ("SP_QZUSB HeaderFraming"); the op and the
    // figure are the last two fields.
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    if (words.size() < 3) continue;
    for (size_t i = 0; i + 2 < words.size(); ++i) label += (i ? " " : "") + words[i];
    out[label + "/" + words[words.size() - 2]] = std::stod(words.back());
  }
  return out;
}

bool Report(const std::vector<Setup> &setups, const std::map<std::string, Collector::Times> &times,
            const std::map<std::string, double> &instructions) {
  bool allMet = true;
  auto mark = [&](bool met) {
    allMet = allMet && met;
    return met ? "yes" : "NO";
  };
  std::printf("\n== Time per command (median), library beside its platform calls made directly\n");
  std::printf("%-24s %-14s %12s %12s %9s %s\n", "library", "command", "library", "direct", "ratio",
              "goal (>= 0.95 for 512 KiB)");
  for (const Setup &s : setups) {
    if (!s.error.empty()) continue;
    for (Op op : kOps) {
      const auto found = times.find(Key(s, op));
      if (found == times.end()) continue;
      // The ratio of throughputs: the direct calls' time over the library's.
      const Collector::Times &t = found->second;
      const double ratio = t.ratio;
      const bool bulk = op == Op::kRead || op == Op::kWrite;
      const bool exempt =
          bulk && op == Op::kWrite && s.calls->Label().find("Header") != std::string::npos;
      std::printf("%-24s %-14s %9.0f ns %9.0f ns %9.3f %s\n", s.calls->Label().c_str(), OpName(op),
                  t.library, t.direct, ratio,
                  !bulk    ? "-"
                  : exempt ? "(data-out copy prescribed)"
                           : mark(ratio >= 0.95));
    }
  }

  std::printf("\n== Platform calls per command (after the slot's first command)\n");
  for (const Setup &s : setups) {
    if (!s.error.empty()) continue;
    for (Op op : kOps) {
      const Figures &f = s.figures.at(op);
      const CallCounts prescribed = s.calls->CommandCalls(op);
      const bool met = WithoutZeros(f.libraryCalls) == prescribed;
      const bool directMatches = WithoutZeros(f.directCalls) == prescribed;
      std::printf("%-24s %-14s %-60s as prescribed: %s%s\n", s.calls->Label().c_str(), OpName(op),
                  CountsText(f.libraryCalls).c_str(), mark(met),
                  directMatches ? "" : "  (the direct calls differ!)");
      if (!met) std::printf("%40s prescribed: %s\n", "", CountsText(prescribed).c_str());
    }
  }

  std::printf("\n== Platform calls per full scan of a fresh instance\n");
  for (const Setup &s : setups) {
    if (!s.error.empty() || s.calls->Label() != s.calls->Library()) continue;
    const CallCounts prescribed = s.calls->ScanCalls();
    const bool met = WithoutZeros(s.scanCalls) == prescribed && s.scanFound == s.calls->ScanDevices();
    std::printf("%-24s %2d of %2d devices found: %s  as prescribed: %s\n", s.calls->Label().c_str(),
                s.scanFound, s.calls->ScanDevices(), CountsText(s.scanCalls).c_str(), mark(met));
    if (!met) std::printf("%40s prescribed: %s\n", "", CountsText(prescribed).c_str());
  }

  std::printf("\n== Heap allocations and data bytes copied per command (the library's own)\n");
  std::printf("%-24s %-14s %12s %12s %10s %s\n", "library", "command", "allocations", "copied",
              "result", "goal (none but the HeaderFraming data-out)");
  for (const Setup &s : setups) {
    if (!s.error.empty()) continue;
    for (Op op : kOps) {
      const Figures &f = s.figures.at(op);
      const double allocations = f.libraryAllocations - f.directAllocations;
      const bool exempt = op == Op::kWrite && s.calls->Label().find("Header") != std::string::npos;
      const bool met = exempt || (std::fabs(allocations) < 0.001 && f.copied == 0);
      std::printf("%-24s %-14s %12.2f %12lld %10d %s\n", s.calls->Label().c_str(), OpName(op),
                  allocations, static_cast<long long>(f.copied), f.result,
                  exempt ? "(prescribed: one block, one copy)" : mark(met));
    }
  }

  if (!instructions.empty()) {
    std::printf(
        "\n== The library's own instructions per command (callgrind, platform calls excluded)\n");
    for (const Setup &s : setups) {
      if (!s.error.empty()) continue;
      for (Op op : kOps) {
        const auto found = instructions.find(s.calls->Label() + "/" + OpName(op));
        if (found == instructions.end()) continue;
        const bool tur = op == Op::kTestUnitReady;
        std::printf("%-24s %-14s %10.0f %s\n", s.calls->Label().c_str(), OpName(op), found->second,
                    tur ? (std::string("< 1000: ") + mark(found->second < 1000)).c_str() : "");
      }
    }
  }
  std::printf("\n== Memory in a long run: resident bytes before and after %ld TEST UNIT READY\n",
              kLongRunCommands);
  std::printf("%-24s %12s %12s %12s %s\n", "library", "before", "after", "growth",
              "goal (< 1 MiB, every command answered)");
  for (const Setup &s : setups) {
    if (!s.longRun) continue;
    const LongRun &r = *s.longRun;
    const long growth = r.after - r.before;
    std::printf("%-24s %12ld %12ld %12ld %s\n", s.calls->Label().c_str(), r.before, r.after, growth,
                mark(growth < 1024 * 1024 && r.failures == 0));
  }
  std::printf("\nAll goals met: %s\n", allMet ? "yes" : "NO");
  return allMet;
}

}  // namespace
}  // namespace scn::measure

int main(int argc, char **argv) {
  using namespace scn::measure;
  std::string instructionsFile;
  std::vector<char *> args;
  // Defaults that make the ratios stable; the command line may override them.
  static char repetitions[] = "--benchmark_repetitions=10";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.push_back(argv[0]);
  args.push_back(repetitions);
  args.push_back(interleave);
  args.push_back(aggregates);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--instructions=", 15) == 0)
      instructionsFile = argv[i] + 15;
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  std::string error;
  if (!scn::bench::LoadBench(BenchDescription(), &error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 2;
  }
  std::vector<Setup> setups;
  for (auto &calls : MakeDirectCalls()) {
    Setup s;
    s.calls = std::move(calls);
    s.session = std::make_unique<Session>(s.calls->Library());
    if (s.session->Open(s.calls->Product(), s.error) && s.calls->OpenDirect(s.error)) Measure(s);
    if (!s.error.empty())
      std::fprintf(stderr, "%s: not measured: %s\n", s.calls->Label().c_str(), s.error.c_str());
    setups.push_back(std::move(s));
  }
  for (Setup &s : setups) {
    if (!s.error.empty()) continue;
    for (Op op : kOps) {
      benchmark::RegisterBenchmark(Key(s, op).c_str(), TimePair, &s, op)
          ->Unit(benchmark::kNanosecond)
          ->MinTime(0.1);
    }
  }
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  // What the bench keeps of its requests is bounded: memory stays flat.
  for (Setup &s : setups) {
    if (!s.error.empty() || s.calls->Label() != s.calls->Library()) continue;
    CommandBuffer buffer;
    Prepare(Op::kTestUnitReady, buffer);
    for (int i = 0; i < 10000; ++i) s.session->Run(buffer.command);
    LongRun run;
    run.before = ResidentBytes();
    for (long i = 0; i < kLongRunCommands; ++i)
      if (s.session->Run(buffer.command) != SCN_OK) ++run.failures;
    run.after = ResidentBytes();
    s.longRun = run;
  }
  const bool met = Report(setups, collector.times,
                          instructionsFile.empty() ? std::map<std::string, double>{}
                                                   : ReadInstructions(instructionsFile));
  for (Setup &s : setups) s.calls->CloseDirect();
  benchmark::Shutdown();
  return met ? 0 : 1;
}
