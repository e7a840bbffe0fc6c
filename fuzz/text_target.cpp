// What a device and the system send into descriptors and log lines: INQUIRY
// answers of any length and content through the descriptor routines, device
// paths and names of any bytes, UTF-16 friendly names with lone surrogates,
// system message texts with control and national bytes, all formatted as a
// host formats the libraries' lines.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "frame/log.h"
#include "stiusb/system_error_log.h"
#include "frame/text.h"
#include "logformat/logformat.h"
#include "platform/instrument/instrument.h"
#include "support.h"

namespace {

using namespace scn;
using scn::fuzz::Require;

// The message buffer of a system-error line holds no control byte below 32 and
// no byte from 0x80 up (DEL is left as the system gave it).
void SCN_CALL CheckSystemLine(int, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list copy;
  va_copy(copy, ap);
  const std::string line = tools::FormatLogLine(format, copy);
  va_end(copy);
  Require(!line.empty(), "an empty log line");
  // The message is the last argument of every form.
  const char *message = nullptr;
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      p += 3;
      va_arg(ap, unsigned long long);
    } else if (*p == 'd') {
      va_arg(ap, int);
    } else if (*p == 'S') {
      va_arg(ap, const char16_t *);
    } else if (*p == 's') {
      message = va_arg(ap, const char *);
    }
  }
  va_end(ap);
  Require(message != nullptr, "no message text");
  Require(std::strlen(message) < kMessageTextSize, "message text too long");
  for (const char *c = message; *c != '\0'; ++c)
    Require(static_cast<signed char>(*c) >= 32, "a control or national byte in the message text");
}

// A text routine into a destination of exactly its size, so that a write past
// it is caught; the result must be terminated inside.
void IntoSmallField(fuzz::Input &in) {
  const size_t size = 1 + in.Byte() % 40;
  std::vector<char> destination(size, 0);
  const std::vector<uint8_t> source = in.Bytes(in.Byte() % 48);
  std::vector<char> text(source.begin(), source.end());
  text.push_back('\0');
  const size_t n = source.empty() ? 0 : in.Byte() % (source.size() + 1);
  switch (in.Byte() % 3) {
    case 0:
      TrimCopy(destination, source.data(), n);
      break;
    case 1:
      destination[0] = '\0';
      AppendJoined(destination, text.data(), n, in.Byte() & 1);
      AppendJoined(destination, text.data(), source.size(), in.Byte() & 1);
      break;
    case 2:
      CopyText(destination, text.data(), n);
      break;
  }
  Require(std::memchr(destination.data(), 0, destination.size()) != nullptr,
          "a text routine left its destination unterminated");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);

  // An INQUIRY answer of any length (the rest of the 64 bytes stays zero).
  uint8_t inquiry[kInquiryLength] = {};
  const std::vector<uint8_t> answer = in.Bytes(in.Byte() % (kInquiryLength + 1));
  std::copy(answer.begin(), answer.end(), inquiry);
  Dev_Desc_t d{};
  FillDescriptorFromInquiry(d, inquiry);
  // A device name cut from a path as the transports do it.
  char path[64] = {};
  const std::vector<uint8_t> pathBytes = in.Bytes(in.Byte() % 64);
  std::copy(pathBytes.begin(), pathBytes.end(), path);
  TrimCopy(d.deviceName, path + 4, 32);
  fuzz::CheckDescriptor(d);

  // A friendly name of any UTF-16 units, terminated within its 128.
  char16_t localName[128] = {};
  const size_t units = in.Byte() % 128;
  for (size_t i = 0; i < units; ++i) localName[i] = static_cast<char16_t>(in.Word());
  localName[units] = 0;

  uint64_t serial = 0;
  std::memcpy(&serial, d.serial, sizeof serial);
  fuzz::FormatLog(5, "SP_SCSI: %s %s is open (%s)", d.deviceName, d.model, "Spti");
  fuzz::FormatLog(5, "SP_QZUSB Device %s %s (%s) is open", d.vendor, d.product, d.deviceName);
  fuzz::FormatLog(5, "SP_USB %s %s_%d %I64x found", d.deviceName, d.model, int{d.unit},
                  static_cast<unsigned long long>(serial));

  // A system message text of any bytes for the error being logged.
  const std::string message = in.Text(120);
  const DWORD code = in.Dword();
  instrument::OverrideMessageText(code, message.c_str());
  SetLastError(code);
  LogSystemError(CheckSystemLine, "'???^", SCN_LOG_SYSTEM_ERROR, "SP_SCSI: IO Error");
  const DeviceLabel label{&d, localName};
  if (in.Byte() & 1) {
    d.model[0] = '\0';
    if (in.Byte() & 1) d.deviceName[0] = '\0';
  }
  SetLastError(code);
  LogSystemErrorForDevice(CheckSystemLine, "?????", &label, SCN_LOG_PHASE_ERROR,
                          "Write CDB Failed");
  SetLastError(code);
  LogSystemErrorForDevice(CheckSystemLine, "?????", nullptr, SCN_LOG_SYSTEM_ERROR,
                          "GetDeviceList failed or empty");
  instrument::OverrideMessageText(code, nullptr);

  while (!in.Empty()) IntoSmallField(in);
  return 0;
}
