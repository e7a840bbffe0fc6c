// A host's session as the tests open one: a scanner library loaded as a host
// loads it, a driver instance logging into Log(), and the first device the
// instance finds open in slot 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "scanner/driver.h"
#include "support/host.h"

namespace scn::test {

class HostSession {
 public:
  HostSession() = default;
  HostSession(const HostSession &) = delete;
  HostSession &operator=(const HostSession &) = delete;
  ~HostSession() { Close(); }

  // Empty when the device is open; otherwise the step that failed, with the log.
  std::string Open(const std::string &library);
  // Closes the driver instance and unloads the library; false when closing
  // the instance failed. A session not open closes as true.
  bool Close();

  const tools::Driver &api() const { return library_->api(); }
  void *handle() const { return handle_; }
  uint32_t maxTransfer() const { return maxTransfer_; }

 private:
  std::unique_ptr<Library> library_;
  void *handle_ = nullptr;
  uint32_t maxTransfer_ = 0;
};

}  // namespace scn::test
