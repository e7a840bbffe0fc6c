// Where scn writes the files it is told to write, by what the name is: a
// regular file or a new name is replaced whole (keeping the old file's
// permission bits and owner), a symbolic link's file is replaced and the link
// kept, a device node, a pipe or a socket is written in place and stays what
// it was. However a signal ends scn, and whenever it comes, no temporary file
// stays behind, the earlier file is kept and the exit status says which signal.
// Run as the user the tests run as and, under root, also as an ordinary user.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/host.h"
#include "support/tool.h"

namespace scn::test {
namespace {

namespace fs = std::filesystem;

constexpr const char *kBench = R"({"devices": [
  {"kind": "scsi", "name": "flatbed", "number": 0, "maxTransferLength": "0x10000",
   "scanner": {"vendor": "ACME", "product": "FlatScan 1200"}},
  {"kind": "scsi", "name": "feeder", "number": 1,
   "scanner": {"vendor": "FEEDER", "feeder": {"sheets": 3}}}]})";
constexpr uid_t kOrdinaryUser = 65534;  // nobody
constexpr const char *kEarlier = "earlier image";

std::string Slurp(const fs::path &path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The temporary files under a folder, at any depth.
std::vector<std::string> Temporaries(const fs::path &folder) {
  std::vector<std::string> found;
  for (const auto &entry : fs::recursive_directory_iterator(folder))
    if (entry.path().filename().string().find(".part-") != std::string::npos)
      found.push_back(entry.path().string());
  return found;
}

// What scn writes: a scan's image, a batch's page or a command's data in,
// with its size; the file is named by option (-o NAME, --batch PATTERN) and
// comes to be called file. A batch is stopped gently by a first SIGINT,
// SIGTERM or SIGHUP from its start to its end, not only while it scans.
struct Writer {
  const char *name;
  const char *arguments;
  size_t bytes;
  const char *option;
  const char *given;
  const char *file;
  bool stopsGently;
};
const Writer kWriters[] = {
    {"scan", "scan --vendor ACME -r 50 --area 0,0,1in,1in --format pnm", 13 + 2500, "-o",
     "page.pnm", "page.pnm", false},
    {"batch", "scan --vendor ACME -r 50 --area 0,0,1in,1in --format pnm --batch-count 1", 13 + 2500,
     "--batch", "page%d.pnm", "page1.pnm", true},
    {"cmd", "cmd --cdb 120000002400 --in 36", 36, "-o", "data", "data", false},
};

// The command line of a writer writing into folder.
std::string Command(const Writer &writer, const fs::path &folder) {
  return std::string(writer.arguments) + " " + writer.option + " " +
         (folder / writer.given).string();
}

class ScnOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = TestScratchName("scn_output_");
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    bench_ = (folder_ / "bench.json").string();
    std::ofstream(bench_) << kBench;
    root_ = geteuid() == 0;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A fresh folder for one case, owned by whoever scn runs as.
  fs::path CaseFolder(const std::string &name, bool asUser) {
    const fs::path folder = folder_ / name;
    fs::create_directories(folder);
    if (asUser) {
      EXPECT_EQ(chown(folder.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
    }
    return folder;
  }

  // Starts scn (as the ordinary user if asked), its output into a file, or
  // standard output and error into the descriptor given.
  pid_t Start(const std::string &arguments, bool asUser, const std::string &hook = "",
              int into = -1, bool group = false) const {
    const std::string line = "exec " + std::string(SCN_TOOL) + " --bench " + bench_ + " " +
                             LibraryPath("SP_SCSI") + " " + arguments;
    const std::string output = (folder_ / "output").string();
    const pid_t child = fork();
    if (child == 0) {
      if (group) setpgid(0, 0);  // a group of its own, as a shell's job or timeout(1) has it
      const int fd = into >= 0 ? into : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
      if (asUser &&
          (setgroups(0, nullptr) != 0 || setgid(kOrdinaryUser) != 0 || setuid(kOrdinaryUser) != 0))
        _exit(126);
      if (!hook.empty()) setenv("SCN_TEST_SIGNAL", hook.c_str(), 1);
      execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    return child;
  }
  static int Wait(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return status;
  }
  std::string Output() const { return Slurp(folder_ / "output"); }

  // The users scn runs as here: the tests' own and, under root, an ordinary one.
  std::vector<bool> Users() const { return root_ ? std::vector{false, true} : std::vector{false}; }

  fs::path folder_;
  std::string bench_;
  bool root_ = false;
};

// One kind of name: sets up the file named in a folder; checks it afterwards,
// given the bytes a reader of a pipe or socket got.
struct Kind {
  const char *name;
  bool rootOnly;
  enum { kNoReader, kPipeReader, kSocketReader } reader;
  std::function<void(const fs::path &, const std::string &)> setUp;
  std::function<void(const fs::path &, const std::string &, const std::string &, size_t)> check;
};

void ExpectImage(const fs::path &file, size_t bytes) {
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
  EXPECT_EQ(fs::file_size(file), bytes) << file;
}

mode_t Mode(const fs::path &path) {
  struct stat status {};
  lstat(path.c_str(), &status);
  return status.st_mode;
}

// A reader on a pipe or a listening socket, taking everything written to it.
class Reader {
 public:
  Reader(const fs::path &path, bool socket) : path_(path), socket_(socket) {
    if (socket_) {
      listening_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      EXPECT_EQ(bind(listening_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
      EXPECT_EQ(listen(listening_, 2), 0);
      chmod(path.c_str(), 0777);
    } else {
      EXPECT_EQ(mkfifo(path.c_str(), 0666), 0);
      chmod(path.c_str(), 0666);
    }
    thread_ = std::thread([this] {
      const int fd = socket_ ? accept(listening_, nullptr, nullptr) : open(path_.c_str(), O_RDONLY);
      char buffer[4096];
      ssize_t n = 0;
      while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0) got_.append(buffer, n);
      if (fd >= 0) close(fd);
    });
  }
  // After scn has ended: a writer of the test's own lets a reader still
  // waiting for one go.
  std::string Finish() {
    if (socket_) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
      connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
      close(fd);
    } else {
      const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
    thread_.join();
    if (socket_) close(listening_);
    return got_;
  }

 private:
  fs::path path_;
  bool socket_;
  int listening_ = -1;
  std::thread thread_;
  std::string got_;
};

const std::vector<Kind> &Kinds() {
  static const std::vector<Kind> kinds = {
      {"a new name", false, Kind::kNoReader, [](const fs::path &, const std::string &) {},
       [](const fs::path &f, const std::string &n, const std::string &, size_t bytes) {
         ExpectImage(f / n, bytes);
         const mode_t mask = umask(0);
         umask(mask);
         EXPECT_EQ(Mode(f / n) & 0777, 0666 & ~mask);
       }},
      {"a regular file", false, Kind::kNoReader,
       [](const fs::path &f, const std::string &n) {
         std::ofstream(f / n) << kEarlier;
         chmod((f / n).c_str(), 0640);
       },
       [](const fs::path &f, const std::string &n, const std::string &, size_t bytes) {
         ExpectImage(f / n, bytes);
         EXPECT_EQ(Mode(f / n) & 0777, 0640u) << "the old file's permission bits";
       }},
      {"a read-only file", false, Kind::kNoReader,
       [](const fs::path &f, const std::string &n) {
         std::ofstream(f / n) << kEarlier;
         chmod((f / n).c_str(), 0444);
       },
       [](const fs::path &f, const std::string &n, const std::string &, size_t bytes) {
         ExpectImage(f / n, bytes);
         EXPECT_EQ(Mode(f / n) & 0777, 0444u);
       }},
      {"a link to a file in another folder", false, Kind::kNoReader,
       [](const fs::path &f, const std::string &n) {
         fs::create_directories(f / "elsewhere");
         std::ofstream(f / "elsewhere" / "real.pnm") << kEarlier;
         chmod((f / "elsewhere" / "real.pnm").c_str(), 0604);
         fs::create_symlink("elsewhere/real.pnm", f / n);
       },
       [](const fs::path &f, const std::string &n, const std::string &, size_t bytes) {
         ASSERT_TRUE(fs::is_symlink(f / n)) << "the link was replaced";
         EXPECT_EQ(fs::read_symlink(f / n), "elsewhere/real.pnm");
         ExpectImage(f / "elsewhere" / "real.pnm", bytes);
         EXPECT_EQ(Mode(f / "elsewhere" / "real.pnm") & 0777, 0604u);
       }},
      {"a link to a link to a name not in use", false, Kind::kNoReader,
       [](const fs::path &f, const std::string &n) {
         fs::create_directories(f / "elsewhere");
         fs::create_symlink(f / "elsewhere" / "new.pnm", f / "elsewhere" / "inner");
         fs::create_symlink("elsewhere/inner", f / n);
       },
       [](const fs::path &f, const std::string &n, const std::string &, size_t bytes) {
         EXPECT_TRUE(fs::is_symlink(f / n));
         EXPECT_TRUE(fs::is_symlink(f / "elsewhere" / "inner"));
         ExpectImage(f / "elsewhere" / "new.pnm", bytes);
       }},
      {"a named pipe", false, Kind::kPipeReader, [](const fs::path &, const std::string &) {},
       [](const fs::path &f, const std::string &n, const std::string &got, size_t bytes) {
         EXPECT_TRUE(S_ISFIFO(Mode(f / n))) << "the pipe was replaced";
         EXPECT_EQ(got.size(), bytes) << "the reader did not get the bytes";
       }},
      {"a socket", false, Kind::kSocketReader, [](const fs::path &, const std::string &) {},
       [](const fs::path &f, const std::string &n, const std::string &got, size_t bytes) {
         EXPECT_TRUE(S_ISSOCK(Mode(f / n))) << "the socket was replaced";
         EXPECT_EQ(got.size(), bytes) << "the listener did not get the bytes";
       }},
      {"a character device", true, Kind::kNoReader,
       [](const fs::path &f, const std::string &n) {
         // The null device's numbers, in a node of the test's own.
         EXPECT_EQ(mknod((f / n).c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
         chmod((f / n).c_str(), 0666);
       },
       [](const fs::path &f, const std::string &n, const std::string &, size_t) {
         struct stat status {};
         ASSERT_EQ(lstat((f / n).c_str(), &status), 0);
         EXPECT_TRUE(S_ISCHR(status.st_mode)) << "the device node was replaced";
         EXPECT_EQ(status.st_rdev, makedev(1, 3));
       }},
  };
  return kinds;
}

TEST_F(ScnOutput, WritesEachKindOfNameByWhatItIs) {
  for (const bool asUser : Users())
    for (const Writer &writer : kWriters)
      for (const Kind &kind : Kinds()) {
        if (kind.rootOnly && !root_) continue;
        SCOPED_TRACE(std::string(writer.name) + " " + writer.option + " " + kind.name +
                     (asUser ? ", as an ordinary user" : ""));
        const fs::path folder =
            CaseFolder(std::string(writer.name) + "_" + std::to_string(&kind - Kinds().data()) +
                           "_" + (asUser ? "user" : "self"),
                       asUser);
        std::unique_ptr<Reader> reader;
        kind.setUp(folder, writer.file);
        if (kind.reader != Kind::kNoReader)
          reader =
              std::make_unique<Reader>(folder / writer.file, kind.reader == Kind::kSocketReader);
        if (asUser)
          for (const auto &entry : fs::recursive_directory_iterator(folder))
            lchown(entry.path().c_str(), kOrdinaryUser, kOrdinaryUser);
        const int status = Wait(Start(Command(writer, folder), asUser));
        const std::string got = reader ? reader->Finish() : "";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Output();
        kind.check(folder, writer.file, got, writer.bytes);
        EXPECT_EQ(Temporaries(folder), std::vector<std::string>{});
      }
}

TEST_F(ScnOutput, KeepsTheOwnerOfAFileItReplacesWhereItMay) {
  if (!root_) GTEST_SKIP() << "only root may give a file to another user";
  const fs::path page = folder_ / "theirs.pnm";
  std::ofstream(page) << kEarlier;
  ASSERT_EQ(chown(page.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
  chmod(page.c_str(), 0600);
  ASSERT_EQ(Wait(Start(std::string(kWriters[0].arguments) + " -o " + page.string(), false)), 0)
      << Output();
  struct stat status {};
  ASSERT_EQ(stat(page.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kOrdinaryUser);
  EXPECT_EQ(status.st_gid, kOrdinaryUser);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(page), kWriters[0].bytes);
}

TEST_F(ScnOutput, RefusesAFolderAndLeavesIt) {
  for (const Writer &writer : kWriters) {
    SCOPED_TRACE(writer.name);
    const fs::path folder = folder_ / writer.file;
    fs::create_directories(folder);
    const int status = Wait(Start(Command(writer, folder_), false));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 8) << status;
    EXPECT_NE(Output().find("it is a folder"), std::string::npos) << Output();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

// A signal at a moment scn itself picks: just after the temporary file is
// created (before the scan can stop gently) and just before it is renamed.
TEST_F(ScnOutput, ASignalAtAnyMomentLeavesNoTemporaryFileAndTheEarlierImage) {
  struct Moment {
    const char *hook;
    int signal;
  };
  const Moment moments[] = {{"created", SIGINT},  {"created", SIGTERM}, {"created", SIGHUP},
                            {"created", SIGPIPE}, {"commit", SIGINT},   {"commit", SIGTERM}};
  for (const bool asUser : Users())
    for (const Writer &writer : kWriters)
      for (const Moment &m : moments) {
        SCOPED_TRACE(std::string(writer.name) + ": " + strsignal(m.signal) + " when " + m.hook +
                     (asUser ? ", as an ordinary user" : ""));
        const fs::path folder = CaseFolder("signal", asUser);
        const fs::path page = folder / writer.file;
        std::ofstream(page) << kEarlier;
        if (asUser) {
          ASSERT_EQ(chown(page.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
        }
        const int status = Wait(Start(Command(writer, folder), asUser,
                                      std::string(m.hook) + ":" + std::to_string(m.signal)));
        // A batch stopped as its page is put in place keeps that page: it is whole.
        const bool gently = writer.stopsGently && m.signal != SIGPIPE;
        if (gently) {
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + m.signal)
              << "status " << status << "\n"
              << Output();
        } else {
          EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == m.signal)
              << "status " << status << "\n"
              << Output();
        }
        if (gently && std::string(m.hook) == "commit") {
          ExpectImage(page, writer.bytes);
          EXPECT_NE(Output().find(" after page 1 (the glass); the scan was ended on the device; "
                                  "1 page written"),
                    std::string::npos)
              << Output();
        } else
          EXPECT_EQ(Slurp(page), kEarlier);
        EXPECT_EQ(Temporaries(folder), std::vector<std::string>{});
        fs::remove_all(folder);
      }
}

// Whether a signal sent to a process is still waiting to be taken.
bool Pending(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("ShdPnd:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  return false;  // ended
}

// Whether a process's main thread waits for room in a pipe it writes to.
bool WritingToAFullPipe(pid_t pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  wchan >> where;
  return where.size() >= 10 && where.compare(where.size() - 10, 10, "pipe_write") == 0;
}

// Signals sent from outside while a large scan runs: the first SIGINT,
// SIGTERM or SIGHUP stops it (ended on the device, exit 128 + the signal); a
// further signal, the same or another, ends scn at once, by that signal. scn
// is held in the middle of the scan by its own output: a pipe the test stops
// reading, so that each signal is taken before the next is sent.
TEST_F(ScnOutput, ASignalDuringTheScanStopsItAndASecondEndsScnAtOnce) {
  struct Sent {
    std::vector<int> signals;
    int endedBy;  // the signal that ends scn; 0: it exits 128 + the first
  };
  const Sent cases[] = {{{SIGINT}, 0},
                        {{SIGTERM}, 0},
                        {{SIGHUP}, 0},
                        {{SIGINT, SIGINT}, SIGINT},
                        {{SIGHUP, SIGINT}, SIGINT},
                        {{SIGINT, SIGTERM}, SIGTERM}};
  for (const bool asUser : Users())
    for (const Sent &sent : cases) {
#if defined(__SANITIZE_THREAD__)
      // ThreadSanitizer takes a signal at once and runs scn's handler later,
      // at a point of its own: two signals sent in turn can reach the handler
      // as one, so only the first signal's effect can be shown there.
      if (sent.signals.size() > 1) continue;
#endif
      SCOPED_TRACE(std::string(strsignal(sent.signals.front())) +
                   (sent.signals.size() > 1 ? std::string(", then ") + strsignal(sent.signals[1])
                                            : std::string()) +
                   (asUser ? ", as an ordinary user" : ""));
      const fs::path folder = CaseFolder("scan", asUser);
      const fs::path page = folder / "page.ppm";
      std::ofstream(page) << kEarlier;
      if (asUser) {
        ASSERT_EQ(chown(page.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
      }
      int ends[2];
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      fcntl(ends[0], F_SETPIPE_SZ, 4096);
      const pid_t child =
          Start("--trace scan --vendor ACME -r 1200 --mode colour --bits 48 -o " + page.string(),
                asUser, "", ends[1]);
      close(ends[1]);
      std::string output;
      const auto take = [&] {
        char buffer[4096];
        const ssize_t n = read(ends[0], buffer, sizeof buffer);
        if (n > 0) output.append(buffer, n);
        return n > 0;
      };
      // Read until the image is being written, then no more: scn stops at its
      // next line of trace once the pipe is full.
      bool partial = false;
      while (!partial && take())
        for (const auto &entry : fs::directory_iterator(folder))
          if (entry.path().filename().string().rfind(".page.ppm.part-", 0) == 0 &&
              fs::file_size(entry.path()) > 0)
            partial = true;
      ASSERT_TRUE(partial) << "the scan did not start\n" << output;
      for (int i = 0; i < 2000 && !WritingToAFullPipe(child); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (const int signal : sent.signals) {
        // The same signal again only past the time in which it is taken as
        // the first's copy.
        if (&signal != sent.signals.data() && signal == sent.signals.front())
          std::this_thread::sleep_for(std::chrono::milliseconds(400));
        kill(child, signal);
        for (int i = 0; i < 2000 && Pending(child, signal); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      while (take()) {
      }
      close(ends[0]);
      const int status = Wait(child);
      const std::string tail = output.substr(output.size() > 2000 ? output.size() - 2000 : 0);
      if (sent.endedBy != 0) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sent.endedBy) << status << "\n"
                                                                             << tail;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sent.signals.front())
            << status << "\n"
            << tail;
        EXPECT_NE(output.find("trace scanner cdb 31 00 00 00 00 00 00 00 00 00 -> GOOD"),
                  std::string::npos)
            << "no OBJECT POSITION (unload) ended the scan";
        const int first = sent.signals.front();
        EXPECT_NE(output.find(first == SIGINT    ? "scn: scan: interrupted after"
                              : first == SIGTERM ? "scn: scan: interrupted by SIGTERM after"
                                                 : "scn: scan: interrupted by SIGHUP after"),
                  std::string::npos)
            << tail;
      }
      EXPECT_EQ(Slurp(page), kEarlier);
      EXPECT_EQ(Temporaries(folder), std::vector<std::string>{});
      fs::remove_all(folder);
    }
}

// A pipe that keeps scn waiting, for its reader to open it or to read on,
// yields to the first signal, and the signal that timeout(1) sends to the
// process and then to its group is taken as one: scn stops as it does for
// one signal, says so and leaves the pipe a pipe.
TEST_F(ScnOutput, APipeThatKeepsScnWaitingYieldsToASignalSentOnceOrToTheGroupToo) {
  struct Case {
    const char *name;
    const char *arguments;  // the pipe's name follows
    bool reads;             // a reader opens the pipe, takes a little and stops reading
  };
  const Case cases[] = {
      {"a batch page, no reader", "scan --vendor FEEDER --source adf -r 50 --batch ", false},
      {"one sheet of the feeder, no reader", "scan --vendor FEEDER --source adf -r 50 -o ", false},
      {"a scan, a reader that stops reading",
       "scan --vendor ACME -r 600 --mode colour --format pnm -o ", true},
  };
  for (const Case &c : cases)
    for (const bool toGroup : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (toGroup ? ", SIGTERM to scn and its group" : ""));
      const fs::path folder = CaseFolder("pipe", false);
      const fs::path pipe = folder / (c.reads ? "page.pnm" : "page1.pnm");
      ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
      const std::string name = std::string(c.arguments).find("--batch") != std::string::npos
                                   ? (folder / "page%d.pnm").string()
                                   : pipe.string();
      const pid_t child = Start(std::string(c.arguments) + name, false, "", -1, true);
      int reader = -1;
      if (c.reads) {
        reader = open(pipe.c_str(), O_RDONLY);
        char head[16];
        EXPECT_GT(read(reader, head, sizeof head), 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // scn waits on the pipe
      const auto sent = std::chrono::steady_clock::now();
      kill(child, SIGTERM);
      if (toGroup) kill(-child, SIGTERM);
      const int status = Wait(child);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
      if (reader >= 0) close(reader);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status << "\n"
                                                                             << Output();
      EXPECT_LT(seconds, 2.0);
      EXPECT_NE(Output().find("interrupted by SIGTERM"), std::string::npos) << Output();
      EXPECT_TRUE(S_ISFIFO(Mode(pipe)));
      EXPECT_EQ(Temporaries(folder), std::vector<std::string>{});
      fs::remove_all(folder);
    }
}

// A name as long as the file system takes (255 bytes) is written, its
// temporary file's name kept within that length too.
TEST_F(ScnOutput, WritesANameAsLongAsTheFileSystemTakes) {
  for (const size_t length : {240u, 255u}) {
    SCOPED_TRACE(length);
    const fs::path page = folder_ / (std::string(length - 4, 'p') + ".pnm");
    std::ofstream(page) << kEarlier;
    ASSERT_EQ(Wait(Start(std::string(kWriters[0].arguments) + " -o " + page.string(), false)), 0)
        << Output();
    ExpectImage(page, kWriters[0].bytes);
    EXPECT_EQ(Temporaries(folder_), std::vector<std::string>{});
  }
}

// A reader that goes away before the image is whole ends scn by SIGPIPE, as
// it ends any writer of a pipe; the pipe stays a pipe.
TEST_F(ScnOutput, AReaderThatGoesAwayEndsScnBySigpipe) {
  const std::string scan = "scan --vendor ACME -r 300 --mode colour --format pnm -o ";
  {
    SCOPED_TRACE("standard output");
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const pid_t child = Start(scan + "-", false, "", ends[1]);
    close(ends[1]);
    char head[16];
    EXPECT_GT(read(ends[0], head, sizeof head), 0);
    close(ends[0]);
    const int status = Wait(child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
  }
  {
    SCOPED_TRACE("a named pipe");
    const fs::path pipe = folder_ / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const pid_t child = Start(scan + pipe.string(), false);
    const int fd = open(pipe.c_str(), O_RDONLY);
    char head[16];
    EXPECT_GT(read(fd, head, sizeof head), 0);
    close(fd);
    const int status = Wait(child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status << "\n" << Output();
    EXPECT_TRUE(S_ISFIFO(Mode(pipe)));
  }
}

}  // namespace
}  // namespace scn::test
