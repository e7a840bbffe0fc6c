// scn's ready-made device subcommands: "inquiry" (INQUIRY, its fields named),
// "tur" (TEST UNIT READY) and "sense" (REQUEST SENSE, decoded). Each opens a
// device by the filter options that "open" and "cmd" take.
#pragma once

#include <CLI/CLI.hpp>

#include "scn/devices.h"
#include "scn/driver.h"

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
};

}  // namespace scn::tools
