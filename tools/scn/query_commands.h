// scn's ready-made device subcommands: "inquiry" (INQUIRY, its fields named),
// "tur" (TEST UNIT READY) and "sense" (REQUEST SENSE, decoded). Each opens a
// device by the filter options that "open" and "cmd" take.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>

#include "scanner/driver.h"
#include "scn/devices.h"

namespace scn::tools {

class QueryCommands {
 public:
  QueryCommands(CLI::App &app, DeviceCommands &devices);
  bool Parsed() const;
  // Runs the parsed subcommand on an open driver instance; an exit code.
  int Run(const Driver &driver, void *handle);

 private:
  int Inquiry(const Driver &driver, void *handle);
  int TestUnitReady(const Driver &driver, void *handle);
  int RequestSense(const Driver &driver, void *handle);

  DeviceCommands &devices_;
  CLI::App *inquiry_ = nullptr;
  CLI::App *tur_ = nullptr;
  CLI::App *sense_ = nullptr;
  bool hex_ = false;      // inquiry: the response in hex only
  bool raw_ = false;      // inquiry: the response's bytes on standard output
  uint64_t number_ = 1;   // tur: how many commands
  bool time_ = false;     // tur: the time they took
  uint32_t delayMs_ = 0;  // tur: pause before each
};

}  // namespace scn::tools
