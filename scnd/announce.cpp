#include "announce.h"

namespace scn::scnd {

struct Announcer::State {
  AnnounceOptions options;
};

Announcer::Announcer(AnnounceOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}
Announcer::~Announcer() = default;
void Announcer::Add(const Scanner &) {}
void Announcer::Start() {}

}  // namespace scn::scnd
