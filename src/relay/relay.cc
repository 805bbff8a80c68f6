#include "relay/relay.h"

#include <utility>

namespace kst::relay {

Relay::Relay(Callbacks callbacks) : hub_(std::move(callbacks)) {}

void Relay::Refresh() {
  const std::string key = hub_.key ? hub_.key() : std::string();
  if (key.empty()) {
    Stop("off");
    return;
  }
  // Connecting to the relay server is not built yet: a signed-in machine
  // stays off the relay (its ssh links are unaffected).
}

void Relay::Stop(std::string state) {
  key_.clear();
  if (state == state_) return;
  state_ = std::move(state);
  if (hub_.changed) hub_.changed();
}

js::Array Relay::Requests() const { return {}; }

Result<js::Object> Relay::Answer(const std::string& query, bool) {
  // Without a connection to the relay server nobody can be asking.
  return Failf(
      "no machine {} is asking or was answered before (kst status lists who "
      "is asking)",
      query);
}

js::Object Relay::Status() const {
  // No device identity is loaded before a first connection, so no code.
  return js::NewObject("state", state_, "devices", js::Array{}, "requests",
                       Requests());
}

}  // namespace kst::relay
