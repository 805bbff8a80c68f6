/*
 * Sends commands as pushes and ties each to a future in the pending table. StartCmd registers the
 * command and then sends it; the future settles by an answer, the time limit or EndCommandsOf.
 */
#include "hub/commands.h"

#include <fmt/format.h>

#include <utility>

#include "hub/hub.h"
#include "js/json.h"

namespace kst::hub {

Status CheckAddress(const js::Value& url) {
  // Counts bytes, not characters: 65536 pass, 65537 fail.
  if (!url.IsString() || url.AsString().size() <= kMaxAddress) return {};
  return Failf("the address is too long ({} bytes; at most {})",
               url.AsString().size(), kMaxAddress);
}

task::Future StartCmd(Hub& hub, const ConnRef& c, const std::string& cmd,
                      js::Object args, task::Runtime::Duration limit) {
  if (c->gone) {
    // Nothing could ever answer it.
    task::Future f;
    f.Settle(Fail(LinkDown(*c)));
    return f;
  }
  // Registered before sending, as the push carries the new id.
  auto [id, f] = hub.commands.pending.Ask(
      hub, c, limit, Failf("browser did not answer {}", js::QuoteString(cmd)));

  js::Object push = js::NewObject("type", "cmd", "cmdId", id, "cmd", cmd);
  const bool handed_over = args.Unshared();
  for (const std::string& key : args.Keys()) {
    // An argument named like a fixed key overwrites it in place: "type" set to "x" sends "x"
    // instead of "cmd", still as the first key.
    push.Set(key, handed_over ? args.Take(key) : args.Get(key));
  }
  hub.Send(*c, push);
  return f;
}

task::Runtime::Awaited AskBrowser(Hub& hub, const ConnRef& c,
                                  const std::string& cmd, js::Object args,
                                  task::Runtime::Duration limit) {
  return hub.rt.Await(StartCmd(hub, c, cmd, std::move(args), limit));
}

std::string LinkDown(const Conn& c) {
  // A non-empty host marks a linked machine's connection.
  if (!c.host.empty()) return fmt::format("the link to {} went down", c.host);
  return "the browser disconnected";
}

void EndCommandsOf(Hub& hub, const ConnRef& c, const Error& error) {
  hub.commands.pending.EndAllOf(c, std::unexpected(error));
}

}  // namespace kst::hub
