// The built app with the web engine: which engine runs its pages, what
// happens without a browser, and that no browser outlives the app.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "mac/app/test_app.h"
#include "mac/pages_e2e/test_page.h"
#include "testkit/chromium.h"
#include "testkit/listening.h"
#include "testkit/needs_chromium.h"
#include "testkit/outreach.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

class EngineAppTest : public ::testing::Test {
 protected:
  EngineAppTest() : cli_(IdleCli(tmp_)) {
    std::filesystem::create_directories(tmp_.Sub("user"));
  }

  // The app on a world with `extra` members, its environment changed by
  // `env`; no hub is started for it.
  std::unique_ptr<AppProcess> Start(const std::string& extra, Env env = {}) {
    env.emplace_back("KESTRINE_CLI", cli_);
    return std::make_unique<AppProcess>(
        tmp_.Sub("home"), tmp_.Sub("user"),
        tmp_.Write("world.json", "{" + extra + "}"), env);
  }

  testkit::TempDir tmp_;
  std::string cli_;
};

// The processes whose command line names `text`; with `browser_only`,
// only the browser's own (not the shell that keeps it).
std::vector<std::string> ProcessesNaming(const std::string& text,
                                         bool browser_only = false) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline =
        ReadFile(entry.path().string() + "/cmdline").value_or("");
    if (cmdline.find(text) == std::string::npos) continue;
    if (browser_only && cmdline.starts_with("/bin/sh")) continue;
    found.push_back(name);
  }
  return found;
}

TEST_F(EngineAppTest, TheWorldOrTheEnvironmentChoosesTheEngine) {
  KST_NEEDS_CHROMIUM(chromium::Network::kNone);
  struct Case {
    std::string world;
    Env env;
    bool chromium;
    std::string error;  // the webEngineError's message, if one is due
  } cases[] = {
      {"", {}, false, ""},
      {R"("webEngine": "chromium")", {}, true, ""},
      {R"("webEngine": "recording")",
       {{"KESTRINE_WEB_ENGINE", "chromium"}},
       true,
       ""},
      {R"("webEngine": "chromium")",
       {{"KESTRINE_WEB_ENGINE", "recording"}},
       false,
       ""},
      {"",
       {{"KESTRINE_WEB_ENGINE", "webkit"}},
       false,
       R"(KESTRINE_WEB_ENGINE is "webkit"; it takes "chromium" or "recording")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.world + " " + (c.env.empty() ? "" : *c.env[0].second));
    auto app =
        Start(R"("liveEvents": true)" + (c.world.empty() ? "" : ", " + c.world),
              c.env);
    // A request from the drawer page, answered with a script: the
    // recording view prints the script; the engine runs the page, whose
    // own request reaches the app and whose answer comes back into it.
    const std::string answer =
        R"(hostReply(1, {"message":"no app action app:nothing"}, null))";
    if (c.chromium) {
      auto page = PageDriver::Of(*app, "drawer");
      ASSERT_NE(page, nullptr);
      ASSERT_TRUE(page->WaitFor("window.host"));
      EXPECT_EQ(
          js::Str(page->Eval("host.ask('app:nothing').then(() => 'answered',"
                             " e => e.message)")
                      .value_or(js::Value())),
          "no app action app:nothing");
    } else {
      app->Send(R"({"type": "pagePost", "page": "drawer",)"
                R"( "body": {"id": 1, "op": "app:nothing"}})");
      EXPECT_FALSE(app->Wait("pageScript",
                             [&](const js::Object& e) {
                               return js::Str(e.Get("script")) == answer;
                             })
                       .IsNull());
    }
    if (!c.error.empty()) {
      EXPECT_EQ(js::Str(app->Wait("webEngineError").Get("message")), c.error);
    } else {
      EXPECT_EQ(app->Count("webEngineError"), 0);
    }
  }
}

TEST_F(EngineAppTest, AMissingBrowserIsAPlainErrorNotAWait) {
  const std::string exits_at_once =
      tmp_.Write("bin/chromium", "#!/bin/sh\nexit 3\n");
  chmod(exits_at_once.c_str(), 0755);
  // Chromium's words where the system gives it no sandbox.
  const std::string no_sandbox =
      tmp_.Write("bin/no-sandbox",
                 "#!/bin/sh\necho '[1:1:FATAL:zygote_host_impl_linux.cc(127)] "
                 "No usable sandbox!' >&2\nexit 1\n");
  chmod(no_sandbox.c_str(), 0755);
  // A system that allows no user namespaces: the browser gets no network
  // of its own, and does not start.
  std::filesystem::create_directories(tmp_.Sub("no-namespaces"));
  const bool unshare =
      testkit::UnshareWithoutNamespaces(tmp_.Sub("no-namespaces"));
  struct Case {
    Env env;
    std::string error;
  } cases[] = {
      {{{"KESTRINE_CHROMIUM", "/nonexistent/chromium"}},
       R"(chromium not found: KESTRINE_CHROMIUM names "/nonexistent/chromium", which is not a program)"},
      {{{"KESTRINE_CHROMIUM", std::nullopt}, {"PATH", tmp_.Sub("nothing")}},
       "chromium not found: neither chromium nor chromium-browser is on the "
       "PATH (install it, or name it in KESTRINE_CHROMIUM)"},
      {{{"KESTRINE_CHROMIUM", exits_at_once}},
       "chromium (" + exits_at_once +
           ") ended before it was ready (exit status 3)"},
      {{{"KESTRINE_CHROMIUM", no_sandbox}},
       "chromium (" + no_sandbox +
           ") ended before it was ready (exit status 1), saying:\n"
           "[1:1:FATAL:zygote_host_impl_linux.cc(127)] No usable sandbox!"},
      {{{"PATH", tmp_.Sub("no-namespaces") + ":" + GetEnvText("PATH")}},
       testkit::RefusalWithoutNamespaces()},
  };
  // The browsers that would start, but end before they are ready, get
  // that far only where the app's browser can have a network of its own.
  const bool isolates = static_cast<bool>(chromium::CanHaveOwnNetwork());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.error.starts_with("chromium: cannot run") &&
        (!unshare || testkit::HeadlessChromium::Program().empty())) {
      continue;
    }
    if (c.error.find(") ended before it was ready") != std::string::npos &&
        !isolates) {
      continue;
    }
    Env env = c.env;
    env.emplace_back("KESTRINE_WEB_ENGINE", "chromium");
    auto app = Start(R"("liveEvents": true)", env);
    const js::Object error = app->Wait("webEngineError");
    EXPECT_EQ(js::Str(error.Get("message")), c.error);
    EXPECT_EQ(js::Str(error.Get("page")), "drawer");
    // The app goes on: it still answers.
    app->Send(R"({"type": "hub"})");
    EXPECT_FALSE(app->Wait("hub").IsNull());
  }
}

