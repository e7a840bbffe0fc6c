/*
 * Opens a scanner library, a driver instance and the first device found, and undoes them in
 * reverse. Open calls Close first, so a session can be reopened. A step that fails leaves the
 * instance for Close to end.
 */
#include "support/session.h"

#include "support/records.h"

namespace scn::test {

std::string HostSession::Open(const std::string &library) {
  Close();
  library_ = std::make_unique<Library>(library);
  handle_ = api().OpenDriver(RecordLog);
  if (handle_ == nullptr) return "no driver instance\n" + LogText();
  Dev_Desc_t device = AnyDevice();
  if (api().GetNextDevice(handle_, 1, &device) != 1) return "no device found\n" + LogText();
  device = AnyDevice();
  if (api().OpenDevice(handle_, &device) != SCN_OK) return "the device did not open\n" + LogText();
  maxTransfer_ = device.maxTransfer;
  return {};
}

// The instance must close before its library is unloaded.
bool HostSession::Close() {
  const bool closed = handle_ == nullptr || api().CloseDriver(handle_) == SCN_OK;
  handle_ = nullptr;
  library_.reset();
  return closed;
}

}  // namespace scn::test
