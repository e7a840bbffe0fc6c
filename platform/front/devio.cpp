// Device I/O: every handle is an object of the backend that opened it; the
// functions check the handle, route the request and set the last error.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/backend.h"
#include "platform/front/front.h"
#include "platform/instrument/instrument.h"
#include "platform/lasting.h"
#include "platform/locks.h"
#include "platform/utf16.h"

namespace {

// An open device handle: the path it was opened by and the backend's handle.
// The HANDLE a caller holds is not its address but its place in the table of
// handles with that place's generation, so that a closed, stale or foreign
// value is told from a live one without reading anything it points to.
struct HandleObject {
  std::string path;
  std::unique_ptr<scn::platform::DeviceHandle> device;
};

// One place of the table. Its state word holds the generation of the handle
// in it (upper 32 bits), whether that handle is open (bit 31) and how many
// holds are on its object (lower 31 bits): one for being open, one for each
// call under way. The object lives in the place, so that a host that opens its
// device anew for every command allocates no record for it; its device handle
// is let go when the last hold goes.
struct Slot {
  std::atomic<uint64_t> state{0};
  HandleObject object;
  uint32_t nextFree = 0;  // the next free place + 1 while this one is free
};

constexpr uint64_t kOpen = uint64_t{1} << 31;
constexpr uint64_t kHolds = kOpen - 1;
constexpr uint32_t kChunkSlots = 256;
constexpr uint32_t kChunks = 4096;  // a million handles at most

// A handle value holds the place + 1 and the generation: in a 64-bit build
// the place in the low 32 bits and the whole generation above; in a 32-bit
// one the place in the low 20 bits and the generation's low 12 above, so that
// a stale handle is told from the live one until its place has been reused
// 4096 times.
constexpr bool kWide = sizeof(void *) == 8;
constexpr unsigned kPlaceBits = kWide ? 32 : 20;
constexpr uint32_t kGenerations = kWide ? 0xFFFFFFFFu : 0xFFFu;
// The places; in a 32-bit build one less than the low bits count, so that no
// handle is INVALID_HANDLE_VALUE.
constexpr uint32_t kPlaces = kWide ? kChunks * kChunkSlots : (1u << kPlaceBits) - 2;
static_assert(kPlaces <= kChunks * kChunkSlots);

uint32_t GenerationOf(uint64_t state) { return static_cast<uint32_t>(state >> 32) & kGenerations; }

// The places, in chunks made as they are needed and kept for the life of the
// process; a lookup reads no lock. Opening and the last release take the
// lock, to take and give back a free place; the free places form a list
// through the places themselves, so that opening and closing allocate nothing
// once a place exists.
struct HandleTable {
  ~HandleTable() {
    for (std::atomic<Slot *> &chunk : chunks) delete[] chunk.load();
  }
  std::atomic<Slot *> chunks[kChunks] = {};
  scn::platform::Mutex mutex;
  uint32_t firstFree = 0;  // a free place + 1; 0: none
  uint32_t used = 0;       // places handed out so far
};

inline HandleTable &Handles() {
  static auto *table = scn::platform::Lasting(new HandleTable);
  return *table;
}

inline Slot *SlotAt(uint32_t index) {
  Slot *chunk = Handles().chunks[index / kChunkSlots].load(std::memory_order_acquire);
  return chunk != nullptr ? &chunk[index % kChunkSlots] : nullptr;
}

// Handle values: never 0 or INVALID_HANDLE_VALUE.
HANDLE HandleValue(uint32_t index, uint32_t generation) {
  return reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(uint64_t{generation} << kPlaceBits | (index + 1)));
}

bool Decode(HANDLE handle, uint32_t &index, uint32_t &generation) {
  const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
  const auto low = static_cast<uint32_t>(value & ((uint64_t{1} << kPlaceBits) - 1));
  if (low == 0 || low > kPlaces) return false;
  index = low - 1;
  generation = static_cast<uint32_t>(value >> kPlaceBits);
  return true;
}

void GiveBack(uint32_t index, Slot &slot) {
  slot.object.device.reset();
  slot.object.path.clear();
  HandleTable &t = Handles();
  std::lock_guard lock(t.mutex);
  slot.nextFree = t.firstFree;
  t.firstFree = index + 1;
}

// A hold on a live handle's object for the length of one call.
class Hold {
 public:
  explicit Hold(HANDLE handle) {
    uint32_t generation = 0;
    if (!Decode(handle, index_, generation)) return;
    Slot *slot = SlotAt(index_);
    if (slot == nullptr) return;
    uint64_t state = slot->state.load(std::memory_order_acquire);
    for (;;) {
      if (GenerationOf(state) != generation || (state & kOpen) == 0) return;
      if (slot->state.compare_exchange_weak(state, state + 1, std::memory_order_acquire)) break;
    }
    slot_ = slot;
  }
  ~Hold() {
    if (slot_ != nullptr) Release(index_, *slot_);
  }
  Hold(const Hold &) = delete;
  Hold &operator=(const Hold &) = delete;

