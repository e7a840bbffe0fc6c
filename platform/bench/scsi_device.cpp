#include "platform/bench/scsi_device.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "platform/instrument/instrument.h"

namespace scn::bench {

namespace {

constexpr DWORD kDefaultClassTimeout = 60;  // seconds, until a handle sets its own
constexpr uint8_t kSrbStatusDataOverrun = 0x12;
constexpr uint8_t kSenseIllegalRequestKey = 0x5;

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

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

uint8_t ByteField(const nlohmann::json &entry, const char *name, uint8_t fallback) {
  if (!entry.contains(name)) return fallback;
  const uint32_t n = NumberFrom(entry[name]);
  if (n > 0xFF) throw std::invalid_argument(std::string("\"") + name + "\" must be 0..255");
  return static_cast<uint8_t>(n);
}

}  // namespace

// One open handle: it belongs to the device as it was when opened, and keeps
// the time-out the host set on it.
class ScsiClassHandle final : public platform::DeviceHandle {
 public:
  explicit ScsiClassHandle(ScsiClassDevice &device)
      : device_(device), generation_(device.Generation()) {}

  bool Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD &returned,
               DWORD &error) override {
    if (!device_.Plugged() || device_.Generation() != generation_) {
      error = ERROR_DEVICE_NOT_CONNECTED;
      return false;
    }
    return device_.Control(code, in, inSize, out, outSize, returned, error, timeout_);
  }

  // The class device moves data only through its command requests.
  bool Read(void *, DWORD, DWORD &transferred, DWORD &error) override {
    transferred = 0;
    error = ERROR_INVALID_FUNCTION;
    return false;
  }
  bool Write(const void *, DWORD, DWORD &transferred, DWORD &error) override {
    transferred = 0;
    error = ERROR_INVALID_FUNCTION;
    return false;
  }

 private:
  ScsiClassDevice &device_;
  uint64_t generation_;
  DWORD timeout_ = kDefaultClassTimeout;
};

ScsiClassDevice::ScsiClassDevice(int number, ScsiAddress address,
                                 std::optional<ScsiCapabilities> capabilities, bool passThrough,
                                 ScannerIdentity identity)
    : number_(number),
      address_(address),
      capabilities_(capabilities),
      passThrough_(passThrough),
      model_(std::move(identity), &Faults()) {}

bool ScsiClassDevice::Answers(std::string_view path) const {
  return EqualNoCase(path, "\\\\.\\SCANNER" + std::to_string(number_));
}

std::unique_ptr<platform::DeviceHandle> ScsiClassDevice::Open(DWORD &) {
  return std::make_unique<ScsiClassHandle>(*this);
}

