// What recording a session costs and what its replay holds: scn scanning the
// bench's test page in colour at 1200 dpi through SP_SCSI from a scanner
// with 16 KiB transfers (some 26,000 READs), beside the same scan recorded
// plain and gzip-compressed and each recording replayed. Each run is the
// whole program, timed from its start to its end, writing a new image (the
// one before removed first, outside the time), and its processor time (user
// and system, less swayed by a busy machine); the figures are medians over
// RUNS turns, the peak resident memory the largest of the runs (the child's
// own, from wait4). Every replayed image is compared with the scanned one.
// The exit status is 1 when a goal is not met.
//   scn_recording_benchmark BUILD_DIR [RUNS]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Run {
  double seconds = 0, cpu = 0;
  long peakKiB = 0;
};

// Runs the program with its output to /dev/null; exits on a failure.
Run RunOnce(const std::vector<std::string> &arguments) {
  std::vector<char *> argv;
  for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const std::string &a : arguments) line += " " + a;
    std::fprintf(stderr, "failed:%s\n", line.c_str());
    std::exit(1);
  }
  const auto cpu = [](const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {std::chrono::duration<double>(end - start).count(),
          cpu(usage.ru_utime) + cpu(usage.ru_stime), usage.ru_maxrss};
}

bool SameFiles(const fs::path &a, const fs::path &b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  return fs::file_size(a) == fs::file_size(b) &&
         std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(y));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scn_recording_benchmark BUILD_DIR [RUNS]\n");
    return 2;
  }
  const fs::path build = fs::absolute(argv[1]);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  char pattern[] = "/tmp/scn-recording-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path work = pattern;
  const fs::path bench = work / "bench.json";
  std::ofstream(bench) << R"({"devices": [{"kind": "scsi", "name": "flat", "number": 0,
    "maxTransferLength": "0x4000", "maxPhysicalPages": 5, "scanner": {"vendor": "ACME"}}]})";
  const std::string scn = (build / "tools" / "scn").string();
  const std::string library = (build / "libSP_SCSI.so").string();
  const auto scan = [&](const fs::path &from, const fs::path *record, const fs::path &image) {
    std::vector<std::string> a = {scn, "--bench", from.string()};
    if (record != nullptr) a.insert(a.end(), {"--record", record->string()});
    a.insert(a.end(), {library, "scan", "--vendor", "ACME", "--mode", "colour", "-r", "1200",
                       "--no-progress", "-o", image.string()});
    return a;
  };
  const fs::path image = work / "scan.pnm", replayed = work / "replay.pnm";
  const fs::path plain = work / "page.scnrec", compressed = work / "page.scnrec.gz";
  struct Row {
    const char *name;
    std::vector<std::string> command;
    fs::path output;
    std::vector<double> seconds, cpu;
    long peakKiB = 0;
  };
  std::vector<Row> rows = {
      {"scan", scan(bench, nullptr, image), image, {}, {}, 0},
      {"scan, recorded plain", scan(bench, &plain, image), plain, {}, {}, 0},
      {"scan, recorded compressed", scan(bench, &compressed, image), compressed, {}, {}, 0},
      {"replay of the plain recording", scan(plain, nullptr, replayed), replayed, {}, {}, 0},
      {"replay of the compressed one", scan(compressed, nullptr, replayed), replayed, {}, {}, 0},
  };
  for (int turn = 0; turn < runs; ++turn) {
    for (Row &row : rows) {
      fs::remove(row.output);
      const Run run = RunOnce(row.command);
      row.seconds.push_back(run.seconds);
      row.cpu.push_back(run.cpu);
      row.peakKiB = std::max(row.peakKiB, run.peakKiB);
      if (row.output == replayed && !SameFiles(replayed, image)) {
        std::fprintf(stderr, "%s: the image differs from the scan's\n", row.name);
        return 1;
      }
    }
  }
  const double scanSeconds = Median(rows[0].seconds), scanCpu = Median(rows[0].cpu);
  std::printf("%-32s %8s %7s %8s %7s %9s %9s\n", "1200 dpi colour, 16 KiB READs", "seconds",
              "ratio", "cpu s", "ratio", "peak MiB", "file MB");
  for (const Row &row : rows) {
    const double seconds = Median(row.seconds), cpu = Median(row.cpu);
    char size[32] = "-";
    if (row.output != replayed)
      std::snprintf(size, sizeof size, "%.1f", fs::file_size(row.output) / 1e6);
    std::printf("%-32s %8.3f %7.2f %8.3f %7.2f %9.1f %9s\n", row.name, seconds,
                seconds / scanSeconds, cpu, cpu / scanCpu, row.peakKiB / 1024.0, size);
  }
  const double replayRatio = Median(rows[3].seconds) / scanSeconds;
  const double replayPeak = std::max(rows[3].peakKiB, rows[4].peakKiB) / 1024.0;
  const double compressedMB = fs::file_size(compressed) / 1e6;
  const bool met = replayPeak < 32 && replayRatio <= 1.5 && compressedMB < 20;
  std::printf(
      "goals: replay peak < 32 MiB (%.1f), plain replay <= 1.5 x the scan (%.2f), "
      "compressed recording < 20 MB (%.1f): %s\n",
      replayPeak, replayRatio, compressedMB, met ? "met" : "not all met");
  fs::remove_all(work);
  return met ? 0 : 1;
}
