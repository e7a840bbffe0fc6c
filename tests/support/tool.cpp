/*
 * Builds a shell command line for the host tool, runs it through popen and hands back its joined
 * output with the exit code. RunTool only composes the line; RunCommandLine does the running.
 * Arguments reach the shell unquoted.
 */
#include "support/tool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "support/host.h"

namespace scn::test {

ToolOutcome RunTool(const std::string &bench, const std::string &library,
                    const std::string &arguments) {
  // -v: the library's progress lines too, which these tests look at.
  return RunCommandLine(std::string(SCN_TOOL) + " -v --bench " + SCN_SOURCE_DIR + "/" + bench +
                        " " + LibraryPath(library) + " " + arguments);
}

std::string TestScratchName(const std::string &prefix) {
  return ::testing::TempDir() + prefix +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
         std::to_string(getpid());
}

ToolOutcome RunCommandLine(const std::string &line) {
  ToolOutcome outcome{-1, {}};
  FILE *pipe = popen((line + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[512];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.output.append(buffer, n);
  // The pipe is read to its end first, so the tool cannot block on a full pipe while pclose waits
  // for it.
  const int status = pclose(pipe);
  outcome.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

}  // namespace scn::test