bool ScsiClassDevice::Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize,
                              DWORD &returned, DWORD &error, DWORD &handleTimeout) {
  ScsiRequest r;
  r.code = code;
  r.inSize = inSize;
  r.outSize = outSize;
  // The command requests are matched by their opcode too.
  std::optional<uint8_t> opcode;
  if (code == IOCTL_SCSI_PASS_THROUGH_DIRECT && in != nullptr &&
      inSize >= sizeof(SCSI_PASS_THROUGH_DIRECT))
    opcode = static_cast<const SCSI_PASS_THROUGH_DIRECT *>(in)->Cdb[0];
  if (code == IOCTL_SCSISCAN_CMD && in != nullptr && inSize >= sizeof(SCSISCAN_CMD))
    opcode = static_cast<const SCSISCAN_CMD *>(in)->Cdb[0];

  bool ok = false;
  std::string outcome;
  if (const FaultRule *fault = Faults().Strike({.op = "ioctl", .code = code, .opcode = opcode})) {
    if (fault->unplug) Unplug();
    if (fault->error || fault->unplug) {
      error = fault->error.value_or(ERROR_DEVICE_NOT_CONNECTED);
      requests_.push_back(r);
      if (instrument::Tracing())
        instrument::Trace("DeviceIoControl",
              Name() + " " + RequestName(code) + " -> fault, error " + std::to_string(error));
      return false;
    }
  }

  switch (code) {
    case IOCTL_SCSISCAN_GET_INFO: {
      if (out == nullptr || outSize < sizeof(SCSISCAN_INFO)) {
        error = ERROR_INSUFFICIENT_BUFFER;
        break;
      }
      SCSISCAN_INFO info{};
      info.Size = sizeof info;
      info.PortNumber = address_.port;
      info.PathId = address_.path;
      info.TargetId = address_.target;
      info.Lun = address_.lun;
      const char adapter[] = "SCNBENCH";
      std::memcpy(info.AdapterName, adapter, sizeof adapter);
      std::memcpy(out, &info, sizeof info);
      returned = sizeof info;
      ok = true;
      break;
    }
    case IOCTL_SCSI_GET_CAPABILITIES: {
      if (!capabilities_) {
        error = ERROR_INVALID_FUNCTION;
        break;
      }
      if (out == nullptr || outSize < sizeof(IO_SCSI_CAPABILITIES)) {
        error = ERROR_INSUFFICIENT_BUFFER;
        break;
      }
      IO_SCSI_CAPABILITIES capabilities{};
      capabilities.Length = sizeof capabilities;
      capabilities.MaximumTransferLength = capabilities_->maxTransferLength;
      capabilities.MaximumPhysicalPages = capabilities_->maxPhysicalPages;
      std::memcpy(out, &capabilities, sizeof capabilities);
      returned = sizeof capabilities;
      ok = true;
      break;
    }
    case IOCTL_SCSISCAN_SET_TIMEOUT: {
      if (in == nullptr || inSize < sizeof(DWORD)) {
        error = ERROR_INVALID_PARAMETER;
        break;
      }
      std::memcpy(&r.timeout, in, sizeof(DWORD));
      handleTimeout = r.timeout;
      ok = true;
      break;
    }
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
      ok = PassThrough(r, in, inSize, out, outSize, returned, error);
      break;
    case IOCTL_SCSISCAN_CMD:
      ok = ClassCommand(r, in, inSize, out, outSize, returned, error);
      break;
    default:
      error = ERROR_INVALID_FUNCTION;
      break;
  }
  requests_.push_back(r);
  if (instrument::Tracing()) {
    std::string detail = Name() + " " + RequestName(code);
    if (r.cdbLength != 0) detail += " cdb " + instrument::Hex(r.cdb.data(), r.cdbLength);
    if (code == IOCTL_SCSISCAN_SET_TIMEOUT) detail += " " + std::to_string(r.timeout) + " s";
    detail += ok ? " -> ok" : " -> error " + std::to_string(error);
    instrument::Trace("DeviceIoControl", detail);
  }
  return ok;
}

ScsiAnswer ScsiClassDevice::Run(const uint8_t *cdb, uint8_t cdbLength, DataDirection direction,
                                uint8_t *data, uint32_t length) {
  // A CDB whose logical unit bits name another unit than this one finds no
  // such unit behind the target.
  const uint8_t lunBits = cdb[1] >> 5;
  if (lunBits == 0 || lunBits == address_.lun)
    return model_.Execute(cdb, cdbLength, direction, data, length);
  ScsiAnswer answer;
  answer.status = kStatusCheckCondition;
  answer.sense[0] = 0x70;
  answer.sense[2] = kSenseIllegalRequestKey;
  answer.sense[7] = 10;
  answer.sense[12] = 0x25;  // logical unit not supported
  answer.senseLength = static_cast<uint32_t>(answer.sense.size());
  return answer;
}

