// The recording format: a session's device requests as the platform library
// carried them, one request a line, written as they happen, plain or
// gzip-compressed (told by the content). Version 2:
//
//   scn-recording 2
//   # a comment
//   device 1 path =\\.\SCANNER0             a device path, numbered on first use
//   device 2 sti =STI\Usbscan0              a still-image device, by internal name
//   describe 1 inquiry 060002...            what identifies a device (informative)
//   0.000120 1 open -> ok                   seconds since the start, the device,
//   0.000150 1 open -> error 2                the request, "->", the answer
//   0.000300 1 ioctl 0x0004D014 in pass-through{length=r,...}+0000...
//       outsize r+40 -> ok r+4 out pass-through{...}+... data-in b64:BgAC...
//                                           (one line: a record by its fields)
//   0.000310 1 ioctl 0x00190012 in class-command{reserved1=0,size=r,...}
//       outsize 64 data-out 0102... -> ok 64 data-in 00ff... srb 0x84 sense 7000...
//   0.000400 1 read 64 -> ok 36 0600...     the bytes read
//   0.000500 1 write 00000014... -> ok 24   the bytes written, the count taken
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
// Bytes are lowercase hex ("." for none at all, "-" for a null buffer); a data
// phase (the bytes read or written, data-out, data-in) longer than 64 bytes is
// "b64:" and its base64 (RFC 4648, padded). Texts begin with "=" and carry
// every byte outside "!".."~", and "%", as %XX (UTF-8); a missing text is "-".
// The records whose layout differs by pointer width (records.h) are written
// by their fields, their pointers never: the sizes that count the record
// itself are "r" plus or minus a difference (the record's length, a sense
// area's offset behind it, a pass-through's output size and returned count),
// and what the pointers point to is written as data-out, data-in, srb and
// sense. Version 1 (the records' bytes in the 64-bit layout, data in hex)
// is read as well.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/backend.h"

namespace scn::recording {

inline constexpr std::string_view kMagic = "scn-recording";
inline constexpr int kVersion = 2;

// Token encodings.
std::string BytesToken(const void *data, size_t length);    // null data: "-"
std::string BytesToken(const std::vector<uint8_t> &bytes);  // empty: "."
std::string TextToken(std::string_view utf8);
std::string TextToken(const std::optional<std::u16string> &text);  // none: "-"
std::string Utf8(std::u16string_view text);
std::u16string Utf16(std::string_view utf8);

enum class Verb {
  Open,
  Close,
  Ioctl,
  Read,
  Write,
  Framework,
  List,
  Listed,
  LockMake,
  Lock,
  Unlock,
  LockRelease
};

// One request line and its answer, as parsed.
struct Event {
  size_t line = 0;
  double time = 0;
  unsigned device = 0;
  Verb verb = Verb::Open;
  // The request.
  DWORD code = 0;                               // ioctl
  std::optional<std::vector<uint8_t>> in;       // ioctl's input record; none: null
  DWORD outSize = 0;                            // ioctl
  std::optional<std::vector<uint8_t>> dataOut;  // ioctl
  DWORD length = 0;                             // read's length, lock's milliseconds
  std::vector<uint8_t> written;                 // write
  // The answer.
  bool ok = false;
  DWORD error = ERROR_SUCCESS;
  DWORD count = 0;                             // returned, transferred, listed devices
  std::vector<uint8_t> out;                    // ioctl's output bytes, read's bytes
  std::optional<std::vector<uint8_t>> dataIn;  // ioctl
  std::optional<uint8_t> srb;                  // ioctl: the class command's SRB status
  std::optional<std::vector<uint8_t>> sense;   // ioctl: the class command's sense
  HRESULT result = 0;                          // lock, unlock
  platform::StillImageListing listed;          // listed
  std::vector<std::string> notes;              // what the platform said before the answer
};

// Where a recording's bytes come from: a file (plain or gzip-compressed,
// told by its content) or a text in memory.
class Source {
 public:
  virtual ~Source() = default;
  // Up to size bytes into buffer; 0 at the end; -1 with why.
  virtual long Read(char *buffer, size_t size, std::string &why) = 0;
  // At the end: true when a compressed stream was cut short (no end of stream).
  virtual bool CutShort() const { return false; }
};

std::unique_ptr<Source> TextSource(std::string_view text);
// The file opened; none with why (the system's words).
std::unique_ptr<Source> FileSource(const std::string &file, std::string &why);
// Makes a source anew, reading from the start: a replay reads ahead for what
// it must know early (the device paths, the first device list) with a second one.
using SourceMaker = std::function<std::unique_ptr<Source>(std::string &why)>;

// Bytes on a cache line's boundary: the system copies a file several times
// faster into such a buffer than into one a few bytes off.
template <class T>
struct CacheLineAligned {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};
  CacheLineAligned() = default;
  template <class U>
  CacheLineAligned(const CacheLineAligned<U> &) {}
  T *allocate(size_t n) { return static_cast<T *>(::operator new(n * sizeof(T), kAlignment)); }
  void deallocate(T *p, size_t) { ::operator delete(p, kAlignment); }
  template <class U>
  bool operator==(const CacheLineAligned<U> &) const {
    return true;
  }
};
using ChunkBytes = std::vector<char, CacheLineAligned<char>>;

