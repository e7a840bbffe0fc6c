// scnd's input from the network: the scan settings a client posts, read on
// their own, and whole requests (the bytes of a connection) given to the
// server as it runs, with the bench's scanners of SP_SCSI behind it, on a
// loopback port of its own choosing. First byte: odd for the settings alone
// (bit 1: a flatbed, else a duplex feeder), even for a request.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "escl.h"
#include "hub.h"
#include "image_writers.h"
#include "server.h"

namespace {

using namespace scn::scnd;

struct Running {
  std::unique_ptr<Hub> hub;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
};

Running &Instance() {
  static Running *running = [] {
    setenv("SCN_BENCH", SCN_SOURCE_DIR "/examples/bench.json", 1);
    auto *r = new Running;
    HubOptions options;
    options.jobTimeout = std::chrono::milliseconds(200);
    options.resume = &Server::Resume;
    r->hub = std::make_unique<Hub>(options);
    r->hub->Discover({SCN_LIBRARY_DIR "/libSP_SCSI.so"}, OfferedFormats(),
                     [](const std::string &) {});
    r->server = std::make_unique<Server>(*r->hub, TlsFiles{});
    ListenAddress any{"127.0.0.1", 0};
    std::string error;
    if (!r->server->Listen(any, r->hub->Scanners().empty() ? nullptr : r->hub->Scanners()[0].get(),
                           error))
      std::abort();
    r->port = r->server->BoundPort();
    // Stopped before the process ends: no job is left talking to a device.
    std::atexit([] {
      Running &r = Instance();
      r.hub->Stop();
      r.server->Stop();
    });
    return r;
  }();
  return *running;
}

void Request(const uint8_t *data, size_t size) {
  Running &r = Instance();
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(r.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{0, 200000};  // an unfinished request is waited for no longer
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    for (size_t sent = 0; sent < size;) {
      const ssize_t n = send(s, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(s, SHUT_WR);
    // The answers, until the server closes or keeps the connection idle
    // (a kept-alive connection stays open after a client's half close).
    char answer[65536];
    while (recv(s, answer, sizeof answer, 0) > 0) {
      timeval idle{0, 20000};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    }
  }
  close(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    ScannerDescription scanner;
    scanner.feeder = scanner.duplex = (data[0] & 2) == 0;
    scanner.formats = {{"image/png", 1}, {"image/jpeg", 2}};
    ScanRequest request;
    SettingsError error;
    const std::string_view xml(reinterpret_cast<const char *>(data + 1), size - 1);
    if (ParseScanSettings(xml, scanner, request, error)) {
      // A request read is one the window takes: inside the bed, with pixels.
      if (request.window.left + request.window.width > 10200 ||
          request.window.top + request.window.length > 14040 ||
          request.window.PixelsPerLine() == 0 || request.window.Lines() == 0)
        std::abort();
    } else if (error.status != 400 && error.status != 415) {
      std::abort();
    }
    return 0;
  }
  Request(data + 1, size - 1);
  return 0;
}
