#include "platform/recording/format.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/utf16.h"

namespace scn::recording {

namespace {

const char kDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed line: what is wrong with it.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<uint8_t> ParseBytes(std::string_view token, const char *what) {
  std::vector<uint8_t> bytes;
  if (token == ".") return bytes;
  if (token.size() % 2 != 0) throw Malformed(std::string(what) + ": an odd number of hex digits");
  bytes.reserve(token.size() / 2);
  for (size_t i = 0; i < token.size(); i += 2) {
    const int high = HexValue(token[i]), low = HexValue(token[i + 1]);
    if (high < 0 || low < 0) throw Malformed(std::string(what) + ": not hex: " + std::string(token));
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

std::optional<std::vector<uint8_t>> ParseBuffer(std::string_view token, const char *what) {
  if (token == "-") return std::nullopt;
  return ParseBytes(token, what);
}

uint64_t ParseNumber(std::string_view token, const char *what, uint64_t largest = 0xFFFFFFFFu) {
  const bool hex = token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X');
  const std::string_view digits = hex ? token.substr(2) : token;
  if (digits.empty()) throw Malformed(std::string(what) + ": a number expected");
  uint64_t n = 0;
  for (char c : digits) {
    const int d = HexValue(c);
    if (d < 0 || (!hex && d > 9))
      throw Malformed(std::string(what) + ": not a number: " + std::string(token));
    n = n * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    if (n > largest) throw Malformed(std::string(what) + ": out of range: " + std::string(token));
  }
  return n;
}

std::optional<std::u16string> ParseText(std::string_view token, const char *what) {
  if (token == "-") return std::nullopt;
  if (token.empty() || token[0] != '=') throw Malformed(std::string(what) + ": a text begins with =");
  std::string utf8;
  for (size_t i = 1; i < token.size(); ++i) {
    if (token[i] != '%') {
      utf8 += token[i];
      continue;
    }
    if (i + 2 >= token.size() || HexValue(token[i + 1]) < 0 || HexValue(token[i + 2]) < 0)
      throw Malformed(std::string(what) + ": a bad %XX");
    utf8 += static_cast<char>(HexValue(token[i + 1]) << 4 | HexValue(token[i + 2]));
    i += 2;
  }
  return Utf16(utf8);
}

std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

// Reads tokens of one line in order.
class Reader {
 public:
  explicit Reader(std::vector<std::string_view> tokens) : tokens_(std::move(tokens)) {}
  bool AtEnd() const { return next_ == tokens_.size(); }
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
  void End() {
    if (!AtEnd()) throw Malformed("unexpected \"" + std::string(Peek()) + "\"");
  }

 private:
  std::vector<std::string_view> tokens_;
  size_t next_ = 0;
};

void ParseResult(Reader &r, Event &e) {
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

const struct {
  Verb verb;
  const char *name;
} kVerbs[] = {
    {Verb::Open, "open"},           {Verb::Close, "close"},     {Verb::Ioctl, "ioctl"},
    {Verb::Read, "read"},           {Verb::Write, "write"},     {Verb::Framework, "framework"},
    {Verb::List, "list"},           {Verb::Listed, "listed"},   {Verb::LockMake, "lock-make"},
    {Verb::Lock, "lock"},           {Verb::Unlock, "unlock"},   {Verb::LockRelease, "lock-release"},
};

const char *VerbName(Verb verb) {
  for (const auto &v : kVerbs)
    if (v.verb == verb) return v.name;
  return "?";
}

void ParseEvent(Reader &r, Event &e) {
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
    case Verb::Ioctl:
      e.code = static_cast<DWORD>(ParseNumber(r.Take("the request code"), "the request code"));
      r.Expect("in");
      e.in = ParseBuffer(r.Take("the input"), "the input");
      r.Expect("outsize");
      e.outSize = static_cast<DWORD>(ParseNumber(r.Take("the output size"), "the output size"));
      if (r.Peek() == "data-out") {
        r.Take("data-out");
        e.dataOut = ParseBytes(r.Take("the data out"), "the data out");
      }
      ParseResult(r, e);
      if (e.ok) e.count = static_cast<DWORD>(ParseNumber(r.Take("the count"), "the count"));
      while (!r.AtEnd()) {
        const std::string_view key = r.Take("a field");
        if (key == "out") {
          e.out = ParseBytes(r.Take("the output"), "the output");
        } else if (key == "data-in") {
          e.dataIn = ParseBytes(r.Take("the data in"), "the data in");
        } else if (key == "srb") {
          e.srb = static_cast<uint8_t>(ParseNumber(r.Take("the SRB status"), "the SRB status", 0xFF));
        } else if (key == "sense") {
          e.sense = ParseBytes(r.Take("the sense"), "the sense");
        } else {
          throw Malformed("unknown field \"" + std::string(key) + "\"");
        }
      }
      break;
    case Verb::Read:
      e.length = static_cast<DWORD>(ParseNumber(r.Take("the length"), "the length"));
      ParseResult(r, e);
      e.count = static_cast<DWORD>(ParseNumber(r.Take("the count"), "the count"));
      e.out = ParseBytes(r.Take("the bytes read"), "the bytes read");
      if (e.out.size() != e.count) throw Malformed("the bytes read are not the count");
      if (e.count > e.length) throw Malformed("more bytes read than asked");
      break;
    case Verb::Write:
      e.written = ParseBytes(r.Take("the bytes written"), "the bytes written");
      ParseResult(r, e);
      e.count = static_cast<DWORD>(ParseNumber(r.Take("the count"), "the count"));
      if (e.count > e.written.size()) throw Malformed("more bytes written than sent");
      break;
    case Verb::List:
      ParseResult(r, e);
      if (e.ok) e.count = static_cast<DWORD>(ParseNumber(r.Take("the count"), "the count", 4096));
      break;
    case Verb::Listed: {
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

std::string BytesToken(const std::vector<uint8_t> &bytes) {
  return bytes.empty() ? "." : BytesToken(bytes.data(), bytes.size());
}

std::string BytesToken(const void *data, size_t length) {
  if (data == nullptr) return "-";
  if (length == 0) return ".";
  std::string out;
  out.resize(length * 2);
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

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

bool LooksLikeRecording(std::string_view text) {
  return text.substr(0, kMagic.size() + 1) == std::string(kMagic) + " ";
}

bool Parse(std::string_view text, const std::string &file, Recording &recording,
           std::string &error) {
  recording = Recording{};
  recording.file = file;
  size_t lineNumber = 0;
  size_t at = 0;
  bool sawHeader = false;
  double lastTime = 0;
  std::vector<std::string> notes;  // for the request that follows
  try {
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(at, end - at);
      at = end + 1;
      ++lineNumber;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || line[0] == '#') continue;
      Reader r(Split(line));
      if (!sawHeader) {
        r.Expect(kMagic);
        const uint64_t version = ParseNumber(r.Take("the version"), "the version");
        if (version != kVersion)
          throw Malformed("version " + std::to_string(version) + " is not known (this is " +
                          std::to_string(kVersion) + ")");
        r.End();
        sawHeader = true;
        continue;
      }
      const std::string_view first = r.Peek();
      if (first == "device") {
        r.Take("device");
        const auto number = static_cast<unsigned>(ParseNumber(r.Take("the device"), "the device", 65535));
        if (number == 0) throw Malformed("device 0 is the framework");
        if (recording.paths.count(number) || recording.stillImage.count(number))
          throw Malformed("device " + std::to_string(number) + " is described twice");
        const std::string_view kind = r.Take("the device's kind");
        const auto name = ParseText(r.Take("the device's name"), "the device's name");
        if (!name) throw Malformed("the device's name is missing");
        if (kind == "path")
          recording.paths[number] = Utf8(*name);
        else if (kind == "sti")
          recording.stillImage[number] = *name;
        else
          throw Malformed("a device is a path or sti, not " + std::string(kind));
        r.End();
        continue;
      }
      if (first == "describe") continue;  // informative only
      if (first == "note") {
        r.Take("note");
        const auto note = ParseText(r.Take("the note"), "the note");
        if (!note) throw Malformed("the note is missing");
        notes.push_back(Utf8(*note));
        r.End();
        continue;
      }
      Event e;
      e.notes = std::move(notes);
      notes.clear();
      e.line = lineNumber;
      const std::string_view time = r.Take("the time");
      char *stop = nullptr;
      const std::string timeText(time);
      e.time = std::strtod(timeText.c_str(), &stop);
      if (stop == timeText.c_str() || *stop != '\0' || !(e.time >= 0) || e.time > 1e9)
        throw Malformed("not a time: " + timeText);
      if (e.time + 1e-6 < lastTime) throw Malformed("the time goes back");
      lastTime = e.time;
      e.device = static_cast<unsigned>(ParseNumber(r.Take("the device"), "the device", 65535));
      ParseEvent(r, e);
      const bool framework = e.verb == Verb::Framework || e.verb == Verb::List || e.verb == Verb::Listed;
      const bool lock = e.verb == Verb::LockMake || e.verb == Verb::Lock ||
                        e.verb == Verb::Unlock || e.verb == Verb::LockRelease;
      if (framework && e.device != 0) throw Malformed("a framework request is on device 0");
      if (lock && recording.stillImage.count(e.device) == 0)
        throw Malformed("device " + std::to_string(e.device) + " is not a still-image device");
      if (!framework && !lock && recording.paths.count(e.device) == 0)
        throw Malformed("device " + std::to_string(e.device) + " is not described");
      recording.events.push_back(std::move(e));
    }
    if (!sawHeader) throw Malformed("not a recording: no \"scn-recording 1\" line");
  } catch (const Malformed &m) {
    error = file + ":" + std::to_string(lineNumber) + ": " + m.what();
    return false;
  }
  return true;
}

std::string Line(const Event &e) {
  char head[48];
  std::snprintf(head, sizeof head, "%.6f %u ", e.time, e.device);
  std::string line = head + Describe(e);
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
      if (e.ok) line += " " + std::to_string(e.count);
      if (!e.out.empty()) line += " out " + BytesToken(e.out);
      if (e.dataIn) line += " data-in " + BytesToken(*e.dataIn);
      if (e.srb) {
        char srb[8];
        std::snprintf(srb, sizeof srb, "%02x", *e.srb);
        line += std::string(" srb 0x") + srb;
      }
      if (e.sense) line += " sense " + BytesToken(*e.sense);
      break;
    case Verb::Read:
      result();
      line += " " + std::to_string(e.count) + " " + BytesToken(e.out);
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

std::string Describe(const Event &e) {
  std::string text = VerbName(e.verb);
  char number[32];
  switch (e.verb) {
    case Verb::Ioctl:
      std::snprintf(number, sizeof number, " 0x%08X", static_cast<unsigned>(e.code));
      text += number;
      text += " in " + (e.in ? BytesToken(*e.in) : "-");
      text += " outsize " + std::to_string(e.outSize);
      if (e.dataOut) text += " data-out " + BytesToken(*e.dataOut);
      break;
    case Verb::Read:
      text += " " + std::to_string(e.length);
      break;
    case Verb::Write:
      text += " " + BytesToken(e.written);
      break;
    case Verb::Lock:
      text += " " + std::to_string(e.length);
      break;
    default:
      break;
  }
  return text;
}

}  // namespace scn::recording
