// The one place that chooses the backend serving this process: a backend set
// up from code, or the one the environment names (SCN_BENCH: a bench file or
// a recording, told apart by their content; no variable: the machine's
// devices). A file that cannot be used refuses every request rather than
// handing the process to the real devices: the user asked for the bench.
// SCN_RECORD puts the recorder in front of whichever backend serves.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/backend.h"
#include "platform/bench/bench.h"
#include "platform/files.h"
#include "platform/instrument/instrument.h"
#include "platform/lasting.h"
#include "platform/recording/format.h"
#include "platform/recording/recorder.h"
#include "platform/replay/replay.h"
#if defined(_WIN32)
#include "platform/windows/machine.h"
#else
#include "platform/linux/machine.h"
#endif

namespace scn::platform {

namespace {

// Serves nothing: every request fails with the refusal's error.
class Refusing final : public Backend {
 public:
  explicit Refusing(DWORD error) : error_(error) {}
  const char *Name() const override { return "refused"; }
  std::unique_ptr<DeviceHandle> Open(std::string_view, DWORD &error) override {
    error = error_;
    return nullptr;
  }
  bool StillImageDevices(std::vector<StillImageListing> &, DWORD &error) override {
    error = error_;
    return false;
  }
  std::unique_ptr<DeviceLock> MakeDeviceLock(std::u16string_view, DWORD &error) override {
    error = error_;
    return nullptr;
  }
  bool StillImageAvailable(DWORD &error) override {
    error = error_;
    return false;
  }

 private:
  DWORD error_;
};

// The machine's own devices: the system's on Windows, SG_IO and libusb on Linux.
Backend &Machine() {
#if defined(_WIN32)
  return WindowsMachineBackend();
#else
  return MachineBackend();
#endif
}

struct Choice {
  Backend *backend = nullptr;
  const Refusal *refusal = nullptr;
  recording::Recorder *recorder = nullptr;
};

Choice Refuse(const std::string &reason, DWORD error) {
  auto *refusal = Lasting(new Refusal{reason, error});
  instrument::Say(refusal->reason + "; no device is served");
  if (instrument::Tracing()) instrument::Trace("backend", "refused: " + refusal->reason);
  return {Lasting(new Refusing(error)), refusal, nullptr};
}

// The bench file or recording that SCN_BENCH names. A host that set it from
// a line of its own configuration names that line in SCN_BENCH_FROM, so that
// a refusal points where the user wrote it.
Choice FromFile(const std::string &file) {
  const std::string from = EnvironmentText("SCN_BENCH_FROM");
  const std::string named = from.empty() ? "SCN_BENCH=" + file : from + ": bench " + file;
  std::string text, why;
  DWORD error = ERROR_INVALID_DATA;
  Backend *backend = nullptr;
  if (recording::IsRecordingFile(file)) {
    backend = replay::OpenReplay(file, why);
  } else {
    if (!ReadBoundedFile(file, text, why, error)) return Refuse(named + ": " + why, error);
    backend = bench::LoadBenchText(text, DirectoryOf(file), why);
  }
  if (backend == nullptr) return Refuse(named + ": " + why, ERROR_INVALID_DATA);
  return {backend, nullptr, nullptr};
}

Choice FromEnvironment() {
  const std::string file = EnvironmentText("SCN_BENCH");
  Choice choice = file.empty() ? Choice{&Machine(), nullptr, nullptr} : FromFile(file);
  const std::string record = EnvironmentText("SCN_RECORD");
  if (choice.refusal == nullptr && !record.empty()) {
    std::string why;
    std::unique_ptr<recording::Recorder> recorder = recording::StartRecording(record, why);
    if (!recorder) return Refuse("SCN_RECORD=" + record + ": " + why, ERROR_ACCESS_DENIED);
    choice.recorder = Lasting(recorder.release());
  }
  return choice;
}

// Read on first use, by whichever thread comes first; the others wait for it.
const Choice &Environment() {
  static const Choice choice = FromEnvironment();
  return choice;
}

std::atomic<Backend *> fromCode{nullptr};

}  // namespace

Backend &ActiveBackend() {
  Backend *fromCodeBackend = fromCode.load(std::memory_order_acquire);
  const Choice &environment = Environment();
  Backend &backend = fromCodeBackend != nullptr ? *fromCodeBackend : *environment.backend;
  return environment.recorder != nullptr ? environment.recorder->Over(backend) : backend;
}

const Refusal *Refused() {
  if (fromCode.load(std::memory_order_acquire) != nullptr) return nullptr;
  return Environment().refusal;
}

void UseBackend(Backend &backend) { fromCode.store(&backend, std::memory_order_release); }

}  // namespace scn::platform
