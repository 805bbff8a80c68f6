// Black-box tests of the self-check modes: the built Kestrine.app, with the
// kst inside it or a fake one, against real hubs in temporary homes.
#include "mac/app/shell/self_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "e2e/hub_process.h"
#include "hubclient/client.h"
#include "hubclient/stream.h"
#include "js/json.h"
#include "mac/app/test_app.h"
#include "paths/paths.h"
#include "testkit/hide_paths.h"
#include "testkit/skip.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SelfCheckTest : public ::testing::Test {
 protected:
  SelfCheckTest() { mkdir(tmp_.Sub("user").c_str(), 0700); }
  // Whatever hub a test left running goes.
  ~SelfCheckTest() override { ShutDownHub(Socket()); }

  std::string Home() const { return tmp_.Sub("home"); }
  std::string Socket() const { return Home() + "/hub.sock"; }

  ProcessResult Run(
      std::vector<std::string> args,
      std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
      std::string program = KestrineProgram()) {
    testkit::KstOptions o;
    o.program = std::move(program);
    o.home = Home();
    o.env = {{"HOME", tmp_.Sub("user")},
             {"KESTRINE_CLI", std::nullopt},
             {"KESTRINE_WORLD", std::nullopt},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"KESTRINE_CLIPBOARD_FILE", Home() + "/clipboard.txt"}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.timeout = std::chrono::seconds(60);
    return testkit::RunKst(std::move(args), o);
  }

  // A fake kst in its own folder, for KESTRINE_CLI; "hub" runs the real
  // one unless `body` says otherwise first.
  std::string FakeKst(const std::string& body) {
    std::string path = tmp_.Write(
        "dev/bin/kst", "#!/bin/sh\n" + body + "\n[ \"$1\" = hub ] && exec '" +
                           testkit::KstPath() + "' hub\nexit 0\n");
    chmod(path.c_str(), 0755);
    return path;
  }

  testkit::TempDir tmp_;
};

TEST(SelfCheckModesTest, RuleChecksPrintTheirCasesAndPass) {
  struct Case {
    std::vector<std::string> args;
    size_t lines;
    std::string first;
  };
  const Case cases[] = {
      {{"--self-check-idle"},
       9,
       R"({"case":"quiet 5 min, nothing open","idle":true,"want":true,"why":"idle for 300s"})"},
      // The idle check wins wherever it stands; "--self-check-idle" is not
      // "--self-check".
      {{"--self-check", "--self-check-idle"},
       9,
       R"({"case":"quiet 5 min, nothing open","idle":true,"want":true,"why":"idle for 300s"})"},
      {{"--self-check-setup-target", "--self-check-idle"},
       9,
       R"({"case":"quiet 5 min, nothing open","idle":true,"want":true,"why":"idle for 300s"})"},
      {{"--self-check-setup-target"},
       15,
       R"({"case":"on the setup window","setup":true,"want":true})"},
  };
  for (const Case& c : cases) {
    testkit::KstOptions o;
    o.program = KestrineProgram();
    // The rule checks wait 300 s whatever the environment says.
    o.env = {{"KESTRINE_IDLE_SECONDS", "5"}};
    ProcessResult r = testkit::RunKst(c.args, o);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), c.lines) << r.out;
    EXPECT_EQ(lines.front(), c.first);
    EXPECT_EQ(lines.back(), R"({"ok":true})");
  }
}