bool ScsiClassDevice::PassThrough(ScsiRequest &r, void *in, DWORD inSize, void *out, DWORD outSize,
                                  DWORD &returned, DWORD &error) {
  if (!passThrough_) {
    error = ERROR_NOT_SUPPORTED;
    return false;
  }
  // The port driver's checks: the record whole, in and out, its own size in
  // Length, a CDB that fits, a sense area inside the output buffer and clear
  // of the record.
  constexpr DWORD size = sizeof(SCSI_PASS_THROUGH_DIRECT);
  if (in == nullptr || out == nullptr || inSize < size || outSize < size) {
    error = ERROR_INVALID_PARAMETER;
    return false;
  }
  SCSI_PASS_THROUGH_DIRECT request;
  std::memcpy(&request, in, size);
  r.length = request.Length;
  r.pathId = request.PathId;
  r.targetId = request.TargetId;
  r.lun = request.Lun;
  r.cdbLength = request.CdbLength;
  std::memcpy(r.cdb.data(), request.Cdb, sizeof request.Cdb);
  r.dataIn = request.DataIn;
  r.transferLength = request.DataTransferLength;
  r.timeOutValue = request.TimeOutValue;
  r.senseLength = request.SenseInfoLength;
  r.senseInfoOffset = request.SenseInfoOffset;
  r.data = request.DataBuffer;
  if (request.Length != size || request.CdbLength == 0 || request.CdbLength > 16 ||
      request.DataIn > SCSI_IOCTL_DATA_UNSPECIFIED) {
    error = ERROR_INVALID_PARAMETER;
    return false;
  }
  if (request.SenseInfoLength != 0 &&
      (request.SenseInfoOffset < size ||
       static_cast<uint64_t>(request.SenseInfoOffset) + request.SenseInfoLength > outSize)) {
    error = ERROR_INVALID_PARAMETER;
    return false;
  }
  DataDirection direction = DataDirection::None;
  if (request.DataIn == SCSI_IOCTL_DATA_IN) direction = DataDirection::In;
  if (request.DataIn == SCSI_IOCTL_DATA_OUT) direction = DataDirection::Out;
  if (direction != DataDirection::None && request.DataTransferLength != 0) {
    if (request.DataBuffer == nullptr) {
      error = ERROR_INVALID_USER_BUFFER;
      return false;
    }
    if (capabilities_ && request.DataTransferLength > capabilities_->maxTransferLength) {
      error = ERROR_INVALID_PARAMETER;
      return false;
    }
  }
  ScsiAnswer answer = Run(request.Cdb, request.CdbLength, direction,
                          static_cast<uint8_t *>(request.DataBuffer), request.DataTransferLength);
  if (answer.srbStatus) {
    const uint8_t srb = *answer.srbStatus & 0x3F;
    if (srb != SRB_STATUS_SUCCESS && srb != kSrbStatusDataOverrun) {
      error = ERROR_IO_DEVICE;
      return false;
    }
    answer.status = kStatusGood;
  }
  // The answer goes back into the caller's record, in place.
  auto *reply = static_cast<uint8_t *>(out);
  if (out != in) std::memcpy(out, in, size);
  auto *replyRecord = static_cast<SCSI_PASS_THROUGH_DIRECT *>(out);
  replyRecord->ScsiStatus = answer.status;
  replyRecord->DataTransferLength = direction == DataDirection::None ? 0 : answer.transferred;
  if (answer.status == kStatusCheckCondition && request.SenseInfoLength != 0) {
    const uint32_t n = std::min<uint32_t>(request.SenseInfoLength, answer.senseLength);
    std::memcpy(reply + request.SenseInfoOffset, answer.sense.data(),
                std::min<size_t>(n, answer.sense.size()));
    replyRecord->SenseInfoLength = static_cast<uint8_t>(n);
  } else {
    replyRecord->SenseInfoLength = 0;
  }
  returned = outSize;
  return true;
}

