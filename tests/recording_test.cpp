// Recording a session and replaying it: the same session against the
// recording gives the same output byte for byte, a changed session is told
// where it differs, and what is not a recording is refused with its line.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/bench/bench.h"
#include "platform/instrument/instrument.h"
#include "platform/recording/format.h"
#include "platform/recording/player.h"
#include "platform/recording/recorder.h"
#include "support/host.h"
#include "support/tool.h"

namespace scn::test {
namespace {

std::string Scratch(const std::string &name) {
  return ::testing::TempDir() + "scn-recording-" + std::to_string(getpid()) + "-" + name;
}

std::string Contents(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The output with the time a scan took taken out: a replay runs at its own speed.
std::string Timeless(std::string output) {
  static const std::regex time(R"(, [0-9]+\.[0-9]+ s,)");
  return std::regex_replace(output, time, ", ... s,");
}

ToolOutcome Scn(const std::string &options, const std::string &library, const std::string &command) {
  return RunCommandLine(std::string(SCN_TOOL) + " " + options + " " + LibraryPath(library) + " " +
                        command);
}

TEST(Recording, TheSameSessionAgainstItsRecordingAnswersByteForByte) {
  const std::string bench = "--bench " SCN_SOURCE_DIR "/examples/bench-faults.json";
  struct Case {
    const char *library;
    const char *command;
  };
  const Case cases[] = {
      {"SP_SCSI", "list"},
      {"SP_SCSI", "inquiry --vendor ACME"},
      {"SP_SCSI", "cmd --vendor RESET --cdb 000000000000"},  // CHECK CONDITION with its sense
      {"SP_QZUSB", "scan --vendor QZBENCH -r 50 --area 0,0,30,20 --no-progress -o IMAGE"},
      {"SP_USB", "scan --vendor STALL -r 50 --area 0,0,30,20 --no-progress -o IMAGE"},  // a stall and its reset
      {"SP_USB", "tur --vendor STIBACK"},  // the device lost and found under another name
  };
  for (const Case &c : cases) {
    std::string command = c.command;
    const std::string image = Scratch("image.pnm");
    if (const size_t at = command.find("IMAGE"); at != std::string::npos)
      command.replace(at, 5, image);
    const std::string recording = Scratch("session.scnrec");
    const ToolOutcome recorded = Scn(bench + " --record " + recording, c.library, command);
    const std::string recordedImage = Contents(image);
    std::remove(image.c_str());
    const ToolOutcome replayed = Scn("--bench " + recording, c.library, command);
    EXPECT_EQ(replayed.exit, recorded.exit) << c.library << " " << c.command;
    EXPECT_EQ(Timeless(replayed.output), Timeless(recorded.output)) << c.library << " " << c.command;
    EXPECT_TRUE(Contents(image) == recordedImage) << c.library << " " << c.command;
    EXPECT_EQ(replayed.output.find("scnplatform: replay"), std::string::npos) << replayed.output;
    std::remove(image.c_str());
    std::remove(recording.c_str());
  }
}

TEST(Recording, AChangedSessionIsToldTheFirstDifference) {
  const std::string recording = Scratch("changed.scnrec");
  Scn("--bench " SCN_SOURCE_DIR "/examples/bench.json --record " + recording, "SP_SCSI",
      "cmd --vendor ACME --cdb 120000002400 --in 36");
  // The same command, asking for fewer bytes: the pass-through record differs.
  const ToolOutcome changed =
      Scn("--bench " + recording, "SP_SCSI", "cmd --vendor ACME --cdb 120000001000 --in 16");
  EXPECT_NE(changed.exit, 0);
  EXPECT_NE(changed.output.find("scnplatform: replay " + recording + ":"), std::string::npos)
      << changed.output;
  EXPECT_NE(changed.output.find(": expected ioctl 0x0004D014 in "), std::string::npos)
      << changed.output;
  EXPECT_NE(changed.output.find(" got ioctl 0x0004D014 in "), std::string::npos) << changed.output;
  std::remove(recording.c_str());
}

// In one process: a recording made from code, replayed by a bench device of
// kind "replay", which can say whether all of it was asked for; time-outs are
// matched unless the replay is told to ignore them.
TEST(Recording, ABenchReplaysARecordingAndTellsWhatWasLeft) {
  const std::string file = Scratch("bench.scnrec");
  ASSERT_TRUE(bench::LoadBench(R"({"devices": [{"kind": "scsi", "name": "a"}]})"));
  const auto session = [](DWORD timeout, bool close) {
    HANDLE h = CreateFileA(R"(\\.\SCANNER0)", 0, 0, nullptr, 0, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD returned = 0;
    const BOOL ok =
        DeviceIoControl(h, IOCTL_SCSISCAN_SET_TIMEOUT, &timeout, sizeof timeout, nullptr, 0,
                        &returned, nullptr);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (close) CloseHandle(h);
    return error;
  };
  {
    std::string why;
    std::unique_ptr<recording::Recorder> recorder = recording::StartRecording(file, why);
    ASSERT_TRUE(recorder) << why;
    platform::UseBackend(recorder->Over(platform::ActiveBackend()));
    ASSERT_EQ(session(40, true), ERROR_SUCCESS);
    bench::ClearBench();
  }
  for (const char *options : {"", "ignore-timeouts"}) {
    ASSERT_TRUE(bench::LoadBench(nlohmann::json{
        {"devices",
         {{{"kind", "replay"}, {"recording", file}, {"options", options}}}}}.dump()));
    const bool ignoring = options[0] != '\0';
    EXPECT_EQ(session(30, true), ignoring ? ERROR_SUCCESS : ERROR_INVALID_DATA) << options;
    std::string unused;
    EXPECT_EQ(recording::AllReplaysFinished(&unused), ignoring) << unused;
    if (!ignoring) {
      EXPECT_NE(unused.find(file + ":"), std::string::npos) << unused;
    }
  }
  bench::ClearBench();
  std::remove(file.c_str());
}

// A real machine says why it refused a device (busy, not permitted) beside the
// error: the recording keeps the line before the request, and the replay says
// it again as it answers that request, once.
TEST(Recording, WhatThePlatformSaidOfADeviceIsSaidAgainByTheReplay) {
  static const std::string kBusy =
      R"(USB device 1-1 (\\.\QZUSBSC0): device busy; another program or driver holds it)";
  class Refusing final : public platform::Backend {
   public:
    const char *Name() const override { return "refusing"; }
    std::unique_ptr<platform::DeviceHandle> Open(std::string_view, DWORD &error) override {
      instrument::Note(kBusy);
      error = ERROR_BUSY;
      return nullptr;
    }
    bool StillImageDevices(std::vector<platform::StillImageListing> &, DWORD &) override {
      return true;
    }
    std::unique_ptr<platform::DeviceLock> MakeDeviceLock(std::u16string_view, DWORD &error) override {
      error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
  };
  std::vector<std::string> said;
  instrument::SetTraceSink([&](const instrument::TraceRecord &r) {
    if (r.call == "os") said.push_back(r.detail);
  });
  const auto open = [] {
    HANDLE h = CreateFileA(R"(\\.\QZUSBSC0)", 0, 0, nullptr, 0, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? GetLastError() : DWORD{ERROR_SUCCESS};
  };
  const std::string file = Scratch("note.scnrec");
  {
    Refusing refusing;
    std::string why;
    std::unique_ptr<recording::Recorder> recorder = recording::StartRecording(file, why);
    ASSERT_TRUE(recorder) << why;
    platform::UseBackend(recorder->Over(refusing));
    EXPECT_EQ(open(), DWORD{ERROR_BUSY});
    ASSERT_TRUE(bench::LoadBench(R"({"devices": []})"));  // serves in place of the recorder
  }
  EXPECT_EQ(said, std::vector<std::string>{kBusy});
  said.clear();
  ASSERT_TRUE(bench::LoadBench(
      nlohmann::json{{"devices", {{{"kind", "replay"}, {"recording", file}}}}}.dump()));
  EXPECT_EQ(open(), DWORD{ERROR_BUSY});
  EXPECT_EQ(said, std::vector<std::string>{kBusy}) << Contents(file);
  std::string unused;
  EXPECT_TRUE(recording::AllReplaysFinished(&unused)) << unused;
  instrument::SetTraceSink(nullptr);
  bench::ClearBench();
  std::remove(file.c_str());
}

TEST(Recording, WhatIsNotARecordingIsRefusedWithItsLine) {
  struct Case {
    const char *text;
    const char *says;
  };
  const Case cases[] = {
      {"scn-recording 3\n", "f:1: version 3 is not known"},
      {"# nothing\n", "f:1: not a recording"},
      {"scn-recording 1\n0.1 1 open -> ok\n", "f:2: device 1 is not described"},
      {"scn-recording 1\ndevice 1 path =x\n0.1 1 jump\n", "f:3: unknown request \"jump\""},
      {"scn-recording 1\ndevice 1 path =x\n0.1 1 write abc -> ok 1\n", "f:3: the bytes written: an odd number"},
      {"scn-recording 1\ndevice 1 path =x\n0.2 1 open -> ok\n0.1 1 close\n", "f:4: the time goes back"},
      {"scn-recording 1\ndevice 1 path =x\n0.1 1 read 4 -> ok 8 0102030405060708\n", "f:3: more bytes read than asked"},
      {"scn-recording 1\ndevice 1 path =x\n0.1 1 ioctl 0x4D014 in . outsize", "f:3: the output size is missing"},
      {"scn-recording 1\ndevice 1 path =x\ndevice 1 path =y\n", "f:3: device 1 is described twice"},
      {"scn-recording 1\nnote\n", "f:2: the note is missing"},
  };
  for (const Case &c : cases) {
    recording::Recording parsed;
    std::string error;
    EXPECT_FALSE(recording::Parse(c.text, "f", parsed, error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << "\n  said: " << error;
  }
}

TEST(Recording, EveryLineReadsBackAsItWasWritten) {
  recording::Event e;
  e.time = 1.5;
  e.device = 3;
  e.verb = recording::Verb::Ioctl;
  e.code = IOCTL_SCSISCAN_CMD;
  e.in = std::vector<uint8_t>{1, 2, 3};
  e.outSize = 64;
  e.dataOut = std::vector<uint8_t>{};
  e.ok = true;
  e.count = 2;
  e.dataIn = std::vector<uint8_t>{0xAB, 0xCD};
  e.srb = 0x84;
  e.sense = std::vector<uint8_t>{0x70, 0, 5};
  recording::Event listed;
  listed.verb = recording::Verb::Listed;
  listed.time = 1.5;
  listed.listed = {u"STI\\Usbscan 0", std::nullopt, u"Flat %Scan", u"ACME", u"\u00e9"};
  const std::string text = "scn-recording 1\ndevice 3 path =x\n" + recording::Line(e) + "\n" +
                           recording::Line(listed) + "\n";
  recording::Recording parsed;
  std::string error;
  ASSERT_TRUE(recording::Parse(text, "f", parsed, error)) << error << "\n" << text;
  ASSERT_EQ(parsed.events.size(), 2u);
  EXPECT_EQ(recording::Line(parsed.events[0]), recording::Line(e));
  EXPECT_EQ(parsed.events[0].sense, e.sense);
  EXPECT_EQ(parsed.events[1].listed.internalName, listed.listed.internalName);
  EXPECT_EQ(parsed.events[1].listed.portName, std::nullopt);
  EXPECT_EQ(parsed.events[1].listed.localName, listed.listed.localName);
  EXPECT_EQ(parsed.events[1].listed.deviceDescription, u"\u00e9");
}

}  // namespace
}  // namespace scn::test
