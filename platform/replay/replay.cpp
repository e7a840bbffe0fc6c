#include "platform/replay/replay.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/files.h"
#include "platform/lasting.h"
#include "platform/recording/player.h"

namespace scn::replay {

namespace {

class Replay final : public platform::Backend {
 public:
  explicit Replay(std::unique_ptr<recording::Player> player) : player_(std::move(player)) {}

  const char *Name() const override { return "replay"; }
  std::unique_ptr<platform::DeviceHandle> Open(std::string_view path, DWORD &error) override {
    return player_->Open(path, error);
  }
  bool StillImageDevices(std::vector<platform::StillImageListing> &devices, DWORD &error) override {
    return player_->StillImageDevices(devices, error);
  }
  std::unique_ptr<platform::DeviceLock> MakeDeviceLock(std::u16string_view internalName,
                                                       DWORD &error) override {
    return player_->MakeDeviceLock(internalName, error);
  }
  bool StillImageAvailable(DWORD &error) override { return player_->StillImageAvailable(error); }

 private:
  // Owned by the wrapper alone, and never null when OpenReplay built it, so the forwarding methods
  // call it unchecked.
  std::unique_ptr<recording::Player> player_;
};

}  // namespace

platform::Backend *OpenReplay(const std::string &file, std::string &why) {
  recording::ReplayOptions options;
  const std::string words = platform::EnvironmentText("SCN_REPLAY_OPTIONS");
  // Empty text keeps the default options. Words that do not parse stop the opening before the
  // recording is touched.
  if (!words.empty() && !recording::OptionsFrom(words, options, why)) {
    why = "SCN_REPLAY_OPTIONS: " + why;
    return nullptr;
  }
  std::unique_ptr<recording::Player> player = recording::OpenRecording(file, options, why);
  if (!player) return nullptr;
  return platform::Lasting(new Replay(std::move(player)));
}

}  // namespace scn::replay

// For a host that loads a library over this platform (scn): whether the
// replay left its recording, and the first line where (at most size bytes,
// NUL-terminated). 1 when it did, 0 when not.
extern "C" int scnplatform_ReplayDiverged(char *line, unsigned size) {
  std::string first;
  if (!scn::recording::ReplayDiverged(&first)) return 0;
  if (line != nullptr && size != 0) {
    const size_t n = std::min<size_t>(first.size(), size - 1);
    std::memcpy(line, first.data(), n);
    line[n] = '\0';
  }
  return 1;
}

// Whether every request of the recordings replayed was asked for: 1 when
// so, 0 with the first one left (as "FILE:LINE: ...") in line.
extern "C" int scnplatform_ReplayUsedUp(char *line, unsigned size) {
  std::string unused;
  if (scn::recording::AllReplaysFinished(&unused)) return 1;
  if (line != nullptr && size != 0) {
    const size_t n = std::min<size_t>(unused.size(), size - 1);
    std::memcpy(line, unused.data(), n);
    line[n] = '\0';
  }
  return 0;
}
