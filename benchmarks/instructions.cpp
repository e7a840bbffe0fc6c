// Runs each library's commands under callgrind, with collection on only while
// a command runs: scripts/benchmark starts it with --collect-atstart=no and
// with collection toggled off inside every platform function the library calls,
// so that what callgrind counts in each dump is the library's own work. One
// dump per library and command, named "LABEL|OP|COMMANDS".
#include <valgrind/callgrind.h>

#include <cstdio>
#include <string>

#include "platform/bench/bench.h"
#include "direct_calls.h"

int main() {
  using namespace scn::measure;
  constexpr int kCommands = 200;
  std::string error;
  if (!scn::bench::LoadBench(BenchDescription(), &error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 2;
  }
  if (!RUNNING_ON_VALGRIND) std::fprintf(stderr, "not under callgrind: nothing is counted\n");
  for (auto &calls : MakeDirectCalls()) {
    Session session(calls->Library());
    if (!session.Open(calls->Product(), error)) {
      std::fprintf(stderr, "%s: %s\n", calls->Label().c_str(), error.c_str());
      continue;
    }
    for (Op op : kOps) {
      CommandBuffer buffer;
      Prepare(op, buffer);
      for (int i = 0; i < 10; ++i) session.Run(buffer.command);
      calls->Tidy();
      CALLGRIND_ZERO_STATS;
      CALLGRIND_TOGGLE_COLLECT;
      for (int i = 0; i < kCommands; ++i) session.Run(buffer.command);
      CALLGRIND_TOGGLE_COLLECT;
      const std::string name = calls->Label() + "|" + OpName(op) + "|" + std::to_string(kCommands);
      CALLGRIND_DUMP_STATS_AT(name.c_str());
    }
  }
  return 0;
}
