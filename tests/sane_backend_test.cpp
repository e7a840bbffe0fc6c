// The SANE backend loaded as SANE's dll backend loads it, driven through its
// entry points the way frontends drive it, and the way careless ones misuse it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Backend {
  void *module = nullptr;
  SANE_Status (*init)(SANE_Int *, SANE_Auth_Callback) = nullptr;
  void (*exit)() = nullptr;
  SANE_Status (*getDevices)(const SANE_Device ***, SANE_Bool) = nullptr;
  SANE_Status (*open)(SANE_String_Const, SANE_Handle *) = nullptr;
  void (*close)(SANE_Handle) = nullptr;
  const SANE_Option_Descriptor *(*descriptor)(SANE_Handle, SANE_Int) = nullptr;
  SANE_Status (*control)(SANE_Handle, SANE_Int, SANE_Action, void *, SANE_Int *) = nullptr;
  SANE_Status (*parameters)(SANE_Handle, SANE_Parameters *) = nullptr;
  SANE_Status (*start)(SANE_Handle) = nullptr;
  SANE_Status (*read)(SANE_Handle, SANE_Byte *, SANE_Int, SANE_Int *) = nullptr;
  void (*cancel)(SANE_Handle) = nullptr;
  SANE_Status (*ioMode)(SANE_Handle, SANE_Bool) = nullptr;
  SANE_Status (*selectFd)(SANE_Handle, SANE_Int *) = nullptr;
};

template <typename F>
void Bind(void *module, const char *name, F &f) {
  f = reinterpret_cast<F>(dlsym(module, name));
  ASSERT_NE(f, nullptr) << name;
}

