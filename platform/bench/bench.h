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

// Reads the bench file that the environment names, for the platform's choice
// of backend: the bench's backend with the file's devices, or none with why
// it cannot be used and the Win32 error that stands for it.
platform::Backend *ReadBenchFile(const std::string &path, std::string &why, DWORD &error);

// An empty bench: every device path answers ERROR_FILE_NOT_FOUND.
void ClearBench();

// The bench's devices in bench file order, and one by name.
std::vector<BenchDevice *> Devices();
BenchDevice *FindDevice(std::string_view name);

}  // namespace scn::bench
