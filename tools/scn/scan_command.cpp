#include "scn/scan_command.h"

#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "scanner/feeder.h"
#include "scn/file_names.h"
#include "scn/image_output.h"
#include "scn/output_file.h"
#include "scn/page_encoders.h"

namespace scn::tools {

namespace {

// How long a scan waits for the device to become ready.
constexpr int kReadyTries = 5;
constexpr std::chrono::milliseconds kReadyPause{100};

// One length of --area: a number with an optional unit, mm (the default) or
// in, as 1/1200 inch.
bool ParseLength(const std::string &text, uint32_t &units) {
  size_t used = 0;
  double value = 0;
  try {
    // stod stops at the first character that is not part of the number and says how far it got:
    // "1in" leaves used at 1 and "in" as the unit. A text without a number, or with one too large
    // for a double, throws.
    value = std::stod(text, &used);
  } catch (const std::exception &) {
    return false;
  }
  const std::string unit = text.substr(used);
  double perUnit = 0;
  if (unit.empty() || unit == "mm")
    perUnit = kUnitsPerInch / 25.4;
  else if (unit == "in")
    perUnit = kUnitsPerInch;
  else
    return false;
  // The negated comparison also refuses NaN, which stod accepts; infinity falls to the upper
  // limit, which keeps the rounded value within uint32_t. At 1200 units to the inch, 25 mm comes
  // to 1181.1 and becomes 1181.
  if (!(value >= 0) || value * perUnit > 1e9) return false;
  units = static_cast<uint32_t>(std::lround(value * perUnit));
  return true;
}

class ProgressBar {
 public:
  explicit ProgressBar(bool shown) : shown_(shown) {}
  // label: what is scanned, "page 3 (sheet 2 front)" in a batch.
  void Show(const ScanProgress &p, const std::string &label = "") {
    if (!shown_ || p.total == 0) return;
    constexpr int kWidth = 32;
    const int filled = static_cast<int>(p.done * kWidth / p.total);
    std::fprintf(stderr, "\rscanning%s%s [%.*s%*s] %3d%%  %.1f of %.1f MB",
                 label.empty() ? "" : " ", label.c_str(), filled,
                 "################################", kWidth - filled, "",
                 static_cast<int>(p.done * 100 / p.total), p.done / 1e6, p.total / 1e6);
    std::fflush(stderr);
    drawn_ = true;
  }
  void End() {
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
  }

 private:
  bool shown_;
  bool drawn_ = false;
};

// The order of the tests matters. SCN_OK in a failure means too little data, not success, and the
// feeder's conditions and a failed reopen get codes of their own before ExitFor maps the bare
// result.
int ExitForFailure(const ScanFailure &f) {
  if (f.result == SCN_OK) return kDeviceStatus;  // the device ended the image early
  if (f.result == SCN_E_CHECK_CONDITION) {
    const FeederCondition condition = ConditionOf(f.sense, sizeof f.sense);
    if (condition == FeederCondition::NoDocument) return kFeederEmpty;
    if (StopsBatch(condition)) return kFeederStop;
  }
  if (f.step == "reopen") return kNoDevice;  // it could not be opened again
  return ExitFor(f.result);
}

// The first hint that fits is taken, so the particular cases stand before the general ones: a
// feeder condition arrives as a CHECK CONDITION too, and would otherwise get the advice about
// sense data.
const char *HintFor(const ScanFailure &f) {
  if (f.warmUp)
    return "the scanner's lamp takes longer to warm up: give it longer with --warm-up-limit "
           "SECONDS, or scan again once it is ready";
  if (f.result == SCN_E_CHECK_CONDITION && StopsBatch(ConditionOf(f.sense, sizeof f.sense)))
    return "clear the feeder (take out a jammed sheet, close its cover) and scan again";
  if (f.step == "reopen")
    return "the device went away and did not come back; check that it is plugged in, and "
           "`scn LIBRARY list`";
  if (f.step == "SET WINDOW")
    return "the device refused the window: try a resolution from 50 to 1200, an --area "
           "inside the bed (8.5 x 11.7 in on the bench) or another --mode/--bits";
  if (f.result == SCN_E_CHECK_CONDITION || f.result == SCN_E_BUSY)
    return "the device reported an error status; `scn LIBRARY sense` shows its sense data, "
           "and --trace shows every request";
  if (f.result == SCN_OK) return "the device sent less image data than its window holds";
  return "the command did not reach the device; the log above names the failed request, and "
         "--trace shows every request";
}

// The file name of page number of a batch: the pattern with its one %d
// replaced as printf writes it, with its flags (-, +, space, 0), a width and a
// precision (%03d, %.3d, %+d, %5d; each at most 200), %% a percent sign.
// Empty when the pattern holds no %d, two, or another conversion.
std::string PageName(const std::string &pattern, unsigned number) {
  std::string name;
  int numbers = 0;
  const auto digitsAt = [&](size_t &at) {
    const size_t from = at;
    while (at < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[at])) != 0) ++at;
    return at - from <= 3 && (at == from || std::stoi(pattern.substr(from, at - from)) <= 200);
  };
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      name += pattern[i];
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      name += '%';
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < pattern.size() && std::strchr("-+ 0", pattern[end]) != nullptr) ++end;
    if (!digitsAt(end)) return {};
    if (end < pattern.size() && pattern[end] == '.' && !digitsAt(++end)) return {};
    if (end >= pattern.size() || pattern[end] != 'd') return {};
    char piece[512];
    const std::string conversion = pattern.substr(i, end - i) + "lld";
    std::snprintf(piece, sizeof piece, conversion.c_str(), static_cast<long long>(number));
    name += piece;
    ++numbers;
    i = end;
  }
  return numbers == 1 ? name : std::string();
}

