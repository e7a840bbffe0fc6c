/*
 * Device I/O calls pass through here on their way to the platform: each wrapper gives its data
 * buffer to Note, which adds the overlap with the watched range to a running total, then forwards
 * its arguments unchanged. WatchBuffer sets that range and restarts the total, so it comes before
 * the commands to be measured and BytesInPlace after them.
 */
#include "io_watch.h"

#include <dlfcn.h>

#include <algorithm>

#include "platform/win32.h"

namespace scn::measure {

namespace {

const uint8_t *watched = nullptr;
size_t watchedLength = 0;
uint64_t inPlace = 0;

void Note(const void *buffer, size_t length) {
  if (watched == nullptr || buffer == nullptr || length == 0) return;
  const auto begin = reinterpret_cast<uintptr_t>(buffer);
  const auto end = begin + length;
  const auto watchBegin = reinterpret_cast<uintptr_t>(watched);
  const auto watchEnd = watchBegin + watchedLength;
  // Intersects two half-open ranges: with 1000 bytes watched from address 1000, a 1000-byte call
  // at 1500 gives 1500 to 2000 and adds 500.
  const uintptr_t from = std::max(begin, watchBegin);
  const uintptr_t to = std::min(end, watchEnd);
  // Disjoint ranges leave to at or below from; the unsigned difference would wrap without this
  // test.
  if (to > from) inPlace += to - from;
}

// RTLD_NEXT searches only the objects loaded after this one; a default lookup could find the
// wrapper itself and recurse.
template <class F>
F Next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void WatchBuffer(const void *data, size_t length) {
  watched = static_cast<const uint8_t *>(data);
  watchedLength = length;
  inPlace = 0;
}

uint64_t BytesInPlace() { return inPlace; }

}  // namespace scn::measure

// Exported from the executable, so that the libraries bind to these.
#define SCN_INTERPOSE __attribute__((visibility("default")))

extern "C" {

SCN_INTERPOSE BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                   DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped) {
  static const auto next = scn::measure::Next<decltype(&DeviceIoControl)>("DeviceIoControl");
  // The size is tested before the cast, so that the request's fields lie within the input buffer.
  if (code == scn::IOCTL_SCSI_PASS_THROUGH_DIRECT && in != nullptr &&
      inSize >= sizeof(scn::SCSI_PASS_THROUGH_DIRECT)) {
    const auto *request = static_cast<const scn::SCSI_PASS_THROUGH_DIRECT *>(in);
    scn::measure::Note(request->DataBuffer, request->DataTransferLength);
  } else if (code == scn::IOCTL_SCSISCAN_CMD) {
    scn::measure::Note(out, outSize);
  }
  return next(device, code, in, inSize, out, outSize, returned, overlapped);
}

SCN_INTERPOSE BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD length, LPDWORD transferred,
                            LPOVERLAPPED overlapped) {
  static const auto next = scn::measure::Next<decltype(&ReadFile)>("ReadFile");
  scn::measure::Note(buffer, length);
  return next(file, buffer, length, transferred, overlapped);
}

SCN_INTERPOSE BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD length, LPDWORD transferred,
                             LPOVERLAPPED overlapped) {
  static const auto next = scn::measure::Next<decltype(&WriteFile)>("WriteFile");
  scn::measure::Note(buffer, length);
  return next(file, buffer, length, transferred, overlapped);
}

}  // extern "C"
