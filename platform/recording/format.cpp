#include "platform/recording/format.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#if !defined(_WIN32)
#include <condition_variable>
#include <thread>
#endif

#include "platform/files.h"
#include "platform/locks.h"
#include "platform/recording/encoding.h"
#include "platform/recording/records.h"
#include "platform/utf16.h"

namespace scn::recording {

namespace {

// A malformed line: what is wrong with it.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Two digits make a byte: "1f" gives 1 << 4 | 15 = 31. "." stands for no bytes, since an empty
// token could not survive Split.
std::vector<uint8_t> ParseBytes(std::string_view token, const char *what) {
  std::vector<uint8_t> bytes;
  if (token == ".") return bytes;
  if (token.size() % 2 != 0) throw Malformed(std::string(what) + ": an odd number of hex digits");
  bytes.reserve(token.size() / 2);
  for (size_t i = 0; i < token.size(); i += 2) {
    const int high = HexValue(token[i]), low = HexValue(token[i + 1]);
    if (high < 0 || low < 0)
      throw Malformed(std::string(what) + ": not hex: " + std::string(token));
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

// "-" is a buffer that was not there at all, which is kept apart from ".", a buffer of length
// zero.
std::optional<std::vector<uint8_t>> ParseBuffer(std::string_view token, const char *what) {
  if (token == "-") return std::nullopt;
  return ParseBytes(token, what);
}

// Decimal, or hex after "0x". "0x" alone is too short to count as hex, and is then refused for its
// "x".
uint64_t ParseNumber(std::string_view token, const char *what, uint64_t largest = 0xFFFFFFFFu) {
  const bool hex = token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X');
  const std::string_view digits = hex ? token.substr(2) : token;
  if (digits.empty()) throw Malformed(std::string(what) + ": a number expected");
  uint64_t n = 0;
  for (char c : digits) {
    const int d = HexValue(c);
    // HexValue accepts a to f as well, so a decimal number has to refuse them itself.
    if (d < 0 || (!hex && d > 9))
      throw Malformed(std::string(what) + ": not a number: " + std::string(token));
    n = n * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    // Tested after each digit, so n is never far above the limit and cannot wrap round: with a
    // limit of 0xFF, "256" goes 2, 25, 256 and stops there.
    if (n > largest) throw Malformed(std::string(what) + ": out of range: " + std::string(token));
  }
  return n;
}

// "-" is no text and "=" alone is an empty one. "%" and two hex digits stand for one byte of
// UTF-8.
std::optional<std::u16string> ParseText(std::string_view token, const char *what) {
  if (token == "-") return std::nullopt;
  if (token.empty() || token[0] != '=')
    throw Malformed(std::string(what) + ": a text begins with =");
  std::string utf8;
  for (size_t i = 1; i < token.size(); ++i) {
    if (token[i] != '%') {
      utf8 += token[i];
      continue;
    }
    // Both digits must lie inside the token: in "=%4" the "%" is at 1 and 1 + 2 reaches the size,
    // 3, so it is refused; "=%41" passes and gives the byte 0x41.
    if (i + 2 >= token.size() || HexValue(token[i + 1]) < 0 || HexValue(token[i + 2]) < 0)
      throw Malformed(std::string(what) + ": a bad %XX");
    utf8 += static_cast<char>(HexValue(token[i + 1]) << 4 | HexValue(token[i + 2]));
    i += 2;
  }
  // Converted only once the bytes are together, because one character may be spread over several
  // %XX.
  return Utf16(utf8);
}

// Any run of spaces separates two tokens, so no token is empty. The tokens are views into the line
// and are good only as long as its bytes are.
std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    size_t end = line.find(' ', i);
    if (end == std::string_view::npos) end = line.size();
    tokens.push_back(line.substr(i, end - i));
    i = end;
  }
  return tokens;
}

// Reads tokens of one line in order.
class Tokens {
 public:
  explicit Tokens(std::vector<std::string_view> tokens) : tokens_(std::move(tokens)) {}
  bool AtEnd() const { return next_ == tokens_.size(); }
  // An empty view means the end of the line, as Split makes no empty tokens.
  std::string_view Peek() const { return AtEnd() ? std::string_view() : tokens_[next_]; }
  std::string_view Take(const char *what) {
    if (AtEnd()) throw Malformed(std::string(what) + " is missing");
    return tokens_[next_++];
  }
  void Expect(std::string_view word) {
    const std::string_view got = Take(std::string(word).c_str());
    if (got != word)
      throw Malformed("\"" + std::string(word) + "\" expected, not \"" + std::string(got) + "\"");
  }
  // Called when a line has been understood, so that surplus tokens are an error and are not
  // silently dropped.
  void End() {
    if (!AtEnd()) throw Malformed("unexpected \"" + std::string(Peek()) + "\"");
  }

