/*
 * Registers the scanners given to Add as DNS-SD services with Avahi. Start creates a threaded poll
 * and a client, and from then on the client's state changes drive the work: a running responder
 * makes PublishAll build a record per scanner and commit it in an entry group, and a failed
 * connection makes the client be replaced. A name collision leads to Rename and another attempt.
 * The callbacks share State without a lock, because they run on the poll's thread once it is
 * started. Scanners have to be added before Start, and the destructor stops that thread before it
 * frees the client.
 */
#include "announce.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <vector>

#include "web/assets.h"

namespace scn::scnd {

// The formats are joined in the order offered, so image/jpeg and application/pdf become
// pdl=image/jpeg,application/pdf.
std::vector<std::string> ServiceTxt(const ServiceRecord &r) {
  std::string pdl;
  for (const FormatOffer &format : r.formats) pdl += (pdl.empty() ? "" : ",") + format.mimeType;
  std::vector<std::string> txt = {
      "txtvers=1",
      "vers=2.63",
      "rs=eSCL",
      "ty=" + r.makeAndModel,
      "pdl=" + pdl,
      "cs=color,grayscale,binary",
      std::string("is=") + (r.feeder ? "platen,adf" : "platen"),
      std::string("duplex=") + (r.duplex ? "T" : "F"),
      "UUID=" + r.uuid,
      "adminurl=" + r.adminUrl,
  };
  if (!r.representation.empty()) txt.push_back("representation=" + r.representation);
  // A TXT string holds at most 255 bytes.
  for (std::string &entry : txt)
    if (entry.size() > 255) entry.resize(255);
  return txt;
}

ServiceRecord RecordOf(const Scanner &scanner, const std::string &host, uint16_t mainPort,
                       bool tls) {
  ServiceRecord r;
  r.type = tls ? "_uscans._tcp" : "_uscan._tcp";
  // A DNS-SD instance name holds at most 63 bytes.
  r.name = scanner.name.substr(0, 63);
  // The service itself is on the scanner's own port, while the URLs built below lead to the page
  // on mainPort.
  r.port = scanner.port;
  r.makeAndModel = scanner.description.makeAndModel;
  r.uuid = scanner.description.uuid;
  r.feeder = scanner.description.feeder;
  r.duplex = scanner.description.duplex;
  r.formats = scanner.description.formats;
  const std::string origin =
      std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(mainPort);
  r.adminUrl = origin + "/#" + scanner.id;
  // The scanner's picture, where the page has one.
  for (const char *icon : {"/web/icon.png", "/web/icon.svg"})
    if (r.representation.empty() && FindWebAsset(icon) != nullptr) r.representation = origin + icon;
  return r;
}

struct Announcer::State {
  AnnounceOptions options;
  std::vector<const Scanner *> scanners;
  AvahiThreadedPoll *poll = nullptr;
  AvahiClient *client = nullptr;
  struct Service {
    ServiceRecord record;
    AvahiEntryGroup *group = nullptr;
    State *state = nullptr;
  };
  // Runs parallel to scanners by index. Avahi is given pointers to these elements as callback
  // data, so the vector must not be resized after Start.
  std::vector<Service> services;
  bool told = false;  // the responder's absence said once

  void Note(const std::string &line) {
    if (options.note) options.note(line);
  }

  // Makes the group at the first call and uses it again after a reset. On a collision it calls
  // Rename, which calls it back with the next name, until one is accepted or another error ends
  // the attempt.
  void Publish(Service &service) {
    if (service.group == nullptr) {
      service.group = avahi_entry_group_new(client, &State::GroupChanged, &service);
      if (service.group == nullptr) return;
    }
    const ServiceRecord &r = service.record;
    AvahiStringList *txt = nullptr;
    for (const std::string &entry : ServiceTxt(r)) txt = avahi_string_list_add(txt, entry.c_str());
    const int result = avahi_entry_group_add_service_strlst(
        service.group, AVAHI_IF_UNSPEC, options.protocol, AvahiPublishFlags(0), r.name.c_str(),
        r.type.c_str(), nullptr, nullptr, r.port, txt);
    avahi_string_list_free(txt);
    if (result == AVAHI_ERR_COLLISION) {
      Rename(service);
      return;
    }
    if (result < 0 || avahi_entry_group_commit(service.group) < 0)
      Note("cannot announce " + r.name + ": " + avahi_strerror(avahi_client_errno(client)));
  }

