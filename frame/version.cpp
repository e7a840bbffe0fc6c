/*
 * Finds the file the library was loaded from, reads the product version text out of its version
 * resource and packs it into four bytes. The module handle has to be stored first, by DllMain or
 * by the ELF constructor; on Windows a null handle would name the host's executable instead. A
 * failure on the way leaves the text empty, which packs to 0.
 */
#include "frame/version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace scn {

HMODULE moduleHandle = nullptr;

namespace {

constexpr DWORD kPathLimit = 260;
constexpr DWORD kKeySpace = 2048;

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads the product version text into text (32 bytes, zero-filled); leaves it
// empty on any failure.
void ReadVersionText(char (&text)[32]) {
  char path[kPathLimit + 1] = {};
  const DWORD pathLength = GetModuleFileNameA(moduleHandle, path, kPathLimit);
  if (pathLength == 0 || pathLength >= kPathLimit) return;  // none, or cut short
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  if (size == 0) return;
  // One allocation holds the resource and, behind it, the key text. The values found point into
  // it, so the version is copied out before the free.
  char *block = static_cast<char *>(std::calloc(1, size_t{size} + kKeySpace));
  if (block == nullptr) return;
  void *value = nullptr;
  UINT valueLength = 0;
  if (GetFileVersionInfoA(path, 0, size, block) &&
      VerQueryValueA(block, "\\VarFileInfo\\Translation", &value, &valueLength) &&
      value != nullptr && valueLength >= 4) {
    uint16_t translation[2];
    std::memcpy(translation, value, sizeof translation);
    char *key = block + size;
    std::snprintf(key, kKeySpace, "\\StringFileInfo\\%04x%04x\\%s", translation[0],
                  translation[1], "PRODUCTVERSION");
    if (VerQueryValueA(block, key, &value, &valueLength) && value != nullptr) {
      const char *found = static_cast<const char *>(value);
      // Stopping at 31 keeps the last zero byte as the terminator.
      for (size_t i = 0; i < 31 && i < valueLength && found[i] != '\0'; ++i) text[i] = found[i];
    }
  }
  std::free(block);
}

}  // namespace

uint32_t PackVersionText(const char *text) {
  uint32_t numbers[4] = {};
  const char *p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      // The comma must follow its number directly: "2 ,1" stops here and packs as 0x02000000.
      if (*p != ',') break;
      ++p;
    }
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') break;
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10u + static_cast<uint32_t>(*p++ - '0');
    numbers[i] = negative ? 0u - value : value;
  }
  // Only the low byte of each number counts: 256 packs as 0, -1 as 0xFF.
  return (numbers[0] & 0xFFu) << 24 | (numbers[1] & 0xFFu) << 16 | (numbers[2] & 0xFFu) << 8 |
         (numbers[3] & 0xFFu);
}

uint32_t ReadProductVersion() {
  char text[32] = {};
  ReadVersionText(text);
  return PackVersionText(text);
}

}  // namespace scn

#if defined(_WIN32)
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) scn::moduleHandle = instance;
  return TRUE;
}
#else
#include <dlfcn.h>

namespace {
// The ELF counterpart of process attach: the module handle is the library's
// load address.
__attribute__((constructor)) void StoreModuleHandle() {
  Dl_info info{};
  // Asking about a function of this library yields its own base, not the host's.
  if (dladdr(reinterpret_cast<void *>(&scn::ReadProductVersion), &info) != 0)
    scn::moduleHandle = info.dli_fbase;
}
}  // namespace
#endif