 private:
  std::vector<std::string_view> tokens_;
  size_t next_ = 0;
};

// Sets only the field that belongs to the verdict; the other keeps the value it had, which is why
// TakeLine starts from a fresh event.
void ParseResult(Tokens &r, Event &e) {
  r.Expect("->");
  const std::string_view verdict = r.Take("the answer");
  if (verdict == "ok") {
    e.ok = true;
  } else if (verdict == "error") {
    e.error = static_cast<DWORD>(ParseNumber(r.Take("the error"), "the error"));
  } else {
    throw Malformed("\"ok\" or \"error\" expected, not \"" + std::string(verdict) + "\"");
  }
}

// The limit matters to writing alone; reading takes either form at any length. 64 bytes are 128
// hex digits, while 65 bytes become 4 + 88 characters of base64 instead of 130 digits.
constexpr size_t kLongestHexData = 64;
// The colon is not a hex digit, so no hex token can be mistaken for base64.
constexpr std::string_view kBase64Prefix = "b64:";

std::vector<uint8_t> Data(std::string_view token, const char *what) {
  if (token.substr(0, kBase64Prefix.size()) != kBase64Prefix) return ParseBytes(token, what);
  std::vector<uint8_t> bytes;
  if (!DecodeBase64(token.substr(kBase64Prefix.size()), bytes))
    throw Malformed(std::string(what) + ": not base64");
  return bytes;
}

// An input or output buffer: a record by its fields (and the bytes behind
// it), or bytes; a version 1 record's bytes are in the 64-bit layout.
std::optional<std::vector<uint8_t>> ParseInput(std::string_view token, const RecordLayout *layout,
                                               int version, const char *what) {
  if (layout != nullptr && IsRecordToken(token)) {
    std::string why;
    auto bytes = RecordFromToken(*layout, token, why);
    if (!bytes) throw Malformed(std::string(what) + ": " + why);
    return bytes;
  }
  auto bytes = ParseBuffer(token, what);
  // Only plain bytes are converted. A buffer that was absent stays absent, and a token with named
  // fields was already handled above.
  if (bytes && layout != nullptr && version == 1) return FromWideLayout(*layout, *bytes);
  return bytes;
}

// A size that may count a record ("r+N"); a version 1 one counts the 64-bit
// record when it holds it.
DWORD ParseSize(std::string_view token, const RecordLayout *layout, int version, const char *what) {
  if (layout != nullptr && !token.empty() && token[0] == 'r') {
    const auto size = SizeFromToken(*layout, token);
    if (!size) throw Malformed(std::string(what) + ": not a size: " + std::string(token));
    return *size;
  }
  const auto n = static_cast<DWORD>(ParseNumber(token, what));
  // Swaps the size of the 64-bit record for the size used here and keeps what follows the record.
  // If the two were 56 and 44 bytes, 60 would become 60 - 56 + 44 = 48. A size too small for the
  // 64-bit record is left as it is.
  if (layout != nullptr && version == 1 && n >= RecordSize(*layout, true))
    return static_cast<DWORD>(n - RecordSize(*layout, true) + RecordSize(*layout));
  return n;
}

// Serves inputs and outputs alike. A buffer shorter than its record cannot be given by fields, so
// it is written as plain bytes.
std::string InputToken(const std::vector<uint8_t> &bytes, const RecordLayout *layout) {
  if (layout != nullptr && bytes.size() >= RecordSize(*layout)) return RecordToken(*layout, bytes);
  return BytesToken(bytes);
}

std::string SizeText(DWORD size, const RecordLayout *layout) {
  return layout != nullptr ? SizeToken(*layout, size) : std::to_string(size);
}

// Both reading and writing go through this table, so a verb is spelled the same in both
// directions. A verb without an entry here would be written "?", which ParseEvent refuses.
const struct {
  Verb verb;
  const char *name;
} kVerbs[] = {
    {Verb::Open, "open"}, {Verb::Close, "close"},   {Verb::Ioctl, "ioctl"},
    {Verb::Read, "read"}, {Verb::Write, "write"},   {Verb::Framework, "framework"},
    {Verb::List, "list"}, {Verb::Listed, "listed"}, {Verb::LockMake, "lock-make"},
    {Verb::Lock, "lock"}, {Verb::Unlock, "unlock"}, {Verb::LockRelease, "lock-release"},
};

const char *VerbName(Verb verb) {
  for (const auto &v : kVerbs)
    if (v.verb == verb) return v.name;
  return "?";
}

// Reads what follows the time and the device. Fields that a verb does not have are left alone, so
// the event must come in fresh.
void ParseEvent(Tokens &r, Event &e, int version) {
  const std::string_view verb = r.Take("the request");
  bool known = false;
  for (const auto &v : kVerbs) {
    if (verb == v.name) {
      e.verb = v.verb;
      known = true;
    }
  }
  if (!known) throw Malformed("unknown request \"" + std::string(verb) + "\"");
  switch (e.verb) {
    case Verb::Open:
    case Verb::Framework:
    case Verb::LockMake:
      ParseResult(r, e);
      break;
    case Verb::Close:
    case Verb::LockRelease:
      break;
    case Verb::Ioctl: {
      e.code = static_cast<DWORD>(ParseNumber(r.Take("the request code"), "the request code"));
      // The request code decides which records the buffers and sizes hold, so it has to be read
      // before them.
      const RecordLayout *inRecord = InputRecord(e.code);
      const RecordLayout *outRecord = OutputRecord(e.code);
      r.Expect("in");
      e.in = ParseInput(r.Take("the input"), inRecord, version, "the input");
      r.Expect("outsize");
      e.outSize = ParseSize(r.Take("the output size"), outRecord, version, "the output size");
      // Optional, so it is looked at before it is taken: without it the next token is the "->"
      // that ParseResult needs.
      if (r.Peek() == "data-out") {
        r.Take("data-out");
        e.dataOut = Data(r.Take("the data out"), "the data out");
      }
      ParseResult(r, e);
      // A failed request has no count; its line goes straight on to the fields.
      if (e.ok) e.count = ParseSize(r.Take("the count"), outRecord, version, "the count");
      // These fields may come in any order and may be missing; if one is repeated, the last one
      // counts.
      while (!r.AtEnd()) {
        const std::string_view key = r.Take("a field");
        if (key == "out") {
          // The event's output is not optional, so "-" and "." both end up as an empty one.
          e.out = ParseInput(r.Take("the output"), outRecord, version, "the output")
                      .value_or(std::vector<uint8_t>{});
        } else if (key == "data-in") {
          e.dataIn = Data(r.Take("the data in"), "the data in");
        } else if (key == "srb") {
          e.srb =
              static_cast<uint8_t>(ParseNumber(r.Take("the SRB status"), "the SRB status", 0xFF));
        } else if (key == "sense") {
          e.sense = ParseBytes(r.Take("the sense"), "the sense");
        } else {
          throw Malformed("unknown field \"" + std::string(key) + "\"");
        }
      }
      break;
    }
    case Verb::Read:
      e.length = static_cast<DWORD>(ParseNumber(r.Take("the length"), "the length"));
      ParseResult(r, e);
      // Unlike an ioctl or a list, a read or a write carries its count after an error too.
      e.count = static_cast<DWORD>(ParseNumber(r.Take("the count"), "the count"));
      e.out = Data(r.Take("the bytes read"), "the bytes read");
      // The count is written as well as the bytes, so the two must agree, and neither may exceed
      // the length asked for.
      if (e.out.size() != e.count) throw Malformed("the bytes read are not the count");
      if (e.count > e.length) throw Malformed("more bytes read than asked");
      break;
    case Verb::Write:
      e.written = Data(r.Take("the bytes written"), "the bytes written");
      ParseResult(r, e);
      e.count = static_cast<DWORD>(ParseNumber(r.Take("the count"), "the count"));
      // Fewer bytes than were sent is a valid partial write; more is not.
      if (e.count > e.written.size()) throw Malformed("more bytes written than sent");
      break;
    case Verb::List:
      ParseResult(r, e);
      if (e.ok) e.count = static_cast<DWORD>(ParseNumber(r.Take("the count"), "the count", 4096));
      break;
    case Verb::Listed: {
      // Only the internal name must be there. A missing port or friendly name stays missing, while
      // a missing vendor or description becomes an empty text.
      const auto internal = ParseText(r.Take("the internal name"), "the internal name");
      if (!internal) throw Malformed("the internal name is missing");
      e.listed.internalName = *internal;
      e.listed.portName = ParseText(r.Take("the port name"), "the port name");
      e.listed.localName = ParseText(r.Take("the friendly name"), "the friendly name");
      e.listed.vendorDescription =
          ParseText(r.Take("the vendor"), "the vendor").value_or(std::u16string());
      e.listed.deviceDescription =
          ParseText(r.Take("the description"), "the description").value_or(std::u16string());
      break;
    }
    case Verb::Lock:
      // The time-out is kept in the length field, where Describe looks for it again. What follows
      // has the same form as for an unlock.
      e.length = static_cast<DWORD>(ParseNumber(r.Take("the time-out"), "the time-out"));
      [[fallthrough]];
    case Verb::Unlock:
      r.Expect("->");
      e.result = static_cast<HRESULT>(ParseNumber(r.Take("the result"), "the result"));
      break;
  }
  r.End();
}

}  // namespace

// The data pointer of an empty vector may be null, which the overload below would write as "-", no
// buffer; so the empty case is settled here.
std::string BytesToken(const std::vector<uint8_t> &bytes) {
  return bytes.empty() ? "." : BytesToken(bytes.data(), bytes.size());
}

// The null test comes first: a null pointer gives "-" whatever the length, and a real buffer of
// length 0 gives ".".
std::string BytesToken(const void *data, size_t length) {
  if (data == nullptr) return "-";
  if (length == 0) return ".";
  std::string out;
  out.resize(length * 2);
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 15];
  }
  return out;
}

