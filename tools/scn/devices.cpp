#include "scn/devices.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "scanner/sense.h"
#include "scn/file_names.h"
#include "scn/output_file.h"

namespace scn::tools {

const char *const kExitCodesHelp =
    "Exit codes:\n"
    "  0  success (for cmd: the command ended with SCN_OK)\n"
    "  1  an unexpected failure inside scn (the message says which)\n"
    "  2  bad command line, bad CDB hex or an unreadable --out file\n"
    "  3  the library cannot be loaded\n"
    "  4  the library could not open a driver instance\n"
    "  5  no device matches the filter, or the matching device could not be opened\n"
    "  6  the command did not reach the device (SCN_E_IO, SCN_E_DEVICE_LOST, SCN_E_TRANSFER, ...)\n"
    "  7  the device answered with an error status (SCN_E_CHECK_CONDITION, SCN_E_BUSY,\n"
    "     SCN_E_STATUS, SCN_E_NO_DEVICE), or did not become ready, or ended an image early\n"
    "  8  the image file (scan) or the data-in file (cmd -o) could not be created or written\n"
    "  9  scan: the document feeder held no sheet at the start\n"
    "  10 scan: a paper jam, a double feed or the feeder's cover open stopped it (the pages\n"
    "     written before stay; the message names the sheet)\n"
    "  11 a session replayed from a recording asked other than the recording holds (another\n"
    "     command, resolution, source, page count); the replay's line above says where\n"
    "  128+N  ended by signal N: 130 Ctrl-C (SIGINT), 143 SIGTERM, 129 SIGHUP; a scan stopped\n"
    "     by the first of these is ended on the device, and no file is left half written\n";

namespace {

// 16 MiB, the limit for the length given with --in as well as for the size of an --out file.
constexpr uint32_t kLargestDataIn = 16u << 20;

// The gap goes between bytes and not after the last: 12 00 with a blank gives "12 00". No bytes
// give an empty string.
std::string Hex(const uint8_t *bytes, size_t n, const char *gap = "") {
  std::string out;
  char piece[4];
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) out += gap;
    std::snprintf(piece, sizeof piece, "%02x", bytes[i]);
    out += piece;
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits, two a byte, with blanks, ':' or '-' allowed between bytes.
bool ParseHex(const std::string &text, std::vector<uint8_t> &bytes, std::string &why) {
  // Separators are dropped here, but accepted only after an even number of digits: "12 00" passes,
  // "1 2" does not. The result is appended to bytes, so the caller passes an empty vector. Text
  // without digits succeeds with no bytes, which SendCommand checks for itself.
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') {
      if (digits.size() % 2 != 0) {
        why = "a separator splits a byte; give two hex digits for each byte";
        return false;
      }
      continue;
    }
    if (HexValue(c) < 0) {
      why = std::string("'") + c + "' is not a hex digit";
      return false;
    }
    digits += c;
  }
  if (digits.size() % 2 != 0) {
    why = std::to_string(digits.size()) +
          " hex digits; give two for each byte, e.g. 120000002400 for INQUIRY of 36 bytes";
    return false;
  }
  // By now each character is a hex digit and their number is even, so HexValue cannot give -1 and
  // i + 1 stays inside the string. "a5" becomes 10 << 4 | 5, which is 0xA5.
  for (size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(HexValue(digits[i]) << 4 | HexValue(digits[i + 1])));
  return true;
}

// Copies only the text, so the field must be zeroed beforehand for its terminator. An exact match
// is marked by 0xFF behind the terminator: "Flat" fills bytes 0 to 3, byte 4 stays 0 and byte 5 is
// 0xFF. That is why exact text may have 30 characters, the mark then taking byte 31, and a prefix
// 31.
bool PutText(const char *option, const std::string &text, bool exact, char (&field)[32]) {
  const size_t room = exact ? 30 : 31;
  if (text.size() > room) {
    std::fprintf(stderr, "scn: %s: at most %zu characters\n", option, room);
    return false;
  }
  std::memcpy(field, text.data(), text.size());
  if (exact) field[text.size() + 1] = static_cast<char>(0xFF);
  return true;
}

