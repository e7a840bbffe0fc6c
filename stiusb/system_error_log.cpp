/*
 * Writes a failure line under the best device name at hand: model with unit, else deviceName, else
 * localName, or none without a device. The system error is fetched before logging, which could
 * replace it.
 */
#include "stiusb/system_error_log.h"

namespace scn {

void LogSystemErrorForDevice(LogCallback log, const char *fallback, const DeviceLabel *device,
                             int level, const char *text) {
  char message[kMessageTextSize];
  const DWORD code = FetchSystemErrorText(fallback, message);
  const int number = static_cast<int>(code);
  if (device == nullptr) {
    log(level, "SP_USB %s (%d) '%s'", text, number, message);
    return;
  }
  const Dev_Desc_t &d = *device->descriptor;
  if (d.model[0] != '\0') {
    log(level, "SP_USB %s %s_%d %s (%d)'%s'", d.deviceName, d.model, static_cast<int>(d.unit),
        text, number, message);
  } else if (d.deviceName[0] != '\0') {
    log(level, "SP_USB %s %s (%d)'%s'", d.deviceName, text, number, message);
  } else {
    // Before a probe has filled the descriptor, localName is what remains; it is wide, hence %S.
    log(level, "SP_USB %S %s (%d)'%s'", device->localName, text, number, message);
  }
}

}  // namespace scn
