// Recording: a wrapper around whatever backend serves the process that writes
// every request it carries to a recording file (format.h) as it happens, each
// line flushed, so that a host that crashes leaves everything up to the crash.
// The platform puts it in front of the backend when SCN_RECORD names a file;
// otherwise nothing of it runs.
#pragma once

#include <memory>
#include <string>

#include "platform/backend.h"

namespace scn::recording {

class Recorder {
 public:
  virtual ~Recorder() = default;
  // The recording wrapper in front of a backend (one per backend, made once).
  virtual platform::Backend &Over(platform::Backend &inner) = 0;
};

// Starts a recording into file (created anew); none with why when the file
// cannot be written.
std::unique_ptr<Recorder> StartRecording(const std::string &file, std::string &why);

}  // namespace scn::recording