// Escapes spaces, control characters, "%" and whatever is not ASCII, byte by byte, so that Split
// cannot break the token apart: "A b%" becomes "=A%20b%25".
std::string TextToken(std::string_view utf8) {
  std::string out = "=";
  for (unsigned char c : utf8) {
    if (c > ' ' && c <= '~' && c != '%') {
      out += static_cast<char>(c);
    } else {
      static const char upper[] = "0123456789ABCDEF";
      out += '%';
      out += upper[c >> 4];
      out += upper[c & 15];
    }
  }
  return out;
}

// A text that is itself "-" becomes "=-", so it cannot be confused with a missing one.
std::string TextToken(const std::optional<std::u16string> &text) {
  return text ? TextToken(Utf8(*text)) : "-";
}

std::string Utf8(std::u16string_view text) {
  std::string out;
  const std::u16string copy(text);
  AppendUtf8(out, copy.c_str(), static_cast<int>(copy.size()));
  return out;
}

std::u16string Utf16(std::string_view text) { return Utf16FromUtf8(text); }

// The space is part of the test, so a longer word that merely begins with the magic is not
// accepted. The version number is not looked at here.
bool LooksLikeRecording(std::string_view text) {
  return text.substr(0, kMagic.size() + 1) == std::string(kMagic) + " ";
}

std::string DataToken(const std::vector<uint8_t> &bytes) {
  std::string out;
  AppendData(out, bytes);
  return out;
}

void AppendData(std::string &line, const std::vector<uint8_t> &bytes) {
  if (bytes.size() <= kLongestHexData) {
    line += BytesToken(bytes);
    return;
  }
  line += kBase64Prefix;
  AppendBase64(line, bytes.data(), bytes.size());
}

