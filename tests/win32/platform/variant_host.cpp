// A host of the bench variants, as a Windows application uses them: it loads
// each variant by its full path and drives it against the bench (SCN_BENCH).
//   variant_host FOLDER WORK
// FOLDER holds the variants and their scnplatform.dll; WORK is where a copy
// of them is made, in a folder of another name (not ASCII), for a host that
// keeps the variants elsewhere than beside itself. Prints one line per case
// and closes with "N passed, N failed".
//   - each variant loaded and let go 1,000 times (a session each time: the
//     driver opened, the devices walked, the driver closed) leaves no thread
//     and no handle behind, and takes its scnplatform.dll with it;
//   - the three variants from three threads at once, each thread loading its
//     own and running sessions, give every answer the variant gives alone;
//   - a variant loaded by its full path from a folder elsewhere gets the
//     scnplatform.dll beside it, not the one beside the host;
//   - a variant without the scnplatform.dll of its folder does not load and
//     says to the debugger (OutputDebugString) which file it looked for; a
//     bench file that cannot be read is said to the debugger and, through
//     the library, to the host's log callback;
//   - a variant unloaded while its replay reads the recording ahead (on a
//     thread of the system's pool) goes, with its scnplatform.dll, once the
//     chunks being read are in, and every replay answers as recorded.
#include <windows.h>
// after windows.h, whose types it uses
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "scn/scn.h"

namespace {

int passed = 0, failed = 0;

void Check(bool ok, const std::string &what) {
  if (!ok) std::printf("  [FAIL] %s\n", what.c_str());
  failed += ok ? 0 : 1;
}

std::string Narrow(const std::wstring &text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1)
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
  return out;
}

const wchar_t *const kLibraries[] = {L"SP_SCSI", L"SP_QZUSB", L"SP_USB"};

struct Api {
  HMODULE module = nullptr;
  void *(SCN_CALL *OpenDriver)(LogCallback) = nullptr;
  int(SCN_CALL *CloseDriver)(void *) = nullptr;
  int(SCN_CALL *GetNextDevice)(void *, int, Dev_Desc_t *) = nullptr;
  int(SCN_CALL *OpenDevice)(void *, Dev_Desc_t *) = nullptr;
  int(SCN_CALL *CloseDevices)(void *) = nullptr;
  int(SCN_CALL *Cmd)(void *, Command_t *) = nullptr;
};

template <typename F>
bool Bind(HMODULE module, const char *name, F &function) {
  function = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
  return function != nullptr;
}

// The variant at path, loaded, its entry points bound; module null when not.
Api Load(const std::wstring &path) {
  Api api;
  api.module = LoadLibraryW(path.c_str());
  if (api.module == nullptr) return api;
  if (!Bind(api.module, "cSCN_H_OpenDriver", api.OpenDriver) ||
      !Bind(api.module, "cSCN_H_CloseDriver", api.CloseDriver) ||
      !Bind(api.module, "cSCN_H_GetNextDevice", api.GetNextDevice) ||
      !Bind(api.module, "cSCN_H_OpenDevice", api.OpenDevice) ||
      !Bind(api.module, "cSCN_H_CloseDevices", api.CloseDevices) ||
      !Bind(api.module, "cSCN_H_CMD", api.Cmd)) {
    FreeLibrary(api.module);
    api.module = nullptr;
  }
  return api;
}

void SCN_CALL Quiet(int, const char *, ...) {}

