/*
 * Presents the scanner model as a Windows SCSI scanner device that is driven through
 * DeviceIoControl requests. A handle's Control checks that its device is still present, records
 * the request and lets an "ioctl" fault strike before the class rules see it. The rules get a
 * BenchScsiTarget, which translates their commands for ScsiClassDevice::Run, and Run passes them
 * to the model. The handles of a device share its model, fault list and request record, and
 * Control holds the device's mutex for the whole request. The registration at the end builds such
 * a device from a bench file entry.
 */
#include "platform/bench/scsi_device.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "platform/classes/scsi_scanner.h"
#include "platform/instrument/instrument.h"

namespace scn::bench {

namespace {

constexpr uint8_t kSenseIllegalRequestKey = 0x5;

// Used for trace lines only; a code not listed here still gets through Control and is traced as
// "request".
const char *RequestName(DWORD code) {
  switch (code) {
    case IOCTL_SCSISCAN_CMD:
      return "IOCTL_SCSISCAN_CMD";
    case IOCTL_SCSISCAN_SET_TIMEOUT:
      return "IOCTL_SCSISCAN_SET_TIMEOUT";
    case IOCTL_SCSISCAN_GET_INFO:
      return "IOCTL_SCSISCAN_GET_INFO";
    case IOCTL_SCSI_GET_CAPABILITIES:
      return "IOCTL_SCSI_GET_CAPABILITIES";
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
      return "IOCTL_SCSI_PASS_THROUGH_DIRECT";
    default:
      return "request";
  }
}

// An absent key gives the fallback. The range is checked before narrowing, so 256 is an error and
// not 0.
uint8_t ByteField(const nlohmann::json &entry, const char *name, uint8_t fallback) {
  if (!entry.contains(name)) return fallback;
  const uint32_t n = NumberField(entry, name);
  if (n > 0xFF) throw std::invalid_argument(std::string("\"") + name + "\" must be 0..255");
  return static_cast<uint8_t>(n);
}

}  // namespace

// What the class rules reach behind one handle: the bench device's address,
// capabilities and scanner model.
class BenchScsiTarget final : public platform::ScsiTarget {
 public:
  // Keeps a reference only, so the device must outlive the target and the handle that owns it.
  explicit BenchScsiTarget(ScsiClassDevice &device) : device_(device) {}

  bool Address(SCSISCAN_INFO &info, DWORD &) override {
    const ScsiAddress &a = device_.Address();
    info.PortNumber = a.port;
    info.PathId = a.path;
    info.TargetId = a.target;
    info.Lun = a.lun;
    // The array's size includes the terminating null, so 9 bytes are copied; the rest of
    // AdapterName is left as the caller had it.
    const char adapter[] = "SCNBENCH";
    std::memcpy(info.AdapterName, adapter, sizeof adapter);
    return true;
  }

  // A device set up without capabilities fails the request with ERROR_INVALID_FUNCTION. On success
  // only these two fields are written, so the caller must have initialised the others.
  bool Capabilities(IO_SCSI_CAPABILITIES &capabilities, DWORD &error) override {
    const std::optional<ScsiCapabilities> &c = device_.Capabilities();
    if (!c) {
      error = ERROR_INVALID_FUNCTION;
      return false;
    }
    capabilities.MaximumTransferLength = c->maxTransferLength;
    capabilities.MaximumPhysicalPages = c->maxPhysicalPages;
    return true;
  }

  bool TakesPassThrough() const override { return device_.TakesPassThrough(); }

