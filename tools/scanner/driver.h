// A scanner library loaded by file name, reached through its C entry points.
#pragma once

#include <string>

#include "scn/scn.h"

namespace scn::tools {

struct Driver {
  void *module = nullptr;
  void *(SCN_CALL *OpenDriver)(LogCallback) = nullptr;
  int(SCN_CALL *CloseDriver)(void *) = nullptr;
  int(SCN_CALL *ConfigureDriver)(void *, SCN_ULONG, int, void *, SCN_ULONG) = nullptr;
  int(SCN_CALL *GetNextDevice)(void *, int, Dev_Desc_t *) = nullptr;
  int(SCN_CALL *OpenDevice)(void *, Dev_Desc_t *) = nullptr;
  int(SCN_CALL *CloseDevices)(void *) = nullptr;
  int(SCN_CALL *Cmd)(void *, Command_t *) = nullptr;
};

// Loads the library and finds its entry points; false with the reason in error.
bool LoadDriver(const std::string &file, Driver &driver, std::string &error);
void UnloadDriver(Driver &driver);

// Whether the session, served by a recording replayed (SCN_BENCH naming one),
// has left it: a request differed from the recorded one. line receives the
// platform's first line that said where. False where no replay serves it.
bool ReplayDiverged(const Driver &driver, std::string &line);

// Whether every request of a recording replayed was asked for; unused
// receives the first left ("FILE:LINE: ..."). True where no replay serves.
bool ReplayUsedUp(const Driver &driver, std::string &unused);

// A filter that passes only devices with named's whole identity: vendor,
// product, revision and model each exactly, serial and unit.
Dev_Desc_t ExactFilter(const Dev_Desc_t &named);

// The name of a result code ("SCN_E_HANDLE"), or the number as text.
std::string ResultName(int code);

}  // namespace scn::tools
