/*
 * Answers HTTP requests for the hub's scanners through libmicrohttpd. The library calls Access
 * several times for one request: Serve gathers the body in a Context, Handle picks the answer by
 * path, and Escl either replies at once or parks the request with Wait. A parked connection stays
 * suspended until the hub has filled its Waiter and calls Server::Resume; Handle then runs again
 * and Answered sends the result, a page's data being pulled from the hub by ReadPage. The hub must
 * outlive the server and must have answered its waiters before Stop.
 */
#include "server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <string_view>

#include "web/assets.h"

namespace scn::scnd {

// What a daemon's callbacks get as their cls. It lives on the heap because the daemon keeps its
// address while the vector of listeners grows, and it is filled before the daemon starts, as the
// polling thread reads it without a lock.
struct Server::Listener {
  Hub *hub = nullptr;
  bool tls = false;
  Scanner *scanner = nullptr;  // this port's own scanner, if any
  MHD_Daemon *daemon = nullptr;
};

namespace {

// One request's state from its first call to its end.
struct Context {
  // Grows over several calls of Serve, up to kMaxBody bytes.
  std::string body;
  // Once set, the rest of the upload is dropped and the request ends in a 413.
  bool tooLarge = false;
  // Null until Wait suspends the request. Handle takes its presence as the sign that this is the
  // call after the resume.
  std::shared_ptr<Waiter> waiter;
};

// What a page's response reads from.
struct StreamHolder {
  Hub *hub;
  // Shared, so the stream lasts until FreePage even if the hub lets go of it earlier.
  std::shared_ptr<PageStream> stream;
  MHD_Connection *connection;
};

// The body is copied into the response, so callers may pass temporaries. The type is made a
// std::string first because a string_view need not end in a NUL.
MHD_Result Send(MHD_Connection *connection, unsigned status, std::string_view body,
                std::string_view type = "text/plain; charset=utf-8", const char *allow = nullptr) {
  MHD_Response *response = MHD_create_response_from_buffer(
      body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(type).c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  const MHD_Result result = MHD_queue_response(connection, status, response);
  // Gives up this function's own reference; a queued response is kept by the connection until it
  // is sent.
  MHD_destroy_response(response);
  return result;
}

// An absent header and an empty one both give "". The value is copied, as it belongs to the
// connection.
std::string Header(MHD_Connection *connection, const char *name) {
  const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value != nullptr ? value : "";
}

// scheme://Host of the request, where the Host header is a plain host[:port];
// empty otherwise (a relative location then).
std::string Origin(MHD_Connection *connection, bool tls) {
  const std::string host = Header(connection, MHD_HTTP_HEADER_HOST);
  if (host.empty() || host.size() > 255) return {};
  for (const char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr(".-:[]%_", c) == nullptr)
      return {};
  return (tls ? "https://" : "http://") + host;
}

// A path that climbs out of its folder, or holds a NUL or a backslash.
bool Unsafe(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos)
    return true;
  size_t start = 0;
  while (start <= path.size()) {
    // Without a further slash find gives npos, which min cuts to the path's end; start then moves
    // past the size and the loop ends. Whole segments are compared: "/web/../x" is caught,
    // "/web/a..b" is not.
    const size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Called by libmicrohttpd whenever it has room to send. The offset is ignored because the stream
// is read strictly forward. The lambda lets Take itself suspend the connection, so that the
// decision and the suspension happen inside the hub's call.
ssize_t ReadPage(void *cls, uint64_t, char *buffer, size_t max) {
  auto *holder = static_cast<StreamHolder *>(cls);
  const long n = holder->hub->Take(*holder->stream, reinterpret_cast<uint8_t *>(buffer), max,
                                   holder->connection,
                                   [holder] { MHD_suspend_connection(holder->connection); });
  if (n == -1) return MHD_CONTENT_READER_END_OF_STREAM;
  // Breaks the connection off, so the client sees a cut transfer and not a page that looks
  // complete.
  if (n == -2) return MHD_CONTENT_READER_END_WITH_ERROR;
  return n;
}

// Runs when the last reference to the response goes, whether the page was sent whole or the client
// left early, so the hub hears of the release in both cases.
void FreePage(void *cls) {
  auto *holder = static_cast<StreamHolder *>(cls);
  holder->hub->Released(*holder->stream);
  delete holder;
}

// Called at the end of a request, however it ended. Clearing the pointer matters on a kept-alive
// connection, where Serve takes null as the start of a new request.
void Completed(void *, MHD_Connection *, void **con_cls, MHD_RequestTerminationCode) {
  delete static_cast<Context *>(*con_cls);
  *con_cls = nullptr;
}

}  // namespace

bool ParseListenAddress(const std::string &text, ListenAddress &address) {
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    // "[::1]:8090" has its bracket at 4, so the host is the three characters from 1 and the port
    // starts at 6. The size check turns away "[::1]", which has nothing after the bracket.
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    // A second colon means an IPv6 address without brackets, where the port could not be told from
    // the address.
    if (colon == std::string::npos || text.find(':') != colon) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // At most five digits keep stoul from overflowing: 99999 still converts and is then refused by
  // the range check.
  if (host.empty() || port.empty() || port.size() > 5) return false;
  for (const char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  const unsigned long value = std::stoul(port);
  if (value == 0 || value > 65535) return false;
  in6_addr v6{};
  in_addr v4{};
  // Numeric addresses only; a host name such as "localhost" fails both conversions.
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1 && inet_pton(AF_INET6, host.c_str(), &v6) != 1)
    return false;
  // address is written only here, so it is unchanged after a false.
  address.host = host;
  address.port = static_cast<uint16_t>(value);
  return true;
}

Server::Server(Hub &hub, TlsFiles tls) : hub_(hub), tls_(std::move(tls)) {}

// Does nothing more after an explicit Stop, which leaves the list of listeners empty.
Server::~Server() { Stop(); }

// Has the plain signature HubOptions::resume takes, so the hub handles the connection as an opaque
// pointer. libmicrohttpd allows this call from any thread.
void Server::Resume(void *connection) {
  MHD_resume_connection(static_cast<MHD_Connection *>(connection));
}

namespace {

// Declared ahead because Listen needs its address.
MHD_Result Access(void *cls, MHD_Connection *connection, const char *url, const char *method,
                  const char *, const char *upload_data, size_t *upload_data_size, void **con_cls);

}  // namespace

bool Server::Listen(const ListenAddress &address, Scanner *scanner, std::string &error) {
  auto listener = std::make_unique<Listener>();
  listener->hub = &hub_;
  listener->tls = Tls();
  listener->scanner = scanner;
  // Large enough and aligned for either family; zeroed, so fields not set below stay 0.
  sockaddr_storage storage{};
  const bool v6 = address.host.find(':') != std::string::npos;
  if (v6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(address.port);
    inet_pton(AF_INET6, address.host.c_str(), &a->sin6_addr);
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(address.port);
    inet_pton(AF_INET, address.host.c_str(), &a->sin_addr);
  }
  // Suspending has to be allowed when the daemon starts, or Wait and ReadPage could not park a
  // connection.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  if (v6) flags |= MHD_USE_IPv6;
  if (Tls()) flags |= MHD_USE_TLS;
  if (Tls()) {
    // The options are C varargs: each value must have exactly the type libmicrohttpd reads,
    // unsigned for the limit and the timeout, size_t for the memory, so the constants' types must
    // not change. The socket address takes precedence over the port argument. The key and
    // certificate options belong to TLS daemons, hence the separate call.
    listener->daemon = MHD_start_daemon(
        flags, address.port, nullptr, nullptr, &Access, listener.get(), MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<sockaddr *>(&storage), MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED, &Completed, nullptr,
        MHD_OPTION_HTTPS_MEM_KEY, tls_.key.c_str(), MHD_OPTION_HTTPS_MEM_CERT,
        tls_.certificate.c_str(), MHD_OPTION_END);
  } else {
    listener->daemon = MHD_start_daemon(
        flags, address.port, nullptr, nullptr, &Access, listener.get(), MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<sockaddr *>(&storage), MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED, &Completed, nullptr, MHD_OPTION_END);
  }
  if (listener->daemon == nullptr) {
    error = "cannot listen on " + address.UrlHost() + ":" + std::to_string(address.port) + ": " +
            std::strerror(errno);
    return false;
  }
  // Moving the unique_ptr leaves the Listener at the address the daemon holds. A listener whose
  // daemon did not start never gets here.
  listeners_.push_back(std::move(listener));
  return true;
}

uint16_t Server::BoundPort() const {
  if (listeners_.empty()) return 0;
  const MHD_DaemonInfo *info =
      MHD_get_daemon_info(listeners_.back()->daemon, MHD_DAEMON_INFO_BIND_PORT);
  return info != nullptr ? info->port : 0;
}

void Server::Stop() {
  // The hub has answered every suspended request by now (Hub::Stop); the
  // daemons then close what is left.
  for (auto &listener : listeners_)
    if (listener->daemon != nullptr) MHD_stop_daemon(listener->daemon);
  // Stopping a daemon waits for its polling thread, so no callback uses the Listeners freed here.
  listeners_.clear();
}

namespace {

MHD_Result Handle(Server::Listener &listener, MHD_Connection *connection, std::string_view url,
                  std::string_view method, Context &context);

// The first call comes with the headers alone, the next ones bring pieces of the body, and one
// with size 0 marks its end. After a resume it is called once more with size 0 and so reaches
// Handle again.
MHD_Result Serve(void *cls, MHD_Connection *connection, const char *url, const char *method,
                 const char *upload_data, size_t *upload_data_size, void **con_cls) {
  auto &listener = *static_cast<Server::Listener *>(cls);
  auto *context = static_cast<Context *>(*con_cls);
  if (context == nullptr) {
    context = new Context;
    *con_cls = context;
    // A body announced over the limit is refused before it is read.
    const std::string length = Header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    uint64_t announced = 0;
    // A missing or unreadable length leaves 0 and passes; the body is then counted as it arrives.
    // 65536 is accepted and 65537 refused, as is a number too large for 64 bits.
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
    if ((ec == std::errc() && announced > kMaxBody) || ec == std::errc::result_out_of_range) {
      context->tooLarge = true;
      return Send(connection, MHD_HTTP_CONTENT_TOO_LARGE, "the request body is too large\n");
    }
    return MHD_YES;
  }
  if (*upload_data_size > 0) {
    // Counts what really arrives, since a chunked body announces no length: 65000 bytes held and
    // 1000 more exceed 65536. The piece is marked as consumed either way, and the 413 waits for
    // the end of the upload, because no response can be queued in between.
    if (!context->tooLarge && context->body.size() + *upload_data_size <= kMaxBody)
      context->body.append(upload_data, *upload_data_size);
    else
      context->tooLarge = true;
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (context->tooLarge)
    return Send(connection, MHD_HTTP_CONTENT_TOO_LARGE, "the request body is too large\n");
  return Handle(listener, connection, url, method, *context);
}

// No exception leaves for libmicrohttpd's C: the connection is closed instead.
MHD_Result Access(void *cls, MHD_Connection *connection, const char *url, const char *method,
                  const char *, const char *upload_data, size_t *upload_data_size, void **con_cls) {
  try {
    return Serve(cls, connection, url, method, upload_data, upload_data_size, con_cls);
  } catch (const std::exception &) {
    return MHD_NO;
  }
}

// Turns a filled Waiter into a response: a 200 with a stream becomes a page, a 201 a Location
// without a body, and the rest is sent as text with the waiter's status and type.
MHD_Result Answered(Hub &hub, MHD_Connection *connection, Waiter &waiter) {
  if (waiter.status == 200 && waiter.stream) {
    auto *holder = new StreamHolder{&hub, waiter.stream, connection};
    // The length is not known while the scanner is still delivering, so HTTP/1.1 clients get the
    // page in chunks. From here on the response owns the holder and frees it through FreePage.
    MHD_Response *response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024,
                                                               &ReadPage, holder, &FreePage);
    if (response == nullptr) {
      // Without a response nobody else would call FreePage, and the hub would not learn that the
      // stream is released.
      FreePage(holder);
      return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, waiter.type.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    const MHD_Result result = MHD_queue_response(connection, 200, response);
    MHD_destroy_response(response);
    return result;
  }
  if (waiter.status == 201) {
    MHD_Response *response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    // The job's path alone: a client resolves it against the URL it asked,
    // which a Host header may not give whole (an IPv6 link-local address
    // loses its zone there).
    MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, waiter.location.c_str());
    const MHD_Result result = MHD_queue_response(connection, 201, response);
    MHD_destroy_response(response);
    return result;
  }
  return Send(connection, waiter.status, waiter.body, waiter.type);
}

// Suspends the request and hands it to the hub, which resumes it answered.
template <class Start>
MHD_Result Wait(MHD_Connection *connection, Context &context, Start start) {
  // Stored in the context before anything else, as the call after the resume finds the answer
  // there.
  context.waiter = std::make_shared<Waiter>();
  context.waiter->connection = connection;
  // Must come before start: the hub may answer and resume from another thread at once, and a
  // resume must find the connection suspended.
  MHD_suspend_connection(connection);
  // Runs before Wait returns, so the lambdas may capture Escl's locals by reference.
  start(context.waiter);
  return MHD_YES;
}

// root is the path the client used for this scanner, "/eSCL" or "/eSCL/ID", and rest is what
// follows its slash. Job locations are built on root, so a client stays on the form it started
// with.
MHD_Result Escl(Hub &hub, bool tls, MHD_Connection *connection, Scanner &scanner,
                const std::string &root, std::string_view rest, std::string_view method,
                Context &context) {
  const bool get = method == "GET" || method == "HEAD";
  constexpr std::string_view xml = "text/xml; charset=utf-8";
  if (rest == "ScannerCapabilities") {
    if (!get) return Send(connection, 405, "use GET\n", "text/plain", "GET, HEAD");
    // When Origin is empty this passes "/", a location relative to the host.
    return Send(connection, 200, hub.Capabilities(scanner, Origin(connection, tls) + "/"), xml);
  }
  if (rest == "ScannerStatus") {
    if (!get) return Send(connection, 405, "use GET\n", "text/plain", "GET, HEAD");
    return Send(connection, 200, hub.Status(scanner, root), xml);
  }
  if (rest == "ScanJobs") {
    if (method != "POST") return Send(connection, 405, "use POST\n", "text/plain", "POST");
    ScanRequest request;
    SettingsError error;
    // Checked before the request is suspended, so bad settings are answered at once and never
    // reach the hub.
    if (!ParseScanSettings(context.body, scanner.description, request, error))
      return Send(connection, error.status, error.message + "\n");
    return Wait(connection, context, [&](std::shared_ptr<Waiter> waiter) {
      waiter->location = root + "/";  // the hub adds the job's path
      hub.Post(scanner, request, std::move(waiter));
    });
  }
  constexpr std::string_view jobs = "ScanJobs/";
  if (rest.substr(0, jobs.size()) == jobs) {
    // "ScanJobs/42/NextDocument" gives the id "42" and what "NextDocument". "ScanJobs/42" and
    // "ScanJobs/42/" both leave what empty and mean the job itself.
    std::string_view tail = rest.substr(jobs.size());
    const size_t slash = tail.find('/');
    const std::string_view id = tail.substr(0, slash);
    const std::string_view what = slash == std::string_view::npos ? "" : tail.substr(slash + 1);
    if (what.empty()) {
      if (method != "DELETE") return Send(connection, 405, "use DELETE\n", "text/plain", "DELETE");
      return Wait(connection, context, [&](std::shared_ptr<Waiter> waiter) {
        hub.Delete(scanner, id, std::move(waiter));
      });
    }
    if (what == "NextDocument") {
      // HEAD is not taken here, unlike for the other reads: the answer is a page's stream, which a
      // HEAD has no body to carry.
      if (method != "GET") return Send(connection, 405, "use GET\n", "text/plain", "GET");
      return Wait(connection, context, [&](std::shared_ptr<Waiter> waiter) {
        hub.Next(scanner, id, std::move(waiter));
      });
    }
    if (what == "ScanImageInfo") {
      if (!get) return Send(connection, 405, "use GET\n", "text/plain", "GET, HEAD");
      std::string info;
      // Answered directly by the hub, without suspending the request.
      if (!hub.ImageInfo(scanner, id, root, info)) return Send(connection, 404, "no such job\n");
      return Send(connection, 200, info, xml);
    }
  }
  return Send(connection, 404, "not found\n");
}

// On a scanner's own port, resource names and scanner ids both follow /eSCL/. This tells them
// apart, so "/eSCL/ScannerStatus" means the port's scanner and "/eSCL/ID/ScannerStatus" is still
// looked up by id.
bool EsclResource(std::string_view name) {
  return name == "ScannerCapabilities" || name == "ScannerStatus" || name == "ScanJobs" ||
         name.substr(0, 9) == "ScanJobs/";
}

MHD_Result Handle(Server::Listener &listener, MHD_Connection *connection, std::string_view url,
                  std::string_view method, Context &context) {
  Hub &hub = *listener.hub;
  const bool tls = listener.tls;
  // Comes before the routing, or the resumed request would be posted to the hub a second time.
  if (context.waiter) {
    // Resumed: the hub's answer (resumed only once it is given).
    if (!context.waiter->done) return Send(connection, 503, "no answer yet\n");
    return Answered(hub, connection, *context.waiter);
  }
  if (url.empty() || url.front() != '/' || Unsafe(url))
    return Send(connection, 400, "a path that leaves its folder\n");
  const bool get = method == "GET" || method == "HEAD";
  if (url == "/" || url.substr(0, 5) == "/web/") {
    if (!get) return Send(connection, 405, "use GET\n", "text/plain", "GET, HEAD");
    const WebAsset *asset = FindWebAsset(url);
    if (asset == nullptr) return Send(connection, 404, "not found\n");
    return Send(connection, 200, asset->body, asset->type);
  }
  if (url == "/api/scanners") {
    if (!get) return Send(connection, 405, "use GET\n", "text/plain", "GET, HEAD");
    // Device texts are made ASCII by the hub; anything else is replaced, not thrown.
    return Send(connection, 200,
                hub.Api().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                "application/json");
  }
  constexpr std::string_view escl = "/eSCL/";
  if (url.substr(0, escl.size()) == escl) {
    const std::string_view rest = url.substr(escl.size());
    if (listener.scanner != nullptr && EsclResource(rest))
      return Escl(hub, tls, connection, *listener.scanner, "/eSCL", rest, method, context);
    const size_t slash = rest.find('/');
    // Without a slash after the id the whole rest is looked up, but the next test then leads to
    // the 404: "/eSCL/ID" alone names no resource.
    Scanner *scanner = hub.Find(rest.substr(0, slash));
    if (scanner != nullptr && slash != std::string_view::npos)
      return Escl(hub, tls, connection, *scanner, "/eSCL/" + scanner->id, rest.substr(slash + 1),
                  method, context);
  }
  return Send(connection, 404, "not found\n");
}

}  // namespace

}  // namespace scn::scnd