  // Translates the class rules' command into the model's terms and its answer back. The direction
  // is settled first, because both the model's direction check and the reported byte count depend
  // on it.
  platform::ScsiOutcome Execute(const platform::ScsiCommand &command) override {
    DataDirection direction = DataDirection::None;
    switch (command.direction) {
      case platform::ScsiDirection::In:
        direction = DataDirection::In;
        break;
      case platform::ScsiDirection::Out:
        direction = DataDirection::Out;
        break;
      case platform::ScsiDirection::Unspecified:
        // The device knows which way its command moves data.
        direction = ScannerModel::DirectionOf(command.cdb[0]);
        break;
      case platform::ScsiDirection::None:
        break;
    }
    const ScsiAnswer answer =
        device_.Run(command.cdb, command.cdbLength, direction, command.data, command.length);
    platform::ScsiOutcome outcome;
    outcome.status = answer.status;
    outcome.transferred = direction == DataDirection::None ? 0 : answer.transferred;
    if (answer.status == kStatusCheckCondition && command.sense != nullptr) {
      // Three limits apply: the caller's room, the bytes the device offers and the 18 bytes held.
      // With room for 32 and a fault that cuts the offer to 8, 8 bytes are copied. The result is
      // at most 18, so the cast to a byte loses nothing.
      const size_t n =
          std::min<size_t>({command.senseRoom, answer.senseLength, answer.sense.size()});
      std::memcpy(command.sense, answer.sense.data(), n);
      outcome.senseLength = static_cast<uint8_t>(n);
    }
    if (answer.srbStatus) {
      // The adapter completes the command with a status of its own; one that
      // says it succeeded stands for a GOOD status.
      outcome.srbStatus = *answer.srbStatus;
      // The mask drops the two high flag bits of an SRB status (queue frozen, autosense valid) and
      // leaves the code: 0x81 compares as 0x01, success. The outcome still carries the unmasked
      // byte.
      const uint8_t srb = *answer.srbStatus & 0x3F;
      if (srb == SRB_STATUS_SUCCESS || srb == SRB_STATUS_DATA_OVERRUN) outcome.status = kStatusGood;
    }
    return outcome;
  }

 private:
  ScsiClassDevice &device_;
};

// One open handle: it belongs to the device as it was when opened. The bench
// device's faults strike first; the class rules answer the rest.
class BenchScsiHandle final : public platform::DeviceHandle {
 public:
  // The generation is taken at open time and compared on each Control call. The rules own the
  // target made here, so it lives as long as the handle.
  explicit BenchScsiHandle(ScsiClassDevice &device)
      : device_(device),
        generation_(device.Generation()),
        rules_(platform::MakeScsiScannerHandle(std::make_unique<BenchScsiTarget>(device))) {}

  bool Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD &returned,
               DWORD &error) override {
    // The lock is held to the end, so requests from several handles run one after another. Keep
    // locks the same mutex again further down, so it has to be a recursive one.
    std::lock_guard lock(device_.Mutex());
    returned = 0;
    // Being plugged in is not enough: a handle opened under an earlier generation stays dead even
    // if the device is back. Such a request is neither recorded nor matched against faults.
    if (!device_.Plugged() || device_.Generation() != generation_) {
      error = ERROR_DEVICE_NOT_CONNECTED;
      return false;
    }
    const ScsiRequest r = Decode(code, in, inSize, out, outSize);
    // Recorded ahead of the faults, so a request that a fault fails still appears in the record.
    device_.Keep(r);
    // The command requests are matched by their opcode too.
    std::optional<uint8_t> opcode;
    // Left empty for requests that carry no CDB, so that 0x00 is not mistaken for a TEST UNIT
    // READY.
    if (r.cdbLength != 0) opcode = r.cdb[0];
    if (const FaultRule *fault =
            device_.Faults().Strike({.op = "ioctl", .code = code, .opcode = opcode})) {
      if (fault->unplug) device_.Unplug();
      // A rule that unplugs always fails the request, with its own error if it names one. A rule
      // with neither an error nor an unplug lets the request go on to the class rules.
      if (fault->error || fault->unplug) {
        error = fault->error.value_or(ERROR_DEVICE_NOT_CONNECTED);
        if (instrument::Tracing())
          instrument::Trace("DeviceIoControl", device_.Name() + " " + RequestName(code) +
                                                   " -> fault, error " + std::to_string(error));
        return false;
      }
    }
    const bool ok = rules_->Control(code, in, inSize, out, outSize, returned, error);
    if (instrument::Tracing()) {
      std::string detail = device_.Name() + " " + RequestName(code);
      if (r.cdbLength != 0) detail += " cdb " + instrument::Hex(r.cdb.data(), r.cdbLength);
      if (code == IOCTL_SCSISCAN_SET_TIMEOUT) detail += " " + std::to_string(r.timeout) + " s";
      detail += ok ? " -> ok" : " -> error " + std::to_string(error);
      instrument::Trace("DeviceIoControl", detail);
    }
    return ok;
  }

