/*
 * Builds the SCSI commands of a scan, sends them through the driver's Cmd entry and turns their
 * results into plain outcomes. A WindowSpec gives both the descriptor sent to the device and the
 * byte count ScanImage then expects, so the window set and the one passed to ScanImage must agree.
 * The order is SET WINDOW, SCAN, then READs until that count is reached or the device reports the
 * end. WaitUntilReady stands apart: it polls before a scan and sorts failures into those worth
 * waiting for, those that need a reopen and those that end the wait. Failures are reported through
 * the caller's ScanFailure; no state is kept between calls.
 */
#include "scanner/scanning.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "scanner/feeder.h"
#include "scanner/sense.h"

namespace scn::tools {

namespace {

constexpr uint32_t kLargestRead = 1u << 20;   // bytes one READ asks for, at most
constexpr uint32_t kUnknownLimit = 1u << 16;  // when a device gives no maxTransfer

// Stores v with the high byte first, as the descriptor's fields need: 10200 (0x27D8) becomes 00 00
// 27 D8.
void Put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// sense must hold 14 bytes, but is read only after a CHECK CONDITION.
std::string ResultSentence(const std::string &step, int result, const uint8_t *sense) {
  std::string text = step + " failed: " + ResultName(result);
  if (result == SCN_E_CHECK_CONDITION) text += " (" + DescribeSense(sense, 14) + ")";
  return text;
}

// "60 s", "0.5 s".
std::string Seconds(std::chrono::milliseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(time.count()) / 1000);
  return text;
}

}  // namespace

uint32_t WindowSpec::PixelsPerLine() const {
  // The product is taken in 64 bits because a wide window at a high resolution can exceed 32. A
  // fraction of a pixel is dropped: 10200 units at 150 per inch give 1275 pixels.
  return static_cast<uint32_t>(uint64_t{width} * resolution / kUnitsPerInch);
}

uint32_t WindowSpec::Lines() const {
  return static_cast<uint32_t>(uint64_t{length} * resolution / kUnitsPerInch);
}

uint32_t WindowSpec::BytesPerLine() const {
  // Adding 7 rounds up to whole bytes, so each line starts on a byte: 1275 pixels of 1 bit take
  // 160 bytes, not 159.
  return static_cast<uint32_t>((uint64_t{PixelsPerLine()} * bitsPerPixel + 7) / 8);
}

Command_t MakeCdb(std::initializer_list<uint8_t> cdb, void *data, uint32_t length, bool dataOut,
                  int32_t timeout) {
  Command_t c{};
  // A longer command is cut to the record's field; the bytes after a shorter one stay zero from
  // the initialisation.
  c.cdbLength = static_cast<int32_t>(std::min<size_t>(cdb.size(), sizeof c.cdb));
  std::copy_n(cdb.begin(), c.cdbLength, c.cdb);
  // The record only points at the data, so the caller's buffer must live until the command has
  // been sent.
  c.data = data;
  c.dataLength = length;
  c.dataOut = dataOut ? 1 : 0;
  c.timeout = timeout;
  return c;
}

// Lays out an 8-byte header followed by one descriptor. All 56 bytes are cleared first, so fields
// not set below go out as zero whichever descriptor length is chosen.
Command_t SetWindowCommand(const WindowSpec &w, uint8_t *p) {
  std::memset(p, 0, kWindowParameters);
  // The glass keeps the standard descriptor; the feeder needs the source byte.
  const uint8_t each = w.source == kSourceFlatbed && !w.sourceByte ? 40 : 48;
  const uint8_t list = static_cast<uint8_t>(8 + each);
  p[7] = each;  // window descriptor length
  uint8_t *d = p + 8;
  // The same resolution goes into both axes, high byte first: 300 is sent as 01 2C.
  d[2] = d[4] = static_cast<uint8_t>(w.resolution >> 8);
  d[3] = d[5] = static_cast<uint8_t>(w.resolution);
  Put32(d + 6, w.left);
  Put32(d + 10, w.top);
  Put32(d + 14, w.width);
  Put32(d + 18, w.length);
  d[22] = w.brightness;
  d[23] = w.threshold;
  d[24] = w.contrast;
  d[25] = w.composition;
  d[26] = w.bitsPerPixel;
  // Byte 40 lies just past a 40-byte descriptor, so it is set only when the longer one is sent.
  if (each == 48) d[40] = w.source;
  return MakeCdb({0x24, 0, 0, 0, 0, 0, 0, 0, list, 0}, p, list, true);
}

