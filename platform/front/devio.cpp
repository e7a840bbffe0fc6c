// Device I/O: every handle is an object of the backend that opened it; the
// functions check the handle, route the request and set the last error.
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/backend.h"
#include "platform/utf16.h"
#include "platform/instrument/instrument.h"

namespace {

struct HandleObject {
  std::string path;
  std::unique_ptr<scn::platform::DeviceHandle> device;
};

struct HandleTable {
  std::mutex mutex;
  std::unordered_set<HandleObject *> live;
};

HandleTable &Handles() {
  static auto *table = new HandleTable;
  return *table;
}

HandleObject *Lookup(HANDLE handle) {
  HandleTable &t = Handles();
  std::lock_guard lock(t.mutex);
  auto *object = static_cast<HandleObject *>(handle);
  return t.live.count(object) != 0 ? object : nullptr;
}

HANDLE Open(const char *call, std::string path) {
  if (scn::instrument::FailThisCall(call)) {
    SetLastError(ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  DWORD error = ERROR_FILE_NOT_FOUND;
  auto device = scn::platform::ActiveBackend().Open(path, error);
  if (scn::instrument::Tracing())
    scn::instrument::Trace(call, path + (device ? " -> open" : " -> error " + std::to_string(error)));
  if (!device) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  auto *object = new HandleObject{std::move(path), std::move(device)};
  {
    HandleTable &t = Handles();
    std::lock_guard lock(t.mutex);
    t.live.insert(object);
  }
  scn::instrument::CountHandle(+1);
  return object;
}

// Trace lines of requests on a handle carry the bytes as the device saw them.
constexpr size_t kTraceRecordBytes = 128;  // a request record of DeviceIoControl
constexpr size_t kTraceDataBytes = 64;     // a data packet of ReadFile and WriteFile

std::string Outcome(bool ok, DWORD error) {
  return ok ? " -> ok" : " -> error " + std::to_string(error);
}

std::string CodeText(DWORD code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(code));
  return text;
}

BOOL Finish(bool ok, DWORD error) {
  if (!ok) SetLastError(error);
  return ok ? TRUE : FALSE;
}

}  // namespace

namespace scn::platform {

std::string Utf8FromUtf16(const WCHAR *text) {
  std::string out;
  if (text != nullptr) AppendUtf8(out, text);
  return out;
}

}  // namespace scn::platform

extern "C" {

HANDLE CreateFileA(LPCSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return Open("CreateFileA", fileName);
}

HANDLE CreateFileW(LPCWSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return Open("CreateFileW", scn::platform::Utf8FromUtf16(fileName));
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer,
                     DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  const bool fail = scn::instrument::FailThisCall("DeviceIoControl");
  HandleObject *object = Lookup(device);
  if (object == nullptr) return Finish(false, ERROR_INVALID_HANDLE);
  if (overlapped != nullptr) return Finish(false, ERROR_NOT_SUPPORTED);
  if (fail) return Finish(false, ERROR_GEN_FAILURE);
  DWORD returned = 0;
  DWORD error = ERROR_SUCCESS;
  const bool tracing = scn::instrument::Tracing();
  const std::string in = tracing ? scn::instrument::Hex(inBuffer, inSize, kTraceRecordBytes) : "";
  const bool ok = object->device->Control(code, inBuffer, inSize, outBuffer, outSize, returned, error);
  if (bytesReturned != nullptr) *bytesReturned = returned;
  if (tracing)
    scn::instrument::Trace("DeviceIoControl",
                      object->path + " code " + CodeText(code) + " in [" + in + "]" +
                          Outcome(ok, error) + " out [" +
                          scn::instrument::Hex(outBuffer, ok ? returned : 0, kTraceRecordBytes) + "]");
  return Finish(ok, error);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  const bool fail = scn::instrument::FailThisCall("ReadFile");
  if (bytesRead != nullptr) *bytesRead = 0;
  HandleObject *object = Lookup(file);
  if (object == nullptr) return Finish(false, ERROR_INVALID_HANDLE);
  if (overlapped != nullptr) return Finish(false, ERROR_NOT_SUPPORTED);
  if (fail) return Finish(false, ERROR_GEN_FAILURE);
  if (buffer == nullptr && toRead != 0) return Finish(false, ERROR_INVALID_USER_BUFFER);
  DWORD transferred = 0;
  DWORD error = ERROR_SUCCESS;
  const bool ok = object->device->Read(buffer, toRead, transferred, error);
  if (bytesRead != nullptr) *bytesRead = transferred;
  if (scn::instrument::Tracing())
    scn::instrument::Trace("ReadFile", object->path + " " + std::to_string(toRead) + " bytes" +
                                      Outcome(ok, error) + " " + std::to_string(transferred) +
                                      " read [" +
                                      scn::instrument::Hex(buffer, transferred, kTraceDataBytes) + "]");
  return Finish(ok, error);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
  const bool fail = scn::instrument::FailThisCall("WriteFile");
  if (bytesWritten != nullptr) *bytesWritten = 0;
  HandleObject *object = Lookup(file);
  if (object == nullptr) return Finish(false, ERROR_INVALID_HANDLE);
  if (overlapped != nullptr) return Finish(false, ERROR_NOT_SUPPORTED);
  if (fail) return Finish(false, ERROR_GEN_FAILURE);
  if (buffer == nullptr && toWrite != 0) return Finish(false, ERROR_INVALID_USER_BUFFER);
  DWORD transferred = 0;
  DWORD error = ERROR_SUCCESS;
  const bool ok = object->device->Write(buffer, toWrite, transferred, error);
  if (bytesWritten != nullptr) *bytesWritten = transferred;
  if (scn::instrument::Tracing())
    scn::instrument::Trace("WriteFile", object->path + " [" +
                                       scn::instrument::Hex(buffer, toWrite, kTraceDataBytes) + "]" +
                                       Outcome(ok, error) + " " + std::to_string(transferred) +
                                       " written");
  return Finish(ok, error);
}

BOOL CloseHandle(HANDLE object) {
  scn::instrument::FailThisCall("CloseHandle");
  HandleObject *found = nullptr;
  {
    HandleTable &t = Handles();
    std::lock_guard lock(t.mutex);
    auto *candidate = static_cast<HandleObject *>(object);
    if (t.live.erase(candidate) != 0) found = candidate;
  }
  if (found == nullptr) return Finish(false, ERROR_INVALID_HANDLE);
  if (scn::instrument::Tracing()) scn::instrument::Trace("CloseHandle", found->path);
  delete found;
  scn::instrument::CountHandle(-1);
  return TRUE;
}

// The system's narrow code page is taken to be Latin-1: code units up to 0xFF
// become that byte, others the default character ('?').
int WideCharToMultiByte(UINT, DWORD, LPCWSTR wide, int wideCount, LPSTR multiByte,
                        int multiByteCount, LPCSTR defaultChar, BOOL *usedDefaultChar) {
  if (scn::instrument::FailThisCall("WideCharToMultiByte") || wide == nullptr || multiByteCount < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t count = 0;
  if (wideCount < 0) {
    while (wide[count] != 0) ++count;
    ++count;  // the terminating zero is converted too
  } else {
    count = static_cast<size_t>(wideCount);
  }
  if (multiByteCount == 0) return static_cast<int>(count);
  if (count > static_cast<size_t>(multiByteCount)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const char fallback = defaultChar != nullptr ? defaultChar[0] : '?';
  if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
  for (size_t i = 0; i < count; ++i) {
    if (wide[i] <= 0xFF) {
      multiByte[i] = static_cast<char>(wide[i]);
    } else {
      multiByte[i] = fallback;
      if (usedDefaultChar != nullptr) *usedDefaultChar = TRUE;
    }
  }
  return static_cast<int>(count);
}

}  // extern "C"
