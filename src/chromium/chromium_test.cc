#include "chromium/chromium.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "chromium/user_namespaces.h"
#include "js/json.h"
#include "testkit/listening.h"
#include "testkit/needs_chromium.h"
#include "testkit/outreach.h"
#include "testkit/skip.h"
#include "testkit/testkit.h"

namespace kst::chromium {
namespace {

using namespace std::chrono_literals;

bool Has(const std::vector<std::string>& flags, const std::string& flag) {
  return std::ranges::find(flags, flag) != flags.end();
}

TEST(FlagsTest, APipeAlwaysAPortOnlyWhenAskedAndTheSandboxButForRoot) {
  struct Case {
    bool root;
    bool port;
  };
  for (const Case c :
       {Case{false, false}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(std::string(c.root ? "root" : "user") +
                 (c.port ? " port" : ""));
    Options o;
    o.devtools_port = c.port;
    o.args = {"--lang=en"};
    const std::vector<std::string> flags = Flags(o, "/p", c.root);
    EXPECT_TRUE(Has(flags, "--remote-debugging-pipe"));
    EXPECT_TRUE(Has(flags, "--user-data-dir=/p"));
    EXPECT_TRUE(Has(flags, "--proxy-server=http://127.0.0.1:9"));
    EXPECT_EQ(Has(flags, "--no-sandbox"), c.root);
    EXPECT_EQ(Has(flags, "--remote-debugging-port=0"), c.port);
    EXPECT_EQ(Has(flags, "--remote-debugging-address=127.0.0.1"), c.port);
    EXPECT_EQ(flags.back(), "--lang=en");
  }
}

// Each test that starts a real browser says which (KST_NEEDS_CHROMIUM);
// the others run wherever there is a shell.
class BrowserTest : public ::testing::Test {};

// The browser answers over its pipe and listens on no port, its helpers
// neither; with the tests' option it does listen, where it says, which
// shows the check finds a port when there is one. Each goes with its
// profile.
TEST_F(BrowserTest, ThePipeAloneReachesItUnlessATestAsksForAPort) {
  KST_NEEDS_CHROMIUM(Network::kNone);
  for (const bool port : {false, true}) {
    SCOPED_TRACE(port ? "with a port" : "pipe only");
    Options o;
    if (port) o.network = Network::kLoopback;
    o.devtools_port = port;
    auto browser = Browser::Start(o);
    ASSERT_TRUE(browser) << browser.error().message();
    const std::string profile = (*browser)->profile();
    struct stat st{};
    ASSERT_EQ(stat(profile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    Result<js::Value> targets =
        (*browser)->devtools().Call("Target.getTargets", js::Value(), 10s);
    ASSERT_TRUE(targets) << targets.error().message();
    EXPECT_TRUE(js::Get(*targets, "targetInfos").IsArray());

    const std::vector<pid_t> processes =
        testkit::ProcessesAndSessionsNaming("--user-data-dir=" + profile);
    EXPECT_GE(processes.size(), 2u);
    const std::vector<int> listening = testkit::ListeningPorts(processes);
    if (port) {
      EXPECT_EQ(listening, std::vector<int>{(*browser)->port()});
    } else {
      EXPECT_EQ((*browser)->port(), 0);
      EXPECT_TRUE(listening.empty()) << listening[0];
    }
    browser->reset();
    EXPECT_FALSE(std::filesystem::exists(profile));
    EXPECT_TRUE(
        testkit::ProcessesAndSessionsNaming("--user-data-dir=" + profile)
            .empty());
  }
}

// The environment of process `pid`, one "NAME=value" each.
std::vector<std::string> EnvironOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> env;
  for (std::string e; std::getline(in, e, '\0');) env.push_back(e);
  return env;
}

// The browser and its helpers keep their files in a home inside the
// profile, the XDG folders unset, whatever the user's are; a HOME in the
// options wins.
TEST_F(BrowserTest, ItsHomeIsItsOwnUnlessTheOptionsNameOne) {
  KST_NEEDS_CHROMIUM(Network::kNone);
  testkit::TempDir tmp;
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "HOME named" : "its own");
    Options o;
    if (named) o.env = {{"HOME", tmp.path()}};
    auto browser = Browser::Start(o);
    ASSERT_TRUE(browser) << browser.error().message();
    const std::string profile = (*browser)->profile();
    const std::string home = named ? tmp.path() : profile + "/home";
    const std::vector<pid_t> processes =
        testkit::ProcessesAndSessionsNaming("--user-data-dir=" + profile);
    ASSERT_GE(processes.size(), 2u);
    // The shell and the browser name its home; helpers started with a
    // trimmed environment may name none, but never another.
    int homed = 0;
    for (const pid_t pid : processes) {
      for (const std::string& e : EnvironOf(pid)) {
        if (e.starts_with("HOME=")) {
          EXPECT_EQ(e, "HOME=" + home) << pid;
          ++homed;
        }
        EXPECT_FALSE(e.starts_with("XDG_CONFIG_HOME=") ||
                     e.starts_with("XDG_DATA_HOME=") ||
                     e.starts_with("XDG_CACHE_HOME=") ||
                     e.starts_with("XDG_STATE_HOME="))
            << pid << ": " << e;
      }
    }
    EXPECT_GE(homed, 2);
  }
}

TEST_F(BrowserTest, ABrowserThatCannotStartIsAPlainError) {
  testkit::TempDir tmp;
  const std::string exits = tmp.Write("bin/chromium", "#!/bin/sh\nexit 3\n");
  chmod(exits.c_str(), 0755);
  // What Chromium says where it finds no sandbox, after a line of noise
  // and with a page's control characters in it.
  const std::string says =
      tmp.Write("bin/says",
                "#!/bin/sh\nprintf "
                "'noise\\n\\n[1:1:FATAL:zygote_host_impl_linux.cc(127)] "
                "No usable sandbox! \\033]0;owned\\007\\n\\n' >&2\nexit 1\n");
  chmod(says.c_str(), 0755);
  // Where no user namespace may be made, a user's Chromium has no sandbox,
  // and the error says why, which its own words do not.
  std::string sandbox_cause;
  if (std::optional<std::string> none = NoUserNamespace();
      none && geteuid() != 0) {
    sandbox_cause =
        "\nIts sandbox needs a user namespace, and none may be made: " + *none;
  }
  struct Case {
    std::optional<std::string> chromium;
    std::string want;
  } cases[] = {
      {"/nonexistent/chromium",
       R"(chromium not found: KESTRINE_CHROMIUM names "/nonexistent/chromium", which is not a program)"},
      {exits,
       "chromium (" + exits + ") ended before it was ready (exit status 3)"},
      {says, "chromium (" + says +
                 ") ended before it was ready (exit status 1), saying:\n"
                 "noise\n\n[1:1:FATAL:zygote_host_impl_linux.cc(127)] No "
                 "usable sandbox! \xEF\xBF\xBD]0;owned\xEF\xBF\xBD" +
                 sandbox_cause},
  };
  for (const Case& c : cases) {
    const EnvChange change{"KESTRINE_CHROMIUM", c.chromium};
    OverrideEnv(std::span(&change, 1));
    // On the loopback, so that no network of its own is needed first and
    // this runs where none may be had.
    Options loopback;
    loopback.network = Network::kLoopback;
    auto browser = Browser::Start(loopback);
    ASSERT_FALSE(browser);
    EXPECT_EQ(browser.error().message(), c.want);
  }
  const EnvChange back{"KESTRINE_CHROMIUM", std::nullopt};
  OverrideEnv(std::span(&back, 1));
}

TEST(LastLinesTest, TheLastWholeLinesEachMadeOneLine) {
  // 30 numbered lines of 103 bytes each: past the bound, which then
  // begins inside a line.
  auto line = [](int i) {
    return (i < 10 ? "0" : "") + std::to_string(i) + std::string(100, 'x') +
           "\n";
  };
  std::string many;
  for (int i = 0; i < 30; ++i) many += line(i);
  std::string kept;  // the whole lines that fit into the bound's end
  for (int i = 30 - static_cast<int>(kLastWordsBound) / 103; i < 30; ++i) {
    kept += line(i);
  }
  kept.pop_back();
  const std::string longest(kLastWordsBound + 10, 'y');
  struct Case {
    std::string name, said, want;
  } cases[] = {
      {"nothing", "", ""},
      {"blank lines only", "\n  \n\t\n", ""},
      {"one line", "No usable sandbox!\n", "No usable sandbox!"},
      {"blank lines around kept inside", "\n\na\n\nb\n\n", "a\n\nb"},
      // Each a U+FFFD, a carriage return inside a line among them; one
      // that ends a line goes with it.
      {"controls", "a\x1b[2J\rb\xc2\x9b\r\nc\r\n",
       "a\xEF\xBF\xBD[2J\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\nc"},
      {"past the bound: whole lines from its end", many, kept},
      {"one line longer than the bound: its end", "z" + longest,
       longest.substr(longest.size() - kLastWordsBound)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LastLines(c.said), c.want) << c.name;
  }
}

// A page of the browser, opened on about:blank: its session.
std::string OpenPage(devtools::Client& client) {
  Result<js::Value> target = client.Call(
      "Target.createTarget", js::NewObject("url", "about:blank"), 10s);
  EXPECT_TRUE(target) << target.error().message();
  if (!target) return {};
  Result<js::Value> attached = client.Call(
      "Target.attachToTarget",
      js::NewObject("targetId", js::Get(*target, "targetId"), "flatten", true),
      10s);
  EXPECT_TRUE(attached) << attached.error().message();
  return attached ? js::Str(js::Get(*attached, "sessionId")) : std::string();
}

// A page of a browser without network sends nothing anywhere: not the
// STUN and TURN requests WebRTC makes of the servers a page names, not an
// HTTP request, even to another address of this machine. The same page in
// a browser on the loopback, started after it, is heard (WebRTC's UDP goes
// past the proxy): the page without network had at least that long. Both
// let WebRTC use the loopback, which it leaves out by default: where the
// loopback is the machine's only network (a container without one,
// unshare --net), the browser on it would otherwise send nothing either.
TEST_F(BrowserTest, APageOfABrowserWithoutNetworkReachesNothing) {
  KST_NEEDS_CHROMIUM(Network::kNone);
  using testkit::Listener;
  const Listener http(Listener::Kind::kTcp);
  const Listener unheard(Listener::Kind::kUdp);
  const Listener heard(Listener::Kind::kUdp);
  for (const Listener* listener : {&http, &unheard, &heard}) {
    if (listener->port() == 0) {
      KST_SKIP("no loopback to listen on here (" + listener->error() + ")");
    }
  }
  if (const std::optional<std::string> why = heard.Unreachable()) {
    KST_SKIP("the loopback carries nothing here, as where it is down (" + *why +
             ")");
  }
  const std::vector<std::string> loopback_too = {
      "--allow-loopback-in-peer-connection"};
  Options none;
  none.network = Network::kNone;
  none.args = loopback_too;
  auto isolated = Browser::Start(none);
  ASSERT_TRUE(isolated) << isolated.error().message();
  const std::string page = OpenPage((*isolated)->devtools());
  Result<js::Value> tried = devtools::EvaluateValue(
      (*isolated)->devtools(), testkit::OutreachScript(unheard, http), 30s,
      false, page);
  ASSERT_TRUE(tried) << tried.error().message();
  EXPECT_EQ(js::Str(*tried), "failed");

  Options loopback;
  loopback.network = Network::kLoopback;
  loopback.args = loopback_too;
  auto open = Browser::Start(loopback);
  ASSERT_TRUE(open) << open.error().message();
  const std::string other = OpenPage((*open)->devtools());
  tried = devtools::EvaluateValue((*open)->devtools(),
                                  testkit::OutreachScript(heard, http), 30s,
                                  false, other);
  ASSERT_TRUE(tried) << tried.error().message();
  EXPECT_TRUE(testkit::WaitUntil([&] { return heard.Heard(); }, 30s))
      << "the page of the browser on the loopback sent nothing to "
      << heard.address() << " in 30 s, so the test cannot tell that the "
      << "other would have been heard";

  EXPECT_FALSE(unheard.Heard());
  EXPECT_FALSE(http.Heard());
  // The page itself was there all along and answers.
  tried = devtools::EvaluateValue((*isolated)->devtools(),
                                  "outreach.connectionState", 10s, false, page);
  ASSERT_TRUE(tried) << tried.error().message();
  EXPECT_EQ(js::Str(*tried), "new");
}

// Where the system gives no network namespace, the browser does not start,
// and the error names the cause; no profile is made. Here the refusal is
// the kernel's own, in a user namespace that may make no more (or, in a
// chroot, where none may be made at all).
TEST_F(BrowserTest, WithoutANetworkOfItsOwnTheBrowserDoesNotStart) {
  if (const Result<std::string> program = Program(); !program) {
    KST_SKIP(program.error().message());
  }
  testkit::TempDir tmp;
  std::filesystem::create_directories(tmp.Sub("bin"));
  std::filesystem::create_directories(tmp.Sub("profiles"));
  if (!testkit::UnshareWithoutNamespaces(tmp.Sub("bin"))) {
    KST_SKIP("unshare or setpriv (util-linux) is not installed");
  }
  const std::optional<std::string> path = GetEnv("PATH");
  const std::optional<std::string> profiles = GetEnv("TMPDIR");
  const EnvChange changes[] = {
      {"PATH", tmp.Sub("bin") + ":" + path.value_or("")},
      {"TMPDIR", tmp.Sub("profiles")}};
  OverrideEnv(changes);
  auto browser = Browser::Start({});
  const Status can = CanHaveOwnNetwork();
  const EnvChange back[] = {{"PATH", path}, {"TMPDIR", profiles}};
  OverrideEnv(back);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Sub("profiles")));
  ASSERT_FALSE(browser);
  EXPECT_EQ(browser.error().message(), testkit::RefusalWithoutNamespaces());
  ASSERT_FALSE(can);
  EXPECT_EQ(can.error().message(), browser.error().message());
}

}  // namespace
}  // namespace kst::chromium