// Does the work of Data for callers that want a reason back rather than an exception. After bad
// hex the bytes are as they were; after bad base64 they may already be partly overwritten.
bool ParseData(std::string_view token, std::vector<uint8_t> &bytes, std::string &why) {
  if (token.substr(0, kBase64Prefix.size()) == kBase64Prefix) {
    if (DecodeBase64(token.substr(kBase64Prefix.size()), bytes)) return true;
    why = "not base64";
    return false;
  }
  try {
    bytes = ParseBytes(token, "the bytes");
  } catch (const Malformed &m) {
    why = m.what();
    return false;
  }
  return true;
}

namespace {

class Text final : public Source {
 public:
  explicit Text(std::string_view text) : text_(text) {}
  // Gives 0 once the text is used up, which the feed takes as the end.
  long Read(char *buffer, size_t size, std::string &) override {
    const size_t n = std::min(size, text_.size() - at_);
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }

 private:
  // A copy of its own, so the caller's text need not outlive the source.
  std::string text_;
  size_t at_ = 0;
};

// A file through zlib, which reads a plain file as it is and a gzip stream
// inflated.
class Compressed final : public Source {
 public:
  // Takes over the file: closing it in the destructor also closes the descriptor under it.
  explicit Compressed(gzFile file) : file_(file) {}
  ~Compressed() override { gzclose(file_); }
  long Read(char *buffer, size_t size, std::string &why) override {
    // gzread takes an unsigned size but returns an int, so one read is held to 1 GiB, which fits
    // both.
    const int n = gzread(file_, buffer, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
    int code = Z_OK;
    const char *message = gzerror(file_, &code);
    // Z_BUF_ERROR is how zlib reports a file that ends inside its gzip stream. That is not damage:
    // the bytes before the cut are good and are still handed on.
    if (n < 0 || (code != Z_OK && code != Z_BUF_ERROR)) {
      why = std::string("the compressed stream is damaged: ") + (message ? message : "?");
      return -1;
    }
    // Judged only when nothing more comes, so the bytes before the cut are delivered first.
    if (n == 0) cutShort_ = code == Z_BUF_ERROR;
    return n;
  }
  bool CutShort() const override { return cutShort_; }

 private:
  gzFile file_;
  bool cutShort_ = false;
};

}  // namespace

std::unique_ptr<Source> TextSource(std::string_view text) { return std::make_unique<Text>(text); }

std::unique_ptr<Source> FileSource(const std::string &file, std::string &why) {
  const int fd = platform::OpenForReading(file, why);
  if (fd < 0) return nullptr;
  gzFile gz = gzdopen(fd, "rb");
  if (gz == nullptr) {
    // gzdopen takes over the descriptor only when it succeeds; after a failure it is still ours to
    // close.
    platform::CloseDescriptor(fd);
    why = "out of memory";
    return nullptr;
  }
  // A small buffer of its own: the reader's chunks are larger, so that zlib
  // reads a plain file, and inflates a compressed one, straight into them.
  gzbuffer(gz, 64u * 1024);
  return std::make_unique<Compressed>(gz);
}

// Goes through zlib, so a compressed recording is recognised too. A file that cannot be opened is
// simply not a recording.
bool IsRecordingFile(const std::string &file) {
  std::string why;
  std::unique_ptr<Source> source = FileSource(file, why);
  if (!source) return false;
  // Must hold the magic and the space after it, the number of bytes wanted below.
  char start[32];
  size_t got = 0;
  const size_t want = kMagic.size() + 1;
  // One read may give fewer bytes than asked. If the file ends or fails early, the short start
  // does not match the magic.
  while (got < want) {
    const long n = source->Read(start + got, want - got, why);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return LooksLikeRecording(std::string_view(start, got));
}

namespace {

// A chunk of the recording: its bytes are bytes[begin, end), and the room
// before begin takes the end of a line begun in the chunk before, so that
// the common line that crosses from one chunk to the next is moved, and not
// the chunk. None at all (begin == end) at the end of the recording.
struct Chunk {
  ChunkBytes bytes;
  size_t begin = 0, end = 0;
  bool failed = false;    // the source could not be read on: why says why
  bool cutShort = false;  // at the end: a compressed stream cut short
  std::string why;
};

constexpr size_t kChunkSize = 1u << 20;
constexpr size_t kRoomBefore = 64u * 1024;
// Chunks read ahead and not yet taken: memory holds at most a few more.
constexpr size_t kChunksAhead = 3;

// A thread reads ahead: on Linux the standard library's; on Windows, whose
// toolchain's standard library (GCC's win32 thread model) has none, one of
// the system's thread pool (below).
#if defined(_WIN32)
#define SCN_READ_AHEAD 0
#define SCN_SYSTEM_READ_AHEAD 1
#else
#define SCN_READ_AHEAD 1
#define SCN_SYSTEM_READ_AHEAD 0
#endif

#if SCN_SYSTEM_READ_AHEAD
// Whether the process is ending: its other threads are gone then, whatever
// they held.
bool ProcessEnding() {
  using Query = BOOLEAN(WINAPI *)();
  static const auto query = reinterpret_cast<Query>(reinterpret_cast<void *>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
  return query != nullptr && query() != 0;
}

#endif

}  // namespace

class Feed {
 public:
  Feed(std::unique_ptr<Source> source, bool ahead) : source_(std::move(source)) {
#if SCN_READ_AHEAD
    if (!ahead) return;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error &) {
      // No thread to be had: the chunks are read when taken.
    }
#elif SCN_SYSTEM_READ_AHEAD
    ahead_ = ahead;
    std::lock_guard lock(mutex_);
    StartReading();
#else
    (void)ahead;
#endif
  }
  ~Feed() {
#if SCN_READ_AHEAD
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
#elif SCN_SYSTEM_READ_AHEAD
    // At the process's end the pool's threads are gone, perhaps one holding
    // the lock.
    if (ProcessEnding()) return;
    // A reading that runs holds the library (below), so this is no unload
    // under the loader's lock: it stops at its next chunk and lets go of
    // the feed. What it runs after that touches nothing of the feed.
    std::unique_lock lock(mutex_);
    stop_ = true;
    while (running_) SleepConditionVariableSRW(&changed_, mutex_.native(), INFINITE, 0);
#endif
  }

  // The next chunk, waiting for it to be read; once the end (or a failure)
  // has been taken, the same again.
  Chunk Take() {
#if SCN_READ_AHEAD
    if (!thread_.joinable()) return TakeRead();
    std::unique_lock lock(mutex_);
    if (finished_) return Last();
    changed_.wait(lock, [this] { return !read_.empty(); });
    Chunk chunk = std::move(read_.front());
    read_.pop_front();
    Finish(chunk);
    lock.unlock();
    changed_.notify_all();
    return chunk;
#elif SCN_SYSTEM_READ_AHEAD
    std::unique_lock lock(mutex_);
    if (finished_) return Last();
    for (;;) {
      if (!read_.empty()) {
        Chunk chunk = std::move(read_.front());
        read_.pop_front();
        Finish(chunk);
        if (!finished_) StartReading();  // room for one more
        lock.unlock();
        WakeAllConditionVariable(&changed_);
        return chunk;
      }
      if (!running_) StartReading();
      if (!running_) break;  // no thread to be had: read here
      SleepConditionVariableSRW(&changed_, mutex_.native(), INFINITE, 0);
    }
    lock.unlock();
    return TakeRead();
#else
    return TakeRead();
#endif
  }

  // A chunk's bytes back, to be read into again (not those grown for a long
  // line: memory goes back to its few chunks).
  void GiveBack(ChunkBytes bytes) {
    // Also drops buffers without memory, such as the reader's own before its first chunk.
    if (bytes.capacity() != kRoomBefore + kChunkSize) return;
    std::lock_guard lock(mutex_);
    if (spare_.size() <= kChunksAhead) spare_.push_back(std::move(bytes));
  }

 private:
  // The next chunk read here and now.
  Chunk TakeRead() {
    // Once it has ended or failed, the source is not read again.
    if (finished_) return Last();
    Chunk chunk;
    chunk.bytes = Spare();
    Fill(chunk);
    Finish(chunk);
    return chunk;
  }

  // Takes the lock itself, so it must not be called with the lock held. Run holds it already and
  // therefore takes from spare_ directly.
  ChunkBytes Spare() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    ChunkBytes bytes = std::move(spare_.back());
    spare_.pop_back();
    return bytes;
  }

  void Fill(Chunk &chunk) {
    // Running out of memory becomes a failed chunk, since an exception leaving the thread would
    // end the program.
    try {
      if (chunk.bytes.size() != kRoomBefore + kChunkSize) {
        chunk.bytes.resize(kRoomBefore + kChunkSize);
        // Asks for a capacity equal to the size, which GiveBack compares with. A buffer used
        // before has the right size and skips this.
        chunk.bytes.shrink_to_fit();
      }
    } catch (const std::bad_alloc &) {
      chunk.failed = true;
      chunk.why = "out of memory";
      return;
    }
    chunk.begin = chunk.end = kRoomBefore;
    const long n = source_->Read(chunk.bytes.data() + kRoomBefore, kChunkSize, chunk.why);
    if (n < 0) {
      chunk.failed = true;
      return;
    }
    chunk.end += static_cast<size_t>(n);
    if (n == 0) chunk.cutShort = source_->CutShort();
  }

  // Keeps what the last chunk said, for a reader that asks again.
  void Finish(const Chunk &chunk) {
    if (!chunk.failed && chunk.end != chunk.begin) return;
    finished_ = true;
    last_.failed = chunk.failed;
    last_.cutShort = chunk.cutShort;
    last_.why = chunk.why;
  }
  Chunk Last() const {
    Chunk chunk;
    chunk.failed = last_.failed;
    chunk.cutShort = last_.cutShort;
    chunk.why = last_.why;
    return chunk;
  }

#if SCN_READ_AHEAD || SCN_SYSTEM_READ_AHEAD
  // Reads the next chunk into spare bytes, the lock let go meanwhile, and
  // queues it; true when it was the last (the end, or a failure).
  template <typename Lock>
  bool ReadNextChunk(Lock &lock) {
    Chunk chunk;
    if (!spare_.empty()) {
      chunk.bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    Fill(chunk);
    lock.lock();
    const bool last = chunk.failed || chunk.end == chunk.begin;
    read_.push_back(std::move(chunk));
    return last;
  }
#endif

#if SCN_READ_AHEAD
  // The thread: reads chunks while fewer than kChunksAhead wait, until the
  // end, a failure, or the reader's end.
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stop_ || read_.size() < kChunksAhead; });
      if (stop_) return;
      const bool last = ReadNextChunk(lock);
      changed_.notify_all();
      if (last) return;
    }
  }
