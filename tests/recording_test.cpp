// Recording a session and replaying it: the same session against the
// recording gives the same output byte for byte, a changed session is told
// where it differs, and what is not a recording is refused with its line.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/bench/bench.h"
#include "platform/instrument/instrument.h"
#include "platform/recording/format.h"
#include "platform/recording/player.h"
#include "platform/recording/recorder.h"
#include "platform/recording/records.h"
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

// Whether two files hold the same bytes, read a piece at a time: the test's
// own memory stays small for the children it measures.
bool SameFiles(const std::string &a, const std::string &b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 16), q(1 << 16);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin()))
      return false;
  }
  return x.eof() && y.eof();
}

// The output with the time a scan took taken out: a replay runs at its own speed.
std::string Timeless(std::string output) {
  static const std::regex time(R"(, [0-9]+\.[0-9]+ s,)");
  return std::regex_replace(output, time, ", ... s,");
}

ToolOutcome Scn(const std::string &options, const std::string &library,
                const std::string &command) {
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
      {"SP_USB",
       "scan --vendor STALL -r 50 --area 0,0,30,20 --no-progress -o IMAGE"},  // a stall and its
                                                                              // reset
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
    EXPECT_EQ(Timeless(replayed.output), Timeless(recorded.output))
        << c.library << " " << c.command;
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
  EXPECT_NE(changed.output.find(": expected ioctl 0x0004D014 in pass-through{"), std::string::npos)
      << changed.output;
  EXPECT_NE(changed.output.find(" on \\\\.\\SCANNER0 got ioctl 0x0004D014 in pass-through{"),
            std::string::npos)
      << changed.output;
  EXPECT_NE(changed.output.find("(the record differs in its transfer)"), std::string::npos)
      << changed.output;
  std::remove(recording.c_str());
}

TEST(Recording, KeepsTheWindowsImageControlsAsEveryByteOfTheWindow) {
  const std::string recording = Scratch("controls.scnrec"), image = Scratch("controls.pnm");
  const std::string scan = "scan --vendor ACME -r 50 --area 0,0,30,20 --no-progress -o " + image;
  ASSERT_EQ(Scn("--bench " SCN_SOURCE_DIR "/examples/bench.json --record " + recording, "SP_SCSI",
                scan + " --brightness 200 --contrast 90")
                .exit,
            0);
  const std::string recorded = Contents(image);
  std::remove(image.c_str());
  EXPECT_EQ(Scn("--bench " + recording, "SP_SCSI", scan + " --brightness 200 --contrast 90").exit,
            0);
  EXPECT_TRUE(Contents(image) == recorded);
  // Another brightness: the window sent differs from the one recorded at the
  // brightness byte, 22 of the descriptor after the 8-byte header.
  const ToolOutcome other =
      Scn("--bench " + recording, "SP_SCSI", scan + " --brightness 201 --contrast 90");
  EXPECT_NE(other.exit, 0);
  EXPECT_NE(other.output.find("(the data out differs from byte 30)"), std::string::npos)
      << other.output;
  std::remove(image.c_str());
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
    const BOOL ok = DeviceIoControl(h, IOCTL_SCSISCAN_SET_TIMEOUT, &timeout, sizeof timeout,
                                    nullptr, 0, &returned, nullptr);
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
        {"devices", {{{"kind", "replay"}, {"recording", file}, {"options", options}}}}}
                                     .dump()));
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
    std::unique_ptr<platform::DeviceLock> MakeDeviceLock(std::u16string_view,
                                                         DWORD &error) override {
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
      {"scn-recording 1\ndevice 1 path =x\n0.1 1 write abc -> ok 1\n",
       "f:3: the bytes written: an odd number"},
      {"scn-recording 1\ndevice 1 path =x\n0.2 1 open -> ok\n0.1 1 close\n",
       "f:4: the time goes back"},
      {"scn-recording 1\ndevice 1 path =x\n0.1 1 read 4 -> ok 8 0102030405060708\n",
       "f:3: more bytes read than asked"},
      {"scn-recording 1\ndevice 1 path =x\n0.1 1 ioctl 0x4D014 in . outsize",
       "f:3: the output size is missing"},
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

// A data phase reads back whatever its length (hex up to 64 bytes, base64
// beyond, 32 characters a step where the processor can), and a character
// outside the alphabet is refused wherever it lies in the text.
TEST(Recording, DataPhasesReadBackWhateverTheirLengthAndAStrayCharacterIsRefused) {
  const std::string fox = "The quick brown fox jumps over the lazy dog, 0123456789 times over!";
  EXPECT_EQ(
      recording::DataToken(std::vector<uint8_t>(fox.begin(), fox.end())),
      "b64:VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZywgMDEyMzQ1Njc4OSB0aW1lcyB"
      "vdmVyIQ==");
  for (const size_t length : {0u, 1u, 64u, 65u, 66u, 67u, 95u, 96u, 97u, 200u, 16384u, 16387u}) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + length);
    const std::string token = recording::DataToken(bytes);
    std::vector<uint8_t> back;
    std::string why;
    ASSERT_TRUE(recording::ParseData(token, back, why)) << length << ": " << why;
    EXPECT_EQ(back, bytes) << length;
    if (length < 96) continue;
    for (const size_t at : {size_t{4}, size_t{35}, size_t{70}, token.size() / 2, token.size() - 5})
      for (const char stray : {'!', '=', '-', '\x80', '\0', ' '}) {
        std::string bad = token;
        bad[at] = stray;
        EXPECT_FALSE(recording::ParseData(bad, back, why)) << length << " at " << at;
      }
  }
}

