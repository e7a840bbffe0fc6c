// Each built library as a host meets it: loaded by file name, its version
// resource read back through the platform library, its instance lines, its
// scan of an empty bench, and the entry points it exports.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>

#include "platform/bench/bench.h"
#include "platform/instrument/instrument.h"
#include "support/host.h"

namespace scn::test {
namespace {

// Checks the three built libraries from the outside, through the Library loader and the function
// table it gives. The parameterised tests run once for each row of kLibraries, which holds the
// version and log lines expected of that library, and each opens and closes its own instance. They
// share the global log and the bench, so the fixture clears both first. The last two tests loop
// over the same table themselves, to look up symbols by name and to compare the exported symbols
// with a fixed list.
struct LibraryCase {
  const char *name;
  uint32_t version;
  const char *created;
  const char *closed;
  const char *noScanner;
};

// The texts are compared literally, so their differences matter: only SP_SCSI has a colon after
// its name, SP_USB has four blanks before "no Scanner found", and the instance lines end in a
// blank.
constexpr LibraryCase kLibraries[] = {
    {"SP_SCSI", 0x02000001, "SP_SCSI: Instance created ", "SP_SCSI: Instance closed ",
     "SP_SCSI: no Scanner found"},
    {"SP_QZUSB", 0x02000002, "SP_QZUSB Instance created ", "SP_QZUSB Instance closed ",
     "SP_QZUSB no Scanner found"},
    {"SP_USB", 0x02000007, "SP_USB Instance created ", "SP_USB Instance closed ",
     "SP_USB    no Scanner found"},
};

// GoogleTest finds this by overload and prints the library's name for a parameter, instead of its
// raw bytes.
void PrintTo(const LibraryCase &c, std::ostream *os) { *os << c.name; }

// Empties the bench so that a scan finds no device, and the log so that its first line comes from
// the test's own instance.
class EachLibrary : public ::testing::TestWithParam<LibraryCase> {
 protected:
  void SetUp() override {
    bench::ClearBench();
    ClearLog();
  }
};

TEST_P(EachLibrary, AnswersTheVersionOfItsOwnResource) {
  Library library(GetParam().name);
  void *handle = library.api().OpenDriver(RecordLog);
  ASSERT_NE(handle, nullptr);
  uint32_t version = 0;
  EXPECT_EQ(library.api().ConfigureDriver(handle, 0, 0, &version, 4), SCN_OK);
  EXPECT_EQ(version, GetParam().version);
  EXPECT_EQ(library.api().CloseDriver(handle), SCN_OK);
}

TEST_P(EachLibrary, AnswersVersionZeroWhenTheResourceCannotBeRead) {
  Library library(GetParam().name);
  void *handle = library.api().OpenDriver(RecordLog);
  ASSERT_NE(handle, nullptr);
  // Each pass makes one of the four calls behind the version lookup fail. The query still answers
  // SCN_OK, and the start value of 0xFFFFFFFF shows that the 0 was really written.
  for (const char *call :
       {"GetModuleFileNameA", "GetFileVersionInfoSizeA", "GetFileVersionInfoA", "VerQueryValueA"}) {
    uint32_t version = 0xFFFFFFFF;
    instrument::FailCallAt(call, 1);
    EXPECT_EQ(library.api().ConfigureDriver(handle, 0, 0, &version, 4), SCN_OK) << call;
    EXPECT_EQ(version, 0u) << call;
  }
  instrument::FailCallAt("", 0);
  EXPECT_EQ(library.api().CloseDriver(handle), SCN_OK);
}

TEST_P(EachLibrary, LogsItsInstanceLinesAndAnEmptyScan) {
  Library library(GetParam().name);
  void *handle = library.api().OpenDriver(RecordLog);
  ASSERT_NE(handle, nullptr);
  Dev_Desc_t any = AnyDevice();
  EXPECT_EQ(library.api().GetNextDevice(handle, 1, &any), 0);
  EXPECT_EQ(library.api().CloseDriver(handle), SCN_OK);
  // At least three lines: created, no scanner found, closed. Other lines may come between, so only
  // the first and last are fixed by position.
  ASSERT_GE(Log().size(), 3u) << LogText();
  EXPECT_EQ(Log().front().level, 9);
  EXPECT_EQ(Log().front().text, GetParam().created);
  EXPECT_EQ(Log().back().level, 9);
  EXPECT_EQ(Log().back().text, GetParam().closed);
  EXPECT_EQ(CountLogged(GetParam().noScanner), 1) << LogText();
}

TEST_P(EachLibrary, RefusesBadArgumentsInOrder) {
  Library library(GetParam().name);
  const tools::Driver &api = library.api();
  uint32_t version = 0xAAAAAAAA;
  Command_t tur = MakeCommand({0, 0, 0, 0, 0, 0});
  EXPECT_EQ(api.CloseDriver(nullptr), SCN_E_HANDLE);
  // The other arguments are bad as well, so the answer shows that the handle is tested before
  // them.
  EXPECT_EQ(api.ConfigureDriver(nullptr, 0, 0, nullptr, 0), SCN_E_HANDLE);
  EXPECT_EQ(api.GetNextDevice(nullptr, 0, nullptr), SCN_E_HANDLE);
  EXPECT_EQ(api.OpenDevice(nullptr, nullptr), SCN_E_HANDLE);
  EXPECT_EQ(api.CloseDevices(nullptr), SCN_E_HANDLE);
  EXPECT_EQ(api.Cmd(nullptr, nullptr), SCN_E_HANDLE);

  void *handle = api.OpenDriver(nullptr);  // no callback: lines are dropped
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(api.ConfigureDriver(handle, 0, 0, nullptr, 4), SCN_E_UNSUPPORTED);
  // The version takes four bytes. A buffer of three is refused and, as the next check shows, left
  // untouched.
  EXPECT_EQ(api.ConfigureDriver(handle, 0, 0, &version, 3), SCN_E_UNSUPPORTED);
  EXPECT_EQ(version, 0xAAAAAAAAu);
  EXPECT_EQ(api.ConfigureDriver(handle, 0, 1, &version, 4), SCN_E_UNSUPPORTED);
  EXPECT_EQ(api.ConfigureDriver(handle, 1, 0, &version, 4), SCN_E_UNSUPPORTED);
  EXPECT_EQ(api.Cmd(handle, nullptr), SCN_E_PARAM);
  // Values just outside the accepted range of 1 to 16, and a negative one, which must not pass as
  // a large unsigned length.
  for (int32_t length : {0, 17, -1}) {
    tur.cdbLength = length;
    EXPECT_EQ(api.Cmd(handle, &tur), SCN_E_PARAM) << length;
  }
  // A null record counts as no device found here, while OpenDevice answers it with an error.
  EXPECT_EQ(api.GetNextDevice(handle, 0, nullptr), 0);
  EXPECT_EQ(api.OpenDevice(handle, nullptr), SCN_E_HANDLE);
  EXPECT_EQ(api.CloseDevices(handle), SCN_OK);
  EXPECT_EQ(api.CloseDriver(handle), SCN_OK);
  // RecordLog was never handed to this instance, so nothing may have reached the log, not even the
  // created and closed lines.
  EXPECT_TRUE(Log().empty()) << LogText();
}

INSTANTIATE_TEST_SUITE_P(Libraries, EachLibrary, ::testing::ValuesIn(kLibraries),
                         [](const auto &info) { return std::string(info.param.name); });

// ConfigureDriver serves a null handle in SP_SCSI only; SCN_H_ConfigureDriver
// tests the handle everywhere.
TEST(ConfigureDriver, NullHandleIsServedBySpScsiAlone) {
  using Configure = int (*)(void *, uint32_t, int, void *, uint32_t);
  for (const LibraryCase &c : kLibraries) {
    Library library(c.name);
    auto configure = reinterpret_cast<Configure>(library.Symbol(kConfigureDriverName));
    auto typed = reinterpret_cast<Configure>(library.Symbol(kScnConfigureDriverName));
    ASSERT_NE(configure, nullptr) << c.name;
    ASSERT_NE(typed, nullptr) << c.name;
    uint32_t version = 0;
    const bool scsi = std::string(c.name) == "SP_SCSI";
    EXPECT_EQ(configure(nullptr, 0, 0, &version, 4), scsi ? SCN_OK : SCN_E_HANDLE) << c.name;
    // A refused call leaves the variable at its 0, so this also checks that nothing is written on
    // refusal.
    EXPECT_EQ(version, scsi ? c.version : 0u) << c.name;
    EXPECT_EQ(typed(nullptr, 0, 0, &version, 4), SCN_E_HANDLE) << c.name;
  }
}

// Returns the names a library defines in its dynamic symbol table, as nm lists them. If nm cannot
// be started the set is empty, which fails the comparison in the test below.
std::set<std::string> DynamicSymbols(const std::string &path) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only " + path;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  std::array<char, 512> line{};
  while (fgets(line.data(), line.size(), pipe) != nullptr) {
    std::string text(line.data());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The name is what follows the last blank: a line ending in "T cSCN_H_CMD" gives "cSCN_H_CMD".
    // This works because the names are left mangled and so contain no blanks.
    const size_t blank = text.rfind(' ');
    if (blank != std::string::npos) names.insert(text.substr(blank + 1));
  }
  pclose(pipe);
  return names;
}

TEST(Exports, EveryLibraryExportsExactlyTheEntryPoints) {
  // The _Z names are mangled C++ functions and encode the parameter types: _Z17SCN_H_CloseDriverPv
  // is a 17-letter name taking a void pointer. Changing a parameter type therefore changes the
  // export and breaks hosts that look it up. The names starting with c are unmangled.
  const std::set<std::string> expected = {"_Z16SCN_H_OpenDriverPFviPKczE",
                                          "_Z17SCN_H_CloseDriverPv",
                                          "_Z21SCN_H_ConfigureDriverPvjiS_j",
                                          "_Z15ConfigureDriverP10HDRVHANDLEjiPvj",
                                          "_Z19SCN_H_GetNextDevicePviP10Dev_Desc_t",
                                          "_Z16SCN_H_OpenDevicePvP10Dev_Desc_t",
                                          "_Z18SCN_H_CloseDevicesPv",
                                          "_Z9SCN_H_CMDPvP9Command_t",
                                          "cSCN_H_OpenDriver",
                                          "cSCN_H_CloseDriver",
                                          "cSCN_H_ConfigureDriver",
                                          "cSCN_H_GetNextDevice",
                                          "cSCN_H_OpenDevice",
                                          "cSCN_H_CloseDevices",
                                          "cSCN_H_CMD"};
  for (const LibraryCase &c : kLibraries) {
    std::set<std::string> exported = DynamicSymbols(LibraryPath(c.name));
    // The sanitizer runtime adds symbols of its own to an instrumented build.
    std::erase_if(exported, [](const std::string &s) { return s.rfind("__", 0) == 0; });
    // Comparing whole sets catches a missing entry point as well as an extra symbol that leaks
    // out. The filter above drops names starting with two underscores, which leaves the _Z names
    // in place.
    EXPECT_EQ(exported, expected) << c.name;
  }
}

}  // namespace
}  // namespace scn::test
