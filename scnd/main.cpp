// scnd: every scanner the libraries reach, served as a driverless network
// scanner (eSCL over HTTP, announced over DNS-SD).
#include <signal.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "announce.h"
#include "hub.h"
#include "image_writers.h"
#include "server.h"

namespace {

using namespace scn::scnd;

// Binary mode keeps the file's bytes as they are. text is overwritten even when a read error makes
// the result false, so a caller may use it only after true.
bool ReadFile(const std::string &path, std::string &text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  text = content.str();
  return !file.bad();
}

// Room for the connections scnd allows, within what the system lets it have.
void RaiseFileLimit() {
  // Lifts the soft limit to the hard one, which needs no privilege: a soft limit of 1024 under a
  // hard one of 4096 becomes 4096. A failure is not reported; scnd then runs with the limit it was
  // given.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Returns the exit code: 2 for a command line it cannot use, 1 when an address cannot be listened
// on, 0 after a stop signal or after --help and --version. Exceptions pass through to main.
int Run(int argc, char **argv) {
  CLI::App app{
      "scnd: every scanner that SP_SCSI, SP_QZUSB and SP_USB reach, served as a driverless "
      "network scanner (eSCL, announced over DNS-SD as _uscan._tcp)"};
  std::vector<std::string> listen;
  std::vector<std::string> libraries;
  std::string bench, certificate, key;
  // -1 stands for "not given", because 0 is a value of its own: no scanner ports.
  int scannerPorts = -1;
  unsigned jobTimeout = 60;
  int quality = 85;
  bool noAnnounce = false;
  app.set_version_flag("--version", "scnd " SCN_VERSION);
  app.add_option("--listen", listen,
                 "ADDR:PORT ([ADDR]:PORT for IPv6) to listen on, repeatable; every scanner "
                 "under /eSCL/ID/ there (default: 127.0.0.1:8090 and [::1]:8090)");
  app.add_option("--scanner-ports", scannerPorts,
                 "the first of the scanners' own ports, one a scanner in the order listed, "
                 "each with that scanner at /eSCL/ on every listening address (default: the "
                 "first --listen port + 1; 0: none)");
  app.add_option("--library", libraries,
                 "a scanner library by path or bare name, repeatable (default: SP_SCSI, "
                 "SP_QZUSB and SP_USB)");
  app.add_option("--bench", bench,
                 "bench file for the simulated scanners, or a recording to replay (sets "
                 "SCN_BENCH)");
  app.add_flag("--no-announce", noAnnounce,
               "announce nothing over DNS-SD (nothing is announced either when scnd listens "
               "on loopback alone)");
  app.add_option("--tls-cert", certificate,
                 "PEM certificate: serve HTTPS (with --tls-key) and announce _uscans._tcp");
  app.add_option("--tls-key", key, "PEM private key of --tls-cert");
  app.add_option("--job-timeout", jobTimeout,
                 "seconds a job may wait for its next page to be fetched before it is ended "
                 "and the scanner freed")
      ->check(CLI::Range(1u, 86400u));
  app.add_option("--jpeg-quality", quality, "JPEG quality, 1 to 100")->check(CLI::Range(1, 100));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // exit() prints the help, the version or the error. Its code is 0 for the first two; the
    // library's various error codes are all turned into 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  // True when exactly one of the two was given.
  if (certificate.empty() != key.empty()) {
    std::fprintf(stderr, "scnd: --tls-cert and --tls-key go together\n");
    return 2;
  }
  TlsFiles tls;
  if (!certificate.empty() &&
      (!ReadFile(certificate, tls.certificate) || !ReadFile(key, tls.key))) {
    std::fprintf(stderr, "scnd: cannot read %s or %s\n", certificate.c_str(), key.c_str());
    return 2;
  }
  // Filled in after parsing, so that a --listen replaces the defaults instead of adding to them.
  // From here on the list is not empty, which addresses.front() below relies on.
  if (listen.empty()) listen = {"127.0.0.1:8090", "[::1]:8090"};
  std::vector<ListenAddress> addresses;
  for (const std::string &text : listen) {
    ListenAddress address;
    if (!ParseListenAddress(text, address)) {
      std::fprintf(stderr, "scnd: --listen %s is not ADDR:PORT ([ADDR]:PORT for IPv6)\n",
                   text.c_str());
      return 2;
    }
    addresses.push_back(address);
  }
  // With the default addresses this gives 8091. A first port of 65535 gives 65536, which the next
  // check refuses.
  if (scannerPorts < 0) scannerPorts = addresses.front().port + 1;
  if (scannerPorts > 65535) {
    std::fprintf(stderr, "scnd: --scanner-ports %d is not a port\n", scannerPorts);
    return 2;
  }
  if (libraries.empty()) libraries = {"SP_SCSI", "SP_QZUSB", "SP_USB"};
  // Set before Discover and before the server's threads start, because changing the environment
  // while another thread reads it is undefined. The last argument replaces a value inherited from
  // the shell.
  if (!bench.empty()) setenv("SCN_BENCH", bench.c_str(), 1);

  // Every thread started from here on leaves SIGINT and SIGTERM to sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // New threads inherit the mask, so this has to come before the hub and the server are made.
  // sigwait at the end also needs both signals blocked in this thread.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Writing to a connection the client has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  // Line buffering makes the URLs and the "ready" line appear at once when stdout is a pipe or a
  // file as well.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  HubOptions options;
  options.jobTimeout = std::chrono::seconds(jobTimeout);
  options.resume = &Server::Resume;
  options.jpegQuality = quality;
  Hub hub(options);
  // Problems found on the way are printed as they are reported, and the start goes on.
  hub.Discover(libraries, OfferedFormats(), [](const std::string &problem) {
    std::fprintf(stderr, "scnd: %s\n", problem.c_str());
  });
  auto &scanners = hub.Scanners();
  // Checks the last port where the earlier check saw the first: from 65530 on, six scanners end at
  // 65535 and fit, a seventh would need 65536.
  if (scannerPorts > 0 && scannerPorts + scanners.size() - 1 > 65535) {
    std::fprintf(stderr, "scnd: --scanner-ports %d leaves no port for each of %zu scanners\n",
                 scannerPorts, scanners.size());
    return 2;
  }
  // Declared after the hub, so destroyed before it: the server keeps a reference to the hub and
  // pointers to its scanners.
  Server server(hub, tls);
  const std::string scheme = server.Tls() ? "https://" : "http://";
  std::string error;
  // The ports are set before any daemon runs: its threads read them.
  for (size_t i = 0; scannerPorts > 0 && i < scanners.size(); ++i)
    scanners[i]->port = static_cast<uint16_t>(scannerPorts + i);
  // Opens the main port and then one port for each scanner, for each address: two addresses and
  // three scanners make eight sockets.
  for (const ListenAddress &address : addresses) {
    if (!server.Listen(address, nullptr, error)) {
      std::fprintf(stderr, "scnd: %s\n", error.c_str());
      // Daemons started in earlier rounds may already hold waiting requests. The hub has to answer
      // these before the server's destructor stops the daemons.
      hub.Stop();
      return 1;
    }
    for (size_t i = 0; scannerPorts > 0 && i < scanners.size(); ++i) {
      ListenAddress own = address;
      own.port = scanners[i]->port;
      if (!server.Listen(own, scanners[i].get(), error)) {
        std::fprintf(stderr, "scnd: %s\n", error.c_str());
        hub.Stop();
        return 1;
      }
    }
  }
  const ListenAddress &first = addresses.front();
  for (const auto &s : scanners) {
    const std::string url =
        scannerPorts > 0
            ? scheme + first.UrlHost() + ":" + std::to_string(s->port) + "/eSCL"
            : scheme + first.UrlHost() + ":" + std::to_string(first.port) + "/eSCL/" + s->id;
    std::printf("%s: %s\n", s->name.c_str(), url.c_str());
  }

  // Announced where other machines can reach scnd: not from loopback alone,
  // and not without the scanners' own ports (where /eSCL is at the root).
  bool v4 = false, v6 = false, reachable = false;
  for (const ListenAddress &address : addresses) {
    // A colon is enough to tell the families apart, as ParseListenAddress lets numeric addresses
    // through and no host names.
    const bool six = address.host.find(':') != std::string::npos;
    (six ? v6 : v4) = true;
    // One address outside 127.x.x.x and ::1 is enough to announce.
    if (address.host.rfind("127.", 0) != 0 && address.host != "::1") reachable = true;
  }
  if (!noAnnounce && !reachable) {
    std::fprintf(stderr, "scnd: listening on loopback only: nothing announced over DNS-SD\n");
    noAnnounce = true;
  } else if (!noAnnounce && scannerPorts == 0) {
    std::fprintf(stderr, "scnd: no scanner ports (--scanner-ports 0): nothing announced\n");
    noAnnounce = true;
  }
  std::unique_ptr<Announcer> announcer;
  if (!noAnnounce) {
    AnnounceOptions announce;
    announce.tls = server.Tls();
    announce.mainPort = first.port;
    // Limits the announcement to the family listened on; unspecified covers both.
    announce.protocol = v4 && v6 ? AVAHI_PROTO_UNSPEC : (v6 ? AVAHI_PROTO_INET6 : AVAHI_PROTO_INET);
    announce.note = [](const std::string &line) {
      std::fprintf(stderr, "scnd: %s\n", line.c_str());
    };
    announcer = std::make_unique<Announcer>(announce);
    // The scanners are all added before Start.
    for (const auto &s : scanners) announcer->Add(*s);
    announcer->Start();
  }
  // Printed once the sockets are open, so whoever waits for this line can connect right away.
  std::printf("ready: %zu scanners, %s%s:%u/\n", scanners.size(), scheme.c_str(),
              first.UrlHost().c_str(), first.port);

  int signal = 0;
  sigwait(&stop, &signal);
  // The order matters: the announcement goes first so that clients stop finding the scanners, then
  // the hub answers the waiting requests, and then the daemons stop, which must not happen while
  // connections are suspended.
  announcer.reset();
  hub.Stop();
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "scnd: %s\n", e.what());
    return 1;
  }
}