// The bytes of a data-out file; false with the reason on standard error.
bool ReadDataOut(const std::string &path, std::vector<uint8_t> &data) {
  const auto notRegular = [&] {
    std::fprintf(stderr, "scn: --out %s: not a regular file; give the file of the data-out bytes\n",
                 path.c_str());
    return false;
  };
  struct stat status {};
#if !defined(_WIN32)
  // A named pipe would hold the open up: it is refused before.
  if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) return notRegular();
#endif
  FILE *file = OpenFile(path, "rb");
  if (file == nullptr || fstat(fileno(file), &status) != 0) {
    std::fprintf(stderr, "scn: --out %s: %s\n", path.c_str(), std::strerror(errno));
    if (file != nullptr) std::fclose(file);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    std::fclose(file);
    return notRegular();
  }
  if (status.st_size > static_cast<off_t>(kLargestDataIn)) {
    std::fprintf(stderr, "scn: --out %s: %lld bytes; a data phase holds at most %u\n", path.c_str(),
                 static_cast<long long>(status.st_size), kLargestDataIn);
    std::fclose(file);
    return false;
  }
  data.resize(static_cast<size_t>(status.st_size));
  const size_t got = std::fread(data.data(), 1, data.size(), file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || got != data.size()) {
    std::fprintf(stderr, "scn: --out %s: reading failed\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

// A limit of 0 shows everything. The last row is padded to 16 places so that its text column lines
// up: 18 bytes give a full row and one with 2 values and 14 blanks.
void HexDump(const uint8_t *bytes, size_t n, size_t limit) {
  const size_t shown = limit != 0 && n > limit ? limit : n;
  for (size_t row = 0; row < shown; row += 16) {
    std::printf("  %04zx ", row);
    for (size_t i = row; i < row + 16; ++i) {
      if (i < n)
        std::printf(" %02x", bytes[i]);
      else
        std::printf("   ");
    }
    std::printf("  ");
    // Bytes outside printable ASCII become dots, which keeps control characters from reaching the
    // terminal.
    for (size_t i = row; i < row + 16 && i < n; ++i)
      std::putchar(bytes[i] >= 0x20 && bytes[i] < 0x7F ? bytes[i] : '.');
    std::putchar('\n');
  }
  if (shown < n)
    std::printf("  ... %zu more bytes (piped, all are shown; -o FILE saves them raw)\n", n - shown);
}

int ReplayLeft(const Driver &driver) {
  static bool said = false;
  std::string line;
  if (!ReplayDiverged(driver, line)) return kOk;
  // "replay FILE:LINE: expected ...": where, in the recording.
  const size_t from = line.rfind("replay ", 0) == 0 ? 7 : 0;
  const size_t colon = line.find(": ", from);
  line = line.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
  if (!said)
    std::fprintf(stderr,
                 "scn: the session left the recording it replays at %s; a recording answers only "
                 "the session it recorded: give the recorded command with its options (the "
                 "device, resolution, area, mode, source and pages), or record this one anew\n",
                 line.c_str());
  said = true;
  return kReplayLeft;
}

// A result code not listed here counts as a command that did not reach the device. SendOnce
// depends on this: for kNotSent it neither shows nor saves the data-in buffer.
int ExitFor(int result) {
  switch (result) {
    case SCN_OK:
      return kOk;
    case SCN_E_CHECK_CONDITION:
    case SCN_E_BUSY:
    case SCN_E_STATUS:
    case SCN_E_NO_DEVICE:
      return kDeviceStatus;
    default:
      return kNotSent;
  }
}

namespace {
// Null stands for standard output, so SetReportStream(nullptr) goes back to it.
FILE *reportStream = nullptr;
}  // namespace

FILE *ReportStream() { return reportStream != nullptr ? reportStream : stdout; }
void SetReportStream(FILE *stream) { reportStream = stream; }

void PrintRecord(const Dev_Desc_t &d, const char *tail) {
  std::fprintf(ReportStream(),
               "%-10s vendor \"%s\" product \"%s\" revision \"%s\" model \"%s\" serial %s unit %u "
               "maxTransfer %u%s%s\n",
               d.deviceName, d.vendor, d.product, d.revision, d.model, Hex(d.serial, 8).c_str(),
               d.unit, static_cast<unsigned>(d.maxTransfer), tail != nullptr ? " " : "",
               tail != nullptr ? tail : "");
}

// A unit of 0 counts as given; a negative one means the option was absent. OpenSlots uses this to
// open slot 1 even without --slot1.
bool DeviceCommands::Filter::Given() const {
  return !vendor.empty() || !product.empty() || !revision.empty() || !model.empty() ||
         !serial.empty() || unit >= 0 || !device.empty();
}

// The option library keeps references to the members and writes to them while parsing, so this
// object must stay at its address until parsing is over.
DeviceCommands::DeviceCommands(CLI::App &app) {
  open_ = app.add_subcommand("open", "open a device by filter fields and print its record");
  cmd_ = app.add_subcommand(
      "cmd",
      "open a device by filter fields and send it one SCSI command, e.g.\n"
      "  cmd --cdb 120000002400 --in 36     INQUIRY, 36 bytes in\n"
      "  cmd --cdb 000000000000             TEST UNIT READY\n"
      "  cmd --product Flat --cdb 2a00... --out table.bin   a data-out phase from a file\n"
      "The logical unit bits of CDB byte 1 (0x20 and up) send the command to slot 1.");
  for (CLI::App *sub : {open_, cmd_}) AddFilterOptions(sub);
  cmd_->add_option("--cdb", cdb_, "the CDB in hex, two digits a byte (1 to 16 bytes)")->required();
  // The size suffix is resolved before the range is checked: 64k becomes 65536 and is then
  // compared with the limit in bytes.
  auto *in = cmd_->add_option("--in", dataIn_,
                              "length of a data-in phase, in bytes (k and m: 1024 and 1048576, "
                              "e.g. 64k)")
                 ->transform(CLI::AsSizeValue(false))
                 ->check(CLI::Range(0u, kLargestDataIn));
  cmd_->add_option("-o,--output", dataInFile_,
                   "save the data-in phase raw to this file (- for standard output) instead of "
                   "showing it in hex")
      ->needs(in);
  // A command has one data phase at most, so --out and --in exclude each other. As -o needs --in,
  // it cannot be combined with --out either.
  cmd_->add_option("--out", dataOutFile_, "a file whose bytes are the data-out phase")
      ->excludes(in);
  cmd_->add_option("--timeout", timeout_, "the command's time-out in seconds (0: 20)")
      ->capture_default_str();
  // At least 1, so the loop in SendCommand runs and its exit code comes from a command that was
  // tried.
  cmd_->add_option("--repeat", repeat_,
                   "send the command this many times on the open devices, e.g. to see a lost "
                   "device reopened by the next command; the exit code is the last one's")
      ->check(CLI::Range(1u, 1000u))
      ->capture_default_str();
}

// Both subcommands bind the same slot0_ and slot1_, so OpenSlots need not know which of them was
// used.
void DeviceCommands::AddFilterOptions(CLI::App *sub) {
  const char *const prefixHelp = " (a prefix; --exact: this text exactly)";
  sub->add_option("--vendor", slot0_.vendor, std::string("vendor of the device") + prefixHelp);
  sub->add_option("--product", slot0_.product, std::string("product of the device") + prefixHelp);
  sub->add_option("--revision", slot0_.revision, "revision of the device");
  sub->add_option("--model", slot0_.model, "model (vendor_product) of the device");
  sub->add_option("--serial", slot0_.serial,
                  "serial: 16 hex digits, or a text of up to 8 characters (00 bytes match any)");
  sub->add_option("--unit", slot0_.unit, "unit: 1..254 that unit, 0 any unit, 255 units 0 and 1")
      ->check(CLI::Range(0, 255));
  sub->add_option("--device", slot0_.device,
                  "the device of this name, as list prints it (SCANNER0, QZUSB2, Usbscan1)");
  sub->add_flag("--exact", exact_, "text filters select their text exactly, not as a prefix");
  sub->add_flag("--slot1", secondSlot_, "open a second device into slot 1 (any, or by --*1)");
  sub->add_option("--vendor1", slot1_.vendor, "slot 1: vendor");
  sub->add_option("--product1", slot1_.product, "slot 1: product");
  sub->add_option("--revision1", slot1_.revision, "slot 1: revision");
  sub->add_option("--model1", slot1_.model, "slot 1: model");
  sub->add_option("--serial1", slot1_.serial, "slot 1: serial");
  sub->add_option("--unit1", slot1_.unit, "slot 1: unit")->check(CLI::Range(0, 255));
  sub->add_option("--device1", slot1_.device, "slot 1: device name");
}

bool DeviceCommands::Parsed() const { return open_->parsed() || cmd_->parsed(); }

// Builds the record the library filters by. It starts zeroed: options not given leave their fields
// empty, and PutText relies on the zeros to end its text. The slot text is "" or "1" and only
// completes the option's name in messages. The first text that is too long ends the chain, PutText
// having printed the reason.
bool DeviceCommands::BuildFilter(const Filter &f, const char *slot, Dev_Desc_t &out) const {
  out = Dev_Desc_t{};
  out.size = SCN_DEV_DESC_SIZE;
  const std::string s = slot;
  if ((!f.vendor.empty() && !PutText(("--vendor" + s).c_str(), f.vendor, exact_, out.vendor)) ||
      (!f.product.empty() && !PutText(("--product" + s).c_str(), f.product, exact_, out.product)) ||
      (!f.revision.empty() &&
       !PutText(("--revision" + s).c_str(), f.revision, exact_, out.revision)) ||
      (!f.model.empty() && !PutText(("--model" + s).c_str(), f.model, exact_, out.model)))
    return false;
  if (!f.serial.empty()) {
    std::vector<uint8_t> bytes;
    std::string why;
    if (f.serial.size() == 16 && ParseHex(f.serial, bytes, why)) {
      std::memcpy(out.serial, bytes.data(), 8);
    } else if (f.serial.size() <= 8) {
      // Up to 8 characters are taken as they are, even when they are digits: "12345678" is stored
      // as 0x31 to 0x38. A shorter text leaves zero bytes at the end, which match any value.
      std::memcpy(out.serial, f.serial.data(), f.serial.size());
    } else {
      std::fprintf(stderr, "scn: --serial%s: 16 hex digits or a text of up to 8 characters\n",
                   slot);
      return false;
    }
  }
  // The option's range check keeps the value within 0 to 255, so the cast loses nothing. Without
  // the option the field stays 0, any unit.
  if (f.unit >= 0) out.unit = static_cast<uint8_t>(f.unit);
  return true;
}

// The library opens the first device that passes a filter of identity fields;
// a device chosen by name is opened by its whole record, which passes only
// devices of that identity, and is refused when an earlier device has the same.
int DeviceCommands::FilterForName(const Driver &driver, void *handle, const Filter &f,
                                  const char *slot, Dev_Desc_t &out) const {
  if (!BuildFilter(f, slot, out)) return kUsage;
  const Dev_Desc_t filter = out;
  Dev_Desc_t named{};
  bool found = false;
  // GetNextDevice takes the filter and returns the device found in the same record. It is
  // therefore set back to the filter after each device that does not fit; otherwise the next call
  // would search by the fields of the last device. The first call asks for a rescan, the later
  // ones go on from there.
  Dev_Desc_t record = filter;
  for (int rescan = 1; driver.GetNextDevice(handle, rescan, &record) == 1; rescan = 0) {
    // The comparison is bounded by the field's size, so a name that fills it without a terminator
    // is not read past its end.
    if (std::strncmp(record.deviceName, f.device.c_str(), sizeof record.deviceName) == 0) {
      named = record;
      found = true;
      break;
    }
    record = filter;
  }
  if (!found) {
    std::fprintf(stderr,
                 "scn: --device%s %s: no device of that name passes the filter; `scn LIBRARY "
                 "list` shows the names\n",
                 slot, f.device.c_str());
    return kNoDevice;
  }
  // The whole identity, each text exactly.
  out = ExactFilter(named);
  // An earlier device whose record is the same would be opened in its place.
  Dev_Desc_t first = out;
  // Asks which device the exact filter finds first. With SCANNER0 and SCANNER1 alike in all
  // identity fields, choosing SCANNER0 passes and SCANNER1 is refused, since opening it would give
  // SCANNER0. When no device is found here, the decision is left to OpenDevice.
  if (driver.GetNextDevice(handle, 1, &first) == 1 &&
      std::strncmp(first.deviceName, named.deviceName, sizeof first.deviceName) != 0) {
    std::fprintf(stderr,
                 "scn: --device%s %s: %.32s comes first with the same vendor, product, revision, "
                 "serial and unit, and the library opens the first device that passes; the two "
                 "cannot be told apart through the library\n",
                 slot, f.device.c_str(), first.deviceName);
    return kNoDevice;
  }
  return kOk;
}

// Opens slot 0 and then, if asked for, slot 1. A failure returns at once and leaves an already
// opened slot 0 open: closing is up to the caller, and Run does it. The result is kOk, kUsage for
// a bad filter or kNoDevice.
int DeviceCommands::OpenSlots(const Driver &driver, void *handle, Dev_Desc_t *opened0) {
  const Filter *filters[2] = {&slot0_, &slot1_};
  const int slots = secondSlot_ || slot1_.Given() ? 2 : 1;
  for (int slot = 0; slot < slots; ++slot) {
    Dev_Desc_t record;
    const char *suffix = slot == 0 ? "" : "1";
    if (!filters[slot]->device.empty()) {
      if (const int chosen = FilterForName(driver, handle, *filters[slot], suffix, record);
          chosen != kOk)
        return chosen;
    } else if (!BuildFilter(*filters[slot], suffix, record)) {
      return kUsage;
    }
    // The record goes in as the filter; what it holds after the call is what gets printed and
    // handed to the caller.
    const int result = driver.OpenDevice(handle, &record);
    if (result != SCN_OK) {
      std::fprintf(stderr,
                   "scn: no device could be opened into slot %d (%s): none matches the filter, "
                   "or the first that matches failed to open (see the log above).\n"
                   "scn: `scn LIBRARY list` shows the devices the library finds",
                   slot, ResultName(result).c_str());
      // Finishes the line left open above, for slot 1 with the extra condition that may explain
      // the failure.
      std::fprintf(stderr, slot == 0 ? "\n"
                                     : "; slot 1 takes only a device on slot 0's SCSI port and "
                                       "bus, or of slot 0's USB vendor\n");
      return kNoDevice;
    }
    // SendCommand takes the device's maxTransfer from this copy.
    if (slot == 0 && opened0 != nullptr) *opened0 = record;
    std::fprintf(ReportStream(), "slot %d: ", slot);
    PrintRecord(record);
  }
  return kOk;
}

// The devices are closed here whichever way the subcommand ended, so the functions below can
// return early without closing anything.
int DeviceCommands::Run(const Driver &driver, void *handle) {
  int exit = open_->parsed() ? OpenSlots(driver, handle) : SendCommand(driver, handle);
  driver.CloseDevices(handle);
  return exit;
}

int DeviceCommands::SendOnce(const Driver &driver, void *handle, const std::vector<uint8_t> &cdb,
                             std::vector<uint8_t> &data, bool dataOut, uint32_t maxTransfer) {
  // Zeroed first, so the CDB bytes behind a short command and the sense bytes hold no leftovers.
  Command_t command{};
  command.dataOut = dataOut ? 1 : 0;
  command.cdbLength = static_cast<int32_t>(cdb.size());
  // SendCommand has made sure of 1 to 16 bytes; this copy does not check the length again.
  std::memcpy(command.cdb, cdb.data(), cdb.size());
  command.dataLength = static_cast<uint32_t>(data.size());
  command.data = data.empty() ? nullptr : data.data();
  command.timeout = timeout_;
  std::fprintf(ReportStream(), "cdb %s, ", Hex(cdb.data(), cdb.size(), " ").c_str());
  if (data.empty())
    std::fprintf(ReportStream(), "no data phase\n");
  else
    std::fprintf(ReportStream(), "%s %zu bytes\n", dataOut ? "data out" : "data in", data.size());
  const int result = driver.Cmd(handle, &command);
  std::fprintf(ReportStream(), "result %s (%d)\n", ResultName(result).c_str(), result);
  int exit = ExitFor(result);
  // Data is shown after an error status too, since the device may have sent some of it before
  // failing. If the command never arrived, the buffer would show only the zeros put there
  // beforehand.
  if (!dataOut && !data.empty() && exit != kNotSent) {
    if (dataInFile_.empty()) {
      std::printf("data in (%zu bytes, as the buffer holds them after the command):\n",
                  data.size());
      // A terminal gets a shortened dump; a pipe or file gets all of it, as a limit of 0 means no
      // limit.
      HexDump(data.data(), data.size(), isatty(STDOUT_FILENO) == 1 ? kTerminalDumpLimit : 0);
    } else if (const int saved = SaveDataIn(data); saved != kOk) {
      // A failed save replaces the command's own exit code, even when that was already an error.
      exit = saved;
    }
  }
  // CHECK CONDITION is the status that comes with sense data; for other results the bytes would
  // say nothing.
  if (result == SCN_E_CHECK_CONDITION) {
    std::fprintf(ReportStream(), "sense %s\n",
                 Hex(command.sense, sizeof command.sense, " ").c_str());
    std::fprintf(ReportStream(), "%s\n",
                 DescribeSense(command.sense, sizeof command.sense).c_str());
  }
  if (exit == kNotSent)
    std::fprintf(stderr,
                 "scn: the command did not reach the device (%s); the log above names the "
                 "failed request\n",
                 ResultName(result).c_str());
  // Adds a likely cause when nothing was sent and the data exceeds the device's limit: 128 KiB on
  // a device with a maxTransfer of 64 KiB takes two commands. A maxTransfer of 0 means there is no
  // limit to compare with.
  if (exit == kNotSent && maxTransfer != 0 && data.size() > maxTransfer)
    std::fprintf(stderr,
                 "scn: the data phase (%zu bytes) is longer than the device's maxTransfer (%u "
                 "bytes), the most one command may move on it; split the transfer into commands "
                 "of at most %u bytes\n",
                 data.size(), static_cast<unsigned>(maxTransfer),
                 static_cast<unsigned>(maxTransfer));
  return exit;
}

// Writes the buffer in one piece and commits the file only after a complete write. If the write or
// the commit fails, the file is discarded and kImageFile returned.
int DeviceCommands::SaveDataIn(const std::vector<uint8_t> &data) const {
  OutputFile file;
  std::string error;
  if (!file.Open(dataInFile_, error)) {
    std::fprintf(stderr, "scn: -o: %s\n", error.c_str());
    return kImageFile;
  }
  // Cleared so that an old error is not reported for this write. If fwrite falls short without
  // setting errno, the message uses EIO.
  errno = 0;
  const bool written = std::fwrite(data.data(), 1, data.size(), file.Stream()) == data.size();
  if (!written) error = "writing " + dataInFile_ + " failed: " + std::strerror(errno ? errno : EIO);
  if (!written || !file.Commit(error)) {
    file.Discard();
    std::fprintf(stderr, "scn: -o: %s\n", error.c_str());
    return kImageFile;
  }
  std::fprintf(ReportStream(), "data in: %zu bytes saved to %s\n", data.size(),
               file.IsStandardOutput() ? "standard output" : dataInFile_.c_str());
  return kOk;
}

// Checks the CDB and reads the data-out file before any device is opened, so a usage error in them
// never touches a scanner.
int DeviceCommands::SendCommand(const Driver &driver, void *handle) {
  std::vector<uint8_t> cdb;
  std::string why;
  if (!ParseHex(cdb_, cdb, why)) {
    std::fprintf(stderr, "scn: --cdb %s: %s\n", cdb_.c_str(), why.c_str());
    return kUsage;
  }
  if (cdb.empty() || cdb.size() > 16) {
    std::fprintf(stderr, "scn: --cdb: %zu bytes; a CDB has 1 to 16\n", cdb.size());
    return kUsage;
  }
  std::vector<uint8_t> data;
  const bool dataOut = !dataOutFile_.empty();
  if (dataOut && !ReadDataOut(dataOutFile_, data)) return kUsage;
  if (!dataOut) {
    // The buffer's size is the length of the data-in phase; 0, when --in is absent, means a
    // command without data.
    data.assign(dataIn_, 0);
  }
  // This has to come before OpenSlots, whose slot lines would otherwise land in the middle of the
  // saved data.
  if (dataInFile_ == "-") SetReportStream(stderr);  // standard output holds the data
  Dev_Desc_t opened{};
  if (const int result = OpenSlots(driver, handle, &opened); result != kOk) return result;

  int exit = kOk;
  for (uint32_t round = 1; round <= repeat_; ++round) {
    if (repeat_ > 1) std::fprintf(ReportStream(), "command %u of %u\n", round, repeat_);
    // Cleared before each round so that bytes from an earlier one cannot pass for new data. A
    // data-out buffer keeps the file's bytes, which every round sends again.
    if (!dataOut) std::fill(data.begin(), data.end(), 0);
    // A failed round does not end the loop, and its code is overwritten by the next: failure, then
    // success, gives kOk.
    exit = SendOnce(driver, handle, cdb, data, dataOut, opened.maxTransfer);
  }
  return exit;
}

}  // namespace scn::tools
