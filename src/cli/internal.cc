#include "cli/internal.h"

#include <utility>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/version.h"
#include "hub/hub.h"
#include "native/host.h"

namespace kst::cli {

Status HelpCmd(const Opts&) {
  fmt::print("{}\n", HelpText());
  return {};
}

Status VersionCmd(const Opts&) {
  fmt::print("{}\n", KstVersion());
  return {};
}

Status HookCmd(const Opts&) {
  // Until the agent hook is built in, a prompt passes through untouched.
  return {};
}

Status NativeCmd(const Opts&) { native::Run(); }

Status HubCmd(const Opts&) {
  hub::HubOptions options;
  options.version = KstVersion();
  hub::Hub daemon(std::move(options));
  return daemon.Run();
}

}  // namespace kst::cli