// Colour shares its bits among three channels, so 24 bits per pixel give 8 for each and 48 give
// 16; grey and lineart have one channel that takes them all.
ImageShape ShapeOf(const WindowSpec &window) {
  ImageShape shape{window.PixelsPerLine(), window.Lines(),
                   static_cast<uint8_t>(window.composition == kColour ? 3 : 1),
                   static_cast<uint8_t>(window.composition == kColour ? window.bitsPerPixel / 3
                                                                      : window.bitsPerPixel)};
  shape.resolution = window.resolution;
  return shape;
}

const char *ModeName(const WindowSpec &window) {
  return window.composition == kColour ? "colour"
         : window.composition == kGrey ? "grey"
                                       : "lineart";
}

// What the file holds of a scan of that shape where the format changes it:
// " (stored as 8-bit grey)". Empty where it holds the scan as it is.
std::string StoredText(ImageFormat format, const EncodeOptions &options, const ImageShape &shape) {
  const ImageShape stored = StoredShape(format, options, shape);
  if (stored.depth == shape.depth) return {};
  return " (stored as " + std::to_string(stored.depth) + "-bit " +
         (stored.channels == 3 ? "colour" : "grey") + ")";
}

// The cores scn may run on: those of its affinity (taskset, a container's
// share) where the system says, else all.
unsigned UsableCores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::thread::hardware_concurrency();
}

// A command line's word as a shell reads it back: quoted where it holds
// anything but letters, digits and -_./%:=,+@.
std::string ShellWord(const std::string &word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789-_./%:=,+@") == std::string::npos)
    return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A file name with a tag before its extension: document.pdf, -rest:
// document-rest.pdf.
std::string Tagged(const std::string &name, const std::string &tag) {
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name + tag;
  return name.substr(0, dot) + tag + name.substr(dot);
}

std::string PageText(const BatchPage &page) {
  if (page.sheet == 0) return "the glass";
  return "sheet " + std::to_string(page.sheet) + (page.back ? " back" : " front");
}

}  // namespace

ScanSubcommand::ScanSubcommand(CLI::App &app) {
  scan_ = app.add_subcommand(
      "scan",
      "scan a page: SET WINDOW, SCAN, then READ (10) of image data in pieces no larger than\n"
      "the device's maxTransfer; writes a PNG, PNM, JPEG, TIFF or PDF file, e.g.\n"
      "  scan --resolution 100 --mode colour -o page.png\n"
      "  scan --area 25,25,50,50 --mode lineart -o corner.pbm   (millimetres)\n"
      "  scan --area 1in,1in,2in,3in --bits 16 -o part.png\n"
      "  scan --source adf --mode colour --batch document.pdf   (every sheet in one PDF)");
  scan_->add_option("-r,--resolution", resolution_, "pixels per inch, across and down")
      ->capture_default_str()
      ->check(CLI::Range(1u, 65535u));
  scan_->add_option("--area", area_,
                    "LEFT,TOP,WIDTH,HEIGHT of the window, each in mm or with \"in\" "
                    "(default: the whole bed, 8.5 x 11.7 in)");
  scan_
      ->add_option("-m,--mode", mode_,
                   "grey (gray), colour (color) or lineart, in any case (Gray, Color, Lineart)")
      ->capture_default_str()
      ->transform(
          CLI::CheckedTransformer(std::map<std::string, std::string>{{"grey", "grey"},
                                                                     {"gray", "grey"},
                                                                     {"colour", "colour"},
                                                                     {"color", "colour"},
                                                                     {"lineart", "lineart"}},
                                  CLI::ignore_case));
  scan_->add_option("--bits", bits_,
                    "bits per pixel: lineart 1, grey 8 or 16, colour 24 or 48 (default 1, 8, 24)");
  scan_
      ->add_option("-o,--output", output_,
                   "the image file: .png, .pnm (.pbm, .pgm, .ppm), .jpg (.jpeg), .tif (.tiff) "
                   "or .pdf; - for standard output (PNM unless --format says another; every "
                   "other line then goes to standard error)")
      ->capture_default_str();
  scan_
      ->add_option("--format", format_,
                   "png, pnm, jpeg (jpg), tiff (tif) or pdf (default: from the file name)")
      ->transform(
          [](std::string word) {
            ImageFormat format = ImageFormat::Png;
            if (!FormatFromWord(word, format))
              throw CLI::ValidationError(word +
                                         " is not an image format: png, pnm, jpeg, "
                                         "tiff or pdf");
            return word;
          },
          "FORMAT");
  scan_
      ->add_option("--quality", quality_,
                   "JPEG quality, for .jpg files and the JPEG images of a PDF, 1 to 100")
      ->capture_default_str()
      ->check(CLI::Range(1, 100));
  scan_
      ->add_option("--pdf-images", pdfImages_,
                   "how a PDF's grey and colour images are compressed: jpeg (at --quality; "
                   "default) or flate (lossless, also: lossless, deflate, zip); line art is "
                   "always a 1-bit image")
      ->transform(
          [](std::string word) {
            for (char &c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (word == "jpeg" || word == "jpg" || word == "dct") return std::string("jpeg");
            if (word == "flate" || word == "lossless" || word == "deflate" || word == "zip")
              return std::string("flate");
            throw CLI::ValidationError(word + " is not a kind of PDF image: jpeg or flate");
          },
          "KIND");
  scan_->add_flag("--no-progress", noProgress_,
                  "no progress bar (none is shown anyway when standard error is not a terminal)");
  scan_
      ->add_option("--source", source_,
                   "flatbed (the glass), adf (the document feeder, the front of each sheet) or "
                   "duplex (both sides of each sheet); in any case, also as scanimage shows "
                   "them: Flatbed, ADF, \"ADF Front\", \"ADF Duplex\", \"Automatic Document "
                   "Feeder\"")
      ->capture_default_str()
      ->transform(
          [](std::string name) {
            uint8_t source = kSourceFlatbed;
            if (!SourceFromName(name, source))
              throw CLI::ValidationError(name +
                                         " is not a source: flatbed, adf or duplex (or "
                                         "ADF Duplex, Automatic Document Feeder, ...)");
            return std::string(SourceText(source));
          },
          "SOURCE");
  batchOption_ = scan_
                     ->add_option("--batch", batch_,
                                  "scan page after page, each into a file of its own named by "
                                  "PATTERN with %d for the page number (default out%d.pnm), "
                                  "until the feeder is empty; a PDF or TIFF name without % "
                                  "(document.pdf) holds every page")
                     ->expected(0, 1)
                     ->option_text("[PATTERN]");
  scan_
      ->add_option("--batch-start", batchStart_,
                   "the number of the batch's first page (default 1; with --batch)")
      ->check(CLI::Range(0u, 1000000000u))
      ->needs(batchOption_);
  scan_
      ->add_option("--batch-count", batchCount_,
                   "scan at most this many pages (default: every sheet in the feeder; one from "
                   "the glass; with --batch)")
      ->check(CLI::Range(1, 1000000000))
      ->needs(batchOption_);
  scan_
      ->add_option("--warm-up-limit", warmUpLimit_,
                   "seconds to wait for a scanner whose lamp is warming up (NOT READY, becoming "
                   "ready) before giving up (0: give up at once)")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string &text) {
            // CLI::Range lets NaN through: no comparison with it is true.
            const double seconds = std::strtod(text.c_str(), nullptr);
            return std::isnan(seconds) ? "Value " + text + " not in range 0 to 3600"
                                       : std::string();
          },
          "SECONDS"))
      ->check(CLI::Range(0.0, 3600.0));
  scan_->add_flag("--no-clobber", noClobber_,
                  "write over no existing file: a page whose file exists stops the batch "
                  "before its sheet is scanned (a pipe or device is written as ever)");
  scan_
      ->add_option("--wait", wait_,
                   "on an open feeder cover or an empty feeder, wait up to SECONDS (default "
                   "300) for the cover to be closed or sheets loaded and go on, in place of "
                   "stopping")
      ->expected(0, 1)
      ->default_str("300")
      ->check(CLI::Range(1.0, 86400.0))
      ->option_text("[SECONDS]");
  // Checked with the window, so that a value out of range is told in scn's words.
  scan_->add_option("--brightness", brightness_,
                    "brightness of grey and colour, 1 (dark) to 255 (light), 128 the middle "
                    "(default 0: the scanner's own)");
  scan_->add_option("--contrast", contrast_,
                    "contrast of grey and colour, 1 (flat) to 255 (black and white), 128 the "
                    "middle (default 0: the scanner's own)");
  scan_->add_option("--threshold", threshold_,
                    "line art: a pixel whose grey is below it is black, 1 to 255, 128 the middle "
                    "(default 0: the scanner's own)");
}