TEST_F(EngineAppTest, NoBrowserOutlivesTheApp) {
  KST_NEEDS_CHROMIUM(chromium::Network::kNone);
  auto app = Start(R"("webEngine": "chromium")");
  const js::Object ready = app->Wait("webEngine");
  const std::string profile = js::Str(ready.Get("profile"));
  ASSERT_FALSE(profile.empty());
  EXPECT_FALSE(ProcessesNaming(profile).empty());
  auto page = PageDriver::Of(*app, "drawer");
  ASSERT_NE(page, nullptr);

  app.reset();  // killed outright, with no chance to clean up
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        return ProcessesNaming(profile).empty() &&
               !std::filesystem::exists(profile);
      },
      std::chrono::seconds(30)))
      << "left running: " << ProcessesNaming(profile).size();
}

// Nothing but the app reaches its browser: no process of the browser
// listens on a TCP port while the app runs its pages, which the tests
// drive through the app itself.
TEST_F(EngineAppTest, TheBrowserListensOnNoPort) {
  KST_NEEDS_CHROMIUM(chromium::Network::kNone);
  auto app = Start(R"("webEngine": "chromium", "liveEvents": true)");
  auto page = PageDriver::Of(*app, "drawer");
  ASSERT_NE(page, nullptr);
  Result<js::Value> two = page->Eval("1 + 1");
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(js::Stringify(*two), "2");
  const std::string profile = js::Str(app->Wait("webEngine").Get("profile"));
  const std::vector<pid_t> browser =
      testkit::ProcessesAndSessionsNaming("--user-data-dir=" + profile);
  ASSERT_GE(browser.size(), 2u);  // the browser and its helpers
  EXPECT_EQ(testkit::ListeningPorts(browser), std::vector<int>{});
  // Nor does the browser leave a port's address in its profile.
  EXPECT_FALSE(std::filesystem::exists(profile + "/DevToolsActivePort"));
}