// A long session (thousands of READs) recorded plain and compressed: both
// replay to the same output and image, with the replay's memory flat (far
// below the recording's size) however long the recording is.
TEST(Recording, ALongSessionReplaysPlainOrCompressedInFlatMemory) {
  const std::string bench = Scratch("long.json");
  std::ofstream(bench) << R"({"devices": [{"kind": "scsi", "name": "flat", "number": 0,
      "maxTransferLength": "0x2000", "maxPhysicalPages": 3, "scanner": {"vendor": "ACME"}}]})";
  const std::string image = Scratch("long.pnm"), recordedImage = Scratch("long-recorded.pnm");
  const std::string command = "scan --vendor ACME -r 600 --mode grey --no-progress -o ";
  const ToolOutcome scanned = Scn("--bench " + bench, "SP_SCSI", command + recordedImage);
  ASSERT_EQ(scanned.exit, 0) << scanned.output;
  ASSERT_NE(scanned.output.find("in 4371 READs"), std::string::npos) << scanned.output;
  for (const std::string name : {"long.scnrec", "long.scnrec.gz"}) {
    std::string file = Scratch(name);
    const ToolOutcome recorded =
        Scn("--bench " + bench + " --record " + file, "SP_SCSI", command + image);
    ASSERT_EQ(recorded.exit, 0) << recorded.output;
    std::ifstream start(file, std::ios::binary);
    const bool gzip = start.get() == 0x1f && start.get() == 0x8b;
    EXPECT_EQ(gzip, name.ends_with(".gz")) << "compressed as the name says";
    if (gzip) {
      // Replayed by what it holds, whatever its name.
      std::filesystem::rename(file, Scratch("long-compressed.scnrec"));
      file = Scratch("long-compressed.scnrec");
    }
    const auto size = std::filesystem::file_size(file);
    std::remove(image.c_str());
    const ToolOutcome replayed = Scn("--bench " + file, "SP_SCSI", command + image);
    EXPECT_EQ(replayed.exit, 0) << replayed.output;
    EXPECT_EQ(Timeless(replayed.output), Timeless(recorded.output)) << name;
    EXPECT_TRUE(SameFiles(image, recordedImage)) << name;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The largest child yet: the replay's scn (the scans before it hold less,
    // and a child counts the test's own memory from before its exec).
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto peak = static_cast<uintmax_t>(usage.ru_maxrss) * 1024;
    EXPECT_LT(peak, 32u << 20) << name;
    if (!gzip) {
      EXPECT_GT(size, 2 * peak) << "the plain recording is far larger than the replay's memory";
    }
#else
    (void)size;
#endif
    std::remove(file.c_str());
  }
  std::remove(image.c_str());
  std::remove(recordedImage.c_str());
  std::remove(bench.c_str());
}