// The lines the libraries logged through Heard, formatted.
std::string heardLines;
void SCN_CALL Heard(int level, const char *format, ...) {
  char line[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  heardLines += "[" + std::to_string(level) + "] " + line + "\n";
}

// What the process said to the debugger: OutputDebugString raises an
// exception that a debugger takes, seen here first (wide where the system
// passes the wide text, otherwise its narrow copy).
std::string debugText;
LONG CALLBACK DebugString(EXCEPTION_POINTERS *e) {
  const EXCEPTION_RECORD &r = *e->ExceptionRecord;
  if (r.ExceptionCode == 0x4001000A && r.NumberParameters >= 2)  // DBG_PRINTEXCEPTION_WIDE_C
    debugText += Narrow(reinterpret_cast<const wchar_t *>(r.ExceptionInformation[1]));
  else if (r.ExceptionCode == DBG_PRINTEXCEPTION_C && r.NumberParameters >= 2)
    debugText += reinterpret_cast<const char *>(r.ExceptionInformation[1]);
  return EXCEPTION_CONTINUE_SEARCH;
}

// One session: the devices the driver finds, and for the first the INQUIRY
// data it answers, as text; a failure says which step.
std::string Session(const Api &api, bool inquire) {
  void *driver = api.OpenDriver(Quiet);
  if (driver == nullptr) return "OpenDriver failed";
  std::string answers;
  std::vector<Dev_Desc_t> devices;
  for (int rescan = 1;; rescan = 0) {
    Dev_Desc_t d{};
    d.size = sizeof d;
    if (api.GetNextDevice(driver, rescan, &d) != 1) break;  // 1: one more device
    devices.push_back(d);
    answers += std::string(d.deviceName, strnlen(d.deviceName, sizeof d.deviceName)) + " " +
               std::string(d.vendor, strnlen(d.vendor, sizeof d.vendor)) + "; ";
  }
  if (inquire && !devices.empty()) {
    const int opened = api.OpenDevice(driver, &devices.front());
    if (opened != SCN_OK) {
      answers += "OpenDevice " + std::to_string(opened);
    } else {
      unsigned char data[36] = {};
      Command_t inquiry{};
      inquiry.cdbLength = 6;
      inquiry.cdb[0] = 0x12;
      inquiry.cdb[4] = sizeof data;
      inquiry.dataLength = sizeof data;
      inquiry.data = data;
      const int result = api.Cmd(driver, &inquiry);
      answers += "INQUIRY " + std::to_string(result) + " " +
                 std::string(reinterpret_cast<char *>(data + 8), 24);
      api.CloseDevices(driver);
    }
  }
  api.CloseDriver(driver);
  return answers;
}

// The threads and handles of this process.
int Threads() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
  CloseHandle(snapshot);
  return count;
}

std::vector<uintptr_t> Handles() {
  std::vector<uintptr_t> open;
  DWORD flags = 0;
  for (uintptr_t value = 4; value < 0x10000; value += 4)
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) open.push_back(value);
  return open;
}

// The kind of object a handle is ("Semaphore", "File", ...).
std::wstring Kind(uintptr_t value) {
  alignas(8) unsigned char buffer[512] = {};
  ULONG length = 0;
  if (NtQueryObject(reinterpret_cast<HANDLE>(value), ObjectTypeInformation, buffer, sizeof buffer,
                    &length) < 0)
    return L"?";
  const auto *type = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION *>(buffer);
  return std::wstring(type->TypeName.Buffer, type->TypeName.Length / sizeof(wchar_t));
}

// The paths of the scnplatform.dll modules loaded in this process.
std::vector<std::wstring> PlatformModules() {
  std::vector<std::wstring> paths;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
  if (snapshot == INVALID_HANDLE_VALUE) return paths;
  MODULEENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry))
    if (_wcsicmp(entry.szModule, L"scnplatform.dll") == 0) paths.push_back(entry.szExePath);
  CloseHandle(snapshot);
  return paths;
}

// One of three threads, each with its own variant: once all three are
// there, 20 rounds of loading it and running 10 sessions, each held against
// what the variant answered alone.
struct Work {
  std::wstring path, expected;
  std::atomic<int> *ready;
  int wrong = 0;
  std::string first;
};

DWORD WINAPI SessionThread(void *argument) {
  Work &w = *static_cast<Work *>(argument);
  w.ready->fetch_add(1);
  while (w.ready->load() < 3) Sleep(0);
  for (int round = 0; round < 20; ++round) {
    const Api api = Load(w.path);
    if (api.module == nullptr) {
      w.first = "does not load";
      ++w.wrong;
      return 0;
    }
    for (int session = 0; session < 10; ++session) {
      const std::string answer = Session(api, true);
      if (std::wstring(answer.begin(), answer.end()) != w.expected && w.wrong++ == 0)
        w.first = answer;
    }
    FreeLibrary(api.module);
  }
  return 0;
}