Command_t ScanCommand(uint8_t *window) {
  *window = 0;
  return MakeCdb({0x1B, 0, 0, 0, 1, 0}, window, 1, true);
}

Command_t ReadImageCommand(uint8_t *data, uint32_t n) {
  // Three bytes carry the length, so n must stay below 1 << 24. ReadLimit's ceiling of 1 MiB is
  // sent as 10 00 00.
  return MakeCdb({0x28, 0, 0x00, 0, 0, 0, static_cast<uint8_t>(n >> 16),
                  static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0},
                 data, n);
}

// Each pass ends in one of four ways: ready, a wait, an immediate retry or a failure. reopen must
// be callable; note and warming may be empty.
bool WaitUntilReady(const Driver &driver, void *handle, int tries, std::chrono::milliseconds pause,
                    const std::function<bool()> &reopen,
                    const std::function<void(const std::string &)> &note, ScanFailure &failure,
                    std::optional<std::chrono::milliseconds> warmUpLimit,
                    const std::function<void(const std::string &)> &warming) {
  bool open = true;  // slot 0 holds the device scn opened
  const auto started = std::chrono::steady_clock::now();
  bool warned = false;
  for (int attempt = 1;; ++attempt) {
    std::string sentence;
    // When reopening fails no command is sent, so the result stays SCN_OK and the sense all zero;
    // the tests below must therefore look at open as well.
    int result = SCN_OK;
    Command_t c{};
    if (!open) {
      // The device went away: open the same device again before a command,
      // so that no command goes to another device in its place.
      open = reopen();
      if (!open) sentence = "the device could not be opened again yet";
    }
    if (open) {
      c = MakeCdb({0x00, 0, 0, 0, 0, 0});
      result = driver.Cmd(handle, &c);
      if (result == SCN_OK) return true;
      sentence = ResultSentence("TEST UNIT READY", result, c.sense);
    }
    const uint8_t key = c.sense[2] & 0x0F;
    const FeederCondition condition = result == SCN_E_CHECK_CONDITION
                                          ? ConditionOf(c.sense, sizeof c.sense)
                                          : FeederCondition::None;
    if (condition == FeederCondition::BecomingReady && warmUpLimit) {
      // A lamp warming up: waited for by the clock, not by the tries.
      const auto waited = std::chrono::steady_clock::now() - started;
      // A limit of 0 fails this test on the first answer, so the wait gives up at once.
      if (waited < *warmUpLimit) {
        if (!warned) {
          const std::string text = "the scanner is warming up (" + sentence + "); waiting up to " +
                                   Seconds(*warmUpLimit);
          if (warming)
            warming(text);
          else if (note)
            note(text);
          warned = true;
        }
        // Cancels the loop's increment, so polling a warm lamp neither uses up a try nor lengthens
        // later pauses.
        --attempt;
        // The last sleep is cut to the time left: with a limit of 600 ms the pauses are about 250,
        // 250 and 100 ms.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kWarmUpPause, *warmUpLimit - waited));
        continue;
      }
      failure.step = "TEST UNIT READY";
      failure.result = result;
      std::memcpy(failure.sense, c.sense, sizeof failure.sense);
      failure.message =
          "the scanner was still warming up after " + Seconds(*warmUpLimit) + " (" + sentence + ")";
      failure.warmUp = true;
      return false;
    }
    // Without a warm-up limit a lamp warming up is waited for as any NOT READY.
    const bool feederStop =
        condition != FeederCondition::None && condition != FeederCondition::BecomingReady;
    const bool waitable =
        !open || result == SCN_E_BUSY ||
        (result == SCN_E_CHECK_CONDITION && !feederStop && (key == 0x02 || key == 0x06));
    // SCN_E_STATUS and SCN_E_NO_DEVICE are in neither group, so they end the wait at once, as does
    // a CHECK CONDITION that is not waitable.
    const bool notSent = open && result != SCN_E_CHECK_CONDITION && result != SCN_E_BUSY &&
                         result != SCN_E_STATUS && result != SCN_E_NO_DEVICE;
    // Tested after the command, so even tries of 0 or 1 sends one.
    if ((!waitable && !notSent) || attempt >= tries) {
      failure.step = open ? "TEST UNIT READY" : "reopen";
      failure.result = open ? result : SCN_E_HANDLE;
      std::memcpy(failure.sense, c.sense, sizeof failure.sense);
      failure.message = sentence + (attempt > 1 ? " (" + std::to_string(attempt) + " tries)" : "");
      return false;
    }
    if (notSent) {
      if (note) note(sentence + "; closing and reopening the device");
      open = reopen();
      // Opened again: asked at once; only a device not back yet is waited for.
      if (open) continue;
      if (note) note("the device could not be opened again yet");
    } else if (key == 0x06) {
      // UNIT ATTENTION reports an event (a reset, new media), and the command
      // that reported it has cleared it: the next one goes at once.
      if (note) note(sentence + "; asking again");
      // Skips the pause but still counts as a try, so a device that keeps reporting UNIT ATTENTION
      // cannot hold the loop for ever.
      continue;
    } else if (note) {
      note(sentence + "; waiting for the device");
    }
    // The pause grows with the tries: with 100 ms and 4 tries, it waits 100, 200 and 300 ms, and
    // the fourth failure returns.
    std::this_thread::sleep_for(pause * attempt);
  }
}

