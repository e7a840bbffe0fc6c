// What the benchmarks run: each scanner library loaded as a host loads it, on a
// bench with its devices, beside the platform calls that its transport must
// make for the same command, made directly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scanner/driver.h"
#include "scn/scn.h"

namespace scn::measure {

// Platform calls by name.
using CallCounts = std::map<std::string, long>;

// The commands measured.
enum class Op { kTestUnitReady, kInquiry, kRead, kWrite };
inline constexpr Op kOps[] = {Op::kTestUnitReady, Op::kInquiry, Op::kRead, Op::kWrite};
const char *OpName(Op op);

// The data phase of the read and the write.
inline constexpr uint32_t kBlockLength = 512 * 1024;
// The INQUIRY answer asked for.
inline constexpr uint32_t kInquiryLength = 64;

// A command record with its own data buffer (large enough for every op).
struct CommandBuffer {
  Command_t command{};
  std::vector<uint8_t> data = std::vector<uint8_t>(kBlockLength);
};
void Prepare(Op op, CommandBuffer &buffer);

// One library driven through its C entry points: an instance with slot 0 open
// on the first device that passes a filter.
class Session {
 public:
  explicit Session(const std::string &library);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Opens an instance, walks the devices and opens the first whose product
  // begins with product (any device when empty); false with the reason.
  bool Open(const std::string &product, std::string &error);
  int Run(Command_t &command) { return driver_.Cmd(handle_, &command); }
  // A fresh instance's walk of every device, the scan with it; returns the
  // devices found and the platform calls of the walk.
  int Scan(CallCounts &calls);
  const tools::Driver &Driver() const { return driver_; }

 private:
  tools::Driver driver_;
  void *handle_ = nullptr;
};

// The platform calls one library's transport makes, made directly.
class DirectCalls {
 public:
  virtual ~DirectCalls() = default;
  virtual const char *Library() const = 0;
  // What the rows of these direct calls are called ("SP_QZUSB", "SP_QZUSB HeaderFraming").
  virtual std::string Label() const { return Library(); }
  // The product text that the library's session opens (empty: the first device).
  virtual std::string Product() const { return ""; }
  // How many devices of its kind the bench holds for the scan.
  virtual int ScanDevices() const = 0;
  // Opens what the direct calls need, on the device the session opens.
  virtual bool OpenDirect(std::string &error) = 0;
  virtual void CloseDirect() = 0;
  // Prepares the requests of one op once, outside the timed loop.
  virtual void PrepareDirect(Op op, CommandBuffer &buffer) = 0;
  // One command's platform calls; false when one of them failed.
  virtual bool Direct(Op op, CommandBuffer &buffer) = 0;
  // The platform calls one command costs once its slot is open, and the calls
  // of a fresh instance's full scan with every device present.
  virtual CallCounts CommandCalls(Op op) const = 0;
  virtual CallCounts ScanCalls() const = 0;
  // Drops what the bench devices keep of past requests; called now and then in
  // long loops, for the library and the direct calls alike.
  virtual void Tidy() {}
};

// The bench that serves every set of direct calls: 16 SCSI scanner class devices, 32 devices of
// the maker's USB driver and 32 still-image devices.
std::string BenchDescription();
std::vector<std::unique_ptr<DirectCalls>> MakeDirectCalls();

// The path of a built library ("libSP_SCSI.so").
std::string LibraryPath(const std::string &library);

}  // namespace scn::measure