  bool Read(void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    return rules_->Read(buffer, length, transferred, error);
  }
  bool Write(const void *buffer, DWORD length, DWORD &transferred, DWORD &error) override {
    return rules_->Write(buffer, length, transferred, error);
  }

 private:
  // The fields of the request's record, for the device's record of requests.
  static ScsiRequest Decode(DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize) {
    // Code and sizes are recorded for every request. The other fields stay at their defaults when
    // the input is null or too short for its structure, so a malformed request is still recorded
    // without reading past its end.
    ScsiRequest r;
    r.code = code;
    r.inSize = inSize;
    r.outSize = outSize;
    if (in == nullptr) return r;
    if (code == IOCTL_SCSISCAN_SET_TIMEOUT && inSize >= sizeof(DWORD)) {
      std::memcpy(&r.timeout, in, sizeof(DWORD));
    } else if (code == IOCTL_SCSI_PASS_THROUGH_DIRECT &&
               inSize >= sizeof(SCSI_PASS_THROUGH_DIRECT)) {
      SCSI_PASS_THROUGH_DIRECT request;
      // Copied out instead of cast, since the caller's buffer need not be aligned for the
      // structure.
      std::memcpy(&request, in, sizeof request);
      r.length = request.Length;
      r.pathId = request.PathId;
      r.targetId = request.TargetId;
      r.lun = request.Lun;
      // The length is capped at the 16 bytes a CDB field holds: a request claiming 20 is recorded
      // as 16. The whole field is copied, including bytes beyond the claimed length.
      r.cdbLength = std::min<uint8_t>(request.CdbLength, 16);
      std::memcpy(r.cdb.data(), request.Cdb, sizeof request.Cdb);
      r.dataIn = request.DataIn;
      r.transferLength = request.DataTransferLength;
      r.timeOutValue = request.TimeOutValue;
      r.senseLength = request.SenseInfoLength;
      r.senseInfoOffset = request.SenseInfoOffset;
      r.data = request.DataBuffer;
    } else if (code == IOCTL_SCSISCAN_CMD && inSize >= sizeof(SCSISCAN_CMD)) {
      SCSISCAN_CMD request;
      std::memcpy(&request, in, sizeof request);
      r.length = request.Size;
      r.cdbLength = std::min<uint8_t>(request.CdbLength, 16);
      std::memcpy(r.cdb.data(), request.Cdb, sizeof request.Cdb);
      r.srbFlags = request.SrbFlags;
      r.transferLength = request.TransferLength;
      r.senseLength = request.SenseLength;
      // This request moves its data through the output buffer of the call, whereas the
      // pass-through request above carries a data pointer in its own structure. Here the pointers
      // are only noted, not followed.
      r.data = out;
      r.senseBuffer = request.pSenseBuffer;
    }
    return r;
  }

  ScsiClassDevice &device_;
  uint64_t generation_;
  std::unique_ptr<platform::DeviceHandle> rules_;
};

// The model is given the device's own fault list, the one the handles consult for "ioctl", so a
// single set of rules serves both levels.
ScsiClassDevice::ScsiClassDevice(int number, ScsiAddress address,
                                 std::optional<ScsiCapabilities> capabilities, bool passThrough,
                                 ScannerSetup scanner)
    : number_(number),
      address_(address),
      capabilities_(capabilities),
      passThrough_(passThrough),
      model_(std::move(scanner), &Faults()) {}

