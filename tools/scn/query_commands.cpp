/*
 * Sends INQUIRY, TEST UNIT READY or REQUEST SENSE to an opened device and prints what came back.
 * The constructor binds the options to members that CLI11 fills in while parsing; Parsed then
 * tells whether one of the subcommands was given, and Run opens the device, picks the matching
 * method and closes the devices again. The methods share Report, which prints the result and turns
 * it into the exit code, with a further note on standard error when the command did not reach the
 * device.
 */
#include "scn/query_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "scanner/scanning.h"
#include "scanner/sense.h"

namespace scn::tools {

namespace {

// The type code is the index into the table, so the order of the names is fixed by the codes: 6
// gives "scanner", and 10 or more gives "other".
const char *DeviceTypeName(uint8_t type) {
  static const char *const names[] = {
      "direct access", "sequential access", "printer",        "processor",      "write once",
      "CD-ROM",        "scanner",           "optical memory", "medium changer", "communications"};
  return type < sizeof names / sizeof names[0] ? names[type] : "other";
}

// Turns a fixed-width field, which need not end in a zero byte, into printable text. The padding
// is cut first, since zero bytes at the end would otherwise become dots. Blanks inside the text
// stay; control bytes and bytes above 0x7E become dots, so that they cannot upset the terminal.
std::string Field(const uint8_t *at, size_t n) {
  std::string text(reinterpret_cast<const char *>(at), n);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  for (char &c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '.';
  return text;
}

// Prints the result of a command and, for a CHECK CONDITION, its sense; the
// exit code of the result.
int Report(const char *name, int result, const Command_t &c) {
  std::printf("%s: result %s (%d)\n", name, ResultName(result).c_str(), result);
  if (result == SCN_E_CHECK_CONDITION) std::printf("%s\n", DescribeSense(c.sense, 14).c_str());
  const int exit = ExitFor(result);
  if (exit == kNotSent)
    std::fprintf(stderr,
                 "scn: %s did not reach the device (%s); the log above names the failed request, "
                 "and --trace shows every request\n",
                 name, ResultName(result).c_str());
  return exit;
}

}  // namespace

QueryCommands::QueryCommands(CLI::App &app, DeviceCommands &devices) : devices_(devices) {
  inquiry_ = app.add_subcommand("inquiry", "open a device and show its INQUIRY data");
  tur_ = app.add_subcommand("tur", "open a device and ask whether it is ready (TEST UNIT READY)");
  sense_ = app.add_subcommand("sense", "open a device and show its sense data (REQUEST SENSE)");
  for (CLI::App *sub : {inquiry_, tur_, sense_}) devices_.AddFilterOptions(sub);
  auto *hex = inquiry_->add_flag("-H,--hex", hex_, "the response in hex only, not decoded");
  inquiry_
      ->add_flag("-r,--raw", raw_,
                 "the response's bytes on standard output (every other line on standard "
                 "error), for a file or another program")
      ->excludes(hex);
  // The suffix is resolved before the range is checked: 2k counts as 2048. The lower bound of 1
  // also keeps the averages in TestUnitReady from dividing by zero.
  tur_->add_option("-n,--number,--num", number_,
                   "send TEST UNIT READY this many times (k and m: 1024 and 1048576)")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 32));
  tur_->add_flag("-t,--time", time_,
                 "after the commands, the time they took and the commands per second");
  tur_->add_option("-d,--delay", delayMs_, "milliseconds to wait before each command");
}

bool QueryCommands::Parsed() const {
  return inquiry_->parsed() || tur_->parsed() || sense_->parsed();
}

int QueryCommands::Run(const Driver &driver, void *handle) {
  // Switched before OpenSlots, so that whatever is reported while opening already goes to the new
  // stream.
  if (inquiry_->parsed() && raw_) SetReportStream(stderr);  // standard output holds the bytes
  int exit = devices_.OpenSlots(driver, handle);
  if (exit == kOk) {
    if (inquiry_->parsed())
      exit = Inquiry(driver, handle);
    else if (tur_->parsed())
      exit = TestUnitReady(driver, handle);
    else
      exit = RequestSense(driver, handle);
  }
  // Reached after a failed OpenSlots too, so that a device opened before the failure is closed as
  // well.
  driver.CloseDevices(handle);
  return exit;
}

