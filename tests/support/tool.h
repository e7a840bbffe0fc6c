// Runs the scn host tool as a user runs it, for tests of what it shows.
#pragma once

#include <string>

namespace scn::test {

struct ToolOutcome {
  int exit;            // the tool's exit code, -1 when it did not exit normally
  std::string output;  // standard output and standard error, interleaved
};

// Runs a shell command line, standard error joined to standard output.
ToolOutcome RunCommandLine(const std::string &line);

// scn -v --bench BENCH LIBRARY ARGUMENTS, with BENCH a path under the source tree
// ("examples/bench.json") and LIBRARY a built library's name ("SP_QZUSB").
ToolOutcome RunTool(const std::string &bench, const std::string &library,
                    const std::string &arguments);

// A name of the running test's own in the test folder, PREFIX, the test's name
// and the process, for the files it writes: tests run side by side.
std::string TestScratchName(const std::string &prefix);

}  // namespace scn::test