// The recording's bytes in chunks, each with room before its bytes for the
// end of a line begun in the chunk before (feed in format.cpp).
class Feed;

// Reads a recording a line at a time as it goes: device lines and notes are
// taken in passing, each request given as an event. Memory holds one line
// and a few chunks. With readAhead, a thread of the reader's own reads (and
// inflates) the next chunks while the lines of one are parsed; it ends with
// the reader.
class Reader {
 public:
  Reader(std::unique_ptr<Source> source, std::string file, bool readAhead = false);
  ~Reader();
  // Reads the first line; false with "FILE:LINE: what is wrong".
  bool Begin(std::string &error);
  enum class Got { Event, Device, End, Error };
  // The next request; Error with "FILE:LINE: what is wrong". With skim set,
  // only device lines and the device list's requests (list, listed) are
  // read: the others are passed over unparsed, and each device line is
  // given as Device (its device then in Paths or StillImage).
  Got Next(Event &event, std::string &error, bool skim = false);
  const std::map<unsigned, std::string> &Paths() const { return paths_; }
  const std::map<unsigned, std::u16string> &StillImage() const { return stillImage_; }
  // The number of the last line read.
  size_t LineNumber() const { return line_; }
  int Version() const { return version_; }

 private:
  bool ReadLine(std::string_view &line, std::string &why);
  // What a line was: a request (its event), a device line, or neither.
  enum class Taken { Nothing, Device, Event };
  Taken TakeLine(std::string_view line, Event &event, bool skim);

  std::unique_ptr<Feed> feed_;
  std::string file_;
  ChunkBytes buffer_;
  size_t at_ = 0, filled_ = 0;
  bool ended_ = false, cutShort_ = false;
  size_t line_ = 0;
  int version_ = 0;
  double lastTime_ = 0;
  std::vector<std::string> notes_;
  std::map<unsigned, std::string> paths_;
  std::map<unsigned, std::u16string> stillImage_;
};

// The longest line a reader takes.
inline constexpr size_t kLongestLine = 256u * 1024 * 1024;

// A whole recording, as parsed (for small ones: tests, the fuzzer).
struct Recording {
  std::string file;
  std::map<unsigned, std::string> paths;          // device -> path
  std::map<unsigned, std::u16string> stillImage;  // device -> internal name
  std::vector<Event> events;
};

// Parses a whole recording; false with "FILE:LINE: what is wrong" in error.
bool Parse(std::string_view text, const std::string &file, Recording &recording,
           std::string &error);

// True when a text begins as a recording does.
bool LooksLikeRecording(std::string_view text);
// True when a file (plain or compressed) begins as a recording does.
bool IsRecordingFile(const std::string &file);

// A data phase's bytes as a recording writes them (hex, or b64: for long
// ones), and read back (either; none with why).
std::string DataToken(const std::vector<uint8_t> &bytes);
void AppendData(std::string &line, const std::vector<uint8_t> &bytes);
bool ParseData(std::string_view token, std::vector<uint8_t> &bytes, std::string &why);

// The request of an event as its line gives it ("ioctl 0x0004D014 in ...
// outsize 80"), for messages.
std::string Describe(const Event &event);
// The whole line of an event, its answer included, as a recording holds it.
std::string Line(const Event &event);

}  // namespace scn::recording