int QueryCommands::Inquiry(const Driver &driver, void *handle) {
  uint8_t data[64] = {};
  Command_t c = MakeCdb({0x12, 0, 0, 0, sizeof data, 0}, data, sizeof data);
  const int result = driver.Cmd(handle, &c);
  if (raw_ || hex_) {
    if (result != SCN_OK) return Report("INQUIRY", result, c);
    // Byte 4 counts the bytes that follow it, so the response is 5 longer: 31 there means 36
    // bytes. A longer one, 91 for example, is cut to the 64 that the buffer holds.
    const size_t length = std::min<size_t>(sizeof data, size_t{data[4]} + 5);
    if (hex_) {
      HexDump(data, length);
      return kOk;
    }
    // The flush belongs to the test: fwrite may only have filled the buffer, and a full disk would
    // then go unnoticed.
    const bool written = std::fwrite(data, 1, length, stdout) == length && std::fflush(stdout) == 0;
    if (!written) {
      std::fprintf(stderr, "scn: inquiry --raw: writing to standard output failed\n");
      return kImageFile;
    }
    return kOk;
  }
  const int exit = Report("INQUIRY", result, c);
  if (result != SCN_OK) return exit;
  std::printf("device type %u (%s), version %u, response data format %u\n", data[0] & 0x1F,
              DeviceTypeName(data[0] & 0x1F), data[2], data[3] & 0x0F);
  std::printf("vendor \"%s\" product \"%s\" revision \"%s\"\n", Field(data + 8, 8).c_str(),
              Field(data + 16, 16).c_str(), Field(data + 32, 4).c_str());
  const size_t length = std::min<size_t>(sizeof data, size_t{data[4]} + 5);
  HexDump(data, length);
  return exit;
}

// As sg_turs: one command by default, shown in full; with -n, the count of
// those that found the device not ready, and with -t the time they took.
int QueryCommands::TestUnitReady(const Driver &driver, void *handle) {
  if (number_ == 1 && !time_) {
    if (delayMs_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
    Command_t c = MakeCdb({0x00, 0, 0, 0, 0, 0});
    const int result = driver.Cmd(handle, &c);
    const int exit = Report("TEST UNIT READY", result, c);
    std::printf("%s\n", result == SCN_OK ? "ready" : "not ready");
    return exit;
  }
  uint64_t notReady = 0;
  int exit = kOk;
  const auto started = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < number_; ++i) {
    if (delayMs_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
    Command_t c = MakeCdb({0x00, 0, 0, 0, 0, 0});
    const int result = driver.Cmd(handle, &c);
    if (result == SCN_OK) continue;
    ++notReady;
    if (notReady == 1) Report("TEST UNIT READY", result, c);  // the first failure in full
    // The last failure decides the exit code, and a later success does not reset it.
    exit = ExitFor(result);
  }
  // The clock runs through the pauses of --delay too: 10 commands with 100 ms before each take at
  // least 1 s, so at most 10 per second are shown.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%llu TEST UNIT READY command%s: %llu ready, %llu not ready\n",
              static_cast<unsigned long long>(number_), number_ == 1 ? "" : "s",
              static_cast<unsigned long long>(number_ - notReady),
              static_cast<unsigned long long>(notReady));
  if (time_)
    std::printf("time %.6f s, %.1f commands per second, %.2f us per command\n", seconds,
                seconds > 0 ? static_cast<double>(number_) / seconds : 0.0,
                seconds * 1e6 / static_cast<double>(number_));
  return exit;
}

int QueryCommands::RequestSense(const Driver &driver, void *handle) {
  uint8_t data[18] = {};
  Command_t c = MakeCdb({0x03, 0, 0, 0, sizeof data, 0}, data, sizeof data);
  const int result = driver.Cmd(handle, &c);
  const int exit = Report("REQUEST SENSE", result, c);
  if (result != SCN_OK) return exit;
  HexDump(data, sizeof data);
  // This is the sense the command fetched as its data; c.sense, which Report decodes, belongs to a
  // command that itself failed.
  std::printf("%s\n", DescribeSense(data, sizeof data).c_str());
  return exit;
}

}  // namespace scn::tools
