// The replay backend: a recording (platform/recording) named by SCN_BENCH
// serves the whole process, every device path, the still-image framework and
// its locks answered from the recording in order. SCN_REPLAY_OPTIONS may name
// "ignore-timeouts" and "recorded-delays".
#pragma once

#include <string>
#include <string_view>

#include "platform/backend.h"

namespace scn::replay {

// The backend over a recording file; none with why.
platform::Backend *OpenReplay(const std::string &file, std::string &why);

}  // namespace scn::replay
