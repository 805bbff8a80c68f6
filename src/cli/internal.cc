#include "cli/internal.h"

#include <fmt/format.h>

#include <utility>

#include "cli/commands.h"
#include "cli/version.h"
#include "cli/with_hub.h"
#include "hook/hook.h"
#include "hub/hub.h"
#include "hubclient/hub_gone.h"
#include "native/host.h"
#include "paths/paths.h"
#include "uplink/uplink.h"

namespace kst::cli {

Status HelpCmd(const Opts&) {
  fmt::print("{}\n", HelpText());
  return {};
}

Status VersionCmd(const Opts&) {
  fmt::print("{}\n", KstVersion());
  return {};
}

Status HookCmd(const Opts& o) {
  if (o.Has("--start")) hook::RegisterSession();
  hook::Run(o.Value("--format").value_or("claude"));
}

Status NativeCmd(const Opts&) { native::Run(); }

Status UplinkCmd(const Opts&) {
  uplink::SetVersion(KstVersion());
  return uplink::RunStdio();
}

Status HubCmd(const Opts&) {
  // The hub runs the uplink itself over the relay's channels.
  uplink::SetVersion(KstVersion());
  hub::HubOptions options;
  // The environment names the home once, here; the hub is told it.
  options.home = paths::Home();
  options.socket = paths::Socket();
  options.version = KstVersion();
  options.uplink = uplink::Run;
  const hub::Logger log = options.log;
  Status ran;
  {
    hub::Hub daemon(std::move(options));
    ran = daemon.Run();
  }
  // What it logged last ("hub already running") before the process ends.
  (void)log.Flush();
  return ran;
}

Status StopCmd(const Opts&) {
  return WithHub([](hubclient::Client& hub) -> Status {
    Result<js::Value> stopped = hub.Request("shutdown");
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    // The hub ends a moment after its answer. Returning only once it has
    // gone lets the next command start the next hub, rather than reach
    // this one on its way out.
    if (!hubclient::AwaitHubGone(hub)) {
      return Failf(
          "the kestrine hub said it would stop but still runs (see {})",
          paths::HubLog());
    }
    return {};
  });
}

}  // namespace kst::cli
