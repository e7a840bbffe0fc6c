// Bench kind "replay": a recording (platform/recording/format.h) standing on
// the bench beside the simulated devices. Each device path the recording
// holds is answered from it, in the recorded order, as the replay backend
// answers it; its still-image devices join the bench's device list, and their
// locks are replayed too.
//
//   { "kind": "replay", "name": "my-scanner", "recording": "my-scanner.scnrec",
//     "options": "ignore-timeouts,recorded-delays" }
//
// "recording" is found from the bench file's directory.
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/bench/bench.h"
#include "platform/bench/device.h"
#include "platform/recording/player.h"

namespace scn::bench {

namespace {

class ReplayDevice final : public BenchDevice {
 public:
  explicit ReplayDevice(std::unique_ptr<recording::Player> player) : player_(std::move(player)) {}

  std::string_view Kind() const override { return "replay"; }
  bool Answers(std::string_view path) const override { return player_->Answers(path); }
  std::unique_ptr<platform::DeviceHandle> Open(DWORD &error) override {
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  std::unique_ptr<platform::DeviceHandle> OpenPath(std::string_view path, DWORD &error) override {
    return player_->Open(path, error);
  }
  recording::Player &Player() { return *player_; }

 private:
  std::unique_ptr<recording::Player> player_;
};

const KindRegistration replayKind(
    "replay", {.keys = {"recording", "options"}, .faultOps = {}},
    [](const nlohmann::json &entry) -> std::unique_ptr<BenchDevice> {
      if (!entry.contains("recording") || !entry["recording"].is_string())
        throw std::invalid_argument("\"recording\" names the recording file");
      recording::ReplayOptions options;
      std::string why;
      if (entry.contains("options")) {
        if (!entry["options"].is_string() ||
            !recording::OptionsFrom(entry["options"].get<std::string>(), options, why))
          throw std::invalid_argument("\"options\": " + why);
      }
      const std::string file = BenchPath(entry["recording"].get<std::string>());
      std::unique_ptr<recording::Player> player = recording::OpenRecording(file, options, why);
      if (!player) throw std::invalid_argument("\"recording\": " + why);
      return std::make_unique<ReplayDevice>(std::move(player));
    });

}  // namespace

recording::Player *ReplayOf(BenchDevice &device) {
  return device.Kind() == "replay" ? &static_cast<ReplayDevice &>(device).Player() : nullptr;
}

}  // namespace scn::bench
