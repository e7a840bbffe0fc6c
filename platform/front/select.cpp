// The one place that chooses the backend serving this process: a backend set
// up from code, or the one the environment names (SCN_BENCH: a bench file; no
// variable: the machine's devices). A bench file that cannot be used refuses
// every request rather than handing the process to the real devices: the user
// asked for the bench.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/backend.h"
#include "platform/bench/bench.h"
#include "platform/instrument/instrument.h"
#include "platform/linux/machine.h"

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

struct Choice {
  Backend *backend = nullptr;
  const Refusal *refusal = nullptr;
};

Choice FromEnvironment() {
  const char *file = std::getenv("SCN_BENCH");
  if (file == nullptr || file[0] == '\0') return {&MachineBackend(), nullptr};
  std::string why;
  DWORD error = ERROR_INVALID_DATA;
  if (Backend *bench = bench::ReadBenchFile(file, why, error)) return {bench, nullptr};
  auto *refusal = new Refusal{"SCN_BENCH=" + std::string(file) + ": " + why, error};
  std::fprintf(stderr, "scnplatform: %s; no device is served\n", refusal->reason.c_str());
  if (instrument::Tracing()) instrument::Trace("backend", "refused: " + refusal->reason);
  return {new Refusing(error), refusal};
}

// Read on first use, by whichever thread comes first; the others wait for it.
const Choice &Environment() {
  static const Choice choice = FromEnvironment();
  return choice;
}

std::atomic<Backend *> fromCode{nullptr};

}  // namespace

Backend &ActiveBackend() {
  if (Backend *backend = fromCode.load(std::memory_order_acquire)) return *backend;
  return *Environment().backend;
}

const Refusal *Refused() {
  if (fromCode.load(std::memory_order_acquire) != nullptr) return nullptr;
  return Environment().refusal;
}

void UseBackend(Backend &backend) { fromCode.store(&backend, std::memory_order_release); }

}  // namespace scn::platform
