// scnd's HTTP side (libmicrohttpd): one daemon per listening socket, each
// with a polling thread of its own (epoll); requests that wait for a scanner
// are suspended and resumed by the hub, so no thread of the server ever waits
// for a device.
//
// Layout: every port serves every scanner under /eSCL/ID/ (ID as the JSON
// API's "id"), the JSON API under /api/ and the page at / and /web/; each
// scanner's own port also serves that scanner at /eSCL/ itself, where SANE's
// escl backend and every client that reads rs=eSCL look.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hub.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace scn::scnd {

// Bounds of a request: its body, its headers (libmicrohttpd answers 431 past
// them), how long a connection may be idle, how many there may be.
inline constexpr size_t kMaxBody = 64 * 1024;
inline constexpr size_t kConnectionMemory = 32 * 1024;
inline constexpr unsigned kIdleSeconds = 30;
inline constexpr unsigned kMaxConnections = 4000;

struct ListenAddress {
  std::string host;  // 127.0.0.1, ::1, 0.0.0.0, ::
  uint16_t port = 0;
  std::string UrlHost() const {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
  }
};
// "ADDR:PORT", "[V6]:PORT"; false for anything else.
bool ParseListenAddress(const std::string &text, ListenAddress &address);

struct TlsFiles {
  std::string certificate, key;  // PEM text; empty: plain HTTP
};

class Server {
 public:
  Server(Hub &hub, TlsFiles tls);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Listens on address; scanner: the scanner this port is the own port of
  // (its /eSCL/ at the root), or none. False with the reason in error.
  bool Listen(const ListenAddress &address, Scanner *scanner, std::string &error);
  void Stop();
  // The port the last Listen bound (its own choice for port 0).
  uint16_t BoundPort() const;
  bool Tls() const { return !tls_.certificate.empty(); }

  // Each connection the hub resumes.
  static void Resume(void *connection);

  struct Listener;

 private:
  Hub &hub_;
  TlsFiles tls_;
  std::vector<std::unique_ptr<Listener>> listeners_;
};

}  // namespace scn::scnd
