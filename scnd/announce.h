// DNS-SD announcements of the scanners through the machine's mDNS responder.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hub.h"

namespace scn::scnd {

struct AnnounceOptions {
  bool tls = false;                               // _uscans._tcp instead of _uscan._tcp
  uint16_t mainPort = 0;                          // the port of the page (adminurl)
  std::function<void(const std::string &)> note;  // said once: no responder, a name taken
};

class Announcer {
 public:
  explicit Announcer(AnnounceOptions options);
  ~Announcer();
  Announcer(const Announcer &) = delete;
  Announcer &operator=(const Announcer &) = delete;
  void Add(const Scanner &scanner);
  void Start();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace scn::scnd