uint32_t ReadLimit(uint32_t maxTransfer) {
  // 0 gives 64 KiB, 32 KiB stays as it is and 4 MiB is cut to 1 MiB.
  return std::min(maxTransfer == 0 ? kUnknownLimit : maxTransfer, kLargestRead);
}

namespace {

// Returns false in every case, so callers can put it after || as the failing half of their result.
bool CommandFailed(ScanFailure &failure, const char *step, int result, const Command_t &c) {
  failure.step = step;
  failure.result = result;
  std::memcpy(failure.sense, c.sense, sizeof failure.sense);
  failure.message = ResultSentence(step, result, c.sense);
  return false;
}

}  // namespace

bool SendScan(const Driver &driver, void *handle, ScanFailure &failure) {
  uint8_t id = 0;
  Command_t c = ScanCommand(&id);
  const int result = driver.Cmd(handle, &c);
  return result == SCN_OK || CommandFailed(failure, "SCAN", result, c);
}

bool SetScanWindow(const Driver &driver, void *handle, const WindowSpec &window,
                   ScanFailure &failure) {
  uint8_t parameters[kWindowParameters];
  Command_t c = SetWindowCommand(window, parameters);
  const int result = driver.Cmd(handle, &c);
  return result == SCN_OK || CommandFailed(failure, "SET WINDOW", result, c);
}

bool StartScan(const Driver &driver, void *handle, const WindowSpec &window, ScanFailure &failure) {
  // The && keeps SCAN from being sent after a refused window.
  return SetScanWindow(driver, handle, window, failure) && SendScan(driver, handle, failure);
}

