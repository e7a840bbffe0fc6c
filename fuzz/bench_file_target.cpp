// Bench files of any text: LoadBench must load them or refuse them with a
// reason, never crash, whatever the devices, fields, numbers and fault rules
// say; a loaded bench's devices then answer their paths.
#include <string>
#include <string_view>

#include "platform/bench/bench.h"
#include "platform/win32.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace scn;
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  std::string error;
  if (bench::LoadBench(text, &error)) {
    // Every device path a library opens, once, on whatever was loaded.
    for (const char *path :
         {"\\\\.\\SCANNER0", "\\\\.\\QZUSBSC0", "\\\\.\\sti0", "\\\\.\\Usbscan0"}) {
      HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    for (bench::BenchDevice *device : bench::Devices())
      fuzz::Require(!device->Kind().empty(), "a device of no kind");
  } else {
    fuzz::Require(!error.empty(), "a bench refused without a reason");
  }
  bench::ClearBench();
  fuzz::CheckNothingHeld();
  return 0;
}