bool ScanSubcommand::BuildWindow(WindowSpec &w, std::string &why) const {
  w = WindowSpec{};
  w.resolution = static_cast<uint16_t>(resolution_);
  if (!SourceFromName(source_, w.source)) w.source = kSourceFlatbed;  // checked as parsed
  // A source named, the glass too, goes in the window: a scanner with a feeder
  // keeps the source it was last given a window without one.
  w.sourceByte = scan_->count("--source") > 0;
  if (mode_ == "lineart") {
    w.composition = kLineArt;
    w.bitsPerPixel = 1;
  } else if (mode_ == "colour") {
    w.composition = kColour;
    w.bitsPerPixel = 24;
  } else {
    w.composition = kGrey;
    w.bitsPerPixel = 8;
  }
  if (bits_ != 0) {
    const bool fits = (w.composition == kLineArt && bits_ == 1) ||
                      (w.composition == kGrey && (bits_ == 8 || bits_ == 16)) ||
                      (w.composition == kColour && (bits_ == 24 || bits_ == 48));
    if (!fits) {
      why = "--bits " + std::to_string(bits_) + " does not go with --mode " + mode_ +
            "; scn writes lineart at 1, grey at 8 or 16 and colour at 24 or 48 bits";
      return false;
    }
    w.bitsPerPixel = static_cast<uint8_t>(bits_);
  }
  if (!area_.empty()) {
    uint32_t v[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
      const size_t comma = area_.find(',', start);
      const bool last = i == 3;
      if ((comma == std::string::npos) != last ||
          !ParseLength(area_.substr(start, last ? std::string::npos : comma - start), v[i])) {
        why = "--area " + area_ +
              ": give LEFT,TOP,WIDTH,HEIGHT as four lengths in mm or inches, e.g. 10,10,100,50 "
              "or 0in,0in,4in,3in";
        return false;
      }
      start = comma + 1;
    }
    w.left = v[0];
    w.top = v[1];
    w.width = v[2];
    w.length = v[3];
  }
  for (const auto &[name, value, into] : {std::tuple{"--brightness", brightness_, &w.brightness},
                                          std::tuple{"--contrast", contrast_, &w.contrast},
                                          std::tuple{"--threshold", threshold_, &w.threshold}}) {
    if (value < 0 || value > 255) {
      why = std::string(name) + " " + std::to_string(value) +
            " is out of range: give 1 to 255 (128 the middle), or 0 for the scanner's own";
      return false;
    }
    *into = static_cast<uint8_t>(value);
  }
  if (w.PixelsPerLine() == 0 || w.Lines() == 0) {
    why = "the window holds no pixel at this resolution; give a larger --area or --resolution";
    return false;
  }
  return true;
}

