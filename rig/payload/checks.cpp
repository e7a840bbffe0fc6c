#include "checks.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "logformat/logformat.h"
#include "platform/bench/stats.h"

namespace scn::rig {

bool Checks::Expect(bool ok, const std::string &name, const std::string &detail) {
  if (ok) {
    ++passed_;
    std::printf("ok   %s\n", name.c_str());
  } else {
    ++failed_;
    std::printf("FAIL %s%s%s\n", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  }
  std::fflush(stdout);
  return ok;
}

void Checks::Note(const std::string &line) {
  std::printf("     %s\n", line.c_str());
  std::fflush(stdout);
}

void Checks::PrintSummary() const { std::printf("%d passed, %d failed\n", passed_, failed_); }

std::vector<LogLine> &LibraryLog() {
  static std::vector<LogLine> lines;
  return lines;
}

void SCN_CALL RecordLog(int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  LibraryLog().push_back({level, tools::FormatLogLine(format, ap)});
  va_end(ap);
}

bool Logged(const std::string &prefix) {
  for (const LogLine &line : LibraryLog())
    if (line.text.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

std::string LogText() {
  std::string out;
  for (const LogLine &line : LibraryLog())
    out += "\n       [" + std::to_string(line.level) + "] " + line.text;
  return out;
}

std::vector<std::string> &PlatformLines() {
  static std::vector<std::string> lines;
  return lines;
}

void CapturePlatformLines(bool on) {
  if (!on) {
    bench::SetTraceSink(nullptr);
    return;
  }
  bench::SetTraceSink([](const bench::TraceRecord &record) {
    if (record.call == "os" || record.call == "SG_IO" || record.call == "usb")
      PlatformLines().push_back(record.call + ": " + record.detail);
  });
}

Library::Library(const std::string &name) {
  tools::LoadDriver("/opt/scn/lib" + name + ".so", driver_, error_);
}

Library::~Library() {
  if (driver_.module != nullptr) tools::UnloadDriver(driver_);
}

Dev_Desc_t AnyDevice() {
  Dev_Desc_t d{};
  d.size = SCN_DEV_DESC_SIZE;
  return d;
}

Command_t MakeCommand(std::initializer_list<uint8_t> cdb, void *data, uint32_t dataLength,
                      int32_t dataOut, int32_t timeout) {
  Command_t c{};
  c.cdbLength = static_cast<int32_t>(cdb.size());
  size_t i = 0;
  for (uint8_t b : cdb) c.cdb[i++] = b;
  c.data = data;
  c.dataLength = dataLength;
  c.dataOut = dataOut;
  c.timeout = timeout;
  return c;
}

bool WriteSysfs(const std::string &file, const std::string &value) {
  std::ofstream out(file);
  out << value;
  out.flush();
  return static_cast<bool>(out);
}

std::string ReadSysfs(const std::string &file) {
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  return text;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string Hex(const void *data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < length; ++i) {
    if (i != 0) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace scn::rig