// A recording is read in chunks: lines that cross from one chunk to the
// next, lines longer than a chunk, and a last line without its newline read
// back the same from a file (read ahead by a thread) and from a text.
TEST(Recording, LinesOfAnyLengthReadBackAcrossTheChunksTheyAreReadIn) {
  std::string text = "scn-recording 2\ndevice 1 path =x\n";
  // Short lines and READs' lines, then lines longer than what a chunk keeps
  // before its bytes, and than a chunk.
  std::vector<size_t> lengths(1500, 700);
  for (size_t i = 0; i < lengths.size(); i += 40) lengths[i] = 16384 + i;
  lengths.insert(lengths.end(), {50000, 100000, 3u << 19, 1, 80});
  const auto bytes = [](size_t i, size_t length) {
    std::vector<uint8_t> out(length);
    for (size_t j = 0; j < length; ++j) out[j] = static_cast<uint8_t>(j * 31 + i);
    return out;
  };
  for (size_t i = 0; i < lengths.size(); ++i) {
    recording::Event e;
    e.time = 0.001 * static_cast<double>(i);
    e.device = 1;
    e.verb = recording::Verb::Read;
    e.ok = true;
    e.length = e.count = static_cast<DWORD>(lengths[i]);
    e.out = bytes(i, lengths[i]);
    text += recording::Line(e) + (i + 1 < lengths.size() ? "\n" : "");
  }
  const std::string file = Scratch("chunks.scnrec");
  std::ofstream(file, std::ios::binary) << text;
  for (const bool fromFile : {true, false}) {
    std::string why;
    std::unique_ptr<recording::Source> source =
        fromFile ? recording::FileSource(file, why) : recording::TextSource(text);
    ASSERT_TRUE(source) << why;
    recording::Reader reader(std::move(source), file, fromFile);
    ASSERT_TRUE(reader.Begin(why)) << why;
    recording::Event e;
    size_t n = 0;
    for (recording::Reader::Got got; (got = reader.Next(e, why)) != recording::Reader::Got::End;
         ++n) {
      ASSERT_EQ(got, recording::Reader::Got::Event) << why;
      ASSERT_LT(n, lengths.size());
      EXPECT_EQ(e.line, n + 3);
      EXPECT_EQ(e.out, bytes(n, lengths[n]))
          << "line " << e.line << (fromFile ? " of the file" : "");
    }
    EXPECT_EQ(n, lengths.size()) << (fromFile ? "the file" : "the text");
  }
  std::remove(file.c_str());
}