// The backend with its own configuration folder (an empty scn.conf: the
// three libraries) on the bench file given.
class SaneBackend : public ::testing::Test {
 protected:
  void Load(const std::string &bench) {
    folder_ =
        std::filesystem::temp_directory_path() / ("sane-backend-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / "scn.conf") << "# the three libraries\n";
    setenv("SANE_CONFIG_DIR", folder_.c_str(), 1);
    setenv("SCN_BENCH", bench.c_str(), 1);
    b.module = dlopen(SCN_SANE_BACKEND, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(b.module, nullptr) << dlerror();
    Bind(b.module, "sane_scn_init", b.init);
    Bind(b.module, "sane_scn_exit", b.exit);
    Bind(b.module, "sane_scn_get_devices", b.getDevices);
    Bind(b.module, "sane_scn_open", b.open);
    Bind(b.module, "sane_scn_close", b.close);
    Bind(b.module, "sane_scn_get_option_descriptor", b.descriptor);
    Bind(b.module, "sane_scn_control_option", b.control);
    Bind(b.module, "sane_scn_get_parameters", b.parameters);
    Bind(b.module, "sane_scn_start", b.start);
    Bind(b.module, "sane_scn_read", b.read);
    Bind(b.module, "sane_scn_cancel", b.cancel);
    Bind(b.module, "sane_scn_set_io_mode", b.ioMode);
    Bind(b.module, "sane_scn_get_select_fd", b.selectFd);
  }
  void TearDown() override {
    if (b.module != nullptr) {
      b.exit();
      dlclose(b.module);
    }
    std::filesystem::remove_all(folder_);
  }

  SANE_Handle Open(const char *name) {
    SANE_Int version = 0;
    EXPECT_EQ(b.init(&version, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(SANE_VERSION_MAJOR(version), SANE_CURRENT_MAJOR);
    SANE_Handle h = nullptr;
    EXPECT_EQ(b.open(name, &h), SANE_STATUS_GOOD) << name;
    return h;
  }
  SANE_Int Option(SANE_Handle h, const char *name) {
    for (SANE_Int i = 1; const SANE_Option_Descriptor *d = b.descriptor(h, i); ++i)
      if (d->name != nullptr && std::strcmp(d->name, name) == 0) return i;
    ADD_FAILURE() << "no option " << name;
    return -1;
  }
  SANE_Status SetWord(SANE_Handle h, const char *name, SANE_Word value, SANE_Int *info = nullptr) {
    return b.control(h, Option(h, name), SANE_ACTION_SET_VALUE, &value, info);
  }
  SANE_Status SetText(SANE_Handle h, const char *name, const char *value) {
    std::vector<char> text(value, value + std::strlen(value) + 1);
    return b.control(h, Option(h, name), SANE_ACTION_SET_VALUE, text.data(), nullptr);
  }
  // Reads the image in pieces of the given lengths, over and over, to its end.
  SANE_Status ReadAll(SANE_Handle h, std::vector<SANE_Byte> &image,
                      const std::vector<SANE_Int> &lengths = {65536}) {
    std::vector<SANE_Byte> buffer(1 << 20);
    for (size_t i = 0;; ++i) {
      SANE_Int got = -1;
      const SANE_Status status = b.read(h, buffer.data(), lengths[i % lengths.size()], &got);
      if (status != SANE_STATUS_GOOD) {
        EXPECT_EQ(got, 0);
        return status;
      }
      EXPECT_LE(got, lengths[i % lengths.size()]);
      image.insert(image.end(), buffer.begin(), buffer.begin() + got);
    }
  }

  Backend b;
  std::filesystem::path folder_;
};

const std::string kBench = SCN_SOURCE_DIR "/examples/bench.json";

TEST_F(SaneBackend, CallsOutOfOrderAndBadArgumentsAreRefused) {
  Load(kBench);
  const SANE_Device **list = nullptr;
  SANE_Handle h = nullptr;
  // Before sane_init.
  EXPECT_EQ(b.getDevices(&list, SANE_FALSE), SANE_STATUS_INVAL);
  EXPECT_EQ(b.open("SP_SCSI:SCANNER0", &h), SANE_STATUS_INVAL);
  EXPECT_EQ(h, nullptr);
  b.exit();  // twice is harmless
  ASSERT_EQ(b.init(nullptr, nullptr), SANE_STATUS_GOOD);
  EXPECT_EQ(b.getDevices(nullptr, SANE_FALSE), SANE_STATUS_INVAL);
  EXPECT_EQ(b.open("SP_SCSI:NOSUCH", &h), SANE_STATUS_INVAL);
  EXPECT_EQ(b.open("NOLIBRARY:SCANNER0", &h), SANE_STATUS_INVAL);
  EXPECT_EQ(b.open(nullptr, &h), SANE_STATUS_INVAL);
  EXPECT_EQ(b.open("SP_SCSI:SCANNER0", nullptr), SANE_STATUS_INVAL);

  // A handle that is not one: every call refuses it, none crashes.
  int stranger = 0;
  SANE_Parameters p;
  SANE_Byte byte;
  SANE_Int n = 7, fd = 0;
  for (SANE_Handle bad : {static_cast<SANE_Handle>(nullptr), static_cast<SANE_Handle>(&stranger)}) {
    EXPECT_EQ(b.descriptor(bad, 0), nullptr);
    EXPECT_EQ(b.control(bad, 0, SANE_ACTION_GET_VALUE, &n, nullptr), SANE_STATUS_INVAL);
    EXPECT_EQ(b.parameters(bad, &p), SANE_STATUS_INVAL);
    EXPECT_EQ(b.start(bad), SANE_STATUS_INVAL);
    EXPECT_EQ(b.read(bad, &byte, 1, &n), SANE_STATUS_INVAL);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(b.ioMode(bad, SANE_FALSE), SANE_STATUS_INVAL);
    EXPECT_EQ(b.selectFd(bad, &fd), SANE_STATUS_INVAL);
    b.cancel(bad);
    b.close(bad);
  }

  ASSERT_EQ(b.open("SP_SCSI:SCANNER0", &h), SANE_STATUS_GOOD);
  // Not scanning: no I/O mode, no descriptor, a read ends at once.
  EXPECT_EQ(b.ioMode(h, SANE_FALSE), SANE_STATUS_INVAL);
  EXPECT_EQ(b.read(h, &byte, 1, &n), SANE_STATUS_EOF);
  EXPECT_EQ(b.read(h, nullptr, 1, &n), SANE_STATUS_INVAL);
  EXPECT_EQ(b.read(h, &byte, 1, nullptr), SANE_STATUS_INVAL);
  EXPECT_EQ(b.parameters(h, nullptr), SANE_STATUS_INVAL);
  b.cancel(h);

  // Options: indices out of range, groups, null values, read-only and
  // inactive options, values of no meaning.
  SANE_Int count = 0;
  ASSERT_EQ(b.control(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr), SANE_STATUS_GOOD);
  EXPECT_EQ(b.descriptor(h, count), nullptr);
  EXPECT_EQ(b.descriptor(h, -1), nullptr);
  SANE_Word word = 0;
  SANE_Int info = -1;
  EXPECT_EQ(b.control(h, count, SANE_ACTION_GET_VALUE, &word, &info), SANE_STATUS_INVAL);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(b.control(h, -5, SANE_ACTION_SET_VALUE, &word, nullptr), SANE_STATUS_INVAL);
  EXPECT_EQ(b.control(h, 1, SANE_ACTION_GET_VALUE, &word, nullptr), SANE_STATUS_INVAL);  // a group
  EXPECT_EQ(
      b.control(h, Option(h, SANE_NAME_SCAN_RESOLUTION), SANE_ACTION_GET_VALUE, nullptr, nullptr),
      SANE_STATUS_INVAL);
  EXPECT_EQ(b.control(h, Option(h, SANE_NAME_SCAN_RESOLUTION), static_cast<SANE_Action>(9), &word,
                      nullptr),
            SANE_STATUS_INVAL);
  EXPECT_EQ(
      b.control(h, Option(h, SANE_NAME_SCAN_RESOLUTION), SANE_ACTION_SET_AUTO, &word, nullptr),
      SANE_STATUS_INVAL);
  EXPECT_EQ(SetText(h, "inquiry-vendor", "EVIL"), SANE_STATUS_INVAL);
  EXPECT_EQ(SetText(h, SANE_NAME_SCAN_MODE, "Sepia"), SANE_STATUS_INVAL);
  EXPECT_EQ(SetText(h, SANE_NAME_SCAN_SOURCE, "ADF"), SANE_STATUS_INVAL);  // no feeder
  EXPECT_EQ(SetWord(h, SANE_NAME_PREVIEW, 2), SANE_STATUS_INVAL);
  // A mode's text without its NUL within the option's size is cut there.
  char unterminated[8];
  std::memcpy(unterminated, "Lineart!", 8);
  EXPECT_EQ(
      b.control(h, Option(h, SANE_NAME_SCAN_MODE), SANE_ACTION_SET_VALUE, unterminated, nullptr),
      SANE_STATUS_INVAL);
  ASSERT_EQ(SetText(h, SANE_NAME_SCAN_MODE, "lineart"), SANE_STATUS_GOOD);
  EXPECT_EQ(SetWord(h, SANE_NAME_BIT_DEPTH, 8), SANE_STATUS_INVAL);  // inactive in Lineart
  // Out of range: the nearest the scanner has, said inexact.
  info = 0;
  EXPECT_EQ(SetWord(h, SANE_NAME_SCAN_RESOLUTION, 100000, &info), SANE_STATUS_GOOD);
  EXPECT_TRUE(info & SANE_INFO_INEXACT);
  EXPECT_EQ(SetWord(h, SANE_NAME_SCAN_RESOLUTION, -3), SANE_STATUS_GOOD);
  EXPECT_EQ(SetWord(h, SANE_NAME_SCAN_TL_X, SANE_FIX(-40.0)), SANE_STATUS_GOOD);
  // A scan area that holds no pixel is made the smallest, one pixel at the
  // lowest resolution, as it is set: the corner moves, said inexact, and the
  // scan starts.
  SANE_Word corner = 0;
  info = 0;
  EXPECT_EQ(b.control(h, Option(h, SANE_NAME_SCAN_BR_X), SANE_ACTION_SET_VALUE, &corner, &info),
            SANE_STATUS_GOOD);
  EXPECT_TRUE(info & SANE_INFO_INEXACT);
  EXPECT_GT(corner, SANE_FIX(0.5));
  EXPECT_LT(corner, SANE_FIX(0.6));
  corner = SANE_FIX(100.0);  // the other corner on the same spot: moved above it
  EXPECT_EQ(SetWord(h, SANE_NAME_SCAN_BR_Y, corner), SANE_STATUS_GOOD);
  EXPECT_EQ(b.control(h, Option(h, SANE_NAME_SCAN_TL_Y), SANE_ACTION_SET_VALUE, &corner, &info),
            SANE_STATUS_GOOD);
  EXPECT_TRUE(info & SANE_INFO_INEXACT);
  EXPECT_LT(corner, SANE_FIX(100.0));
  SANE_Parameters smallest{};
  ASSERT_EQ(b.parameters(h, &smallest), SANE_STATUS_GOOD);
  EXPECT_EQ(smallest.pixels_per_line, 1);
  EXPECT_EQ(smallest.lines, 1);
  EXPECT_EQ(b.start(h), SANE_STATUS_GOOD);
  b.close(h);
  b.close(h);  // closed twice: the second is refused quietly
}

TEST_F(SaneBackend, ReadsOfAnyLengthGiveTheImageTheParametersPromise) {
  Load(kBench);
  for (const char *name : {"SP_SCSI:SCANNER0", "SP_QZUSB:QZUSB2", "SP_USB:Usbscan0"}) {
    SANE_Handle h = Open(name);
    ASSERT_NE(h, nullptr);
    // 16-bit colour, an odd number of pixels, read in odd pieces: samples are
    // never split across the byte swap.
    ASSERT_EQ(SetText(h, SANE_NAME_SCAN_MODE, SANE_VALUE_SCAN_MODE_COLOR), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(h, SANE_NAME_BIT_DEPTH, 16), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(h, SANE_NAME_SCAN_RESOLUTION, 75), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(h, SANE_NAME_SCAN_BR_X, SANE_FIX(33.3)), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(h, SANE_NAME_SCAN_BR_Y, SANE_FIX(20.0)), SANE_STATUS_GOOD);
    SANE_Parameters before{}, during{};
    ASSERT_EQ(b.parameters(h, &before), SANE_STATUS_GOOD);
    EXPECT_EQ(before.format, SANE_FRAME_RGB);
    EXPECT_EQ(before.depth, 16);
    EXPECT_EQ(before.bytes_per_line, before.pixels_per_line * 6);
    std::vector<SANE_Byte> whole, pieces;
    ASSERT_EQ(b.start(h), SANE_STATUS_GOOD);
    ASSERT_EQ(b.parameters(h, &during), SANE_STATUS_GOOD);
    EXPECT_EQ(std::memcmp(&before, &during, sizeof before), 0);
    // Options are fixed while the image is under way.
    EXPECT_EQ(SetWord(h, SANE_NAME_SCAN_RESOLUTION, 150), SANE_STATUS_DEVICE_BUSY);
    EXPECT_EQ(b.ioMode(h, SANE_TRUE), SANE_STATUS_UNSUPPORTED);
    EXPECT_EQ(b.ioMode(h, SANE_FALSE), SANE_STATUS_GOOD);
    SANE_Int fd = -1;
    EXPECT_EQ(b.selectFd(h, &fd), SANE_STATUS_UNSUPPORTED);
    EXPECT_EQ(ReadAll(h, whole), SANE_STATUS_EOF);
    EXPECT_EQ(whole.size(), size_t(before.bytes_per_line) * before.lines);
    ASSERT_EQ(b.start(h), SANE_STATUS_GOOD);
    EXPECT_EQ(ReadAll(h, pieces, {1, 3, 0, 7, 4093, 2, 65535}), SANE_STATUS_EOF);
    EXPECT_EQ(pieces, whole) << name;
    b.close(h);
  }
}

// A sample under brightness and contrast as the window has them (1 to 255, 0
// the middle, 128), worked out apart from the backend and the bench: the
// distance from the middle grey scaled by c / (256 - c), (b - 128) / 255 of
// the scale added, rounded half up, held on the scale.
uint32_t Adjusted(uint32_t v, uint32_t top, int b, int c) {
  const double scaled = (2.0 * v - top) * c / (256 - c);
  const double shifted = (top + scaled) / 2 + (b - 128.0) * top / 255;
  return static_cast<uint32_t>(std::clamp(std::floor(shifted + 0.5), 0.0, double(top)));
}

TEST_F(SaneBackend, ImageControlsAndTheSourceAreOptionsWhereTheModeUses) {
  Load(kBench);
  SANE_Handle h = Open("SP_USB:Usbscan0");  // the glass alone
  ASSERT_NE(h, nullptr);
  // The one source, active, so that frontends may set what they were given.
  const SANE_Option_Descriptor *source = b.descriptor(h, Option(h, SANE_NAME_SCAN_SOURCE));
  EXPECT_EQ(source->cap & (SANE_CAP_INACTIVE | SANE_CAP_SOFT_SELECT), SANE_CAP_SOFT_SELECT);
  ASSERT_EQ(source->constraint_type, SANE_CONSTRAINT_STRING_LIST);
  EXPECT_STREQ(source->constraint.string_list[0], "Flatbed");
  EXPECT_EQ(source->constraint.string_list[1], nullptr);
  EXPECT_EQ(SetText(h, SANE_NAME_SCAN_SOURCE, "Flatbed"), SANE_STATUS_GOOD);

  // SANE's names, integers without a unit, their ranges; each active where
  // the mode uses it.
  const struct {
    const char *name;
    SANE_Word min, max;
    bool lineArt, grey;  // active in these modes
  } controls[] = {{SANE_NAME_BRIGHTNESS, -127, 127, false, true},
                  {SANE_NAME_CONTRAST, -127, 127, false, true},
                  {SANE_NAME_THRESHOLD, 1, 255, true, false}};
  for (const auto &c : controls) {
    const SANE_Option_Descriptor *d = b.descriptor(h, Option(h, c.name));
    EXPECT_EQ(d->type, SANE_TYPE_INT) << c.name;
    EXPECT_EQ(d->unit, SANE_UNIT_NONE) << c.name;
    ASSERT_EQ(d->constraint_type, SANE_CONSTRAINT_RANGE) << c.name;
    EXPECT_EQ(d->constraint.range->min, c.min) << c.name;
    EXPECT_EQ(d->constraint.range->max, c.max) << c.name;
    for (const char *mode :
         {SANE_VALUE_SCAN_MODE_LINEART, SANE_VALUE_SCAN_MODE_GRAY, SANE_VALUE_SCAN_MODE_COLOR}) {
      ASSERT_EQ(SetText(h, SANE_NAME_SCAN_MODE, mode), SANE_STATUS_GOOD);
      const bool active = std::strcmp(mode, SANE_VALUE_SCAN_MODE_LINEART) == 0 ? c.lineArt : c.grey;
      EXPECT_EQ((b.descriptor(h, Option(h, c.name))->cap & SANE_CAP_INACTIVE) == 0, active)
          << c.name << " in " << mode;
      EXPECT_EQ(SetWord(h, c.name, c.min) == SANE_STATUS_GOOD, active) << c.name << " in " << mode;
    }
    // Out of range: the nearest end, said inexact.
    ASSERT_EQ(SetText(h, SANE_NAME_SCAN_MODE,
                      c.lineArt ? SANE_VALUE_SCAN_MODE_LINEART : SANE_VALUE_SCAN_MODE_GRAY),
              SANE_STATUS_GOOD);
    for (const SANE_Word given : {c.min - 1, c.max + 300}) {
      SANE_Word value = given;
      SANE_Int info = 0;
      ASSERT_EQ(b.control(h, Option(h, c.name), SANE_ACTION_SET_VALUE, &value, &info),
                SANE_STATUS_GOOD);
      EXPECT_TRUE(info & SANE_INFO_INEXACT) << c.name;
      EXPECT_EQ(value, given < c.min ? c.min : c.max) << c.name;
    }
  }

  // The bench's pixels at given values: each sample of the image scanned
  // with them is the plain image's sample changed as the window's bytes ask,
  // brightness 40 and contrast -20 being bytes 168 and 108; line art at
  // threshold 200 is black where the plain grey is below 200.
  const auto scan = [&](const char *mode, SANE_Word depth, SANE_Word brightness, SANE_Word contrast,
                        SANE_Word threshold) {
    EXPECT_EQ(SetText(h, SANE_NAME_SCAN_MODE, mode), SANE_STATUS_GOOD);
    if (std::strcmp(mode, SANE_VALUE_SCAN_MODE_LINEART) == 0) {
      EXPECT_EQ(SetWord(h, SANE_NAME_THRESHOLD, threshold), SANE_STATUS_GOOD);
    } else {
      EXPECT_EQ(SetWord(h, SANE_NAME_BIT_DEPTH, depth), SANE_STATUS_GOOD);
      EXPECT_EQ(SetWord(h, SANE_NAME_BRIGHTNESS, brightness), SANE_STATUS_GOOD);
      EXPECT_EQ(SetWord(h, SANE_NAME_CONTRAST, contrast), SANE_STATUS_GOOD);
    }
    std::vector<SANE_Byte> image;
    EXPECT_EQ(b.start(h), SANE_STATUS_GOOD);
    EXPECT_EQ(ReadAll(h, image), SANE_STATUS_EOF);
    return image;
  };
  ASSERT_EQ(SetWord(h, SANE_NAME_SCAN_RESOLUTION, 50), SANE_STATUS_GOOD);
  ASSERT_EQ(SetWord(h, SANE_NAME_SCAN_TL_X, SANE_FIX(25.4)), SANE_STATUS_GOOD);
  ASSERT_EQ(SetWord(h, SANE_NAME_SCAN_TL_Y, SANE_FIX(44.0)), SANE_STATUS_GOOD);  // the ramp, bars
  ASSERT_EQ(SetWord(h, SANE_NAME_SCAN_BR_X, SANE_FIX(190.0)), SANE_STATUS_GOOD);
  ASSERT_EQ(SetWord(h, SANE_NAME_SCAN_BR_Y, SANE_FIX(120.0)), SANE_STATUS_GOOD);
  for (const char *mode : {SANE_VALUE_SCAN_MODE_GRAY, SANE_VALUE_SCAN_MODE_COLOR}) {
    for (const SANE_Word depth : {8, 16}) {
      const std::vector<SANE_Byte> plain = scan(mode, depth, 0, 0, 128);
      const std::vector<SANE_Byte> changed = scan(mode, depth, 40, -20, 128);
      ASSERT_EQ(changed.size(), plain.size());
      int wrong = 0;
      for (size_t i = 0; i < plain.size() && wrong < 3; i += depth / 8) {
        uint32_t v = plain[i], got = changed[i];
        if (depth == 16) {  // host order
          std::memcpy(&v, &plain[i], 2);
          std::memcpy(&got, &changed[i], 2);
          v &= 0xFFFF;
          got &= 0xFFFF;
        }
        const uint32_t expected = Adjusted(v, depth == 16 ? 65535 : 255, 168, 108);
        if (got != expected) {
          ADD_FAILURE() << mode << " " << depth << ": " << v << " gave " << got << ", not "
                        << expected;
          ++wrong;
        }
      }
    }
  }
  const std::vector<SANE_Byte> grey = scan(SANE_VALUE_SCAN_MODE_GRAY, 8, 0, 0, 128);
  SANE_Parameters p{};
  const std::vector<SANE_Byte> bits = scan(SANE_VALUE_SCAN_MODE_LINEART, 1, 0, 0, 200);
  ASSERT_EQ(b.parameters(h, &p), SANE_STATUS_GOOD);
  ASSERT_EQ(grey.size(), size_t(p.pixels_per_line) * p.lines);
  int wrong = 0;
  for (size_t i = 0; i < grey.size() && wrong < 3; ++i) {
    const size_t x = i % p.pixels_per_line, at = i / p.pixels_per_line * p.bytes_per_line + x / 8;
    if (((bits[at] >> (7 - x % 8) & 1) != 0) != (grey[i] < 200)) {
      ADD_FAILURE() << "line art at threshold 200: grey " << int{grey[i]};
      ++wrong;
    }
  }
  b.close(h);
}

TEST_F(SaneBackend, ADeviceWhoseProbeFailsOnceStaysListedAndOneUnpluggedGoes) {
  // A scanner answering the library's INQUIRY busy once, on the second
  // listing; one unplugged as the second listing opens it.
  const std::filesystem::path bench =
      std::filesystem::temp_directory_path() / ("flaky-" + std::to_string(getpid()) + ".json");
  std::ofstream(bench) << R"({ "devices": [
    { "kind": "scsi", "name": "goes", "number": 1, "scanner": { "vendor": "GOES", "product": "Away" },
      "faults": [ { "op": "open", "skip": 2, "unplug": true } ] },
    { "kind": "sti", "name": "flaky", "portName": "\\\\.\\Usbscan1", "vendorId": "0x23FB",
      "productId": "0x0001", "scanner": { "vendor": "FLAKY", "product": "Scanner" },
      "faults": [ { "op": "command", "opcode": "0x12", "skip": 1, "times": 1, "status": 8 } ] } ] })";
  Load(bench.string());
  ASSERT_EQ(b.init(nullptr, nullptr), SANE_STATUS_GOOD);
  const auto names = [this] {
    const SANE_Device **list = nullptr;
    EXPECT_EQ(b.getDevices(&list, SANE_FALSE), SANE_STATUS_GOOD);
    std::string text;
    for (; list != nullptr && *list != nullptr; ++list) text += std::string((*list)->name) + " ";
    return text;
  };
  EXPECT_EQ(names(), "SP_SCSI:SCANNER1 SP_USB:Usbscan1 ");
  EXPECT_EQ(names(), "SP_USB:Usbscan1 ");
  EXPECT_EQ(names(), "SP_USB:Usbscan1 ");
  std::filesystem::remove(bench);
}

Backend *signalled = nullptr;
SANE_Handle signalledHandle = nullptr;

TEST_F(SaneBackend, CancelFromASignalHandlerEndsTheScanAndTheDeviceScansOn) {
  Load(kBench);
  SANE_Handle h = Open("SP_USB:Usbscan0");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(SetText(h, SANE_NAME_SCAN_MODE, SANE_VALUE_SCAN_MODE_COLOR), SANE_STATUS_GOOD);
  signalled = &b;
  signalledHandle = h;
  struct sigaction action {
  }, before{};
  action.sa_handler = [](int) { signalled->cancel(signalledHandle); };
  sigaction(SIGUSR1, &action, &before);
  ASSERT_EQ(b.start(h), SANE_STATUS_GOOD);
  SANE_Byte buffer[4096];
  SANE_Int got = 0;
  ASSERT_EQ(b.read(h, buffer, sizeof buffer, &got), SANE_STATUS_GOOD);
  raise(SIGUSR1);  // as scanimage's Ctrl-C handler calls sane_cancel
  EXPECT_EQ(b.read(h, buffer, sizeof buffer, &got), SANE_STATUS_CANCELLED);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(b.read(h, buffer, sizeof buffer, &got), SANE_STATUS_EOF);
  sigaction(SIGUSR1, &before, nullptr);
  // The scan ended on the device: the next one runs whole.
  ASSERT_EQ(SetText(h, SANE_NAME_SCAN_MODE, SANE_VALUE_SCAN_MODE_GRAY), SANE_STATUS_GOOD);
  SANE_Parameters p{};
  ASSERT_EQ(b.parameters(h, &p), SANE_STATUS_GOOD);
  std::vector<SANE_Byte> image;
  ASSERT_EQ(b.start(h), SANE_STATUS_GOOD);
  EXPECT_EQ(ReadAll(h, image), SANE_STATUS_EOF);
  EXPECT_EQ(image.size(), size_t(p.bytes_per_line) * p.lines);
  // A frontend that starts again before reading the frame to its end is told
  // the device is busy; after sane_cancel it starts.
  ASSERT_EQ(b.start(h), SANE_STATUS_GOOD);
  EXPECT_EQ(b.start(h), SANE_STATUS_DEVICE_BUSY);
  b.cancel(h);
  EXPECT_EQ(b.start(h), SANE_STATUS_GOOD);
  b.close(h);  // closed mid-scan
}

TEST_F(SaneBackend, ALostDeviceIsReportedAndFoundAgain) {
  // A scanner unplugged by its third READ, back after one failed attempt to
  // reach it.
  const std::filesystem::path bench =
      std::filesystem::temp_directory_path() / ("lost-" + std::to_string(getpid()) + ".json");
  std::ofstream(bench) << R"({ "devices": [
    { "kind": "scsi", "name": "lost", "number": 0, "port": 1, "target": 2, "comesBack": 1,
      "maxTransferLength": "0x4000", "scanner": { "vendor": "LOST", "product": "Comes Back" },
      "faults": [ { "op": "ioctl", "code": "0x4D014", "opcode": "0x28", "skip": 2, "times": 1,
                    "unplug": true } ] } ] })";
  Load(bench.string());
  SANE_Handle h = Open("SP_SCSI:SCANNER0");
  ASSERT_NE(h, nullptr);
  std::vector<SANE_Byte> image;
  ASSERT_EQ(b.start(h), SANE_STATUS_GOOD);
  EXPECT_EQ(ReadAll(h, image), SANE_STATUS_IO_ERROR);
  // The next listing finds it, and the next scan runs whole.
  const SANE_Device **list = nullptr;
  bool listed = false;
  for (int tries = 0; tries < 3 && !listed; ++tries) {
    ASSERT_EQ(b.getDevices(&list, SANE_TRUE), SANE_STATUS_GOOD);
    for (; *list != nullptr; ++list) listed |= std::strcmp((*list)->name, "SP_SCSI:SCANNER0") == 0;
  }
  EXPECT_TRUE(listed);
  SANE_Parameters p{};
  ASSERT_EQ(b.parameters(h, &p), SANE_STATUS_GOOD);
  image.clear();
  ASSERT_EQ(b.start(h), SANE_STATUS_GOOD);
  EXPECT_EQ(ReadAll(h, image), SANE_STATUS_EOF);
  EXPECT_EQ(image.size(), size_t(p.bytes_per_line) * p.lines);
  b.close(h);
  std::filesystem::remove(bench);
}

}  // namespace
