// Scanning a page through a scanner library, as a host does it with SCSI-2
// scanner commands: SET WINDOW, SCAN, then READ (10) of image data in pieces
// no larger than the device's maxTransfer until the image is complete or the
// device reports its end (CHECK CONDITION, NO SENSE with EOM or ILI, the
// residue in the information field).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "scanner/driver.h"

namespace scn::tools {

inline constexpr uint8_t kLineArt = 0;
inline constexpr uint8_t kGrey = 2;
inline constexpr uint8_t kColour = 5;
inline constexpr uint32_t kUnitsPerInch = 1200;  // the window's measurement unit
// The bed of the scanners these hosts know: 8.5 by 11.7 inch.
inline constexpr uint32_t kBedWidth = 10200;
inline constexpr uint32_t kBedLength = 14040;

// The document source, byte 40 of a 48-byte window descriptor (a vendor-unique
// byte, as the bench's scanners and those like them read it): the glass, the
// feeder's front sides, or both sides of each sheet.
inline constexpr uint8_t kSourceFlatbed = 0;
inline constexpr uint8_t kSourceFeeder = 1;
inline constexpr uint8_t kSourceDuplex = 2;

// How long a host waits for a scanner whose lamp is warming up (NOT READY,
// becoming ready) before it gives up.
inline constexpr std::chrono::seconds kWarmUpLimit{60};

// A scan window; positions and sizes in 1/1200 inch.
struct WindowSpec {
  uint16_t resolution = 150;  // pixels per inch, across and down
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t width = kBedWidth;
  uint32_t length = kBedLength;
  uint8_t composition = kGrey;
  uint8_t bitsPerPixel = 8;
  // The image controls, bytes 22 to 24 of the descriptor: 1 to 255, 0 the
  // scanner's default (nominally the middle, 128). Brightness and contrast
  // act on grey and colour, the threshold on line art (a pixel whose grey is
  // below it is black).
  uint8_t brightness = 0;
  uint8_t threshold = 0;
  uint8_t contrast = 0;
  uint8_t source = kSourceFlatbed;
  // The 48-byte descriptor with its source byte on the glass too: a scanner
  // with a feeder keeps the source it was last given a 40-byte one.
  bool sourceByte = false;

  uint32_t PixelsPerLine() const;
  uint32_t Lines() const;
  uint32_t BytesPerLine() const;
  uint64_t ImageBytes() const { return uint64_t{BytesPerLine()} * Lines(); }
};

// A command record; data out when dataOut is true.
Command_t MakeCdb(std::initializer_list<uint8_t> cdb, void *data = nullptr, uint32_t length = 0,
                  bool dataOut = false, int32_t timeout = 20);
// SET WINDOW with one descriptor: 40 bytes on the glass, 48 with the source
// for the feeder; parameters must hold kWindowParameters bytes.
inline constexpr uint32_t kWindowParameters = 56;
Command_t SetWindowCommand(const WindowSpec &window, uint8_t *parameters);
// SCAN of window 0; window must hold 1 byte.
Command_t ScanCommand(uint8_t *window);
// READ (10) of image data.
Command_t ReadImageCommand(uint8_t *data, uint32_t length);

// What went wrong in a scan: the step, the result code and the sense.
struct ScanFailure {
  std::string step;  // "SET WINDOW", "SCAN", "READ"
  int result = SCN_OK;
  uint8_t sense[14] = {};
  std::string message;  // a sentence for the user
  bool warmUp = false;  // the scanner was still warming up when the wait gave up
};

struct ScanProgress {
  uint64_t done = 0;
  uint64_t total = 0;
  uint32_t reads = 0;
};

// Waits until the device of slot 0 is ready: TEST UNIT READY until it ends
// GOOD, at most tries times. CHECK CONDITION with NOT READY, and BUSY, are
// waited out, pausing pause times the number of tries so far; after UNIT
// ATTENTION, which that command cleared, the next try goes at once; after a command that did not
// reach the device (SCN_E_IO, SCN_E_DEVICE_LOST, SCN_E_TRANSFER, ...) reopen closes and reopens the
// device (false: it could not yet, and the next try reopens before it sends a
// command, so that no command reaches another device in its place). note
// hears why each try failed. With a warmUpLimit, a scanner warming up (NOT
// READY, becoming ready) is waited for apart from the tries, up to that long
// (0: not at all), asking every kWarmUpPause; warming (or note, when it is
// empty) hears it once (without, it counts as any NOT READY). A scanner that reports a feeder
// condition (no sheet, a jam, a double feed, an open cover) is not waited for.
// False with failure filled when the device did not become ready.
inline constexpr std::chrono::milliseconds kWarmUpPause{250};
bool WaitUntilReady(const Driver &driver, void *handle, int tries, std::chrono::milliseconds pause,
                    const std::function<bool()> &reopen,
                    const std::function<void(const std::string &)> &note, ScanFailure &failure,
                    std::optional<std::chrono::milliseconds> warmUpLimit = std::nullopt,
                    const std::function<void(const std::string &)> &warming = {});

// The most one READ asks for on a device with this maxTransfer.
uint32_t ReadLimit(uint32_t maxTransfer);

// Sets the window and starts its image: SET WINDOW, then SCAN. False with
// failure filled when the device refused either.
bool StartScan(const Driver &driver, void *handle, const WindowSpec &window, ScanFailure &failure);
// SET WINDOW alone; false with failure filled when the device refused it.
bool SetScanWindow(const Driver &driver, void *handle, const WindowSpec &window,
                   ScanFailure &failure);
// SCAN of the window set: the image (or a feeder's next side) starts.
bool SendScan(const Driver &driver, void *handle, ScanFailure &failure);

// One READ (10) of up to ask bytes of the image under way into data. got
// receives what arrived and ended whether the device reported the image's end
// (CHECK CONDITION, NO SENSE with EOM or ILI: what was asked for less the
// residue arrived). SCN_OK for data or the end; any other result is a failure
// whose sense the command record c holds.
int ReadImagePiece(const Driver &driver, void *handle, uint8_t *data, uint32_t ask, uint32_t &got,
                   bool &ended, Command_t &c);

// Receives the image as it arrives, a piece at a time; false stops the scan.
using ImageSink = std::function<bool(const uint8_t *data, uint32_t length)>;

// Where the next READ puts its data: room for the bytes asked for, which it
// may lower (to at least one) to what it has, the READ then asking for no
// more; the sink then receives them in place. None: the scan stops, the image
// not written. For a sink that keeps the image where it lies, with no copy.
using ImageRoom = std::function<uint8_t *(uint32_t &bytes)>;

// Scans the window on the open device of slot 0 and passes the image to sink
// in pieces of at most maxTransfer bytes (and at most 1 MiB; 64 KiB when the
// device gives no maxTransfer), each READ into room when given, else into a
// buffer of its own. progress is called after every READ. True when the whole
// image arrived; false with failure filled otherwise.
bool ScanWindow(const Driver &driver, void *handle, const WindowSpec &window, uint32_t maxTransfer,
                const ImageSink &sink, const std::function<void(const ScanProgress &)> &progress,
                ScanFailure &failure, ScanProgress *done = nullptr, const ImageRoom &room = {});
// The same with the window already set: SCAN, then the READs.
bool ScanImage(const Driver &driver, void *handle, const WindowSpec &window, uint32_t maxTransfer,
               const ImageSink &sink, const std::function<void(const ScanProgress &)> &progress,
               ScanFailure &failure, ScanProgress *done = nullptr, const ImageRoom &room = {});

}  // namespace scn::tools