int ScanSubcommand::Run(const Driver &driver, void *handle,
                        const std::function<int(Dev_Desc_t &)> &open) {
  started_ = std::chrono::steady_clock::now();
  if (scan_->count("--wait") != 0 && wait_ <= 0) wait_ = 300;
  WindowSpec window;
  std::string why;
  if (!BuildWindow(window, why)) {
    std::fprintf(stderr, "scn: scan: %s\n", why.c_str());
    return kUsage;
  }
  // A batch: page after page, each into a file of its own named by the
  // pattern, or every page into one PDF or TIFF file named without %d. The
  // feeder without one: its first page into the file named.
  const bool batch = scan_->count("--batch") != 0;
  oneFile_ = false;
  if (batch) {
    if (batch_.empty()) batch_ = "out%d.pnm";
    if (scan_->count("--output") != 0) {
      std::fprintf(stderr,
                   "scn: scan: --batch names each page's file (PATTERN with %%d for the page "
                   "number); leave out --output\n");
      return kUsage;
    }
    if (PageName(batch_, batchStart_).empty()) {
      ImageFormat holder = ImageFormat::Png;
      const bool known =
          format_.empty() ? FormatFromName(batch_, holder) : FormatFromWord(format_, holder);
      oneFile_ = batch_.find('%') == std::string::npos && known && HoldsPages(holder);
      if (!oneFile_) {
        std::fprintf(stderr,
                     "scn: scan: --batch %s: give the pattern one %%d for the page number, e.g. "
                     "page%%d.png or page%%03d.pnm (%%%% for a percent sign), or name one PDF or "
                     "TIFF file for every page (document.pdf)\n",
                     batch_.c_str());
        return kUsage;
      }
    }
  }
  const bool batching = batch || window.source != kSourceFlatbed;
  const std::string &named = batch ? batch_ : output_;
  const bool toStandardOutput = !batch && output_ == "-";
  ImageFormat format = ImageFormat::Png;
  if (!format_.empty()) {
    FormatFromWord(format_, format);  // checked as parsed
  } else if (toStandardOutput) {
    format = ImageFormat::Pnm;
  } else if (!FormatFromName(named, format)) {
    std::fprintf(stderr,
                 "scn: scan: %s: name the file .png, .pnm (.pbm, .pgm, .ppm), .jpg, .tif or "
                 ".pdf, or give --format\n",
                 named.c_str());
    return kUsage;
  }
  // Where this build has no JPEG encoder, a PDF's images are lossless
  // unless JPEG is asked for (and then refused).
  EncodeOptions options;
  options.quality = quality_;
  options.pdfFlate = pdfImages_.empty() ? !FormatAvailable(ImageFormat::Jpeg, options, why)
                                        : pdfImages_ == "flate";
  if (!FormatAvailable(format, options, why)) {
    std::fprintf(stderr, "scn: scan: %s\n", why.c_str());
    return kUsage;
  }
  if (format == ImageFormat::Pnm && !toStandardOutput) {
    // .pbm, .pgm and .ppm each name one kind of image; .pnm any.
    struct Kind {
      const char *extension;
      uint8_t composition;
      const char *holds;
    };
    static const Kind kKinds[] = {
        {".pbm", kLineArt, "lineart"}, {".pgm", kGrey, "grey"}, {".ppm", kColour, "colour"}};
    std::string lower = named.size() >= 4 ? named.substr(named.size() - 4) : std::string();
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const Kind &kind : kKinds) {
      if (lower != kind.extension || window.composition == kind.composition) continue;
      const char *fits = window.composition == kColour ? ".ppm"
                         : window.composition == kGrey ? ".pgm"
                                                       : ".pbm";
      std::fprintf(stderr,
                   "scn: scan: %s: a %s image holds %s only; name a %s scan %s or .pnm (or give "
                   "--mode %s)\n",
                   named.c_str(), kind.extension, kind.holds, ModeName(window), fits, kind.holds);
      return kUsage;
    }
  }
  // Both sides of one sheet without --batch: into the file named when it
  // holds pages, else the front alone, which the end says.
  bothSides_ = !batch && window.source == kSourceDuplex && !toStandardOutput && HoldsPages(format);
  if (bothSides_) {
    oneFile_ = true;
    batch_ = output_;
  }
  if (noClobber_ && !toStandardOutput) {
    // The first page's name is looked at before a sheet is fed; every page's
    // again as it is opened, and as it is put in place.
    const auto taken = [](const std::string &name) {
#if defined(_WIN32)
      return NameInUse(name) && !IsFolder(name);
#else
      struct stat status {};
      return stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode);
#endif
    };
    const std::string first = batch && !oneFile_ ? PageName(batch_, batchStart_) : named;
    if (taken(first)) {
      std::string free;
      if (batch && !oneFile_)
        for (unsigned n = batchStart_ + 1; n < batchStart_ + 100000 && free.empty(); ++n)
          if (!taken(PageName(batch_, n))) free = std::to_string(n);
      std::fprintf(
          stderr, "scn: scan: %s exists, and --no-clobber writes over no file: %s\n", first.c_str(),
          free.empty() ? "give another name"
                       : ("give --batch-start " + free + " (the first page number free)").c_str());
      return kImageFile;
    }
  }
  if (toStandardOutput) {
    if (isatty(STDOUT_FILENO) == 1) {
      std::fprintf(stderr,
                   "scn: scan: -o - writes the image to standard output, which is a terminal; "
                   "redirect it (> page.pnm, | viewer) or name a file\n");
      return kUsage;
    }
    SetReportStream(stderr);
  }
  Dev_Desc_t device{};
  if (const int opened = open(device); opened != kOk) return opened;
  ScanFailure failure;
  // As the libraries reopen a lost device: a fresh scan, then the same device
  // by its record (a device that came back may sit behind another path).
  const auto reopen = [&] {
    driver.CloseDevices(handle);
    Dev_Desc_t any{};
    any.size = sizeof any;
    driver.GetNextDevice(handle, 1, &any);
    Dev_Desc_t again = device;
    if (driver.OpenDevice(handle, &again) != SCN_OK) return false;
    device = again;
    return true;
  };
  const auto note = [](const std::string &why) {
    std::fprintf(stderr, "scn: scan: %s\n", why.c_str());
  };
  // A lamp's warm-up is shown with -v, and on a terminal: a wait of seconds
  // with nothing said looks like a hang.
  const auto warming = [this](const std::string &what) {
    if (verbose_ || isatty(STDERR_FILENO) == 1)
      std::fprintf(stderr, "scn: scan: %s\n", what.c_str());
  };
  const auto warmUpLimit =
      std::chrono::milliseconds(static_cast<int64_t>(std::llround(warmUpLimit_ * 1000)));
  bool ready = false;
  for (bool waited = false;;) {
    ready = WaitUntilReady(driver, handle, kReadyTries, kReadyPause, reopen, note, failure,
                           warmUpLimit, warming);
    // --wait: an open cover is waited for once, up to the bound.
    if (ready || waited || wait_ <= 0 || failure.result != SCN_E_CHECK_CONDITION ||
        ConditionOf(failure.sense, sizeof failure.sense) != FeederCondition::CoverOpen)
      break;
    waited = true;
    if (!WaitForFeeder(driver, handle, device, FeederCondition::CoverOpen)) break;
  }
  if (!ready) {
    if (const int left = ReplayLeft(driver); left != kOk) return left;
    const FeederCondition condition = failure.result == SCN_E_CHECK_CONDITION
                                          ? ConditionOf(failure.sense, sizeof failure.sense)
                                          : FeederCondition::None;
    if (StopsBatch(condition)) {
      // Named as in a batch, before any sheet is fed.
      std::fprintf(stderr, "scn: scan: %s reports %s: nothing scanned (%s)\nscn: %s\n",
                   device.deviceName, ConditionText(condition), failure.message.c_str(),
                   condition == FeederCondition::CoverOpen
                       ? "close the feeder's cover and scan again, or give --wait to wait for it"
                       : "take the sheets out of the feeder's path, load them again and scan "
                         "again");
      return ExitForFailure(failure);
    }
    std::fprintf(stderr, "scn: scan: the device did not become ready: %s\nscn: %s\n",
                 failure.message.c_str(), HintFor(failure));
    return ExitForFailure(failure);
  }
  if (batching) return RunBatch(driver, handle, device, window, format, options);

  const ImageShape shape = ShapeOf(window);
  std::string error;
  ImageOutput writer;
  writer.KeepExisting(noClobber_);
  if (!writer.Open(output_, format, options, error) || !writer.BeginPage(shape, error)) {
    std::fprintf(stderr, "scn: scan: %s; give another --output\n", error.c_str());
    return kImageFile;
  }
  const std::string shown = toStandardOutput ? "standard output" : output_;
  const auto sink = [&](const uint8_t *data, uint32_t n) {
    return StopSignal() == 0 && writer.Write(data, n);
  };
  ProgressBar bar(!noProgress_ && isatty(STDERR_FILENO) == 1);
  ScanProgress done;
  bool scanned = false;
  {
    // Ctrl-C (or SIGTERM, SIGHUP) during the scan: it stops after the READ
    // under way, is ended on the device and leaves no image. A second signal,
    // or one at any other moment, ends scn at once; the temporary file goes
    // either way.
    StopOnSignal stopping;
    scanned = ScanWindow(
        driver, handle, window, device.maxTransfer, sink,
        [&](const ScanProgress &p) { bar.Show(p); }, failure, &done, writer.Room());
  }
  bar.End();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // A signal stops the scan whatever it held up: a READ, or a write waiting
  // for a pipe's reader.
  if (const int signal = StopSignal(); signal != 0) {
    // As a host ends a scan it gives up: OBJECT POSITION, unload.
    Command_t stop{};
    const int result = EjectSheet(driver, handle, stop);
    writer.Discard();
    std::fprintf(stderr,
                 "scn: scan: interrupted%s%s after %llu of %llu bytes; %s, no image written%s\n",
                 signal == SIGINT ? "" : " by ", signal == SIGINT ? "" : SignalName(signal),
                 static_cast<unsigned long long>(done.done),
                 static_cast<unsigned long long>(window.ImageBytes()),
                 result == SCN_OK ? "the scan was ended on the device"
                                  : "ending the scan on the device failed",
                 writer.InPlace() ? "" : (" (" + output_ + " left as it was)").c_str());
    return kSignalled + signal;
  }
  if (!scanned) {
    writer.Discard();
    if (const int left = ReplayLeft(driver); left != kOk) return left;
    if (writer.Failed()) {
      std::fprintf(stderr, "scn: scan: writing %s failed: %s; check the disk and the path\n",
                   shown.c_str(), std::strerror(errno));
      return kImageFile;
    }
    std::fprintf(stderr, "scn: scan: %s\nscn: %s\n", failure.message.c_str(), HintFor(failure));
    return ExitForFailure(failure);
  }
  if (!writer.Finish(error)) {
    std::fprintf(stderr, "scn: scan: %s; check the disk and the path\n", error.c_str());
    return kImageFile;
  }
  std::fprintf(ReportStream(),
               "scanned %s (%s): %u x %u %s %u-bit at %u dpi, %llu bytes in %u READs of at most "
               "%u bytes, %.2f s, written to %s%s\n",
               device.deviceName, device.model, shape.width, shape.height, ModeName(window),
               window.bitsPerPixel, window.resolution, static_cast<unsigned long long>(done.done),
               done.reads, static_cast<unsigned>(ReadLimit(device.maxTransfer)), seconds,
               shown.c_str(), StoredText(format, options, shape).c_str());
  return kOk;
}