  // Another host has the name: the next of avahi's alternatives.
  void Rename(Service &service) {
    // Avahi counts up: "Scan" becomes "Scan #2", then "Scan #3". The string it returns is the
    // caller's to free, so it is copied into the record first.
    char *other = avahi_alternative_service_name(service.record.name.c_str());
    Note("the name " + service.record.name + " is taken on the network: announced as " + other);
    service.record.name = other;
    avahi_free(other);
    avahi_entry_group_reset(service.group);
    Publish(service);
  }

  static void GroupChanged(AvahiEntryGroup *group, AvahiEntryGroupState state, void *data) {
    auto &service = *static_cast<Service *>(data);
    // Avahi can call this from inside avahi_entry_group_new, before Publish has stored the new
    // group, and Rename needs the pointer.
    service.group = group;
    if (state == AVAHI_ENTRY_GROUP_COLLISION) service.state->Rename(service);
  }

  // Builds the records anew whenever the responder comes up, so a changed host name is picked up.
  // A service renamed earlier starts again from its scanner's own name.
  void PublishAll() {
    const char *host = avahi_client_get_host_name_fqdn(client);
    for (size_t i = 0; i < services.size(); ++i) {
      services[i].record = RecordOf(*scanners[i], host != nullptr ? host : "localhost",
                                    options.mainPort, options.tls);
      Publish(services[i]);
    }
  }

  void ResetAll() {
    for (Service &service : services)
      if (service.group != nullptr) avahi_entry_group_reset(service.group);
  }

  static void ClientChanged(AvahiClient *client, AvahiClientState state, void *data) {
    auto &self = *static_cast<State *>(data);
    // The first call comes from inside avahi_client_new, before the pointer is returned, and
    // PublishAll already needs it.
    self.client = client;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self.PublishAll();
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        self.ResetAll();
        break;
      case AVAHI_CLIENT_CONNECTING:
        if (!self.told)
          self.Note(
              "no mDNS responder (avahi-daemon) answers: the scanners are not announced "
              "until one does; clients reach them by their URLs");
        self.told = true;
        break;
      case AVAHI_CLIENT_FAILURE:
        // The responder went away: its groups with it; a new client waits for
        // it to come back.
        for (Service &service : self.services) service.group = nullptr;
        avahi_client_free(client);
        self.client = nullptr;
        {
          int error = 0;
          self.client = avahi_client_new(avahi_threaded_poll_get(self.poll), AVAHI_CLIENT_NO_FAIL,
                                         &State::ClientChanged, &self, &error);
        }
        break;
    }
  }
};

Announcer::Announcer(AnnounceOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

Announcer::~Announcer() {
  // With the thread stopped no callback can run while the client is freed. The poll goes last
  // because the client still uses it.
  if (state_->poll != nullptr) avahi_threaded_poll_stop(state_->poll);
  // Freeing the client withdraws its groups' services.
  if (state_->client != nullptr) avahi_client_free(state_->client);
  if (state_->poll != nullptr) avahi_threaded_poll_free(state_->poll);
}

// Keeps a pointer, which is read again at each PublishAll, so the scanner must outlive the
// announcer. One added after Start has no service slot and is not announced.
void Announcer::Add(const Scanner &scanner) { state_->scanners.push_back(&scanner); }

void Announcer::Start() {
  State &s = *state_;
  s.services.resize(s.scanners.size());
  for (auto &service : s.services) service.state = &s;
  s.poll = avahi_threaded_poll_new();
  if (s.poll == nullptr) {
    s.Note("no event loop for avahi: the scanners are not announced");
    return;
  }
  int error = 0;
  s.client = avahi_client_new(avahi_threaded_poll_get(s.poll), AVAHI_CLIENT_NO_FAIL,
                              &State::ClientChanged, &s, &error);
  if (s.client == nullptr) {
    s.Note(std::string("no mDNS responder (avahi-daemon, over D-Bus): ") + avahi_strerror(error) +
           "; the scanners are not announced, clients reach them by their URLs");
    avahi_threaded_poll_free(s.poll);
    s.poll = nullptr;
    return;
  }
  // Started last: until here the callbacks run on the calling thread, so the members above are set
  // without a lock.
  avahi_threaded_poll_start(s.poll);
}

}  // namespace scn::scnd