// A compressed recording cut inside its stream is refused at the line it
// ends in; one cut where a request ends (a host that crashed while
// recording) holds every complete request.
TEST(Recording, ACompressedRecordingCutShortIsReadToItsLastWholeRequest) {
  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7919 >> 3);
  const std::string text =
      "scn-recording 2\ndevice 1 path =\\\\.\\SCANNER0\n0.1 1 open -> ok\n"
      "0.2 1 read 3000 -> ok 3000 " +
      recording::DataToken(data) + "\n0.3 1 close\n";
  const std::string file = Scratch("cut.scnrec.gz");
  // Compressed as the recorder does (flushed at each line's end), then cut.
  const auto write = [&](size_t (*cut)(const std::string &)) {
    gzFile gz = gzopen(file.c_str(), "wb");
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at) + 1;
      gzwrite(gz, text.data() + at, static_cast<unsigned>(end - at));
      gzflush(gz, Z_SYNC_FLUSH);
      at = end;
    }
    gzclose(gz);
    const std::string whole = Contents(file);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, cut(whole));
  };
  const auto ask = [&](DWORD &readError) {
    std::string why;
    std::unique_ptr<recording::Player> player =
        recording::OpenRecording(file, recording::ReplayOptions{}, why);
    EXPECT_TRUE(player) << why;
    if (!player) return std::string();
    DWORD error = 0, moved = 0;
    auto handle = player->Open(R"(\\.\SCANNER0)", error);
    EXPECT_TRUE(handle) << error;
    std::vector<uint8_t> buffer(3000);
    readError = handle && handle->Read(buffer.data(), 3000, moved, error) ? ERROR_SUCCESS : error;
    if (readError == ERROR_SUCCESS) {
      EXPECT_EQ(buffer, data);
    }
    handle.reset();
    std::string unused;
    player->Finished(&unused);
    return unused;
  };
  // Inside the read's line: the open replays, the read is refused with its line.
  write([](const std::string &whole) { return whole.size() * 2 / 3; });
  DWORD readError = 0;
  std::string said = ask(readError);
  EXPECT_EQ(readError, DWORD{ERROR_INVALID_DATA});
  EXPECT_NE(
      said.find(file +
                ":4: the recording ends inside this line: its compressed stream is cut short"),
      std::string::npos)
      << said;
  // After the read's line (its flush), before the close: open and read whole.
  write([](const std::string &whole) {
    const std::string flush("\0\0\xff\xff", 4);
    return whole.rfind(flush, whole.rfind(flush) - 1) + flush.size();
  });
  said = ask(readError);
  EXPECT_EQ(readError, DWORD{ERROR_SUCCESS});
  EXPECT_EQ(said, "");
  std::remove(file.c_str());
}

// A recording is never written over what the session reads: the bench file
// or the recording being replayed, whatever the path that names it. The
// refusal comes before anything is written, and says which file it is.
TEST(Recording, RecordingOverTheSessionsOwnInputIsRefused) {
  const std::string dir = Scratch("input");
  std::filesystem::create_directories(dir + "/sub");
  const std::string bench = dir + "/bench.json";
  std::filesystem::copy_file(SCN_SOURCE_DIR "/examples/bench.json", bench);
  const std::string recording = dir + "/session.scnrec";
  ASSERT_EQ(Scn("--bench " + bench + " --record " + recording, "SP_SCSI", "list").exit, 0);
  std::filesystem::create_symlink(bench, dir + "/link.json");
  std::filesystem::create_hard_link(recording, dir + "/hard.scnrec");
  // A bench whose device replays the recording: the recording is read too.
  const std::string replaying = dir + "/replaying.json";
  std::ofstream(replaying) << R"({"devices": [{"kind": "replay", "recording": "session.scnrec"}]})";
  struct Case {
    std::string input, output, kept;
  };
  const Case cases[] = {
      {bench, bench, bench},
      {bench, dir + "/sub/../bench.json", bench},
      {bench, dir + "/link.json", bench},
      {recording, recording, recording},
      {recording, dir + "/hard.scnrec", recording},
      {replaying, dir + "/sub/../session.scnrec", recording},
  };
  for (const Case &c : cases) {
    const std::string before = Contents(c.kept);
    const ToolOutcome outcome =
        RunCommandLine("timeout 20 " SCN_TOOL " --bench " + c.input + " --record " + c.output +
                       " " + LibraryPath("SP_SCSI") + " list");
    EXPECT_NE(outcome.exit, 0) << c.output;
    EXPECT_NE(outcome.output.find("SCN_RECORD=" + c.output + ": it is"), std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("a file this session reads; record into another file"),
              std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.exit, 124) << c.output << ": the session did not end";
    EXPECT_TRUE(Contents(c.kept) == before) << c.output;
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/link.json"));
  }
  std::filesystem::remove_all(dir);
}