  HandleObject *operator->() const { return &slot_->object; }
  explicit operator bool() const { return slot_ != nullptr; }

  // Drops one hold; the last one lets the device handle go and frees the place.
  static void Release(uint32_t index, Slot &slot) {
    const uint64_t before = slot.state.fetch_sub(1, std::memory_order_acq_rel);
    if ((before & kHolds) == 1) GiveBack(index, slot);
  }

 private:
  uint32_t index_ = 0;
  Slot *slot_ = nullptr;
};

HANDLE Insert(std::string &path, std::unique_ptr<scn::platform::DeviceHandle> &device) {
  HandleTable &t = Handles();
  uint32_t index = 0;
  {
    std::lock_guard lock(t.mutex);
    if (t.firstFree != 0) {
      index = t.firstFree - 1;
      t.firstFree = SlotAt(index)->nextFree;
    } else if (t.used < kPlaces) {
      index = t.used++;
      if (t.chunks[index / kChunkSlots].load(std::memory_order_relaxed) == nullptr)
        t.chunks[index / kChunkSlots].store(new Slot[kChunkSlots], std::memory_order_release);
    } else {
      return nullptr;
    }
  }
  Slot &slot = *SlotAt(index);
  slot.object.path = std::move(path);
  slot.object.device = std::move(device);
  const uint32_t generation =
      (GenerationOf(slot.state.load(std::memory_order_relaxed)) + 1) & kGenerations;
  slot.state.store(uint64_t{generation} << 32 | kOpen | 1, std::memory_order_release);
  return HandleValue(index, generation);
}

// Opens the path for the named call, whose count its caller found once.
HANDLE Open(scn::instrument::detail::CallCount &count, const char *call, std::string path) {
  if (scn::instrument::FailThisCall(count, call)) {
    SetLastError(ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  DWORD error = ERROR_FILE_NOT_FOUND;
  auto device = scn::platform::ActiveBackend().Open(path, error);
  if (scn::instrument::Tracing())
    scn::instrument::Trace(call,
                           path + (device ? " -> open" : " -> error " + std::to_string(error)));
  if (!device) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE handle = Insert(path, device);
  if (handle == nullptr) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return INVALID_HANDLE_VALUE;
  }
  scn::instrument::CountHandle(+1);
  return handle;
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

// A request carried with its trace line: the bytes that went in, the outcome
// and the bytes that came out.
[[gnu::cold]] bool TracedControl(const HandleObject &object, DWORD code, LPVOID inBuffer,
                                 DWORD inSize, LPVOID outBuffer, DWORD outSize, DWORD &returned,
                                 DWORD &error) {
  const std::string in = scn::instrument::Hex(inBuffer, inSize, kTraceRecordBytes);
  const bool ok =
      object.device->Control(code, inBuffer, inSize, outBuffer, outSize, returned, error);
  scn::instrument::Trace(
      "DeviceIoControl",
      object.path + " code " + CodeText(code) + " in [" + in + "]" + Outcome(ok, error) + " out [" +
          scn::instrument::Hex(outBuffer, ok ? returned : 0, kTraceRecordBytes) + "]");
  return ok;
}

BOOL Finish(bool ok, DWORD error) {
  if (!ok) SetLastError(error);
  return ok ? TRUE : FALSE;
}

}  // namespace

namespace scn::platform {

std::string Utf8FromUtf16(const char16_t *text) {
  std::string out;
  if (text != nullptr) AppendUtf8(out, text);
  return out;
}

}  // namespace scn::platform

extern "C" {

HANDLE SCN_WIN32(CreateFileA)(LPCSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                              HANDLE) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  static auto &count = scn::instrument::detail::CountOf("CreateFileA");
  return Open(count, "CreateFileA", fileName);
}

HANDLE SCN_WIN32(CreateFileW)(LPCWSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                              HANDLE) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  static auto &count = scn::instrument::detail::CountOf("CreateFileW");
  return Open(count, "CreateFileW", scn::platform::Utf8FromUtf16(fileName));
}