#endif

#if SCN_SYSTEM_READ_AHEAD
  // Starts a reading on a thread of the system's pool, while there is room
  // and none runs (the lock held). The reading holds a reference to the
  // module of this code, taken here, which the pool gives back once the
  // reading has returned (FreeLibraryWhenCallbackReturns): a host that
  // unloads the library mid-replay unloads it once the chunks being read are
  // in, and an unload never waits for a reading under the loader's lock. A
  // pool's thread stays for the next reading, so a chunk taken costs no
  // thread's start. Without the pool (the system gave no reading) ahead_ is
  // cleared and the chunks are read when taken.
  void StartReading() {
    if (!ahead_ || running_ || stop_ || ended_ || read_.size() >= kChunksAhead) return;
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(reinterpret_cast<void *>(&Feed::Reading)),
                           &module) == 0) {
      ahead_ = false;
      return;
    }
    module_ = module;
    running_ = true;
    if (TrySubmitThreadpoolCallback(&Feed::Reading, this, nullptr) == 0) {
      running_ = false;
      ahead_ = false;
      FreeLibrary(module);
    }
  }

  static void CALLBACK Reading(PTP_CALLBACK_INSTANCE instance, void *feed) {
    FreeLibraryWhenCallbackReturns(instance, static_cast<Feed *>(feed)->module_);
    static_cast<Feed *>(feed)->Run();
  }

  // Reads chunks while fewer than kChunksAhead wait, until the end, a
  // failure or the feed's end; then lets go of the feed (running_ cleared,
  // the last it touches). It never waits for room: a chunk taken starts
  // another reading, so that a host's unload waits at most for the few
  // chunks being read, never for a replay to go on.
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stop_ || read_.size() >= kChunksAhead) break;
      const bool last = ReadNextChunk(lock);
      WakeAllConditionVariable(&changed_);
      if (last) {
        ended_ = true;
        break;
      }
    }
    running_ = false;
    WakeAllConditionVariable(&changed_);
  }
