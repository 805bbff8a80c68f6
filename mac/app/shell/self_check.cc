#include "mac/app/shell/self_check.h"

#include <memory>
#include <thread>

#include "hubclient/stream.h"
#include "mac/app/shell/text.h"
#include "mac/platform/json_lines.h"
#include "mac/platform/system.h"

namespace kst::mac {
namespace {

struct Check {
  CLI& cli;
  SelfCheckOptions options;

  // Step 3 on: make sure a hub answers, list the agents, end.
  void Hub() {
    // A socket file alone proves nothing: a hub that died leaves it
    // behind. Only an accepted connection counts.
    if (HubAnswers(options.socket)) return Wait(nullptr);
    cli.StartHub([this](std::shared_ptr<Child> hub) { Wait(std::move(hub)); });
  }

  void Wait(std::shared_ptr<Child> hub) {
    bool up = false;
    for (int i = 0; i < 100; ++i) {
      if (HubAnswers(options.socket)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    options.print(js::NewObject(
        "hub", js::NewObject("pid", hub ? js::Value(hub->pid()) : js::null,
                             "started", hub != nullptr, "up", up)));
    cli.Agents([this, hub, up](js::Object agents) {
      options.print(js::NewObject("agents", std::move(agents)));
      if (hub && !options.keep_hub) hub->Terminate();
      options.exit(up ? 0 : 1);
    });
  }

  void Connect(std::function<void()> next) {
    cli.ConnectAgents({}, [this, next](js::Object result) {
      options.print(js::NewObject("connect", std::move(result)));
      next();
    });
  }
};

}  // namespace

bool HubAnswers(const std::string& path) {
  return hubclient::Dial(path).has_value();
}

void StartSelfCheck(CLI& cli, SelfCheckOptions options) {
  if (!options.print) options.print = platform::PrintJsonLine;
  if (!options.exit) options.exit = [](int status) { platform::Exit(status); };
  // Lives until the process ends.
  auto* check = new Check{cli, std::move(options)};
  cli.Prepare([check](const Environment& env, const Runtime& runtime) {
    auto path = env.find("PATH");
    check->options.print(js::NewObject(
        "KESTRINE_HOME", check->cli.home(), "PATH",
        path == env.end() ? std::string() : path->second, "runtime",
        js::NewObject("bundled", runtime.bundled, "kst",
                      runtime.kst ? js::Value(*runtime.kst) : js::null)));
    if (runtime.bundled) {
      check->cli.Run(
          {"install-host"}, 180,
          [check](int status, const std::string& out, const std::string& err) {
            check->options.print(js::NewObject(
                "install-host", js::NewObject("err", err, "out", TrimSpace(out),
                                              "status", status)));
            check->Connect([check] { check->Hub(); });
          });
      return;
    }
    check->options.print(js::NewObject(
        "install-host",
        "skipped: not a bundled CLI (a dev build leaves the native host to "
        "your own kst install)"));
    if (check->options.connect) {
      check->Connect([check] { check->Hub(); });
    } else {
      check->Hub();
    }
  });
}

}  // namespace kst::mac
