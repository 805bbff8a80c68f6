// The relay client: links this machine to the user's other machines
// through the relay server while the user is signed in.
//
// One Relay exists per hub process. Its state is hub state: every method
// runs inside a hub task, under the hub lock, and its own threads reach the
// hub only through the `run` callback.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "js/value.h"

namespace kst::relay {

// What the hub gives the relay.
struct Callbacks {
  // The signed-in account key; empty when nobody is signed in.
  std::function<std::string()> key;
  // Whether this machine has a browser (the hub has seen one).
  std::function<bool()> browser;
  // This machine's host name; empty when it cannot be read.
  std::function<std::string()> host;
  // The state or the request list changed.
  std::function<void()> changed;
  // Writes one hub log line of the given words.
  std::function<void(std::string_view words)> log;
  // Runs a function as a hub task and waits as the hub's Run does.
  std::function<void(std::function<void()>)> run;
};

class Relay {
 public:
  // A relay in the state "off", connected to nothing.
  explicit Relay(Callbacks callbacks);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Catches up with the account key and the browser flag: with no key it
  // stops in the state "off".
  void Refresh();

  // Drops the connection, the key and the channels, and sets the state to
  // `state`, telling the hub when it changed.
  void Stop(std::string state);

  // The link requests of other devices awaiting the user's answer, each
  // {id, host, code}.
  js::Array Requests() const;

  // Records the user's answer to the link request of the machine that
  // `query` names (device id, host name or code): {id, host, allowed}, or
  // an error when no such machine is asking or was answered before.
  Result<js::Object> Answer(const std::string& query, bool allow);

  // {state, code?, devices, requests}, as the hub's status shows it.
  js::Object Status() const;

  const std::string& state() const { return state_; }

 private:
  Callbacks hub_;
  std::string state_ = "off";
  std::string key_;
};

}  // namespace kst::relay
