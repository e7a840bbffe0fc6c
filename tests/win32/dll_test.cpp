// A Windows host of the tests' own, of the same width as the DLLs it tests
// (32-bit or 64-bit). It loads SP_SCSI.dll, SP_QZUSB.dll and SP_USB.dll by file
// name as a host application does, finds every entry point under both of its
// names and drives the libraries on the system it runs on (Windows, or Wine on
// the build machine), where no scanner is attached: the version query against
// the real version resource, the instance lines, the argument checks and a
// scan that finds nothing. Prints one line per case and closes with
// "N passed, N failed".
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "logformat/logformat.h"
#include "scn/scn.h"

namespace {

// What differs between a 32-bit and a 64-bit host: the record layouts it
// compiles against and the names an MSVC compiler of its width gives the
// header's C++ declarations.
struct HostWidth {
  const char *name;
  size_t pointer, command, commandData, commandTimeout, commandSense;
};
#if defined(_WIN64)
constexpr HostWidth kWidth{"64-bit", 8, 64, 32, 40, 44};
#define SCN_DECORATED(name32, name64) name64
#else
constexpr HostWidth kWidth{"32-bit", 4, 52, 28, 32, 36};
#define SCN_DECORATED(name32, name64) name32
#endif
static_assert(sizeof(void *) == kWidth.pointer);
static_assert(sizeof(Command_t) == kWidth.command &&
              offsetof(Command_t, data) == kWidth.commandData &&
              offsetof(Command_t, timeout) == kWidth.commandTimeout &&
              offsetof(Command_t, sense) == kWidth.commandSense);
static_assert(sizeof(Dev_Desc_t) == 245 && offsetof(Dev_Desc_t, deviceName) == 141 &&
              offsetof(Dev_Desc_t, maxTransfer) == 173);

// ---- a small test runner ----------------------------------------------------

int caseFailures = 0;  // failed checks in the running case

void Fail(int line, const std::string &what) {
  ++caseFailures;
  std::printf("    line %d: %s\n", line, what.c_str());
}

std::string Show(long long v) { return std::to_string(v); }
std::string Show(const std::string &v) { return "\"" + v + "\""; }

template <class A, class B>
void CheckEqual(const A &actual, const B &expected, const char *text, int line) {
  if (!(actual == expected))
    Fail(line, std::string(text) + ": " + Show(actual) + " != " + Show(expected));
}

#define CHECK(condition) ((condition) ? void() : Fail(__LINE__, "CHECK(" #condition ") failed"))
#define CHECK_EQ(actual, expected) \
  CheckEqual((actual), (expected), #actual " == " #expected, __LINE__)

// ---- what a host sees of the libraries ---------------------------------------

// The entry points, bound under one of their two names.
struct EntryPoints {
  decltype(&cSCN_H_OpenDriver) openDriver;
  decltype(&cSCN_H_CloseDriver) closeDriver;
  decltype(&cSCN_H_ConfigureDriver) configureDriver;
  decltype(&cSCN_H_GetNextDevice) getNextDevice;
  decltype(&cSCN_H_OpenDevice) openDevice;
  decltype(&cSCN_H_CloseDevices) closeDevices;
  decltype(&cSCN_H_CMD) cmd;
};

struct EntryNames {
  const char *openDriver, *closeDriver, *configureDriver, *getNextDevice, *openDevice,
      *closeDevices, *cmd;
};

// The names an MSVC compiler of the host's width gives the header's C++
// declarations, and the C twins.
constexpr EntryNames kDecorated{
    SCN_DECORATED("?SCN_H_OpenDriver@@YAPAXP6AXHPBDZZ@Z", "?SCN_H_OpenDriver@@YAPEAXP6AXHPEBDZZ@Z"),
    SCN_DECORATED("?SCN_H_CloseDriver@@YAHPAX@Z", "?SCN_H_CloseDriver@@YAHPEAX@Z"),
    SCN_DECORATED("?SCN_H_ConfigureDriver@@YAHPAXKH0K@Z", "?SCN_H_ConfigureDriver@@YAHPEAXKH0K@Z"),
    SCN_DECORATED("?SCN_H_GetNextDevice@@YAHPAXHPAUDev_Desc_t@@@Z",
                  "?SCN_H_GetNextDevice@@YAHPEAXHPEAUDev_Desc_t@@@Z"),
    SCN_DECORATED("?SCN_H_OpenDevice@@YAHPAXPAUDev_Desc_t@@@Z",
                  "?SCN_H_OpenDevice@@YAHPEAXPEAUDev_Desc_t@@@Z"),
    SCN_DECORATED("?SCN_H_CloseDevices@@YAHPAX@Z", "?SCN_H_CloseDevices@@YAHPEAX@Z"),
    SCN_DECORATED("?SCN_H_CMD@@YAHPAXPAUCommand_t@@@Z", "?SCN_H_CMD@@YAHPEAXPEAUCommand_t@@@Z")};
constexpr EntryNames kTwins{"cSCN_H_OpenDriver",
                            "cSCN_H_CloseDriver",
                            "cSCN_H_ConfigureDriver",
                            "cSCN_H_GetNextDevice",
                            "cSCN_H_OpenDevice",
                            "cSCN_H_CloseDevices",
                            "cSCN_H_CMD"};
constexpr const char *kConfigureDriverName =
    SCN_DECORATED("?ConfigureDriver@@YAHPAUHDRVHANDLE@@KHPAXK@Z",
                  "?ConfigureDriver@@YAHPEAUHDRVHANDLE@@KHPEAXK@Z");
using ConfigureDriverFunction = decltype(&ConfigureDriver);

template <class F>
bool Bind(HMODULE module, const char *name, F &function) {
  function = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
  return function != nullptr;
}

bool Bind(HMODULE module, const EntryNames &names, EntryPoints &api) {
  bool all = true;
  all &= Bind(module, names.openDriver, api.openDriver);
  all &= Bind(module, names.closeDriver, api.closeDriver);
  all &= Bind(module, names.configureDriver, api.configureDriver);
  all &= Bind(module, names.getNextDevice, api.getNextDevice);
  all &= Bind(module, names.openDevice, api.openDevice);
  all &= Bind(module, names.closeDevices, api.closeDevices);
  all &= Bind(module, names.cmd, api.cmd);
  return all;
}

// What differs between the libraries, as a host observes it here.
struct LibraryCase {
  const char *file;
  uint32_t version;
  const char *versionText;
  const char *created;
  const char *closed;
  bool configureDriverTestsHandle;
  // A scan on a system without scanners: the failed system request it logs
  // first (its text and format), if any, then the no-scanner line.
  const char *failedRequest;
  const char *failedRequestFormat;
  const char *messageFallback;
  const char *noScanner;
  int32_t commandWithoutDevice;  // a command before any device was opened
};

constexpr LibraryCase kLibraries[] = {
    {"SP_SCSI.dll", 0x02000001, "2, 0, 0, 1", "SP_SCSI: Instance created ",
     "SP_SCSI: Instance closed ", false, nullptr, nullptr, nullptr, "SP_SCSI: no Scanner found",
     SCN_E_DEVICE_LOST},
    {"SP_QZUSB.dll", 0x02000002, "2, 0, 0, 2", "SP_QZUSB Instance created ",
     "SP_QZUSB Instance closed ", true, nullptr, nullptr, nullptr, "SP_QZUSB no Scanner found",
     SCN_E_DEVICE_LOST},
    // The still-image framework is there, but lists no device.
    {"SP_USB.dll", 0x02000007, "2, 0, 0, 7", "SP_USB Instance created ", "SP_USB Instance closed ",
     true, "GetDeviceList failed or empty", "SP_USB %s (%d) '%s'", "?????",
     "SP_USB    no Scanner found", SCN_E_TRANSFER},
};

struct Library {
  const LibraryCase *data;
  HMODULE module;
  EntryPoints decorated;
  EntryPoints twins;
  ConfigureDriverFunction configureDriver;
};

// ---- the log callback --------------------------------------------------------

struct LogLine {
  int level;
  std::string format;
  std::string text;
};
std::vector<LogLine> logged;

void SCN_CALL Record(int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  logged.push_back({level, format != nullptr ? format : "", scn::tools::FormatLogLine(format, ap)});
  va_end(ap);
}

void CheckLog(const std::vector<LogLine> &expected, int line) {
  bool same = logged.size() == expected.size();
  for (size_t i = 0; same && i < expected.size(); ++i)
    same = logged[i].level == expected[i].level && logged[i].text == expected[i].text &&
           (expected[i].format.empty() || logged[i].format == expected[i].format);
  if (same) return;
  std::string what = "log lines differ; logged:";
  for (const LogLine &l : logged) what += "\n      [" + Show(l.level) + "] " + Show(l.text);
  what += "\n    expected:";
  for (const LogLine &l : expected) what += "\n      [" + Show(l.level) + "] " + Show(l.text);
  Fail(line, what);
}
#define CHECK_LOG(...) CheckLog(__VA_ARGS__, __LINE__)

// The system's message text for code, as a failed request is logged: control
// characters and bytes from 0x80 on become blanks; the fallback without a text.
std::string CleanSystemText(DWORD code, const char *fallback) {
  char text[80] = {};
  if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, text, sizeof text, nullptr) == 0)
    return fallback;
  for (char *p = text; *p != '\0'; ++p)
    if (static_cast<signed char>(*p) < 32) *p = ' ';
  return text;
}

