// The per-thread last error and the system message table.
#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <cstdint>
#include <cstring>

#include "platform/backend.h"
#include "platform/front/front.h"
#include "platform/instrument/instrument.h"
#include "platform/lasting.h"
#include "platform/win32.h"

namespace {

#if !defined(_WIN32)
// The last error is a thread-specific value under a key of the library's own
// rather than a thread_local: a library with thread-local storage leaves its
// threads' storage blocks behind when a host unloads it, and the key is
// deleted as the library unloads.
pthread_key_t LastErrorKey() {
  static const pthread_key_t key = [] {
    pthread_key_t made;
    pthread_key_create(&made, nullptr);
    scn::platform::ReleaseAtUnload(
        [](void *k) {
          pthread_key_delete(static_cast<pthread_key_t>(reinterpret_cast<uintptr_t>(k)));
        },
        reinterpret_cast<void *>(static_cast<uintptr_t>(made)));
    return made;
  }();
  return key;
}
#endif

struct Message {
  DWORD code;
  const char *text;
};

// Every code the platform's backends report, each text ending in CR LF as the
// system's own texts do.
constexpr Message kMessages[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {13, "The data is invalid.\r\n"},
    {21, "The device is not ready.\r\n"},
    {22, "The device does not recognize the command.\r\n"},
    {23, "Data error (cyclic redundancy check).\r\n"},
    {24, "The program issued a command but the command length is incorrect.\r\n"},
    {31, "A device attached to the system is not functioning.\r\n"},
    {33,
     "The process cannot access the file because another process has locked a portion of the "
     "file.\r\n"},
    {50, "The request is not supported.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {121, "The semaphore timeout period has expired.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {158, "The segment is already unlocked.\r\n"},
    {170, "The requested resource is in use.\r\n"},
    {433, "A device which does not exist was specified.\r\n"},
    {995,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request.\r\n"},
    {998, "Invalid access to memory location.\r\n"},
    {1111, "The I/O bus was reset.\r\n"},
    {1117, "The request could not be performed because of an I/O device error.\r\n"},
    {1167, "The device is not connected.\r\n"},
    {1168, "Element not found.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {1784, "The supplied user buffer is not valid for the requested operation.\r\n"},
    {1812, "The specified image file did not contain a resource section.\r\n"},
    {1813, "The specified resource type cannot be found in the image file.\r\n"},
    {2404, "The device is in use by an active process and cannot be disconnected.\r\n"},
};

}  // namespace

extern "C" {

#if defined(_WIN32)
// On Windows the last error is the system's own, which the DLL's parts set
// when they call the system.
DWORD SCN_WIN32(GetLastError)(void) { return GetLastError(); }

void SCN_WIN32(SetLastError)(DWORD code) { SetLastError(code); }
#else
DWORD SCN_WIN32(GetLastError)(void) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(pthread_getspecific(LastErrorKey())));
}

void SCN_WIN32(SetLastError)(DWORD code) {
  pthread_setspecific(LastErrorKey(), reinterpret_cast<void *>(static_cast<uintptr_t>(code)));
}
#endif

// Serves FORMAT_MESSAGE_FROM_SYSTEM into a caller's buffer; inserts are never
// expanded. Returns the characters written without the NUL, or 0.
DWORD SCN_WIN32(FormatMessageA)(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer,
                                DWORD size, va_list *) {
  if (scn::instrument::FailThisCall("FormatMessageA")) {
    SetLastError(ERROR_NOT_FOUND);
    return 0;
  }
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::optional<std::string> override = scn::instrument::MessageOverride(messageId);
  const char *text = override ? override->c_str() : nullptr;
  for (const Message &m : kMessages) {
    if (text == nullptr && m.code == messageId) text = m.text;
  }
  // While the platform serves no device, the error it refuses every request
  // with says why (the bench file or recording it could not read), so that a
  // library's log line of a refused request tells the host.
  const scn::platform::Refusal *refusal = scn::platform::Refused();
  if (refusal != nullptr && refusal->error == messageId && text != nullptr) {
    std::string said = text;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    override = said + " scnplatform: " + refusal->reason + "; no device is served\r\n";
    text = override->c_str();
  }
  if (text != nullptr && text[0] != '\0') {
    const size_t length = std::strlen(text);
    if (length + 1 > size) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    std::memcpy(buffer, text, length + 1);
    return static_cast<DWORD>(length);
  }
  SetLastError(317);  // ERROR_MR_MID_NOT_FOUND
  return 0;
}

}  // extern "C"
