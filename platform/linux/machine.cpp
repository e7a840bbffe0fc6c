#include "platform/linux/machine.h"

#include <cctype>

namespace scn::platform {

std::optional<unsigned> DeviceNumber(std::string_view path, std::string_view prefix) {
  if (path.size() <= prefix.size() || path.size() > prefix.size() + 4) return std::nullopt;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(path[i])) !=
        std::toupper(static_cast<unsigned char>(prefix[i])))
      return std::nullopt;
  }
  unsigned n = 0;
  for (char c : path.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

namespace {

class Machine final : public Backend {
 public:
  std::unique_ptr<DeviceHandle> Open(std::string_view path, DWORD &error) override {
    if (auto n = DeviceNumber(path, R"(\\.\SCANNER)")) return OpenScsiScanner(*n, path, error);
    if (auto n = DeviceNumber(path, R"(\\.\QZUSBSC)"))
      return OpenKernelDriverScanner(*n, path, error);
    if (IsStillImagePort(path)) return OpenStillImagePort(path, error);
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
};

}  // namespace

Backend &MachineBackend() {
  static auto *machine = new Machine;
  return *machine;
}

}  // namespace scn::platform