#endif

  std::unique_ptr<Source> source_;  // the thread's alone while it runs
  platform::Mutex mutex_;
  std::vector<ChunkBytes> spare_;
  bool finished_ = false;  // the reader's side: the end or a failure taken
  Chunk last_;
#if SCN_READ_AHEAD
  std::condition_variable changed_;
  std::deque<Chunk> read_;
  bool stop_ = false;
  std::thread thread_;
#elif SCN_SYSTEM_READ_AHEAD
  CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
  std::deque<Chunk> read_;
  bool ahead_ = false;
  bool stop_ = false;
  bool running_ = false;  // a reading runs, holding module_
  bool ended_ = false;    // a reading has read the end, or failed
  HMODULE module_ = nullptr;
#endif
};

Reader::Reader(std::unique_ptr<Source> source, std::string file, bool readAhead)
    : feed_(std::make_unique<Feed>(std::move(source), readAhead)), file_(std::move(file)) {}
// Defined here because destroying feed_ needs the whole of Feed, which this file defines.
Reader::~Reader() = default;

// False means the end, with no line. True with an empty why gives a line; true with a reason in
// why means that reading failed. The line is a view into the buffer and holds only until the next
// call.
bool Reader::ReadLine(std::string_view &line, std::string &why) {
  // The bytes read and not yet taken are buffer_[at_, filled_), the line
  // begun there continued into the next chunk's room before its bytes.
  size_t scanned = at_;
  for (;;) {
    // The test also keeps memchr away from the buffer that does not exist before the first chunk.
    const char *end = filled_ > scanned ? static_cast<const char *>(std::memchr(
                                              buffer_.data() + scanned, '\n', filled_ - scanned))
                                        : nullptr;
    if (end != nullptr) {
      const size_t stop = static_cast<size_t>(end - buffer_.data());
      line = std::string_view(buffer_.data() + at_, stop - at_);
      at_ = stop + 1;
      ++line_;
      return true;
    }
    if (ended_) {
      // A last line without a newline still counts as a line; the call after it finds nothing left
      // and reports the end.
      if (at_ == filled_) return false;
      line = std::string_view(buffer_.data() + at_, filled_ - at_);
      at_ = filled_;
      ++line_;
      if (cutShort_) {
        why = "the recording ends inside this line: its compressed stream is cut short";
        line = {};
      }
      return true;
    }
    const size_t left = filled_ - at_;
    // Keeps a text without newlines from filling memory. It is tested before another chunk is
    // added, so what is held can pass the limit by up to one chunk.
    if (left > kLongestLine) {
      ++line_;
      why = "a line longer than " + std::to_string(kLongestLine >> 20) + " MiB";
      return true;
    }
    Chunk next = feed_->Take();
    if (next.failed) {
      ++line_;
      why = next.why;
      return true;
    }
    if (next.end == next.begin) {
      ended_ = true;
      cutShort_ = next.cutShort;
      // Nothing new to search: the loop goes round to the branch for the end.
      scanned = filled_;
    } else if (left <= next.begin) {
      // (Before the first chunk there is no buffer at all, and nothing left.)
      if (left != 0) std::memcpy(next.bytes.data() + next.begin - left, buffer_.data() + at_, left);
      // The old buffer leaves in next.bytes and is given back below. With 100 bytes left over and
      // begin at 65,536, the line now starts at 65,436, and the search resumes at 65,536, as those
      // 100 bytes hold no newline.
      std::swap(buffer_, next.bytes);
      at_ = next.begin - left;
      scanned = next.begin;
      filled_ = next.end;
    } else {
      // A line longer than the room: the chunk's bytes behind it.
      const size_t more = next.end - next.begin;
      // memmove, since both places are in one buffer and may overlap. With 100,000 bytes left and
      // a full chunk, the buffer grows to 1,148,576 bytes; GiveBack later drops it for its odd
      // capacity.
      std::memmove(buffer_.data(), buffer_.data() + at_, left);
      if (buffer_.size() < left + more) buffer_.resize(left + more);
      std::memcpy(buffer_.data() + left, next.bytes.data() + next.begin, more);
      at_ = 0;
      scanned = left;
      filled_ = left + more;
    }
    feed_->GiveBack(std::move(next.bytes));
  }
}