Dev_Desc_t AnyDevice() {
  Dev_Desc_t d{};
  d.size = sizeof d;
  return d;
}

Command_t TestUnitReady(int32_t cdbLength) {
  Command_t c{};
  c.cdbLength = cdbLength;
  c.timeout = 10;
  return c;
}

// ---- the cases ---------------------------------------------------------------

void Exports(const Library &lib) {
  EntryPoints api{};
  CHECK(Bind(lib.module, kDecorated, api));
  CHECK(Bind(lib.module, kTwins, api));
  ConfigureDriverFunction configure = nullptr;
  CHECK(Bind(lib.module, kConfigureDriverName, configure));
  // ConfigureDriver has no twin, and nothing but the entry points is exported.
  for (const char *name : {"cConfigureDriver", "ConfigureDriver", "_Z17SCN_H_CloseDriverPv",
                           "SCN_H_CloseDriver", "DllMain", "DllMain@12"})
    if (GetProcAddress(lib.module, name) != nullptr) Fail(__LINE__, std::string("exports ") + name);
}

void VersionResource(const Library &lib) {
  char path[MAX_PATH] = {};
  CHECK(GetModuleFileNameA(lib.module, path, sizeof path) > 0);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  CHECK(size > 0);
  std::vector<char> block(size);
  CHECK(GetFileVersionInfoA(path, 0, size, block.data()));
  void *value = nullptr;
  UINT length = 0;
  CHECK(VerQueryValueA(block.data(), "\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO));
  if (value == nullptr) return;
  const auto *fixed = static_cast<const VS_FIXEDFILEINFO *>(value);
  const DWORD ms = (lib.data->version >> 24) << 16 | (lib.data->version >> 16 & 0xFF);
  const DWORD ls = (lib.data->version >> 8 & 0xFF) << 16 | (lib.data->version & 0xFF);
  CHECK_EQ(fixed->dwSignature, 0xFEEF04BDul);
  CHECK_EQ(fixed->dwFileVersionMS, ms);
  CHECK_EQ(fixed->dwFileVersionLS, ls);
  CHECK_EQ(fixed->dwProductVersionMS, ms);
  CHECK_EQ(fixed->dwProductVersionLS, ls);
  CHECK(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length) && length >= 4);
  if (value == nullptr) return;
  const auto *translation = static_cast<const WORD *>(value);
  for (const char *name : {"ProductVersion", "FileVersion"}) {
    char key[64];
    std::snprintf(key, sizeof key, "\\StringFileInfo\\%04x%04x\\%s", translation[0], translation[1],
                  name);
    value = nullptr;
    CHECK(VerQueryValueA(block.data(), key, &value, &length));
    CHECK_EQ(std::string(value != nullptr ? static_cast<const char *>(value) : ""),
             std::string(lib.data->versionText));
  }
}

void VersionQuery(const Library &lib) {
  void *handle = lib.decorated.openDriver(nullptr);
  CHECK(handle != nullptr);
  if (handle == nullptr) return;
  auto *asHandle = static_cast<HDRVHANDLE *>(handle);
  for (SCN_ULONG size : {4ul, 8ul}) {
    uint8_t answers[3][8];
    std::memset(answers, 0xAA, sizeof answers);
    CHECK_EQ(lib.decorated.configureDriver(handle, 0, 0, answers[0], size), SCN_OK);
    CHECK_EQ(lib.twins.configureDriver(handle, 0, 0, answers[1], size), SCN_OK);
    CHECK_EQ(lib.configureDriver(asHandle, 0, 0, answers[2], size), SCN_OK);
    for (const auto &answer : answers) {
      uint32_t version = 0;
      std::memcpy(&version, answer, 4);
      CHECK_EQ(version, lib.data->version);
      CHECK_EQ(answer[4] + answer[5] + answer[6] + answer[7], 4 * 0xAA);  // only 4 bytes written
    }
  }
  CHECK_EQ(lib.decorated.closeDriver(handle), SCN_OK);
}

void InstanceLines(const Library &lib) {
  for (const EntryPoints *api : {&lib.decorated, &lib.twins}) {
    logged.clear();
    void *handle = api->openDriver(Record);
    CHECK(handle != nullptr);
    CHECK_LOG({{SCN_LOG_INSTANCE, lib.data->created, lib.data->created}});
    if (handle == nullptr) continue;
    CHECK_EQ(api->closeDriver(handle), SCN_OK);
    CHECK_LOG({{SCN_LOG_INSTANCE, lib.data->created, lib.data->created},
               {SCN_LOG_INSTANCE, lib.data->closed, lib.data->closed}});
    // Without a callback the instance works the same and logs nowhere.
    handle = api->openDriver(nullptr);
    CHECK(handle != nullptr);
    uint32_t version = 0;
    CHECK_EQ(api->configureDriver(handle, 0, 0, &version, sizeof version), SCN_OK);
    CHECK_EQ(version, lib.data->version);
    CHECK_EQ(api->closeDriver(handle), SCN_OK);
  }
}

void ArgumentChecks(const Library &lib) {
  for (const EntryPoints *api : {&lib.decorated, &lib.twins}) {
    logged.clear();
    Dev_Desc_t any = AnyDevice();
    Command_t command = TestUnitReady(6);
    uint32_t answer = 0xAAAAAAAA;
    CHECK_EQ(api->closeDriver(nullptr), SCN_E_HANDLE);
    CHECK_EQ(api->closeDevices(nullptr), SCN_E_HANDLE);
    CHECK_EQ(api->openDevice(nullptr, nullptr), SCN_E_HANDLE);
    CHECK_EQ(api->openDevice(nullptr, &any), SCN_E_HANDLE);
    CHECK_EQ(api->getNextDevice(nullptr, 1, nullptr), SCN_E_HANDLE);
    CHECK_EQ(api->getNextDevice(nullptr, 1, &any), SCN_E_HANDLE);
    CHECK_EQ(api->cmd(nullptr, nullptr), SCN_E_HANDLE);
    CHECK_EQ(api->cmd(nullptr, &command), SCN_E_HANDLE);
    CHECK_EQ(api->configureDriver(nullptr, 0, 0, &answer, 4), SCN_E_HANDLE);
    CHECK_EQ(answer, 0xAAAAAAAAu);
    CHECK_LOG({});

    void *handle = api->openDriver(Record);
    CHECK(handle != nullptr);
    if (handle == nullptr) continue;
    logged.clear();
    // Refused configuration requests leave the buffer alone, under all three names.
    struct Refused {
      SCN_ULONG request;
      int option;
      bool buffer;
      SCN_ULONG size;
    };
    for (const Refused &r : {Refused{0, 0, false, 4}, Refused{0, 0, true, 3},
                             Refused{0, 1, true, 4}, Refused{1, 0, true, 4}}) {
      void *buffer = r.buffer ? &answer : nullptr;
      CHECK_EQ(api->configureDriver(handle, r.request, r.option, buffer, r.size),
               SCN_E_UNSUPPORTED);
      CHECK_EQ(lib.configureDriver(static_cast<HDRVHANDLE *>(handle), r.request, r.option, buffer,
                                   r.size),
               SCN_E_UNSUPPORTED);
      CHECK_EQ(answer, 0xAAAAAAAAu);
    }
    CHECK_EQ(api->cmd(handle, nullptr), SCN_E_PARAM);
    for (int32_t length : {0, 17, -1}) {
      command = TestUnitReady(length);
      CHECK_EQ(api->cmd(handle, &command), SCN_E_PARAM);
    }
    CHECK_EQ(api->closeDevices(handle), SCN_OK);  // nothing open
    CHECK_LOG({});
    command = TestUnitReady(16);  // runs, and finds no device
    CHECK_EQ(api->cmd(handle, &command), lib.data->commandWithoutDevice);
    CHECK_EQ(api->closeDriver(handle), SCN_OK);
    logged.clear();
    // A closed handle is no instance any more: refused, a second close included.
    CHECK_EQ(api->closeDriver(handle), SCN_E_HANDLE);
    CHECK_EQ(api->cmd(handle, &command), SCN_E_HANDLE);
    CHECK_EQ(api->getNextDevice(handle, 1, &any), SCN_E_HANDLE);
    CHECK_EQ(api->openDevice(handle, &any), SCN_E_HANDLE);
    CHECK_EQ(api->closeDevices(handle), SCN_E_HANDLE);
    CHECK_EQ(api->configureDriver(handle, 0, 0, &answer, 4), SCN_E_HANDLE);
    CHECK_EQ(answer, 0xAAAAAAAAu);
    CHECK_LOG({});
  }
  // ConfigureDriver answers a null handle in SP_SCSI only.
  uint32_t answer = 0xAAAAAAAA;
  const int result = lib.configureDriver(nullptr, 0, 0, &answer, sizeof answer);
  if (lib.data->configureDriverTestsHandle) {
    CHECK_EQ(result, SCN_E_HANDLE);
    CHECK_EQ(answer, 0xAAAAAAAAu);
  } else {
    CHECK_EQ(result, SCN_OK);
    CHECK_EQ(answer, lib.data->version);
  }
}

void ScanWithoutScanners(const Library &lib) {
  void *handle = lib.decorated.openDriver(Record);
  CHECK(handle != nullptr);
  if (handle == nullptr) return;
  logged.clear();
  Dev_Desc_t any = AnyDevice();
  CHECK_EQ(lib.decorated.getNextDevice(handle, 1, &any), 0);
  std::vector<LogLine> expected;
  if (lib.data->failedRequest != nullptr) {
    // The code is whatever the system left as the last error; the text must be
    // the system's own for that code.
    long code = -1;
    const size_t at =
        logged.empty() ? std::string::npos : logged[0].text.find(lib.data->failedRequest);
    if (at != std::string::npos)
      std::sscanf(logged[0].text.c_str() + at + std::strlen(lib.data->failedRequest), " (%ld)",
                  &code);
    expected.push_back(
        {SCN_LOG_SYSTEM_ERROR, lib.data->failedRequestFormat,
         scn::tools::FormatLogLineV(
             lib.data->failedRequestFormat, lib.data->failedRequest, static_cast<int>(code),
             CleanSystemText(static_cast<DWORD>(code), lib.data->messageFallback).c_str())});
  }
  expected.push_back({SCN_LOG_PROGRESS, lib.data->noScanner, lib.data->noScanner});
  CHECK_LOG(expected);
  // Nothing to open, under either name.
  any = AnyDevice();
  CHECK_EQ(lib.decorated.openDevice(handle, &any), SCN_E_HANDLE);
  CHECK_EQ(lib.twins.openDevice(handle, &any), SCN_E_HANDLE);
  CHECK_EQ(lib.twins.getNextDevice(handle, 1, &any), 0);
  CHECK_EQ(lib.decorated.closeDriver(handle), SCN_OK);
}

void RecordLayouts() {
  CHECK_EQ(sizeof(void *), kWidth.pointer);
  CHECK_EQ(sizeof(Command_t), kWidth.command);
  CHECK_EQ(offsetof(Command_t, cdb), 8u);
  CHECK_EQ(offsetof(Command_t, dataLength), 24u);
  CHECK_EQ(offsetof(Command_t, data), kWidth.commandData);
  CHECK_EQ(offsetof(Command_t, timeout), kWidth.commandTimeout);
  CHECK_EQ(offsetof(Command_t, sense), kWidth.commandSense);
  CHECK_EQ(sizeof(Dev_Desc_t), 245u);
  CHECK_EQ(offsetof(Dev_Desc_t, unit), 140u);
  CHECK_EQ(offsetof(Dev_Desc_t, deviceName), 141u);
  CHECK_EQ(offsetof(Dev_Desc_t, maxTransfer), 173u);
  CHECK_EQ(sizeof(SCN_ULONG), 4u);
}

int passed = 0;
int failed = 0;

template <class F>
void Run(const std::string &name, F &&body) {
  caseFailures = 0;
  body();
  if (caseFailures == 0) {
    ++passed;
    std::printf("[ ok ] %s\n", name.c_str());
  } else {
    ++failed;
    std::printf("[FAIL] %s\n", name.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);  // lines end in LF alone
  Run(std::string(kWidth.name) + " record layouts", RecordLayouts);
  const struct {
    const char *name;
    void (*body)(const Library &);
  } cases[] = {{"exports", Exports},
               {"version resource", VersionResource},
               {"version query", VersionQuery},
               {"instance lines", InstanceLines},
               {"argument checks", ArgumentChecks},
               {"scan without scanners", ScanWithoutScanners}};
  for (const LibraryCase &data : kLibraries) {
    Library lib{&data, LoadLibraryA(data.file), {}, {}, nullptr};
    bool bound = false;
    Run(std::string(data.file) + ": loads by file name", [&] {
      CHECK(lib.module != nullptr);
      bound = lib.module != nullptr && Bind(lib.module, kDecorated, lib.decorated) &&
              Bind(lib.module, kTwins, lib.twins) &&
              Bind(lib.module, kConfigureDriverName, lib.configureDriver);
      CHECK(bound);
    });
    for (const auto &c : cases)
      Run(std::string(data.file) + ": " + c.name, [&] {
        if (bound)
          c.body(lib);
        else
          Fail(__LINE__, "not loaded");
      });
    if (lib.module != nullptr) FreeLibrary(lib.module);
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
