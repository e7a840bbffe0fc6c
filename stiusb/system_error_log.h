// SP_USB's form of a failed system request's log line: the library's name,
// then the device as its lines name it (when one is given), the text, the
// system error code and its message.
#pragma once

#include "frame/log.h"

namespace scn {

// The device as SP_USB's failure lines name it.
struct DeviceLabel {
  const Dev_Desc_t *descriptor;
  const SCN_WCHAR *localName;
};

void LogSystemErrorForDevice(LogCallback log, const char *fallback, const DeviceLabel *device,
                             int level, const char *text);

}  // namespace scn