bool Reader::Begin(std::string &error) {
  try {
    // Blank lines and comments may come before the version line; they leave version_ at 0 and the
    // loop goes on.
    while (version_ == 0) {
      std::string_view line;
      std::string why;
      if (!ReadLine(line, why)) throw Malformed("not a recording: no \"scn-recording N\" line");
      if (!why.empty()) throw Malformed(why);
      Event unused;
      TakeLine(line, unused, false);
    }
  } catch (const Malformed &m) {
    error = file_ + ":" + std::to_string(line_) + ": " + m.what();
    return false;
  }
  return true;
}

// Handles one line and tells what it was. The event is filled only when the answer is Event;
// notes, devices and the version are kept in the reader.
Reader::Taken Reader::TakeLine(std::string_view line, Event &e, bool skim) {
  // Accepts recordings whose lines end in CR LF.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line[0] == '#') return Taken::Nothing;
  Tokens r(Split(line));
  if (version_ == 0) {
    r.Expect(kMagic);
    const uint64_t version = ParseNumber(r.Take("the version"), "the version");
    if (version < 1 || version > static_cast<uint64_t>(kVersion))
      throw Malformed("version " + std::to_string(version) +
                      " is not known (this platform reads 1 to " + std::to_string(kVersion) + ")");
    r.End();
    version_ = static_cast<int>(version);
    return Taken::Nothing;
  }
  const std::string_view first = r.Peek();
  if (first == "device") {
    r.Take("device");
    const auto number =
        static_cast<unsigned>(ParseNumber(r.Take("the device"), "the device", 65535));
    if (number == 0) throw Malformed("device 0 is the framework");
    // A number may stand in one of the two maps only, as the checks at the end tell the kind of
    // device by the map that holds it.
    if (paths_.count(number) || stillImage_.count(number))
      throw Malformed("device " + std::to_string(number) + " is described twice");
    const std::string_view kind = r.Take("the device's kind");
    const auto name = ParseText(r.Take("the device's name"), "the device's name");
    if (!name) throw Malformed("the device's name is missing");
    if (kind == "path")
      paths_[number] = Utf8(*name);
    else if (kind == "sti")
      stillImage_[number] = *name;
    else
      throw Malformed("a device is a path or sti, not " + std::string(kind));
    r.End();
    return Taken::Device;
  }
  if (first == "describe") return Taken::Nothing;  // informative only
  if (first == "note") {
    if (skim) return Taken::Nothing;
    r.Take("note");
    const auto note = ParseText(r.Take("the note"), "the note");
    if (!note) throw Malformed("the note is missing");
    // Held until the next event, which takes over the notes gathered before it.
    notes_.push_back(Utf8(*note));
    r.End();
    return Taken::Nothing;
  }
  if (skim) {
    // Only the device list is wanted: its verb is the third token.
    Tokens peek(Split(line.substr(0, 64)));
    // Other events are passed over without being parsed, so a mistake in their later fields is not
    // reported when skimming.
    peek.Take("the time");
    peek.Take("the device");
    const std::string_view verb = peek.AtEnd() ? std::string_view() : peek.Take("the request");
    if (verb != "list" && verb != "listed") return Taken::Nothing;
  }
  // Callers pass the same event again and again; without this, fields absent from this line would
  // keep the values of an earlier one.
  e = Event{};
  e.notes = std::move(notes_);
  notes_.clear();
  e.line = line_;
  const std::string_view time = r.Take("the time");
  char *stop = nullptr;
  // strtod needs a terminated string, which a view into the line is not.
  const std::string timeText(time);
  e.time = std::strtod(timeText.c_str(), &stop);
  // The whole token must be a number. Written as !(time >= 0), the test refuses NaN as well, and
  // the upper limit refuses infinity.
  if (stop == timeText.c_str() || *stop != '\0' || !(e.time >= 0) || e.time > 1e9)
    throw Malformed("not a time: " + timeText);
  // Equal times are fine, and a step back within about a microsecond, the last of the six decimals
  // Line writes, is let pass. After 2.5, a time of 2.4 is refused.
  if (!skim && e.time + 1e-6 < lastTime_) throw Malformed("the time goes back");
  lastTime_ = e.time;
  e.device = static_cast<unsigned>(ParseNumber(r.Take("the device"), "the device", 65535));
  ParseEvent(r, e, version_);
  const bool framework =
      e.verb == Verb::Framework || e.verb == Verb::List || e.verb == Verb::Listed;
  const bool lock = e.verb == Verb::LockMake || e.verb == Verb::Lock || e.verb == Verb::Unlock ||
                    e.verb == Verb::LockRelease;
  // The maps hold the devices described so far, so a device line must come before the first event
  // that uses its number.
  if (framework && e.device != 0) throw Malformed("a framework request is on device 0");
  if (lock && stillImage_.count(e.device) == 0)
    throw Malformed("device " + std::to_string(e.device) + " is not a still-image device");
  if (!framework && !lock && paths_.count(e.device) == 0)
    throw Malformed("device " + std::to_string(e.device) + " is not described");
  return Taken::Event;
}