// A recording goes where every file scn writes goes: a device node, a pipe
// or a socket is written in place (never removed or replaced), a link's file
// is written and the link stays; a file that takes nothing is said once.
TEST(Recording, ARecordingIsWrittenIntoDeviceNodesPipesSocketsAndLinksInPlace) {
  const std::string dir = Scratch("kinds");
  std::filesystem::create_directories(dir);
  const std::string bench = "--bench " SCN_SOURCE_DIR "/examples/bench.json --record ";
  // A pipe, read by another program as the session writes it.
  const std::string pipe = dir + "/pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const ToolOutcome piped =
      RunCommandLine("cat " + pipe + " > " + dir + "/from-pipe & " + SCN_TOOL + " " + bench + pipe +
                     " " + LibraryPath("SP_SCSI") + " list; wait");
  EXPECT_EQ(piped.exit, 0) << piped.output;
  EXPECT_EQ(Contents(dir + "/from-pipe").rfind("scn-recording 2\n", 0), 0u) << piped.output;
  struct stat s;
  EXPECT_TRUE(stat(pipe.c_str(), &s) == 0 && S_ISFIFO(s.st_mode));
  // A socket, its listener taking what the session writes.
  const std::string socket = dir + "/socket";
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listening, 1), 0);
  std::string heard;
  std::thread listener([&] {
    const int fd = accept(listening, nullptr, nullptr);
    char buffer[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;) heard.append(buffer, n);
    if (fd >= 0) close(fd);
  });
  EXPECT_EQ(Scn(bench + socket, "SP_SCSI", "list").exit, 0);
  // A connection of the test's own lets a listener still waiting for one go.
  const int unblock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  connect(unblock, reinterpret_cast<sockaddr *>(&address), sizeof address);
  close(unblock);
  listener.join();
  close(listening);
  EXPECT_EQ(heard.rfind("scn-recording 2\n", 0), 0u);
  EXPECT_TRUE(stat(socket.c_str(), &s) == 0 && S_ISSOCK(s.st_mode));
  // A device node.
  EXPECT_EQ(Scn(bench + "/dev/null", "SP_SCSI", "list").exit, 0);
  EXPECT_TRUE(stat("/dev/null", &s) == 0 && S_ISCHR(s.st_mode));
  // One that takes nothing (a full disk), plain or compressed (through a link
  // named .gz): said once, and the session goes on.
  std::filesystem::create_symlink("/dev/full", dir + "/full.gz");
  for (const std::string &full : {std::string("/dev/full"), dir + "/full.gz"}) {
    const ToolOutcome outcome = Scn(bench + full, "SP_SCSI", "list");
    EXPECT_EQ(outcome.exit, 0) << outcome.output;
    const std::string said = "scnplatform: SCN_RECORD=" + full +
                             ": cannot write: No space left on device; the recording ends at its "
                             "last complete request";
    const size_t at = outcome.output.find(said);
    EXPECT_NE(at, std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find(said, at + 1), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("SCANNER0"), std::string::npos) << outcome.output;
  }
  // A link, to a file there and to one not yet made.
  std::ofstream(dir + "/target") << "old";
  std::filesystem::create_symlink(dir + "/target", dir + "/link");
  std::filesystem::create_symlink(dir + "/new-target", dir + "/dangling");
  for (const char *link : {"link", "dangling"}) {
    EXPECT_EQ(Scn(bench + dir + "/" + link, "SP_SCSI", "list").exit, 0) << link;
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/" + link)) << link;
    EXPECT_EQ(Contents(dir + "/" + link).rfind("scn-recording 2\n", 0), 0u) << link;
  }
  // A folder cannot take one: the system's words.
  const ToolOutcome folder = Scn(bench + dir, "SP_SCSI", "list");
  EXPECT_NE(folder.exit, 0);
  EXPECT_NE(folder.output.find("SCN_RECORD=" + dir + ": Is a directory"), std::string::npos)
      << folder.output;
  std::filesystem::remove_all(dir);
}

