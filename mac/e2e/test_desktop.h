// The ground every end-to-end test of the app stands on: a short temporary
// home and user folder, the built app run on a world of its own, the logs
// of the app and of the hub, agent sessions registered with a real hub,
// and no hub left running when a test ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/subprocess.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "mac/app/test_app.h"
#include "testkit/testkit.h"

namespace kst::mac {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Generous: the machine is heavily loaded, and a hub may have to start.
inline constexpr std::chrono::seconds kRoadWait{60};

// An agent session: the fake agent process (a `claude` working in its own
// folder), its session id and the label the hub gave it.
struct Agent {
  Subprocess process;
  std::string pid;
  std::string session;
  std::string label;
};

// The state of the app's hub link now, as the app answers when asked (see
// mac/harness/hub_probes.h); an empty object when it does not answer in time.
inline js::Object LinkState(AppProcess& app) {
  const int before = app.Count("hub");
  app.Send(R"({"type": "hub"})");
  if (!testkit::WaitUntil([&] { return app.Count("hub") > before; },
                          kRoadWait)) {
    return js::NewObject();
  }
  return app.All("hub").back();
}

// Whether the app's hub link is connected now.
inline bool LinkConnected(AppProcess& app) {
  return LinkState(app).Get("connected") == js::Value(true);
}

class DesktopTest : public ::testing::Test {
 protected:
  DesktopTest() { std::filesystem::create_directories(User()); }
  // Whatever hub the app started runs on by itself: it goes here, after
  // the test's own processes.
  ~DesktopTest() override { ShutDownHub(Socket()); }

  std::string Home() const { return tmp_.Sub("home"); }
  std::string User() const { return tmp_.Sub("user"); }
  std::string Socket() const { return Home() + "/hub.sock"; }
  std::string MacLog() const {
    return ReadFile(Home() + "/mac.log").value_or("");
  }
  std::string HubLog() const {
    return ReadFile(Home() + "/hub.log").value_or("");
  }

  // Whether the app log, or the hub log, comes to hold at least `n` lines
  // whose words begin with `words`.
  bool WaitMacLog(const std::string& words, int n = 1) {
    return testkit::WaitUntil([&] { return Lines(MacLog(), words) >= n; },
                              kRoadWait);
  }
  bool WaitHubLog(const std::string& words, int n = 1) {
    return testkit::WaitUntil([&] { return Lines(HubLog(), words) >= n; },
                              kRoadWait);
  }

  // Marks the first pick made, so that onboarding is over: the drawer
  // opens for the hub, not the setup window.
  void FinishOnboarding() {
    tmp_.Write("user/Library/Preferences/dev.kestrine.app.json",
               R"({"setup":{"pick":true}})");
  }

  // The app on `world` (the world's JSON text), with `env` on top of the
  // test's environment.
  std::unique_ptr<AppProcess> StartApp(
      const std::string& world = NotesDesktop(), const Env& env = {}) {
    return std::make_unique<AppProcess>(Home(), User(),
                                        tmp_.Write("world.json", world), env);
  }

  // A `claude` working in the folder `name`, registered with the hub on
  // `hub`: its session is labelled "claude · <name>".
  Agent AddAgent(e2e::HubProcess& hub, const std::string& name) {
    std::filesystem::create_directories(work_.Sub(name));
    Agent a{e2e::FakeAgent(work_.Sub(name), 600), "", "", ""};
    a.pid = std::to_string(a.process.pid());
    a.session = "s_" + a.pid;
    auto client = hub.Connect();
    EXPECT_NE(client, nullptr);
    if (client) {
      a.label = js::Str(js::Get(
          e2e::Ask(*client, R"({"id":1,"op":"ensure","pid":)" + a.pid + "}"),
          "label"));
    }
    EXPECT_EQ(a.label, "claude · " + name);
    return a;
  }

  testkit::TempDir tmp_;
  testkit::TempDir work_;
};

}  // namespace kst::mac
