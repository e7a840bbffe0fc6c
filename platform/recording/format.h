// The recording format: a session's device requests as the platform library
// carried them, one request a line, written as they happen. Version 1:
//
//   scn-recording 1
//   # a comment
//   device 1 path =\\.\SCANNER0             a device path, numbered on first use
//   device 2 sti =STI\Usbscan0              a still-image device, by internal name
//   describe 1 inquiry 060002...            what identifies a device (informative)
//   0.000120 1 open -> ok                   seconds since the start, the device,
//   0.000150 1 open -> error 2                the request, "->", the answer
//   0.000300 1 ioctl 0x0004D014 in 3800... outsize 80 data-out 0102... -> ok 80 out 3800... data-in 00ff... srb 84 sense 7000...
//   0.000400 1 read 64 -> ok 36 0600...
//   0.000500 1 write 00000014... -> ok 24
//   0.000600 1 close
//   0.000700 0 framework -> ok              the still-image instance (device 0:
//   0.000800 0 list -> ok 1                   the framework), the device list
//   0.000800 0 listed =STI\Usbscan0 =\\.\Usbscan0 =ACME%20Flat =ACME =Flat
//   0.000900 2 lock-make -> ok              a still-image device's lock: made,
//   0.001000 2 lock 1000 -> 0x00000000        taken, given back, let go
//   0.001100 2 unlock -> 0x00000000
//   0.001200 2 lock-release
//   note =USB%20device%201-1%20...%20busy     a line the platform said about a
//                                             device (why it was refused), said
//                                             again when the next request
//                                             replays
//
// Bytes are lowercase hex ("." for none at all, "-" for a null buffer); texts
// begin with "=" and carry every byte outside "!".."~", and "%", as %XX
// (UTF-8); a missing text is "-". Pointers inside request records (a
// pass-through's data buffer, a class command's SRB status and sense buffer)
// are never written: their fields are zero in the record's bytes, and what
// they point to is written as data-out, data-in, srb and sense.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/backend.h"

namespace scn::recording {

inline constexpr std::string_view kMagic = "scn-recording";
inline constexpr int kVersion = 1;

// Token encodings.
std::string BytesToken(const void *data, size_t length);  // null data: "-"
std::string BytesToken(const std::vector<uint8_t> &bytes);  // empty: "."
std::string TextToken(std::string_view utf8);
std::string TextToken(const std::optional<std::u16string> &text);  // none: "-"
std::string Utf8(std::u16string_view text);
std::u16string Utf16(std::string_view utf8);

enum class Verb { Open, Close, Ioctl, Read, Write, Framework, List, Listed, LockMake, Lock, Unlock, LockRelease };

// One request line and its answer, as parsed.
struct Event {
  size_t line = 0;
  double time = 0;
  unsigned device = 0;
  Verb verb = Verb::Open;
  // The request.
  DWORD code = 0;                                // ioctl
  std::optional<std::vector<uint8_t>> in;        // ioctl's input record; none: null
  DWORD outSize = 0;                             // ioctl
  std::optional<std::vector<uint8_t>> dataOut;   // ioctl
  DWORD length = 0;                              // read's length, lock's milliseconds
  std::vector<uint8_t> written;                  // write
  // The answer.
  bool ok = false;
  DWORD error = ERROR_SUCCESS;
  DWORD count = 0;                               // returned, transferred, listed devices
  std::vector<uint8_t> out;                      // ioctl's output bytes, read's bytes
  std::optional<std::vector<uint8_t>> dataIn;    // ioctl
  std::optional<uint8_t> srb;                    // ioctl: the class command's SRB status
  std::optional<std::vector<uint8_t>> sense;     // ioctl: the class command's sense
  HRESULT result = 0;                            // lock, unlock
  platform::StillImageListing listed;            // listed
  std::vector<std::string> notes;                // what the platform said before the answer
};

struct Recording {
  std::string file;
  std::map<unsigned, std::string> paths;           // device -> path
  std::map<unsigned, std::u16string> stillImage;   // device -> internal name
  std::vector<Event> events;
};

// Parses a whole recording; false with "FILE:LINE: what is wrong" in error.
bool Parse(std::string_view text, const std::string &file, Recording &recording,
           std::string &error);

// True when a text begins as a recording does.
bool LooksLikeRecording(std::string_view text);

// The request of an event as its line gives it ("ioctl 0x0004D014 in ...
// outsize 80"), for messages.
std::string Describe(const Event &event);
// The whole line of an event, its answer included, as a recording holds it.
std::string Line(const Event &event);

}  // namespace scn::recording