template <typename F>
void Run(const char *name, F &&body) {
  const int before = failed;
  body();
  if (failed == before) ++passed;
  std::printf("%s %s\n", failed == before ? "[ ok ]" : "[FAIL]", name);
  std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc != 3) {
    std::printf("usage: variant_host FOLDER WORK\n");
    return 2;
  }
  const std::wstring folder = argv[1], work = argv[2];
  const auto variant = [&](const std::wstring &where, const wchar_t *library) {
    return where + L"\\" + library + L".dll";
  };

  // What each variant answers alone: the reference for every case.
  std::wstring expected[3];
  Run("each variant alone finds the bench's devices", [&] {
    for (int i = 0; i < 3; ++i) {
      const Api api = Load(variant(folder, kLibraries[i]));
      Check(api.module != nullptr,
            Narrow(kLibraries[i]) + " does not load: error " + std::to_string(GetLastError()));
      if (api.module == nullptr) continue;
      const std::string answer = Session(api, true);
      expected[i] = std::wstring(answer.begin(), answer.end());
      Check(answer.find("INQUIRY 0 ") != std::string::npos, Narrow(kLibraries[i]) + ": " + answer);
      FreeLibrary(api.module);
    }
    Check(PlatformModules().empty(), "scnplatform.dll stays loaded");
  });

  Run("1,000 loads of each variant leave no thread and no handle", [&] {
    const int threads = Threads();
    const std::vector<uintptr_t> handles = Handles();
    for (int i = 0; i < 3; ++i) {
      int wrong = 0;
      for (int cycle = 0; cycle < 1000; ++cycle) {
        const Api api = Load(variant(folder, kLibraries[i]));
        if (api.module == nullptr) {
          ++wrong;
          break;
        }
        const std::string answer = Session(api, false);
        wrong +=
            expected[i].compare(0, answer.size(), std::wstring(answer.begin(), answer.end())) != 0;
        FreeLibrary(api.module);
      }
      Check(wrong == 0,
            Narrow(kLibraries[i]) + ": " + std::to_string(wrong) + " cycles went wrong");
    }
    Check(Threads() == threads, "threads: " + std::to_string(threads) + " before, " +
                                    std::to_string(Threads()) + " after");
    const std::vector<uintptr_t> after = Handles();
    std::string left;
    int shown = 0;
    for (uintptr_t value : after)
      if (std::find(handles.begin(), handles.end(), value) == handles.end() && shown++ < 8)
        left += " " + std::to_string(value) + " (" + Narrow(Kind(value)) + ")";
    Check(left.empty() && after.size() == handles.size(),
          "handles: " + std::to_string(handles.size()) + " before, " +
              std::to_string(after.size()) + " after; new:" + left);
    Check(PlatformModules().empty(), "scnplatform.dll stays loaded");
  });

  Run("the three variants from three threads at once answer as alone", [&] {
    std::atomic<int> ready{0};
    Work work[3];
    HANDLE threads[3];
    for (int i = 0; i < 3; ++i) {
      work[i].path = variant(folder, kLibraries[i]);
      work[i].expected = expected[i];
      work[i].ready = &ready;
      threads[i] = CreateThread(nullptr, 0, SessionThread, &work[i], 0, nullptr);
    }
    WaitForMultipleObjects(3, threads, TRUE, INFINITE);
    for (int i = 0; i < 3; ++i) {
      CloseHandle(threads[i]);
      Check(work[i].wrong == 0, Narrow(kLibraries[i]) + ": " + std::to_string(work[i].wrong) +
                                    " sessions answered otherwise, first: " + work[i].first);
    }
    Check(PlatformModules().empty(), "scnplatform.dll stays loaded");
  });

  Run("a variant loaded from a folder elsewhere gets the scnplatform.dll beside it", [&] {
    const std::wstring elsewhere = work + L"\\elsewhere-\u00dcn\u00efc\u00f6d\u00e9-\u6d4b\u8bd5";
    CreateDirectoryW(elsewhere.c_str(), nullptr);
    for (const wchar_t *file : {L"SP_SCSI.dll", L"scnplatform.dll"})
      Check(CopyFileW((folder + L"\\" + file).c_str(), (elsewhere + L"\\" + file).c_str(), FALSE),
            "copy " + Narrow(file) + ": error " + std::to_string(GetLastError()));
    const Api api = Load(variant(elsewhere, L"SP_SCSI"));
    Check(api.module != nullptr, "the copy does not load: error " + std::to_string(GetLastError()));
    if (api.module == nullptr) return;
    const std::vector<std::wstring> platforms = PlatformModules();
    const std::wstring beside = elsewhere + L"\\scnplatform.dll";
    Check(platforms.size() == 1 && _wcsicmp(platforms.front().c_str(), beside.c_str()) == 0,
          "loaded: " + (platforms.empty() ? std::string("none") : Narrow(platforms.front())) +
              " (" + std::to_string(platforms.size()) + ")");
    const std::string answer = Session(api, true);
    Check(std::wstring(answer.begin(), answer.end()) == expected[0], "answers: " + answer);
    FreeLibrary(api.module);
    Check(PlatformModules().empty(), "scnplatform.dll stays loaded");
  });

  Run("a failure before any instance is said to the debugger and the log callback", [&] {
    void *heard = AddVectoredExceptionHandler(1, DebugString);
    // A variant alone in its folder.
    const std::wstring alone = work + L"\\alone-\u00dcn\u00ef";
    CreateDirectoryW(alone.c_str(), nullptr);
    CopyFileW(variant(folder, L"SP_SCSI").c_str(), variant(alone, L"SP_SCSI").c_str(), FALSE);
    debugText.clear();
    const Api lone = Load(variant(alone, L"SP_SCSI"));
    const DWORD error = GetLastError();
    Check(lone.module == nullptr && error == ERROR_DLL_INIT_FAILED,
          "a variant without scnplatform.dll: error " + std::to_string(error));
    if (lone.module != nullptr) FreeLibrary(lone.module);
    // The narrow copy has no letters outside the code page: the name's ASCII part.
    Check(debugText.find("alone-") != std::string::npos &&
              debugText.find("\\scnplatform.dll (error ") != std::string::npos &&
              debugText.find("needs the scnplatform.dll of its own folder") != std::string::npos,
          "said to the debugger: " + debugText);
    // A bench file that is not there.
    wchar_t bench[4096] = {};
    GetEnvironmentVariableW(L"SCN_BENCH", bench, 4096);
    const std::wstring absent = work + L"\\absent-\u00fc.json";
    SetEnvironmentVariableW(L"SCN_BENCH", absent.c_str());
    debugText.clear();
    heardLines.clear();
    const Api api = Load(variant(folder, L"SP_SCSI"));
    Check(api.module != nullptr, "the variant does not load");
    if (api.module != nullptr) {
      void *driver = api.OpenDriver(Heard);
      Check(driver == nullptr, "a driver instance over a bench file that is not there");
      if (driver != nullptr) api.CloseDriver(driver);
      FreeLibrary(api.module);
    }
    SetEnvironmentVariableW(L"SCN_BENCH", bench);
    RemoveVectoredExceptionHandler(heard);
    const std::string named = "SCN_BENCH=" + Narrow(absent) + ": ";
    Check(heardLines.find("[1] SP_SCSI: no driver instance (2) 'The system cannot find the file "
                          "specified. scnplatform: " +
                          named) != std::string::npos,
          "the callback heard: " + heardLines);
    Check(debugText.find("scnplatform: SCN_BENCH=") != std::string::npos &&
              debugText.find("absent-") != std::string::npos,
          "said to the debugger: " + debugText);
  });

  Run("a variant unloaded while its replay reads ahead goes once the reading is done", [&] {
    // A session recorded, then grown past the chunks read ahead by comment
    // lines at its end, replayed.
    const std::wstring recording = work + L"\\ahead-\u00fc.scnrec";
    wchar_t bench[4096] = {};
    GetEnvironmentVariableW(L"SCN_BENCH", bench, 4096);
    SetEnvironmentVariableW(L"SCN_RECORD", recording.c_str());
    Api api = Load(variant(folder, L"SP_SCSI"));
    Check(api.module != nullptr, "the variant does not load to record");
    if (api.module == nullptr) return;
    const std::string recorded = Session(api, true);
    FreeLibrary(api.module);
    SetEnvironmentVariableW(L"SCN_RECORD", nullptr);
    FILE *file = _wfopen(recording.c_str(), L"ab");
    Check(file != nullptr, "the recording is not there");
    if (file == nullptr) return;
    const std::string comment = "#" + std::string(1022, '-') + "\n";
    for (int i = 0; i < 16 * 1024; ++i) std::fwrite(comment.data(), 1, comment.size(), file);
    std::fclose(file);
    SetEnvironmentVariableW(L"SCN_BENCH", recording.c_str());
    int wrong = 0, stayed = 0;
    for (int cycle = 0; cycle < 20; ++cycle) {
      api = Load(variant(folder, L"SP_SCSI"));
      if (api.module == nullptr) break;
      wrong += Session(api, true) != recorded;
      // Some cycles while a reading runs, some once it has read ahead.
      Sleep(cycle % 4 * 10);
      FreeLibrary(api.module);
      for (int waited = 0; waited < 100 && !PlatformModules().empty(); ++waited) Sleep(20);
      stayed += PlatformModules().empty() ? 0 : 1;
    }
    Check(api.module != nullptr, "the variant does not load over the recording");
    SetEnvironmentVariableW(L"SCN_BENCH", bench);
    Check(recorded == Narrow(expected[0]), "recorded: " + recorded);
    Check(wrong == 0, std::to_string(wrong) + " replays answered otherwise");
    Check(stayed == 0,
          "scnplatform.dll stayed loaded 2 s after " + std::to_string(stayed) + " unloads");
  });

  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