// The app's pages reach no network, whatever they try: WebRTC's STUN and
// TURN requests and an HTTP request to another address of this machine
// never arrive, since the browser (and each of its helpers) lives in a
// network of its own that holds nothing but a loopback that is down, and
// holds no privilege that could change that. The pages still load from
// the app's files, and the bridge still answers.
TEST_F(EngineAppTest, ItsPagesReachNoNetwork) {
  KST_NEEDS_CHROMIUM(chromium::Network::kNone);
  using testkit::Listener;
  const Listener udp(Listener::Kind::kUdp);
  const Listener http(Listener::Kind::kTcp);
  auto app = Start(R"("webEngine": "chromium", "liveEvents": true)");
  auto page = PageDriver::Of(*app, "drawer");
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->WaitFor("window.host"));
  Result<js::Value> tried = page->Eval(testkit::OutreachScript(udp, http));
  ASSERT_TRUE(tried) << tried.error().message();
  EXPECT_EQ(js::Str(*tried), "failed");

  const std::string profile = js::Str(app->Wait("webEngine").Get("profile"));
  const std::vector<std::string> browser = ProcessesNaming(profile, true);
  ASSERT_FALSE(browser.empty());
  auto network = [](const std::string& pid) {
    return std::filesystem::read_symlink("/proc/" + pid + "/ns/net").string();
  };
  auto users = [](const std::string& pid) {
    return std::filesystem::read_symlink("/proc/" + pid + "/ns/user").string();
  };
  for (const std::string& pid : browser) {
    SCOPED_TRACE(pid);
    EXPECT_NE(network(pid), network("self"));
    // Nor does it hold a privilege over this system: it is in a user
    // namespace of its own, or (root's in a chroot) holds no capability.
    if (users(pid) == users("self")) {
      const std::string status =
          ReadFile("/proc/" + pid + "/status").value_or("");
      EXPECT_NE(status.find("\nCapEff:\t0000000000000000\n"), std::string::npos)
          << status;
    }
    // Its interfaces: the two heading lines, then the loopback alone.
    const std::string dev = ReadFile("/proc/" + pid + "/net/dev").value_or("");
    EXPECT_EQ(std::count(dev.begin(), dev.end(), '\n'), 3) << dev;
    EXPECT_NE(dev.find(" lo:"), std::string::npos) << dev;
    // And it is down: no address (an up loopback has ::1), no route.
    EXPECT_EQ(ReadFile("/proc/" + pid + "/net/if_inet6").value_or("?"), "");
    const std::string routes =
        ReadFile("/proc/" + pid + "/net/route").value_or("?");
    EXPECT_LE(std::count(routes.begin(), routes.end(), '\n'), 1) << routes;
  }

  EXPECT_EQ(js::Str(page->Eval("host.ask('app:nothing').then(() => "
                               "'answered', e => e.message)")
                        .value_or(js::Value())),
            "no app action app:nothing");
  EXPECT_FALSE(udp.Heard());
  EXPECT_FALSE(http.Heard());
}

TEST_F(EngineAppTest, ABrowserThatGoesIsAPlainErrorToo) {
  KST_NEEDS_CHROMIUM(chromium::Network::kNone);
  auto app = Start(R"("webEngine": "chromium", "liveEvents": true)");
  const std::string profile = js::Str(app->Wait("webEngine").Get("profile"));
  ASSERT_FALSE(profile.empty());
  for (const std::string& pid : ProcessesNaming(profile, true)) {
    kill(std::stoi(pid), SIGKILL);
  }
  const js::Object error = app->Wait("webEngineError", [](const js::Object& e) {
    return js::Str(e.Get("page")) == "drawer";
  });
  EXPECT_EQ(js::Str(error.Get("message")),
            "chromium let go of the page: the browser ended");
  // The app goes on, and its keeper cleared the browser's profile away.
  app->Send(R"({"type": "hub"})");
  EXPECT_FALSE(app->Wait("hub").IsNull());
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return !std::filesystem::exists(profile); }));
}

}  // namespace
}  // namespace kst::mac