int ReadImagePiece(const Driver &driver, void *handle, uint8_t *data, uint32_t ask, uint32_t &got,
                   bool &ended, Command_t &c) {
  c = ReadImageCommand(data, ask);
  const int result = driver.Cmd(handle, &c);
  got = ask;
  ended = false;
  // Key 0 with EOM (0x40) or ILI (0x20) set marks the end; any other CHECK CONDITION is returned
  // as a failure.
  if (result == SCN_E_CHECK_CONDITION && (c.sense[2] & 0x0F) == 0 && (c.sense[2] & 0x60) != 0) {
    // The end of the image: what was asked for less the residue arrived.
    const uint32_t residue = (c.sense[0] & 0x80)
                                 ? (uint32_t{c.sense[3]} << 24 | uint32_t{c.sense[4]} << 16 |
                                    uint32_t{c.sense[5]} << 8 | c.sense[6])
                                 : ask;
    // Asking for 65536 with a residue of 4096 gives 61440. A residue above ask gives 0 instead of
    // wrapping round.
    got = residue <= ask ? ask - residue : 0;
    ended = true;
    return SCN_OK;
  }
  if (result != SCN_OK) got = 0;
  return result;
}

bool ScanWindow(const Driver &driver, void *handle, const WindowSpec &window, uint32_t maxTransfer,
                const ImageSink &sink, const std::function<void(const ScanProgress &)> &progress,
                ScanFailure &failure, ScanProgress *done, const ImageRoom &room) {
  return SetScanWindow(driver, handle, window, failure) &&
         ScanImage(driver, handle, window, maxTransfer, sink, progress, failure, done, room);
}

bool ScanImage(const Driver &driver, void *handle, const WindowSpec &window, uint32_t maxTransfer,
               const ImageSink &sink, const std::function<void(const ScanProgress &)> &progress,
               ScanFailure &failure, ScanProgress *done, const ImageRoom &room) {
  auto fail = [&](const std::string &step, int result, const Command_t *c,
                  const std::string &message) {
    failure.step = step;
    failure.result = result;
    // Without a command record, failure.sense keeps what it held before.
    if (c != nullptr) std::memcpy(failure.sense, c->sense, sizeof failure.sense);
    failure.message = message;
    return false;
  };
  if (!SendScan(driver, handle, failure)) return false;
  ScanProgress state{0, window.ImageBytes(), 0};
  const uint32_t limit = ReadLimit(maxTransfer);
  // With room given the pieces land in the caller's memory and no buffer is needed; otherwise one
  // buffer, no larger than the image, serves every READ.
  std::vector<uint8_t> buffer(room ? 0
                                   : static_cast<size_t>(std::min<uint64_t>(limit, state.total)));
  bool ended = false;
  // The default window is 2237625 bytes; at a 1 MiB limit that takes READs of 1048576, 1048576 and
  // 140473. An image of 0 bytes sends no READ and succeeds after SCAN.
  while (state.done < state.total && !ended) {
    auto ask = static_cast<uint32_t>(std::min<uint64_t>(limit, state.total - state.done));
    uint32_t got = 0;
    Command_t c{};
    uint8_t *into = room ? room(ask) : buffer.data();
    if (into == nullptr) {
      if (done != nullptr) *done = state;
      return fail("write", SCN_OK, nullptr, "writing the image failed");
    }
    const int result = ReadImagePiece(driver, handle, into, ask, got, ended, c);
    if (result != SCN_OK) {
      if (done != nullptr) *done = state;
      return fail("READ", result, &c, ResultSentence("READ", result, c.sense));
    }
    ++state.reads;
    // Counted before the sink runs, so after a failed write done includes the piece the sink
    // refused.
    state.done += got;
    // The READ that reports the end may bring no data; the sink is then not called, but progress
    // still is.
    if (got != 0 && !sink(into, got)) {
      if (done != nullptr) *done = state;
      return fail("write", SCN_OK, nullptr, "writing the image failed");
    }
    if (progress) progress(state);
  }
  if (done != nullptr) *done = state;
  // An end reported with the last byte is a success; only an early one fails. The result is then
  // SCN_OK, so callers must go by the return value, not by failure.result.
  if (state.done < state.total) {
    char text[160];
    std::snprintf(text, sizeof text, "the device ended the image after %llu of %llu bytes",
                  static_cast<unsigned long long>(state.done),
                  static_cast<unsigned long long>(state.total));
    return fail("READ", SCN_OK, nullptr, text);
  }
  return true;
}

}  // namespace scn::tools
