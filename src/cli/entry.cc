#include "cli/entry.h"

#include <signal.h>

#include <string>
#include <vector>

#include "account/module.h"
#include "cli/commands.h"
#include "cli/terminal_text.h"
#include "clierr/clierr.h"
#include "format/module.h"
#include "hook/module.h"
#include "hub/ops.h"
#include "integrations/server.h"
#include "narrate/module.h"
#include "paths/paths.h"
#include "ref/module.h"
#include "ref/opt_out.h"
#include "relay/module.h"
#include "share/module.h"
#include "snaptext/module.h"

namespace kst::cli {

void RegisterModules() {
  paths::RegisterModule();
  hub::RegisterModule();
  format::RegisterModule();
  hook::RegisterModule();
  narrate::RegisterModule();
  ref::RegisterModule();
  snaptext::RegisterModule();
  relay::RegisterModule();
  account::RegisterModule();
  share::RegisterModule();
  cli::RegisterModule();
}

int Finish(const Status& result, std::FILE* err) {
  if (result) return 0;
  const Error& e = result.error();
  if (clierr::IsFailed(e)) {
    // The command has said all it has to say.
  } else if (clierr::IsPlain(e)) {
    // Advice the command wrote for people, which may span lines.
    Print(err, e.message() + "\n");
  } else {
    // An error may carry what a page, a server or a linked machine said:
    // it is one line, whatever they put in it.
    PrintLine(err, "kst: " + e.message());
  }
  return 1;
}

int Bridge(std::FILE* err) {
  // Only the bridge reads the registry: every other run would build the
  // exports of every package for nothing, before its command even started.
  RegisterModules();
  Status served = integrations::Serve(0, 1);
  if (served) return 0;
  PrintLine(err, served.error().message());
  return 1;
}

int Main(int argc, char** argv) {
  // A reader that goes away (a closed pipe, a dropped socket) is an error
  // to handle where it happens, never a reason to die.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!words.empty() && words[0] == "__bridge") return Bridge(stderr);
  // Setting the variable once is an opt-out for good, whatever the
  // command; the bridge only mirrors a caller's environment. The agent's
  // hook keeps to its own time limit, which a home disk that stalls would
  // hold it past in the marker's write: the variable alone keeps counting
  // off for it, and for the hub it starts, whose start makes the marker.
  const bool hook = !words.empty() && words[0] == "hook";
  if (ref::EnvCountsOff() && !hook) ref::OptOut();
  Status result = Dispatch(words);
  std::fflush(stdout);
  return Finish(result, stderr);
}

}  // namespace kst::cli