// A command's road (this, the call counting, the class rules and the
// backend's carriage) is compiled as hot code, kept together in few pages.
[[gnu::hot]] BOOL SCN_WIN32(DeviceIoControl)(HANDLE device, DWORD code, LPVOID inBuffer,
                                             DWORD inSize, LPVOID outBuffer, DWORD outSize,
                                             LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  static auto &count = scn::instrument::detail::CountOf("DeviceIoControl");
  const bool fail = scn::instrument::FailThisCall(count, "DeviceIoControl");
  const Hold object(device);
  if (!object) return Finish(false, ERROR_INVALID_HANDLE);
  if (overlapped != nullptr) return Finish(false, ERROR_NOT_SUPPORTED);
  if (fail) return Finish(false, ERROR_GEN_FAILURE);
  DWORD returned = 0;
  DWORD error = ERROR_SUCCESS;
  const bool ok =
      scn::instrument::Tracing()
          ? TracedControl(*object.operator->(), code, inBuffer, inSize, outBuffer, outSize,
                          returned, error)
          : object->device->Control(code, inBuffer, inSize, outBuffer, outSize, returned, error);
  if (bytesReturned != nullptr) *bytesReturned = returned;
  return Finish(ok, error);
}

BOOL SCN_WIN32(ReadFile)(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD bytesRead,
                         LPOVERLAPPED overlapped) {
  static auto &count = scn::instrument::detail::CountOf("ReadFile");
  const bool fail = scn::instrument::FailThisCall(count, "ReadFile");
  if (bytesRead != nullptr) *bytesRead = 0;
  const Hold object(file);
  if (!object) return Finish(false, ERROR_INVALID_HANDLE);
  if (overlapped != nullptr) return Finish(false, ERROR_NOT_SUPPORTED);
  if (fail) return Finish(false, ERROR_GEN_FAILURE);
  if (buffer == nullptr && toRead != 0) return Finish(false, ERROR_INVALID_USER_BUFFER);
  DWORD transferred = 0;
  DWORD error = ERROR_SUCCESS;
  const bool ok = object->device->Read(buffer, toRead, transferred, error);
  if (bytesRead != nullptr) *bytesRead = transferred;
  if (scn::instrument::Tracing())
    scn::instrument::Trace(
        "ReadFile", object->path + " " + std::to_string(toRead) + " bytes" + Outcome(ok, error) +
                        " " + std::to_string(transferred) + " read [" +
                        scn::instrument::Hex(buffer, transferred, kTraceDataBytes) + "]");
  return Finish(ok, error);
}

BOOL SCN_WIN32(WriteFile)(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD bytesWritten,
                          LPOVERLAPPED overlapped) {
  static auto &count = scn::instrument::detail::CountOf("WriteFile");
  const bool fail = scn::instrument::FailThisCall(count, "WriteFile");
  if (bytesWritten != nullptr) *bytesWritten = 0;
  const Hold object(file);
  if (!object) return Finish(false, ERROR_INVALID_HANDLE);
  if (overlapped != nullptr) return Finish(false, ERROR_NOT_SUPPORTED);
  if (fail) return Finish(false, ERROR_GEN_FAILURE);
  if (buffer == nullptr && toWrite != 0) return Finish(false, ERROR_INVALID_USER_BUFFER);
  DWORD transferred = 0;
  DWORD error = ERROR_SUCCESS;
  const bool ok = object->device->Write(buffer, toWrite, transferred, error);
  if (bytesWritten != nullptr) *bytesWritten = transferred;
  if (scn::instrument::Tracing())
    scn::instrument::Trace(
        "WriteFile", object->path + " [" + scn::instrument::Hex(buffer, toWrite, kTraceDataBytes) +
                         "]" + Outcome(ok, error) + " " + std::to_string(transferred) + " written");
  return Finish(ok, error);
}

BOOL SCN_WIN32(CloseHandle)(HANDLE object) {
  static auto &count = scn::instrument::detail::CountOf("CloseHandle");
  scn::instrument::FailThisCall(count, "CloseHandle");
  uint32_t index = 0, generation = 0;
  Slot *slot = Decode(object, index, generation) ? SlotAt(index) : nullptr;
  if (slot == nullptr) return Finish(false, ERROR_INVALID_HANDLE);
  // Closing takes away the open bit and the hold that stands for it; calls
  // under way keep the object until they return.
  uint64_t state = slot->state.load(std::memory_order_acquire);
  do {
    if (GenerationOf(state) != generation || (state & kOpen) == 0)
      return Finish(false, ERROR_INVALID_HANDLE);
  } while (!slot->state.compare_exchange_weak(state, state & ~kOpen, std::memory_order_acq_rel));
  if (scn::instrument::Tracing()) scn::instrument::Trace("CloseHandle", slot->object.path);
  scn::instrument::CountHandle(-1);
  Hold::Release(index, *slot);
  return TRUE;
}

// The system's narrow code page is taken to be Latin-1: code units up to 0xFF
// become that byte, others the default character ('?').
int SCN_WIN32(WideCharToMultiByte)(UINT, DWORD, LPCWSTR wide, int wideCount, LPSTR multiByte,
                                   int multiByteCount, LPCSTR defaultChar, BOOL *usedDefaultChar) {
  if (scn::instrument::FailThisCall("WideCharToMultiByte") || wide == nullptr ||
      multiByteCount < 0) {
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