// A session that leaves its recording is told where in the user's words:
// the line, the device, what the recording holds and what came; a recording
// made through another library is named as such.
TEST(Recording, AReplayThatCannotGoOnSaysWhy) {
  const std::string recording = SCN_SOURCE_DIR "/examples/recordings/SP_SCSI-flatbed.scnrec";
  const ToolOutcome usb = Scn("--bench " + recording, "SP_USB", "list");
  EXPECT_NE(usb.output.find(
                "scnplatform: replay " + recording +
                ":4: expected nothing more of the still-image "
                "framework got framework; the recording was made through SP_SCSI (line 4), and "
                "this session asks as SP_USB does"),
            std::string::npos)
      << usb.output;
  const ToolOutcome scsi =
      Scn("--bench " + recording, "SP_SCSI", "cmd --vendor ACME --cdb 000000000000");
  EXPECT_NE(scsi.output.find(" on \\\\.\\SCANNER0 got ioctl 0x0004D014 in pass-through{"),
            std::string::npos)
      << scsi.output;
  EXPECT_EQ(scsi.output.find("made through"), std::string::npos) << scsi.output;
}

// One format for both widths: a record is written by its fields, and a size
// that counts the record itself is relative to it, so that a line written by
// a 32-bit host reads into this build's layout; version 1 recordings (the
// 64-bit layout's bytes) read into it too, and keep replaying.
TEST(Recording, RecordsAreReadByTheirFieldsWhateverTheWidthThatWroteThem) {
  const std::string line =
      "0.100000 1 ioctl 0x0004D014 in "
      "pass-through{length=r,status=0,path=0,target=2,lun=0,cdb-length=6,"
      "sense-length=14,data-in=1,transfer=36,timeout=10,sense-offset=r+4,cdb="
      "12000000240000000000000000000000}"
      "+0000000000000000 outsize r+8 -> ok r+4 data-in 00";
  recording::Recording parsed;
  std::string error;
  ASSERT_TRUE(
      recording::Parse("scn-recording 2\ndevice 1 path =x\n" + line + "\n", "f", parsed, error))
      << error;
  const recording::Event &e = parsed.events.at(0);
  SCSI_PASS_THROUGH_DIRECT r;
  ASSERT_EQ(e.in->size(), sizeof r + 8);
  std::memcpy(&r, e.in->data(), sizeof r);
  EXPECT_EQ(r.Length, sizeof r);
  EXPECT_EQ(r.SenseInfoOffset, sizeof r + 4);
  EXPECT_EQ(r.DataTransferLength, 36u);
  EXPECT_EQ(r.Cdb[0], 0x12);
  EXPECT_EQ(r.Cdb[4], 0x24);
  EXPECT_EQ(e.outSize, sizeof r + 8);
  EXPECT_EQ(e.count, sizeof r + 4);
  EXPECT_EQ(recording::Line(e), line);
  // A version 1 recording replays as it did: the scan it was made from.
  const std::string image = Scratch("v1.pnm"), again = Scratch("v1-bench.pnm");
  const std::string scan = "scan --vendor ACME -r 50 --area 0,0,40,25 --no-progress -o ";
  const ToolOutcome replayed =
      Scn("--bench " SCN_SOURCE_DIR "/tests/recordings/SP_SCSI-flatbed-v1.scnrec", "SP_SCSI",
          scan + image);
  EXPECT_EQ(replayed.exit, 0) << replayed.output;
  EXPECT_EQ(replayed.output.find("scnplatform"), std::string::npos) << replayed.output;
  ASSERT_EQ(Scn("--bench " SCN_SOURCE_DIR "/examples/bench.json", "SP_SCSI", scan + again).exit, 0);
  EXPECT_TRUE(SameFiles(image, again));
  std::remove(image.c_str());
  std::remove(again.c_str());
}

}  // namespace
}  // namespace scn::test
