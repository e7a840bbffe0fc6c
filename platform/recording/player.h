// Replaying a recording (format.h): each recorded device answers the requests
// addressed to it in the recorded order. A request must match the next one
// recorded on its device (the request, the record's bytes other than its
// pointers, the data written) and then gets the recorded answer, result and
// Win32 error. The first request that differs fails with ERROR_INVALID_DATA,
// and the platform says where, on standard error and in the trace:
//   scnplatform: replay FILE:LINE: expected ... on DEVICE got ...
// (and, for a recording made through another library, which). Nothing is
// answered by guessing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/backend.h"

namespace scn::recording {

struct ReplayOptions {
  bool ignoreTimeouts = false;  // time-out requests are taken and not matched
  bool recordedDelays = false;  // each answer waits for its recorded moment
};

// Reads "ignore-timeouts" and "recorded-delays", comma-separated; false with
// why for another word.
bool OptionsFrom(std::string_view words, ReplayOptions &options, std::string &why);

class Player {
 public:
  virtual ~Player() = default;
  // True when the recording holds this device path.
  virtual bool Answers(std::string_view path) const = 0;
  virtual std::unique_ptr<platform::DeviceHandle> Open(std::string_view path, DWORD &error) = 0;
  virtual bool StillImageDevices(std::vector<platform::StillImageListing> &devices,
                                 DWORD &error) = 0;
  virtual std::unique_ptr<platform::DeviceLock> MakeDeviceLock(std::u16string_view internalName,
                                                               DWORD &error) = 0;
  virtual bool StillImageAvailable(DWORD &error) = 0;
  // The still-image devices of the recording's first device list.
  virtual std::vector<platform::StillImageListing> Listing() const = 0;
  // True when every recorded request was asked for; otherwise the first one
  // that was not, as "FILE:LINE: ...".
  virtual bool Finished(std::string *unused) const = 0;
};

// The replay of a recording file (plain or gzip-compressed), read as the
// session asks: what comes before the first request is read at once, the
// rest as it is wanted, so that memory holds little more than the largest
// request whatever the recording's length. None with why ("FILE:LINE: what
// is wrong") for a file that cannot be read or is not a recording; a line
// found malformed later stops the replay there, with the same words.
std::unique_ptr<Player> OpenRecording(const std::string &file, ReplayOptions options,
                                      std::string &why);
// The same for a recording's text in memory, named file.
std::unique_ptr<Player> LoadRecording(std::string_view text, const std::string &file,
                                      ReplayOptions options, std::string &why);

// Whether a session of the process has left a recording it replays (a
// request that differs from the recorded one, a recording that cannot be
// read on); line receives the first such line as the platform said it.
bool ReplayDiverged(std::string *line);

// Whether every player of the process (the replay backend's and the bench's
// replay devices) has been asked every request of its recording.
bool AllReplaysFinished(std::string *unused);

}  // namespace scn::recording
