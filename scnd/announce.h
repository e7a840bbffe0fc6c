// DNS-SD announcements of the scanners through the machine's mDNS responder
// (Avahi, over D-Bus with avahi-client): _uscan._tcp (or _uscans._tcp) per
// scanner, on its own port, where it is at /eSCL. Without a responder scnd
// serves all the same and says so once; one that comes later is used then.
#pragma once

#include <avahi-common/address.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hub.h"

namespace scn::scnd {

// One scanner's service as announced.
struct ServiceRecord {
  std::string type;  // _uscan._tcp or _uscans._tcp
  std::string name;
  uint16_t port = 0;
  std::string makeAndModel, uuid, adminUrl, representation;
  bool feeder = false, duplex = false;
  std::vector<FormatOffer> formats;
};
// host: the name the responder announces this machine by (host.local).
ServiceRecord RecordOf(const Scanner &scanner, const std::string &host, uint16_t mainPort,
                       bool tls);
// The TXT strings ("key=value") eSCL's clients read.
std::vector<std::string> ServiceTxt(const ServiceRecord &record);

struct AnnounceOptions {
  bool tls = false;                               // _uscans._tcp instead of _uscan._tcp
  uint16_t mainPort = 0;                          // the port of the page (adminurl)
  AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;    // the families scnd listens on
  std::function<void(const std::string &)> note;  // no responder, a name taken
};

class Announcer {
 public:
  explicit Announcer(AnnounceOptions options);
  ~Announcer();  // the services withdrawn
  Announcer(const Announcer &) = delete;
  Announcer &operator=(const Announcer &) = delete;
  void Add(const Scanner &scanner);
  void Start();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace scn::scnd