bool ScsiClassDevice::ClassCommand(ScsiRequest &r, void *in, DWORD inSize, void *out, DWORD outSize,
                                   DWORD &returned, DWORD &error) {
  // The class driver's checks: the record whole with its own size, a CDB that
  // fits, a status byte to fill, and an output buffer for the data phase.
  if (in == nullptr || inSize < sizeof(SCSISCAN_CMD)) {
    error = ERROR_INVALID_PARAMETER;
    return false;
  }
  SCSISCAN_CMD request;
  std::memcpy(&request, in, sizeof request);
  r.length = request.Size;
  r.cdbLength = request.CdbLength;
  std::memcpy(r.cdb.data(), request.Cdb, sizeof request.Cdb);
  r.srbFlags = request.SrbFlags;
  r.transferLength = request.TransferLength;
  r.senseLength = request.SenseLength;
  r.data = out;
  r.senseBuffer = request.pSenseBuffer;
  if (request.Size != sizeof(SCSISCAN_CMD) || request.CdbLength == 0 || request.CdbLength > 16 ||
      request.pSrbStatus == nullptr) {
    error = ERROR_INVALID_PARAMETER;
    return false;
  }
  DataDirection direction = DataDirection::None;
  if ((request.SrbFlags & (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)) == SRB_FLAGS_DATA_IN)
    direction = DataDirection::In;
  if ((request.SrbFlags & (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)) == SRB_FLAGS_DATA_OUT)
    direction = DataDirection::Out;
  if (direction != DataDirection::None && request.TransferLength != 0) {
    if (out == nullptr) {
      error = ERROR_INVALID_USER_BUFFER;
      return false;
    }
    if (request.TransferLength > outSize ||
        (capabilities_ && request.TransferLength > capabilities_->maxTransferLength)) {
      error = ERROR_INVALID_PARAMETER;
      return false;
    }
  }
  ScsiAnswer answer = Run(request.Cdb, request.CdbLength, direction, static_cast<uint8_t *>(out),
                          request.TransferLength);
  uint8_t srb = SRB_STATUS_SUCCESS;
  if (answer.srbStatus) {
    srb = *answer.srbStatus;
  } else if (answer.status != kStatusGood) {
    srb = SRB_STATUS_ERROR;
  } else if (direction != DataDirection::None && answer.transferred < request.TransferLength) {
    srb = kSrbStatusDataOverrun;  // an underrun, as the port reports it
  }
  const bool autosense = answer.status == kStatusCheckCondition && request.SenseLength != 0 &&
                         request.pSenseBuffer != nullptr;
  if (autosense) {
    const uint32_t n = std::min<uint32_t>(
        {request.SenseLength, answer.senseLength, static_cast<uint32_t>(answer.sense.size())});
    std::memcpy(request.pSenseBuffer, answer.sense.data(), n);
    if (!answer.srbStatus) srb |= SRB_STATUS_AUTOSENSE_VALID;
  }
  *request.pSrbStatus = srb;
  returned = direction == DataDirection::In ? answer.transferred : 0;
  return true;
}

namespace {

KindRegistration scsiKind("scsi", [](const nlohmann::json &entry) -> std::unique_ptr<BenchDevice> {
  const uint32_t number = entry.contains("number") ? NumberFrom(entry["number"]) : 0;
  if (number > 15) throw std::invalid_argument("\"number\" must be 0..15");
  ScsiAddress address;
  address.port = ByteField(entry, "port", 0);
  address.path = ByteField(entry, "path", 0);
  address.target = ByteField(entry, "target", 0);
  address.lun = ByteField(entry, "lun", 0);
  std::optional<ScsiCapabilities> capabilities;
  if (entry.contains("maxTransferLength") || entry.contains("maxPhysicalPages")) {
    capabilities.emplace();
    if (entry.contains("maxTransferLength"))
      capabilities->maxTransferLength = NumberFrom(entry["maxTransferLength"]);
    if (entry.contains("maxPhysicalPages"))
      capabilities->maxPhysicalPages = NumberFrom(entry["maxPhysicalPages"]);
  }
  const bool passThrough = entry.value("passThrough", true);
  return std::make_unique<ScsiClassDevice>(
      static_cast<int>(number), address, capabilities, passThrough,
      ScannerModel::IdentityFrom(entry.value("scanner", nlohmann::json())));
});

}  // namespace

}  // namespace scn::bench
