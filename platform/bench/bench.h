// The simulated bench: scanners described in a bench file (named by the
// SCN_BENCH environment variable) or set up from code, standing behind the
// device paths that the scanner libraries open.
//
//   {
//     "devices": [
//       { "kind": "scsi", "name": "flatbed", ... kind-specific fields ...,
//         "plugged": true,
//         "faults": [ { "op": "ioctl", "code": "0x4D014", "error": 50 } ] }
//     ]
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/bench/device.h"

namespace scn::bench {

// Replaces the bench with the one described; from now on the bench serves
// every device path. false, with the reason in error, for a text that is not
// a bench: malformed JSON, an unknown key, kind or fault operation, a value out
// of range (the bench then holds no device).
bool LoadBench(std::string_view json, std::string *error = nullptr);
bool LoadBenchFile(const std::string &path, std::string *error = nullptr);

// The bench described by a bench file's text that the environment names, for
// the platform's choice of backend: the bench's backend with its devices, or
// none with why the text is not a bench.
// Files the bench names are found from directory (the bench file's).
platform::Backend *LoadBenchText(std::string_view text, const std::string &directory,
                                 std::string &why);

// A file a bench file names, found from the bench file's directory (the
// working directory for a bench set up from code).
std::string BenchPath(const std::string &name);

// An empty bench: every device path answers ERROR_FILE_NOT_FOUND.
void ClearBench();

// The bench's devices in bench file order, and one by name.
std::vector<BenchDevice *> Devices();
BenchDevice *FindDevice(std::string_view name);

}  // namespace scn::bench
