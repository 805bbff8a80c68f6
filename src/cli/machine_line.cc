/*
 * Turns one machine object into a phrase by comparing its state with the known ones in turn. Some
 * phrases are fixed, others take in the message, session count, host or url; a prefix such as
 * "kst: " is the caller's to add.
 */
#include "cli/machine_line.h"

namespace kst::cli {

std::string MachineLine(const js::Value& machine) {
  // A missing or non-string state becomes empty text, matches no branch and ends as "not linked".
  const js::Value& state_value = js::Get(machine, "state");
  const std::string state =
      state_value.IsString() ? state_value.AsString() : std::string();
  if (state == "error") return js::Str(js::Get(machine, "message"));
  if (state == "hooking") return "hooking up its agents…";
  if (state == "connected") {
    return "connected · " + js::Str(js::Get(machine, "sessions")) +
           " session(s)";
  }
  if (state == "connecting") return "connecting over ssh…";
  if (state == "installing") {
    return "installing kestrine on " + js::Str(js::Get(machine, "host")) + "…";
  }
  if (state == "reconnecting") return "reconnecting…";
  if (state == "tailscale_check") {
    return "waiting for you to approve this Mac in Tailscale: " +
           js::Str(js::Get(machine, "url"));
  }
  return "not linked";
}

}  // namespace kst::cli
