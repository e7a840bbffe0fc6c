// A small host whose Win32 device, memory, error, module and still-image calls
// are bound to scnplatform.dll by its import library, as a scanner library's
// bench variant is. It walks the devices a scanner library would look for and
// prints one line for each answer, so that a run against the bench, one
// against the machine's devices and the replay of its recording can be held
// against each other.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "platform/win32.h"

namespace {

void Line(const std::string &text) { std::printf("%s\n", text.c_str()); }

// Turns each UTF-16 unit from 0x80 up into one '?', so the printed text is plain ASCII: the units
// 'A', 0xDC, '1' come out as "A?1". A null pointer gives empty text, so StillImage can pass record
// fields untested.
std::string Narrow(const wchar_t *text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text)
    out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

// Callers pass in the code from GetLastError, because the calls made here could replace it. If the
// system has no message for the code, length is 0 and the brackets stay empty.
std::string Error(DWORD code) {
  char text[256] = {};
  // With IGNORE_INSERTS, placeholders such as %1 stay in the text, as no arguments are passed for
  // them. System messages end in CR LF, which the loop below strips to keep each answer on one
  // line.
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, text, sizeof text, nullptr);
  std::string words(text, length);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r')) words.pop_back();
  return "error " + std::to_string(code) + " (" + words + ")";
}

// Sends a request without input and takes the answer as one fixed-size record. A byte count other
// than the record's size counts as failure, so callers don't print a partly filled record.
template <typename Record>
bool Ask(HANDLE device, DWORD code, Record &record) {
  DWORD returned = 0;
  return DeviceIoControl(device, code, nullptr, 0, &record, sizeof record, &returned, nullptr) &&
         returned == sizeof record;
}

// The two requests are independent: if the first is refused, its error is printed and the second
// is still sent. Only a failed open ends the walk of this device early.
void ScsiScanner(int n) {
  const std::string path = "\\\\.\\SCANNER" + std::to_string(n);
  const HANDLE device =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return Line(path + ": " + Error(GetLastError()));
  scn::SCSISCAN_INFO info{};
  scn::IO_SCSI_CAPABILITIES capabilities{};
  if (Ask(device, scn::IOCTL_SCSISCAN_GET_INFO, info))
    Line(path + ": port " + std::to_string(info.PortNumber) + " target " +
         std::to_string(info.TargetId));
  else
    Line(path + ": get info " + Error(GetLastError()));
  if (Ask(device, scn::IOCTL_SCSI_GET_CAPABILITIES, capabilities))
    Line(path + ": largest transfer " + std::to_string(capabilities.MaximumTransferLength));
  else
    Line(path + ": capabilities " + Error(GetLastError()));
  Line(path + ": closed " + std::to_string(CloseHandle(device)));
  // Closes the same handle value a second time and reports the answer. The result is stored first
  // so that GetLastError is read after this call. Nothing may open a handle between the two
  // closes, or the value could be reused and the new handle closed.
  const BOOL again = CloseHandle(device);
  Line(path + ": closed again " + std::to_string(again) + ", " + Error(GetLastError()));
}

// Goes through CreateFileW, where ScsiScanner uses CreateFileA, so both forms of the call are
// exercised.
void KernelDriverScanner(int n) {
  const std::wstring path = L"\\\\.\\QZUSBSC" + std::to_wstring(n);
  const HANDLE device =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE)
    return Line(Narrow(path.c_str()) + ": " + Error(GetLastError()));
  char inquiry[scn::QZ_USB_INQUIRY_SIZE] = {};
  DWORD returned = 0;
  if (DeviceIoControl(device, scn::IOCTL_QZ_USB_INQUIRY, nullptr, 0, inquiry, sizeof inquiry,
                      &returned, nullptr))
    Line(Narrow(path.c_str()) + ": inquiry " + std::to_string(returned) + " bytes");
  else
    Line(Narrow(path.c_str()) + ": inquiry " + Error(GetLastError()));
  CloseHandle(device);
}

using CreateInstance = HRESULT(WINAPI *)(HINSTANCE, DWORD, scn::IStillImageW **, void *);

// The still-image object and its devices run code from sti.dll, so each is released before
// FreeLibrary at the end.
void StillImage() {
  const HMODULE sti = LoadLibraryA("sti.dll");
  if (sti == nullptr) return Line("sti.dll: " + Error(GetLastError()));
  const auto create = reinterpret_cast<CreateInstance>(
      reinterpret_cast<void *>(GetProcAddress(sti, "StiCreateInstanceW")));
  scn::IStillImageW *stillImage = nullptr;
  // A missing entry point becomes E_FAIL and takes the same path as a failed creation.
  const HRESULT created =
      create != nullptr ? create(GetModuleHandleW(nullptr), scn::STI_VERSION, &stillImage, nullptr)
                        : E_FAIL;
  if (FAILED(created)) {
    Line("still image: instance " + Error(GetLastError()));
  } else {
    DWORD count = 0;
    void *list = nullptr;
    const HRESULT listed = stillImage->lpVtbl->GetDeviceList(
        stillImage, scn::StiDeviceTypeDefault, scn::STIEDFL_ALLDEVICES, &count, &list);
    if (FAILED(listed))
      Line("still image: device list " + Error(GetLastError()));
    else
      Line("still image: " + std::to_string(count) + " devices");
    auto *records = static_cast<scn::STI_DEVICE_INFORMATIONW *>(list);
    // The test of listed keeps count and records from being used after a failed listing.
    for (DWORD i = 0; SUCCEEDED(listed) && i < count; ++i) {
      Line("still image: " + Narrow(records[i].szDeviceInternalName) + " at " +
           Narrow(records[i].pszPortName) + ", " + Narrow(records[i].pszLocalName));
      scn::IStiDevice *device = nullptr;
      if (FAILED(stillImage->lpVtbl->CreateDevice(stillImage, records[i].szDeviceInternalName,
                                                  scn::STI_DEVICE_CREATE_DATA, &device, nullptr))) {
        Line("still image: device " + Error(GetLastError()));
        // No device was created, so there is nothing to release.
        continue;
      }
      const HRESULT locked = device->lpVtbl->LockDevice(device, 1000);
      // Tried even when the lock failed, so the line shows both answers.
      const HRESULT unlocked = device->lpVtbl->UnLockDevice(device);
      Line("still image: lock " + std::to_string(SUCCEEDED(locked)) + ", unlock " +
           std::to_string(SUCCEEDED(unlocked)));
      device->lpVtbl->Release(device);
    }
    // The loop reads its names from the list, so it is freed only after the last device.
    if (list != nullptr) LocalFree(list);
    stillImage->lpVtbl->Release(stillImage);
  }
  Line("sti.dll: freed " + std::to_string(FreeLibrary(sti)));
}

}  // namespace

// The fixed order and device numbers let two runs be compared line by line, since an absent device
// still prints its error. The exit code is 0 whatever the answers were.
int main() {
  _setmode(_fileno(stdout), _O_BINARY);  // lines end in LF alone
  HGLOBAL block = GlobalAlloc(GPTR, 64);
  Line("memory: " + std::string(block != nullptr ? "a block" : Error(GetLastError())));
  if (block != nullptr) GlobalFree(block);
  for (int n = 0; n < 2; ++n) ScsiScanner(n);
  for (int n = 0; n < 2; ++n) KernelDriverScanner(n);
  StillImage();
  return 0;
}
