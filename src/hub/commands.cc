#include "hub/commands.h"

#include <fmt/format.h>

#include <utility>

#include "hub/hub.h"
#include "js/json.h"

namespace kst::hub {

Status CheckAddress(const js::Value& url) {
  if (!url.IsString() || url.AsString().size() <= kMaxAddress) return {};
  return Failf("the address is too long ({} bytes; at most {})",
               url.AsString().size(), kMaxAddress);
}

task::Future StartCmd(Hub& hub, const ConnRef& c, const std::string& cmd,
                      js::Object args, task::Runtime::Duration limit) {
  task::Future f;
  if (c->gone) {
    // Nothing could ever answer it.
    f.Settle(Fail(LinkDown(*c)));
    return f;
  }
  const std::string id = fmt::format("c{}", ++hub.commands.counter);
  // The time-out runs as a task: an answer taken first has removed the
  // entry and settled the future, and the first settle wins.
  task::Timer timer = hub.rt.After(limit, [&hub, id, f, cmd] {
    hub.AssertHeld();
    hub.commands.pending.erase(id);
    f.Settle(Failf("browser did not answer {}", js::QuoteString(cmd)));
  });
  hub.commands.pending[id] = BrowserCmd{f, timer, c};

  js::Object push = js::NewObject("type", "cmd", "cmdId", id, "cmd", cmd);
  const bool handed_over = args.Unshared();
  for (const std::string& key : args.Keys()) {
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
  if (!c.host.empty()) return fmt::format("the link to {} went down", c.host);
  return "the browser disconnected";
}

void EndCommandsOf(Hub& hub, const ConnRef& c, const Error& error) {
  auto& pending = hub.commands.pending;
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->second.conn != c) {
      ++it;
      continue;
    }
    BrowserCmd cmd = std::move(it->second);
    it = pending.erase(it);
    cmd.timer.Stop();
    cmd.f.Settle(Fail(error));
  }
}

}  // namespace kst::hub