TEST_F(SelfCheckTest, StartsTheBundledHubReportsAndStopsIt) {
  ProcessResult r = Run({"--self-check"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;

  auto first = js::Parse(lines[0]);
  ASSERT_TRUE(first) << lines[0];
  EXPECT_EQ(js::Get(*first, "KESTRINE_HOME").AsString(), Home());
  EXPECT_THAT(js::Get(*first, "PATH").AsString(),
              HasSubstr(tmp_.Sub("user") + "/.local/bin"));
  const std::string kst = BundleDir() + "/Contents/Resources/cli/bin/kst";
  EXPECT_EQ(js::Get(*first, "runtime").AsObject().MarshalJSON(),
            js::NewObject("bundled", true, "kst", kst).MarshalJSON());
  // Sorted keys and escaped slashes, as the system's writer prints them.
  EXPECT_THAT(lines[0], ContainsRegex(R"(^\{"KESTRINE_HOME":"\\/tmp\\/)"));

  // The bundled kst registers the native host and connects the agents
  // without being asked; whatever they answer is reported.
  auto host = js::Parse(lines[1]);
  ASSERT_TRUE(host) << lines[1];
  EXPECT_TRUE(js::Get(*host, "install-host", "status").IsNumber()) << lines[1];
  EXPECT_THAT(
      lines[1],
      ContainsRegex(
          R"(^\{"install-host":\{"err":.*,"out":.*,"status":-?[0-9]+\}\}$)"));
  EXPECT_THAT(lines[2], ContainsRegex(R"(^\{"connect":\{)"));

  auto hub = js::Parse(lines[3]);
  ASSERT_TRUE(hub) << lines[3];
  EXPECT_TRUE(js::Get(*hub, "hub", "pid").IsNumber());
  EXPECT_EQ(lines[3],
            "{\"hub\":{\"pid\":" + js::Stringify(js::Get(*hub, "hub", "pid")) +
                ",\"started\":true,\"up\":true}}");
  EXPECT_THAT(lines[4], ContainsRegex(R"(^\{"agents":\{.*\}\}$)"));

  // The hub it started goes with it.
  EXPECT_TRUE(testkit::WaitUntil([&] { return !HubAnswers(Socket()); }));
  EXPECT_THAT(ReadFile(Home() + "/hub.log").value_or(""),
              HasSubstr("hub listening"));
  const std::string log = ReadFile(Home() + "/mac.log").value_or("");
  EXPECT_THAT(
      log, ContainsRegex("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
                         "[0-9]{2}Z cli: bundled kst " +
                         kst + "\n"));
  EXPECT_THAT(log,
              ContainsRegex("\n[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
                            "[0-9]{2}Z hub: started \\(bundled kst "));
}

TEST_F(SelfCheckTest, KeepHubLeavesTheHubAnswering) {
  ProcessResult r = Run({"--keep-hub", "--self-check"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  auto hub = js::Parse(lines[3]);
  ASSERT_TRUE(hub) << lines[3];
  EXPECT_TRUE(js::Get(*hub, "hub", "started").AsBool());

  auto stream = hubclient::Dial(Socket());
  ASSERT_TRUE(stream) << stream.error().message();
  auto client = hubclient::Client::New(std::move(*stream));
  auto status = client->Request("status");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(js::Get(*status, "pid").AsNumber(),
            js::Get(*hub, "hub", "pid").AsNumber());
}

TEST_F(SelfCheckTest, RunningHubIsUsedAndLeftAlone) {
  e2e::HubProcess running(Home());
  ASSERT_TRUE(running.WaitListening());
  ProcessResult r = Run({"--self-check"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[3], R"({"hub":{"pid":null,"started":false,"up":true}})");
  EXPECT_TRUE(HubAnswers(Socket()));
}

TEST_F(SelfCheckTest, SocketLeftBehindIsNotAHub) {
  // What a hub that died leaves: a socket file nobody listens on.
  mkdir(Home().c_str(), 0700);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", Socket().c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  ASSERT_FALSE(HubAnswers(Socket()));

  ProcessResult r = Run({"--self-check", "--keep-hub"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_THAT(lines[3],
              ContainsRegex(
                  R"(^\{"hub":\{"pid":[0-9]+,"started":true,"up":true\}\}$)"));
  EXPECT_TRUE(HubAnswers(Socket()));
}

TEST_F(SelfCheckTest, KstOutsideTheBundleConnectsAgentsOnlyWhenAsked) {
  const std::string agents =
      R"({"pi":{"found":false,"installed":false,"current":false,"off":false,"command":false},"claude":{"found":true,"installed":true,"current":true,"off":false,"command":true}})";
  const std::string kst = FakeKst(
      "[ \"$1 $2\" = 'agents --connect' ] && { echo 'connecting...'; "
      "echo '{\"skipped\":{},\"connected\":[\"claude\"],\"updated\":[],"
      "\"failed\":{},\"agents\":{}}'; exit 0; }\n"
      "[ \"$1\" = agents ] && { echo '" +
      agents + "'; exit 0; }");
  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"KESTRINE_CLI", tmp_.Sub("dev")}};
  const std::string sorted_agents =
      R"({"agents":{"claude":{"command":true,"current":true,"found":true,"installed":true,"off":false},"pi":{"command":false,"current":false,"found":false,"installed":false,"off":false}}})";
  const std::string skipped =
      R"j({"install-host":"skipped: not a bundled CLI (a dev build leaves the native host to your own kst install)"})j";

  ProcessResult plain = Run({"--self-check"}, env);
  ASSERT_TRUE(plain.exited) << plain.err;
  EXPECT_EQ(plain.exit_code, 0) << plain.out << plain.err;
  std::vector<std::string> lines = SplitLines(plain.out);
  ASSERT_EQ(lines.size(), 4u) << plain.out;
  EXPECT_THAT(lines[0], HasSubstr(R"("runtime":{"bundled":false,"kst":")"));
  EXPECT_THAT(js::Get(*js::Parse(lines[0]), "runtime", "kst").AsString(), kst);
  EXPECT_EQ(lines[1], skipped);
  EXPECT_THAT(lines[2], HasSubstr(R"("started":true,"up":true)"));
  EXPECT_EQ(lines[3], sorted_agents);
  EXPECT_TRUE(testkit::WaitUntil([&] { return !HubAnswers(Socket()); }));

  ProcessResult connected = Run({"--connect", "--self-check"}, env);
  ASSERT_TRUE(connected.exited) << connected.err;
  EXPECT_EQ(connected.exit_code, 0) << connected.out << connected.err;
  lines = SplitLines(connected.out);
  ASSERT_EQ(lines.size(), 5u) << connected.out;
  EXPECT_EQ(lines[1], skipped);
  EXPECT_EQ(
      lines[2],
      R"({"connect":{"agents":{},"connected":["claude"],"failed":{},"skipped":{},"updated":[]}})");
  EXPECT_EQ(lines[4], sorted_agents);
}

TEST_F(SelfCheckTest, NoKstAndNoHubEndsWithOne) {
  // The program outside its bundle finds no kst, and the PATH has none,
  // whatever this machine has installed: the folders the app adds to the
  // PATH where users install programs show empty, and a kst in the
  // system's own is no program.
  std::vector<std::string> hidden = {"/usr/local/bin", "/opt/homebrew/bin"};
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    hidden.push_back(std::string(dir) + "/kst");
  }
  const testkit::HiddenPaths world(hidden);
  if (!world.Unavailable().empty()) KST_SKIP(world.Unavailable());
  const std::string lone = tmp_.Sub("lone/Kestrine");
  std::filesystem::create_directories(tmp_.Sub("lone"));
  std::filesystem::copy_file(KestrineProgram(), lone);
  std::vector<std::string> words(world.Words().begin() + 1,
                                 world.Words().end());
  words.insert(words.end(), {lone, "--self-check"});
  ProcessResult r =
      Run(words, {{"PATH", "/usr/bin:/bin"}}, world.Words().front());
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_THAT(lines[0], HasSubstr(R"("runtime":{"bundled":false,"kst":null})"));
  // `/usr/bin/env kst` starts, and finds nothing to run.
  EXPECT_THAT(lines[2],
              ContainsRegex(
                  R"(^\{"hub":\{"pid":[0-9]+,"started":true,"up":false\}\}$)"));
  EXPECT_EQ(lines[3], R"({"agents":{}})");
}

}  // namespace
}  // namespace kst::mac
