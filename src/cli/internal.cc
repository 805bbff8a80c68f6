#include "cli/internal.h"

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/version.h"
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
  return Fail("the hub is not built into this kst yet");
}

}  // namespace kst::cli