Reader::Got Reader::Next(Event &event, std::string &error, bool skim) {
  try {
    for (;;) {
      std::string_view line;
      std::string why;
      if (!ReadLine(line, why)) return Got::End;
      if (!why.empty()) throw Malformed(why);
      const Taken taken = TakeLine(line, event, skim);
      if (taken == Taken::Event) return Got::Event;
      // When skimming, the caller is also told of each device as it is described; otherwise device
      // lines are taken in without a word.
      if (skim && taken == Taken::Device) return Got::Device;
    }
  } catch (const Malformed &m) {
    // ReadLine counts a line even when it could not be read, so the number points at the place of
    // the failure.
    error = file_ + ":" + std::to_string(line_) + ": " + m.what();
    return Got::Error;
  }
}

bool Parse(std::string_view text, const std::string &file, Recording &recording,
           std::string &error) {
  // Whatever was there before is lost, even on failure. After an error the recording holds the
  // events before the bad line, but no devices.
  recording = Recording{};
  recording.file = file;
  Reader reader(TextSource(text), file);
  if (!reader.Begin(error)) return false;
  Event e;
  for (;;) {
    const Reader::Got got = reader.Next(e, error);
    if (got == Reader::Got::Error) return false;
    if (got == Reader::Got::End) break;
    // The event may be moved away, as TakeLine starts the next one afresh.
    recording.events.push_back(std::move(e));
  }
  // Copied after the last event, because devices may be described between events.
  recording.paths = reader.Paths();
  recording.stillImage = reader.StillImage();
  return true;
}

// Writes one event so that TakeLine can read it back, without a newline at the end. The event's
// notes are not written.
std::string Line(const Event &e) {
  char head[48];
  std::snprintf(head, sizeof head, "%.6f %u ", e.time, e.device);
  // Room for the whole line at once: a data phase's base64 and the rest.
  const size_t data = e.out.size() + e.written.size() + (e.dataIn ? e.dataIn->size() : 0) +
                      (e.dataOut ? e.dataOut->size() : 0) + (e.in ? e.in->size() : 0);
  std::string line;
  // Base64 makes 4 characters of 3 bytes, and the rest is slack: 3,000 bytes reserve 256 + 4,000 +
  // 375. Should this be too little, the string grows by itself.
  line.reserve(256 + data / 3 * 4 + data / 8);
  line += head;
  line += Describe(e);
  const auto result = [&line, &e] {
    line += e.ok ? " -> ok" : " -> error " + std::to_string(e.error);
  };
  char hresult[16];
  switch (e.verb) {
    case Verb::Open:
    case Verb::Framework:
    case Verb::LockMake:
      result();
      break;
    case Verb::Close:
    case Verb::LockRelease:
      break;
    case Verb::Ioctl:
      result();
      if (e.ok) line += " " + SizeText(e.count, OutputRecord(e.code));
      // An empty output is left out, which reads back as the same empty output.
      if (!e.out.empty()) line += " out " + InputToken(e.out, OutputRecord(e.code));
      if (e.dataIn) {
        line += " data-in ";
        AppendData(line, *e.dataIn);
      }
      if (e.srb) {
        char srb[8];
        std::snprintf(srb, sizeof srb, "%02x", *e.srb);
        line += std::string(" srb 0x") + srb;
      }
      if (e.sense) line += " sense " + BytesToken(*e.sense);
      break;
    case Verb::Read:
      result();
      line += " " + std::to_string(e.count) + " ";
      AppendData(line, e.out);
      break;
    case Verb::Write:
      result();
      line += " " + std::to_string(e.count);
      break;
    case Verb::List:
      result();
      if (e.ok) line += " " + std::to_string(e.count);
      break;
    case Verb::Listed:
      // An empty name is written "=", not "-": ParseEvent would refuse "-" for the internal name.
      line += " " + TextToken(std::optional<std::u16string>(e.listed.internalName)) + " " +
              TextToken(e.listed.portName) + " " + TextToken(e.listed.localName) + " " +
              TextToken(std::optional<std::u16string>(e.listed.vendorDescription)) + " " +
              TextToken(std::optional<std::u16string>(e.listed.deviceDescription));
      break;
    case Verb::Lock:
    case Verb::Unlock:
      std::snprintf(hresult, sizeof hresult, "0x%08X", static_cast<unsigned>(e.result));
      line += std::string(" -> ") + hresult;
      break;
  }
  return line;
}

// The request alone, without time, device or answer, so equal requests give equal text whenever
// they were made.
std::string Describe(const Event &e) {
  std::string text = VerbName(e.verb);
  char number[32];
  switch (e.verb) {
    case Verb::Ioctl:
      std::snprintf(number, sizeof number, " 0x%08X", static_cast<unsigned>(e.code));
      text += number;
      text += " in " + (e.in ? InputToken(*e.in, InputRecord(e.code)) : "-");
      text += " outsize " + SizeText(e.outSize, OutputRecord(e.code));
      if (e.dataOut) {
        text += " data-out ";
        AppendData(text, *e.dataOut);
      }
      break;
    case Verb::Read:
      text += " " + std::to_string(e.length);
      break;
    case Verb::Write:
      text += " ";
      AppendData(text, e.written);
      break;
    case Verb::Lock:
      text += " " + std::to_string(e.length);
      break;
    // The remaining verbs have nothing to add to their name.
    default:
      break;
  }
  return text;
}

}  // namespace scn::recording