bool ScsiClassDevice::Answers(std::string_view path) const {
  return platform::ScsiScannerNumber(path) == static_cast<unsigned>(number_);
}

std::unique_ptr<platform::DeviceHandle> ScsiClassDevice::Open(DWORD &) {
  return std::make_unique<BenchScsiHandle>(*this);
}

// Returned by value and taken under the lock, so the caller can go through the list while other
// threads send requests.
std::vector<ScsiRequest> ScsiClassDevice::Requests() const {
  std::lock_guard lock(Mutex());
  return requests_.Items();
}

void ScsiClassDevice::ClearRequests() {
  std::lock_guard lock(Mutex());
  requests_.Clear();
}

void ScsiClassDevice::Keep(const ScsiRequest &request) {
  std::lock_guard lock(Mutex());
  requests_.Add(request);
}

ScsiAnswer ScsiClassDevice::Run(const uint8_t *cdb, uint8_t cdbLength, DataDirection direction,
                                uint8_t *data, uint32_t length) {
  // A CDB whose logical unit bits name another unit than this one finds no
  // such unit behind the target.
  const uint8_t lunBits = cdb[1] >> 5;
  if (lunBits == 0 || lunBits == address_.lun)
    return model_.Execute(cdb, cdbLength, direction, data, length);
  // This answer is built without the model, so the refused command neither changes the model's
  // pending sense nor starts its warm-up clock.
  ScsiAnswer answer;
  answer.status = kStatusCheckCondition;
  answer.sense[0] = 0x70;
  answer.sense[2] = kSenseIllegalRequestKey;
  answer.sense[7] = 10;
  answer.sense[12] = 0x25;  // logical unit not supported
  answer.senseLength = static_cast<uint32_t>(answer.sense.size());
  return answer;
}

namespace {

// Constructed during static initialisation, it supplies the kind's name, the keys the function
// below reads, the fault operation that BenchScsiHandle strikes, and the function that makes a
// device.
KindRegistration scsiKind(
    "scsi",
    {.keys = {"number", "port", "path", "target", "lun", "maxTransferLength", "maxPhysicalPages",
              "passThrough", "scanner"},
     .faultOps = {"ioctl"}},
    [](const nlohmann::json &entry) -> std::unique_ptr<BenchDevice> {
      const uint32_t number = entry.contains("number") ? NumberField(entry, "number") : 0;
      if (number > 15) throw std::invalid_argument("\"number\" must be 0..15");
      ScsiAddress address;
      address.port = ByteField(entry, "port", 0);
      address.path = ByteField(entry, "path", 0);
      address.target = ByteField(entry, "target", 0);
      address.lun = ByteField(entry, "lun", 0);
      std::optional<ScsiCapabilities> capabilities;
      // Either key is enough to give the device capabilities; the one left out keeps its default.
      // With neither, the capabilities request fails.
      if (entry.contains("maxTransferLength") || entry.contains("maxPhysicalPages")) {
        capabilities.emplace();
        if (entry.contains("maxTransferLength"))
          capabilities->maxTransferLength = NumberField(entry, "maxTransferLength");
        if (entry.contains("maxPhysicalPages"))
          capabilities->maxPhysicalPages = NumberField(entry, "maxPhysicalPages");
      }
      bool passThrough = true;
      if (entry.contains("passThrough")) {
        if (!entry["passThrough"].is_boolean())
          throw std::invalid_argument("\"passThrough\": true or false");
        passThrough = entry["passThrough"].get<bool>();
      }
      // A missing "scanner" becomes a JSON null, for which SetupFrom returns the default scanner:
      // no feeder and no warm-up.
      return std::make_unique<ScsiClassDevice>(
          static_cast<int>(number), address, capabilities, passThrough,
          ScannerModel::SetupFrom(entry.value("scanner", nlohmann::json())));
    });

}  // namespace

}  // namespace scn::bench
