// Time per pixel of a scan through a scanner library: the library loaded by
// file name, its first device opened, the whole bed scanned in 24-bit colour
// RUNS times after one scan that is not timed, each image handed to the host
// a READ at a time and dropped (no file is written, so that the figure is the
// library's and its platform's). Prints the image's size and the median time
// per pixel. Built for Linux and, by the mingw toolchains, for Windows, where
// it runs under Wine against the bench variants (benchmarks/beside_wine); the
// bench is the one SCN_BENCH names, as for any host.
//   scn_scan_rate LIBRARY [RESOLUTION [RUNS]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scanner/driver.h"
#include "scanner/scanning.h"

namespace {

using scn::tools::Driver;

void SCN_CALL Quiet(int, const char *, ...) {}

int Fail(const std::string &message) {
  std::fprintf(stderr, "scn_scan_rate: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 4) return Fail("usage: scn_scan_rate LIBRARY [RESOLUTION [RUNS]]");
  const int resolution = argc > 2 ? std::atoi(argv[2]) : 300;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  if (resolution < 1 || resolution > 65535 || runs < 1) return Fail("bad resolution or runs");

  Driver driver;
  std::string error;
  if (!scn::tools::LoadDriver(argv[1], driver, error)) return Fail(error);
  void *handle = driver.OpenDriver(Quiet);
  if (handle == nullptr) return Fail("the library opened no driver instance");
  Dev_Desc_t device{};
  device.size = sizeof device;
  int status = 1;
  if (driver.GetNextDevice(handle, 1, &device) != 1 ||
      driver.OpenDevice(handle, &device) != SCN_OK) {
    Fail("no device to scan with");
  } else {
    scn::tools::WindowSpec window;
    window.resolution = static_cast<uint16_t>(resolution);
    window.composition = scn::tools::kColour;
    window.bitsPerPixel = 24;
    uint64_t arrived = 0;
    const scn::tools::ImageSink drop = [&](const uint8_t *, uint32_t length) {
      arrived += length;
      return true;
    };
    std::vector<double> seconds;
    scn::tools::ScanFailure failure;
    bool scanned = true;
    for (int run = 0; run <= runs && scanned; ++run) {
      arrived = 0;
      const auto started = std::chrono::steady_clock::now();
      scanned = scn::tools::ScanWindow(
          driver, handle, window, device.maxTransfer, drop, [](const scn::tools::ScanProgress &) {},
          failure);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
      if (run > 0) seconds.push_back(took.count());
    }
    if (!scanned || arrived != window.ImageBytes()) {
      Fail("the scan failed: " + failure.message);
    } else {
      std::sort(seconds.begin(), seconds.end());
      const double pixels = double(window.PixelsPerLine()) * window.Lines();
      std::printf("%u x %u pixels, %.3f ns per pixel (median of %d scans)\n",
                  window.PixelsPerLine(), window.Lines(),
                  seconds[seconds.size() / 2] * 1e9 / pixels, runs);
      status = 0;
    }
    driver.CloseDevices(handle);
  }
  driver.CloseDriver(handle);
  scn::tools::UnloadDriver(driver);
  return status;
}