bool ScanSubcommand::WaitForFeeder(const Driver &driver, void *handle, const Dev_Desc_t &device,
                                   FeederCondition condition) const {
  std::fprintf(stderr,
               "scn: scan: %s reports %s: waiting up to %g s for it to be closed (Ctrl-C stops)\n",
               device.deviceName, ConditionText(condition), wait_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_);
  while (std::chrono::steady_clock::now() < deadline && StopSignal() == 0) {
    Command_t c = MakeCdb({0x00, 0, 0, 0, 0, 0});
    const int result = driver.Cmd(handle, &c);
    if (result == SCN_OK ||
        (result == SCN_E_CHECK_CONDITION && ConditionOf(c.sense, sizeof c.sense) != condition))
      return true;
    if (result != SCN_E_CHECK_CONDITION) return false;  // another failure: told as it comes
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

std::string ScanSubcommand::ResumeCommand(unsigned firstPage, uint32_t done) const {
  std::string line;
  bool skipValue = false;
  for (size_t i = 0; i < commandLine_.size(); ++i) {
    const std::string &word = commandLine_[i];
    if (skipValue) {
      skipValue = false;
      continue;
    }
    if (word == "--batch-start" || word == "--batch-count") {
      skipValue = true;
      continue;
    }
    if (word.rfind("--batch-start=", 0) == 0 || word.rfind("--batch-count=", 0) == 0) continue;
    std::string shown = word;
    // A one-file batch goes on into a file of its own: the pages written stay.
    if (oneFile_ && word == batch_) shown = Tagged(batch_, "-rest");
    if (oneFile_ && word == "--batch=" + batch_) shown = "--batch=" + Tagged(batch_, "-rest");
    if (oneFile_ && bothSides_ && i > 0 &&
        (commandLine_[i - 1] == "-o" || commandLine_[i - 1] == "--output"))
      shown = Tagged(batch_, "-rest");
    line += (line.empty() ? "" : " ") + ShellWord(shown);
  }
  if (!oneFile_) line += " --batch-start " + std::to_string(firstPage);
  if (batchCount_ > 0 && static_cast<uint32_t>(batchCount_) > done)
    line += " --batch-count " + std::to_string(static_cast<uint32_t>(batchCount_) - done);
  return line;
}

int ScanSubcommand::RunBatch(const Driver &driver, void *handle, const Dev_Desc_t &device,
                             const WindowSpec &window, ImageFormat format,
                             const EncodeOptions &options) {
  const bool batch = scan_->count("--batch") != 0;
  const ImageShape shape = ShapeOf(window);
  const uint32_t maxPages = batch ? (batchCount_ > 0 ? static_cast<uint32_t>(batchCount_) : 0)
                            : bothSides_ ? 2
                                         : 1;
  ImageOutput writer;
  std::string error;
  std::string name;
  std::vector<std::string> written;
  std::set<std::string> ours;  // every page file this batch wrote
  ProgressBar bar(!noProgress_ && isatty(STDERR_FILENO) == 1);
  // Pages and sheets of the batch before the ScanBatch under way: --wait goes
  // on after an open cover with a batch of its own from the stopped sheet.
  uint32_t pagesBefore = 0, sheetsBefore = 0;
  const auto shift = [&](const BatchPage &p) {
    return BatchPage{p.index + pagesBefore, p.sheet != 0 ? p.sheet + sheetsBefore : 0, p.back};
  };
  PageTarget target;
  // Every page into one file (oneFile_): opened as the first page begins,
  // each page ended into it as its last line comes, and put in place once
  // the batch ends with pages in it.
  // A page's line, once its file is in place.
  const auto report = [&](const BatchPage &page, const std::string &file) {
    written.push_back(file);
    ours.insert(file);
    const std::string into = oneFile_ ? " (page " + std::to_string(written.size()) + ")" : "";
    std::fprintf(ReportStream(), "page %u (%s): %u x %u %s %u-bit at %u dpi, written to %s%s%s\n",
                 batchStart_ + page.index, PageText(page).c_str(), shape.width, shape.height,
                 ModeName(window), window.bitsPerPixel, window.resolution,
                 file == "-" ? "standard output" : file.c_str(), into.c_str(),
                 StoredText(format, options, shape).c_str());
  };
  // Pages of files of their own, encoded (PNG, JPEG, ...): each on a thread
  // of its own while the scanner reads the next, a few at once; their lines
  // come as their files are put in place, in order.
  const unsigned cores = UsableCores();
  const bool overlap =
      PageEncoders::Available() && batch && !oneFile_ && format != ImageFormat::Pnm && cores > 1;
  PageEncoders encoders(std::min(cores, 4u), 32u << 20);
  std::string encodeError;  // the first page an encoder could not write
  const auto reap = [&](bool all) {
    for (const PageEncoders::Done &done : encoders.Reap(all)) {
      if (done.written)
        report(done.page, done.name);
      else if (encodeError.empty())
        encodeError = done.error;
    }
    return encodeError.empty();
  };
  target.begin = [&](const BatchPage &page) {
    if (overlap) {
      encoders.MakeRoom();
      if (!reap(false)) {
        error = encodeError;
        return false;
      }
      name = PageName(batch_, batchStart_ + shift(page).index);
      auto output = std::make_unique<ImageOutput>();
      output->KeepExisting(noClobber_ && ours.count(name) == 0);
      if (!output->Open(name, format, options, error) || !output->BeginPage(shape, error))
        return false;
      encoders.Start(std::move(output), shift(page), name);
      return true;
    }
    if (oneFile_) {
      name = batch_;
      return (writer.IsOpen() || writer.Open(name, format, options, error)) &&
             writer.BeginPage(shape, error);
    }
    name = batch ? PageName(batch_, batchStart_ + shift(page).index) : output_;
    // --no-clobber spares only a page this batch wrote itself: a sheet
    // scanned again after --wait.
    writer.KeepExisting(noClobber_ && ours.count(name) == 0);
    return writer.Open(name, format, options, error) && writer.BeginPage(shape, error);
  };
  writer.KeepExisting(noClobber_);
  target.write = [&](const uint8_t *data, uint32_t n) {
    if (overlap) return StopSignal() == 0 && encoders.Write(data, n);
    return StopSignal() == 0 && writer.Write(data, n);
  };
  target.room = [&](const BatchPage &) { return overlap ? ImageRoom{} : writer.Room(); };
  target.finish = [&](const BatchPage &at) {
    const BatchPage page = shift(at);
    bar.End();
    if (overlap) {
      encoders.End();
      return true;
    }
    if (!(oneFile_ ? writer.EndPage(error) : writer.Finish(error))) return false;
    report(page, name);
    return true;
  };
  target.discard = [&](const BatchPage &) {
    if (overlap)
      encoders.Abandon();
    else if (oneFile_)
      writer.AbandonPage();
    else
      writer.Discard();
  };
  BatchOutcome outcome;
  {
    // A signal stops the batch after the READ under way: the page under way
    // leaves nothing, the pages written stay.
    StopOnSignal stopping;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_);
    bool saidEmpty = false;
    for (;;) {
      const uint32_t left = maxPages == 0 ? 0 : maxPages - pagesBefore;
      outcome = ScanBatch(driver, handle, window, device.maxTransfer, left, target,
                          [&](const BatchPage &page, const ScanProgress &p) {
                            const BatchPage at = shift(page);
                            bar.Show(p, page.sheet == 0
                                            ? std::string()
                                            : "page " + std::to_string(batchStart_ + at.index) +
                                                  " (" + PageText(at) + ")");
                          });
      outcome.pages += pagesBefore;
      outcome.at = shift(outcome.at);
      // Every page read is encoded and in place (or not) before the batch
      // says how it ended.
      if (overlap && !reap(true) && outcome.end != BatchEnd::TargetFailed) {
        outcome.end = BatchEnd::TargetFailed;
        error = encodeError;
      }
      if (wait_ <= 0 || StopSignal() != 0) break;
      if (outcome.end == BatchEnd::Empty && pagesBefore == 0 &&
          std::chrono::steady_clock::now() < deadline) {
        // --wait: the feeder is asked again each second until sheets are loaded.
        if (!saidEmpty)
          std::fprintf(stderr,
                       "scn: scan: no sheet in the feeder of %s: load the sheets; waiting up to "
                       "%g s (Ctrl-C stops)\n",
                       device.deviceName, wait_);
        saidEmpty = true;
        for (int i = 0; i < 10 && StopSignal() == 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (StopSignal() != 0) break;
        continue;
      }
      // --wait after an open cover: the stopped sheet put back and the cover
      // closed, the batch goes on from that sheet's front. A one-file batch
      // whose front is in the file already stops as without --wait.
      const bool frontKept = outcome.at.back && oneFile_;
      if (outcome.end != BatchEnd::Stopped || outcome.condition != FeederCondition::CoverOpen ||
          frontKept || outcome.at.sheet == 0)
        break;
      std::fprintf(stderr,
                   "scn: scan: the feeder's cover open on %s (page %u): take out sheet %u, put "
                   "it back on top of the sheets left and close the cover\n",
                   PageText(outcome.at).c_str(), batchStart_ + outcome.at.index, outcome.at.sheet);
      if (!WaitForFeeder(driver, handle, device, FeederCondition::CoverOpen)) break;
      pagesBefore = outcome.at.index - (outcome.at.back ? 1 : 0);
      sheetsBefore = outcome.at.sheet - 1;
      if (outcome.at.back && !written.empty()) written.pop_back();  // scanned again
    }
  }
  bar.End();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // One file: what it holds once put in place, which it is on every end
  // but a signal (nothing kept) and a failed write.
  const std::string shownName = batch_ == "-" ? "standard output" : batch_;
  bool committed = false;
  std::string commitError;
  if (oneFile_ && StopSignal() == 0 && outcome.end != BatchEnd::TargetFailed &&
      writer.PagesEnded() != 0) {
    committed = writer.Commit(commitError);
    if (!committed) written.clear();
  }
  if (oneFile_ && !committed) {
    writer.Discard();
    written.clear();
  }
  // Pages encoded as the next were read may follow one that failed: each named.
  std::string listed;
  for (const std::string &file : written) listed += (listed.empty() ? "" : ", ") + file;
  const std::string kept =
      written.empty() ? (oneFile_ ? "nothing written to " + shownName : "no page written")
      : !encodeError.empty()
          ? std::to_string(written.size()) + (written.size() == 1 ? " page" : " pages") +
                " written (" + listed + ")"
      : oneFile_ ? std::to_string(written.size()) + (written.size() == 1 ? " page" : " pages") +
                       " written to " + shownName
                 : std::to_string(written.size()) + (written.size() == 1 ? " page" : " pages") +
                       " written (" + written.front() +
                       (written.size() > 1 ? " to " + written.back() : std::string()) + ")";
  if (oneFile_ && !commitError.empty()) {
    std::fprintf(stderr, "scn: scan: %s; %s; check the disk and the path\n", commitError.c_str(),
                 kept.c_str());
    return kImageFile;
  }
  const std::string where = PageText(outcome.at);
  if (const int signal = StopSignal(); signal != 0) {
    int result = SCN_OK;
    if (window.source == kSourceFlatbed) {
      Command_t stop{};
      result = EjectSheet(driver, handle, stop);  // as a host ends a scan it gives up
    } else if (!outcome.ejected) {
      result = SCN_E_IO;
    }
    if (outcome.end == BatchEnd::Empty) {
      std::fprintf(stderr, "scn: scan: interrupted%s%s while waiting for sheets; no page written\n",
                   signal == SIGINT ? "" : " by ", signal == SIGINT ? "" : SignalName(signal));
      return kSignalled + signal;
    }
    // A signal as a page is put in place stops the batch after that page, whole.
    const bool whole = outcome.pages > outcome.at.index;
    std::fprintf(stderr, "scn: scan: interrupted%s%s %s page %u (%s); %s; %s%s\n",
                 signal == SIGINT ? "" : " by ", signal == SIGINT ? "" : SignalName(signal),
                 whole ? "after" : "during", batchStart_ + outcome.at.index, where.c_str(),
                 result == SCN_OK ? "the scan was ended on the device"
                                  : "ending the scan on the device failed",
                 whole || oneFile_ ? "" : "nothing of that page written, ", kept.c_str());
    return kSignalled + signal;
  }
  if (const int left = ReplayLeft(driver); left != kOk) {
    std::fprintf(stderr, "scn: scan: %s\n", kept.c_str());
    return left;
  }
  switch (outcome.end) {
    case BatchEnd::Done:
      std::fprintf(ReportStream(), "scanned %s (%s): %s in %.2f s%s\n", device.deviceName,
                   device.model, kept.c_str(), seconds,
                   outcome.condition == FeederCondition::NoDocument ? "; the feeder is empty" : "");
      if (!batch && !bothSides_ && window.source == kSourceDuplex)
        std::fprintf(stderr,
                     "scn: scan: the back of sheet 1 is not scanned: -o %s holds one image; give "
                     "--batch PATTERN (page%%d.png) or a .pdf or .tif file for both sides\n",
                     output_.c_str());
      return kOk;
    case BatchEnd::Empty:
      std::fprintf(
          stderr,
          "scn: scan: no sheet in the feeder of %s: nothing scanned%s\nscn: put the "
          "sheets in the feeder and scan again (--wait waits for them), or scan the "
          "glass with --source flatbed\n",
          device.deviceName,
          wait_ > 0 ? (" in " + std::to_string(static_cast<int>(wait_)) + " s").c_str() : "");
      return kFeederEmpty;
    case BatchEnd::Stopped: {
      // What the user does next, truly: where the sheet is, and the command
      // that scans the rest from that sheet's front (a double feed: both).
      const uint32_t sheet = outcome.at.sheet;
      const bool twice = outcome.condition == FeederCondition::DoubleFeed;
      const std::string sheets =
          twice ? "sheets " + std::to_string(sheet) + " and " + std::to_string(sheet + 1)
                : "sheet " + std::to_string(sheet);
      const unsigned first = batchStart_ + outcome.at.index - (outcome.at.back ? 1 : 0);
      std::string where_;
      if (outcome.ejected)
        where_ = sheets + (twice ? " were" : " was") + " taken out of the feeder's path, " +
                 (twice ? "both" : "its page") + " unscanned";
      else if (outcome.condition == FeederCondition::CoverOpen)
        where_ = sheets + " stays at the scan head until the cover is opened";
      else
        where_ = "ejecting " + sheets + " failed: it is still in the feeder's path";
      const std::string todo =
          std::string(outcome.condition == FeederCondition::CoverOpen ? "open the cover, take out "
                      : outcome.ejected                               ? "take "
                                        : "open the feeder, take out ") +
          sheets + (outcome.ejected ? " from the output tray" : "") +
          (outcome.condition == FeederCondition::PaperJam ? " (smooth it out)" : "") + ", put " +
          (twice ? "them" : "it") + " back on top of any sheets left in the feeder" +
          (outcome.condition == FeederCondition::CoverOpen ? ", close the cover" : "") +
          " and scan the rest" +
          (outcome.at.back && !oneFile_
               ? " (page " + std::to_string(first) + ", that sheet's front, is scanned again)"
               : std::string()) +
          " with:\n  " + ResumeCommand(first, first - batchStart_);
      std::fprintf(stderr,
                   "scn: scan: %s on %s (page %u): %s\nscn: scan: %s; nothing of page %u "
                   "written; %s\nscn: %s\n",
                   ConditionText(outcome.condition), where.c_str(), batchStart_ + outcome.at.index,
                   outcome.failure.message.c_str(), kept.c_str(), batchStart_ + outcome.at.index,
                   where_.c_str(), todo.c_str());
      return kFeederStop;
    }
    case BatchEnd::TargetFailed:
      if (!encodeError.empty()) {
        std::fprintf(stderr, "scn: scan: %s; %s; check the disk and the path\n",
                     encodeError.c_str(), kept.c_str());
      } else if (writer.Failed()) {
        std::fprintf(stderr, "scn: scan: writing %s failed: %s; %s; check the disk and the path\n",
                     name.c_str(), std::strerror(errno), kept.c_str());
      } else {
        std::fprintf(stderr, "scn: scan: %s; %s; give another %s\n", error.c_str(), kept.c_str(),
                     batch ? "--batch pattern" : "--output");
      }
      return kImageFile;
    case BatchEnd::Failed:
      break;
  }
  // The library gives 14 bytes of sense, without the field pointer that would
  // say which field was refused: the same window on the glass tells a
  // refused source from a refused window.
  const auto glassTakes = [&](uint8_t source) {
    WindowSpec other = window;
    other.source = source;
    other.sourceByte = true;
    ScanFailure ignored;
    return SetScanWindow(driver, handle, other, ignored);
  };
  if (outcome.failure.step == "SET WINDOW" && window.source != kSourceFlatbed &&
      !glassTakes(kSourceFlatbed)) {
    std::fprintf(stderr,
                 "scn: scan: %s\nscn: the scanner refuses this window on the glass too: it is "
                 "the window, not the feeder; %s\n",
                 outcome.failure.message.c_str(), HintFor(outcome.failure));
    return ExitForFailure(outcome.failure);
  }
  if (outcome.failure.step == "SET WINDOW" && window.source == kSourceDuplex &&
      glassTakes(kSourceFeeder)) {
    std::fprintf(stderr,
                 "scn: scan: %s\nscn: the scanner's feeder scans one side only: scan the fronts "
                 "with --source adf\n",
                 outcome.failure.message.c_str());
    return ExitForFailure(outcome.failure);
  }
  if (outcome.failure.step == "SET WINDOW" && window.source != kSourceFlatbed) {
    std::fprintf(
        stderr,
        "scn: scan: %s\nscn: the scanner refused its document feeder%s as the "
        "source: it may have none%s; scan the glass with --source flatbed\n",
        outcome.failure.message.c_str(), window.source == kSourceDuplex ? " (both sides)" : "",
        window.source == kSourceDuplex ? ", or one that scans one side only (--source adf)" : "");
    return ExitForFailure(outcome.failure);
  }
  std::fprintf(stderr, "scn: scan: %s (page %u, %s); %s\nscn: %s\n",
               outcome.failure.message.c_str(), batchStart_ + outcome.at.index, where.c_str(),
               kept.c_str(), HintFor(outcome.failure));
  return ExitForFailure(outcome.failure);
}

}  // namespace scn::tools
