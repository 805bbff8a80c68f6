/*
 * Asks the hub for its status and turns the JSON reply into lines for standard output. StatusLines
 * builds the lines from the reply alone, without contacting the hub or printing, so the text can
 * be checked without either. The counts come first, then browsers, machines, the relay with its
 * link requests, and sessions. StatusCmd makes the request and hands the finished lines to
 * PrintLines.
 */
#include "cli/status_cmd.h"

#include <fmt/format.h>

#include <utility>

#include "cli/machine_line.h"
#include "cli/terminal_text.h"
#include "cli/with_hub.h"
#include "format/lines.h"

namespace kst::cli {
namespace {

size_t Count(const js::Value& v) {
  return v.IsArray() ? v.AsArray().size() : 0;
}

// The relay line's text for a state, or nothing for a state that shows no
// line ("off", or anything unknown).
std::optional<std::string> RelayState(const js::Value& relay) {
  const js::Value& state = js::Get(relay, "state");
  // A reply without a relay ends here too, as its state is then no string; the comparisons below
  // need one.
  if (!state.IsString()) return std::nullopt;
  if (state.AsString() == "up") {
    return fmt::format(
        "on · {} other machine(s) on your account · this machine's code {}",
        Count(js::Get(relay, "devices")), js::Str(js::Get(relay, "code")));
  }
  if (state.AsString() == "connecting") return "connecting…";
  if (state.AsString() == "down") return "reconnecting…";
  return std::nullopt;
}

}  // namespace

format::Lines StatusLines(const js::Value& reply) {
  format::Lines out;
  const js::Value& browsers = js::Get(reply, "browsers");
  const js::Value& sessions = js::Get(reply, "sessions");
  out.push_back(
      fmt::format("hub pid {} · {} browser(s) · {} session(s) · {} pick(s)",
                  js::Str(js::Get(reply, "pid")), Count(browsers),
                  Count(sessions), js::Str(js::Get(reply, "picks"))));
  for (const js::Value& b : js::Arr(browsers)) {
    if (js::Truthy(js::Get(b, "uplink"))) {
      out.emplace_back("  linked to a browser on another machine");
    } else {
      out.push_back(fmt::format("  browser {}: {} assigned tab(s)",
                                js::Str(js::Get(b, "id")),
                                js::Str(js::Get(b, "tabs"))));
    }
  }
  for (const js::Value& m : js::Arr(js::Get(reply, "machines"))) {
    out.push_back(fmt::format("  machine {}: {}", js::Str(js::Get(m, "host")),
                              MachineLine(m)));
  }
  const js::Value& relay = js::Get(reply, "relay");
  if (std::optional<std::string> state = RelayState(relay)) {
    out.push_back("  remote sessions: " + *state);
  }
  // Requests, and the linksFull notice below, print whatever the relay's state is, even when
  // RelayState gave no line.
  for (const js::Value& r : js::Arr(js::Get(relay, "requests"))) {
    const std::string host = js::Str(js::Get(r, "host"));
    out.push_back(fmt::format(
        "  {} wants to pick from this browser (code {}): Allow or Deny in "
        "the browser, or kst allow / kst deny {}",
        host, js::Str(js::Get(r, "code")), host));
  }
  // A full links.json turns new machines away until the user makes room:
  // the hub's words say how.
  if (const js::Value& full = js::Get(relay, "linksFull"); full.IsObject()) {
    out.push_back("  " + js::Str(js::Get(full, "message")));
  }
  for (const js::Value& s : js::Arr(sessions)) {
    format::Lines lines = format::Session(s);
    // Only the first line is indented here; further lines from format::Session, such as the quoted
    // prompt, must bring their own indent. front and back need at least one line.
    lines.front() = "  " + lines.front();
    if (js::Truthy(js::Get(s, "watchers"))) {
      // The mark ends the session's last line, so with a prompt it follows the prompt, not the
      // label.
      lines.back() += "  · plugin connected";
    }
    for (std::string& line : lines) out.push_back(std::move(line));
  }
  return out;
}

Status StatusCmd(const Opts&) {
  return WithHub([](hubclient::Client& hub) -> Status {
    Result<js::Value> reply = hub.Request("status");
    // A failed request returns its error before anything is printed.
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Sessions' labels and prompts, and hosts, are other machines' words.
    PrintLines(stdout, StatusLines(*reply));
    return {};
  });
}

}  // namespace kst::cli
