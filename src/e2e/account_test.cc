// Black-box tests of signing in: the real `kst hub` and the real account
// commands in a temporary home, against an accounts server on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/file.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "js/strings.h"
#include "testkit/accounts_server.h"
#include "testkit/http_server.h"
#include "testkit/line_client.h"
#include "testkit/relay_server.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

class SignInDaemonTest : public ::testing::Test {
 protected:
  std::vector<std::pair<std::string, std::optional<std::string>>> Env() {
    // Signed in, the hub dials the relay: never the real one.
    return {{"KESTRINE_ACCOUNTS_URL", url_},
            {"KESTRINE_RELAY_URL", "ws://" + testkit::RefusingUrl().substr(7)},
            {"KESTRINE_NO_COUNTS", "1"},
            {"KESTRINE_NO_BROWSER", "1"}};
  }
  ProcessResult Kst(std::vector<std::string> args) {
    testkit::KstOptions options;
    options.home = home_.path();
    options.env = Env();
    return testkit::RunKst(std::move(args), options);
  }

  // Optional so that a test can take the server down.
  std::optional<testkit::AccountsServer> server_{std::in_place};
  testkit::AccountsServer& accounts_ = *server_;
  const std::string url_ = server_->url();
  testkit::TempDir home_;
};

TEST_F(SignInDaemonTest, TheBrowserSignsInThroughTheHubAndHearsOfIt) {
  HubProcess hub(home_.path(), Env());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  auto browser = hub.Connect();
  Ask(*browser, R"({"id":1,"op":"hello","role":"browser"})");
  auto client = hub.Connect();

  const js::Value started = Ask(*client, R"({"id":1,"op":"login_start"})");
  ASSERT_EQ(accounts_.Devices().size(), 1u) << js::Stringify(started);
  const std::string code = accounts_.Devices()[0].user_code;
  EXPECT_EQ(js::Stringify(started),
            R"({"state":"pending","userCode":")" + code +
                R"(","verificationUrl":")" + accounts_.url() +
                "/device?code=" + code + R"(","error":null})");
  EXPECT_EQ(accounts_.Devices()[0].client, "kestrine in Chrome");
  EXPECT_EQ(Ask(*client, R"({"id":2,"op":"login_status"})"), started);
  EXPECT_EQ(js::Get(Ask(*client, R"({"id":3,"op":"login_start"})"), "userCode"),
            js::Value(code));
  EXPECT_EQ(accounts_.Devices().size(), 1u);

  // The user confirms in the browser: the hub polls, stores the key, and
  // the browser is told.
  accounts_.SetProfile("acct_e2e", "Ada", "github");
  ASSERT_TRUE(accounts_.Confirm(
      code, {.claims = {.sub = "acct_e2e", .email = "ada@example.com"}}));
  EXPECT_EQ(js::Stringify(browser->ReadUntil("type", "account_changed")),
            R"({"type":"account_changed"})");
  EXPECT_EQ(js::Get(Ask(*client, R"({"id":4,"op":"login_status"})"), "state"),
            js::Value("done"));
  EXPECT_EQ(
      js::Stringify(Ask(*client, R"({"id":5,"op":"account"})")),
      R"({"signedIn":true,"account":true,"email":"ada@example.com","name":"Ada","provider":"github","lifetimes":["1d","7d","30d","never"],"defaultLifetime":"7d"})");
  EXPECT_TRUE(hub.WaitLogLine("signed in acct_e2e")) << hub.Log();

  // The command line sees the same account in the same home.
  ProcessResult whoami = Kst({"whoami"});
  EXPECT_EQ(whoami.exit_code, 0) << whoami.err;
  EXPECT_TRUE(
      whoami.out.starts_with("account:   Ada <ada@example.com> (GitHub)\n"))
      << whoami.out;

  // A sign-in started and given up: no code is left, nothing is pushed.
  Ask(*client, R"({"id":6,"op":"login_start","client":"Arc"})");
  EXPECT_EQ(accounts_.Devices().size(), 2u);
  EXPECT_EQ(js::Stringify(Ask(*client, R"({"id":7,"op":"login_cancel"})")),
            R"({"state":"none"})");
  EXPECT_EQ(js::Stringify(Ask(*client, R"({"id":8,"op":"login_status"})")),
            R"({"state":"none"})");

  // Signing out through the hub tells the browser too.
  EXPECT_EQ(js::Stringify(Ask(*client, R"({"id":9,"op":"logout"})")),
            R"({"email":"ada@example.com","revoked":true})");
  EXPECT_EQ(js::Stringify(browser->ReadUntil("type", "account_changed")),
            R"({"type":"account_changed"})");
  EXPECT_FALSE(std::filesystem::exists(home_.Sub("account-key")));
  EXPECT_EQ(js::Get(Ask(*client, R"({"id":10,"op":"account"})"), "signedIn"),
            js::Value(false));
}

TEST_F(SignInDaemonTest, CommandLineSignInWithTheServerComingAndGoing) {
  // kst login against the local server: the code, the link, then who.
  ProcessResult login;
  std::thread run([&] { login = Kst({"login", "--no-browser"}); });
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return !accounts_.http().Requests("/v1/device/token").empty(); }));
  const std::string code = accounts_.Devices().at(0).user_code;
  ASSERT_TRUE(accounts_.Confirm(
      code, {.claims = {.sub = "acct_cli", .email = "cli@example.com"},
             .name = "Cli User",
             .provider = "google"}));
  run.join();
  EXPECT_EQ(login.exit_code, 0) << login.err;
  EXPECT_EQ(login.out,
            "First copy your one-time code: " + code + "\nOpen " +
                accounts_.url() + "/device?code=" + code +
                " in your browser to sign in and confirm it.\n"
                "Waiting for confirmation… (Ctrl-C to cancel)\n\n"
                "Signed in as Cli User <cli@example.com> via Google.\n");

  // A hub started now reads that key.
  HubProcess hub(home_.path(), Env());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  auto client = hub.Connect();
  EXPECT_EQ(
      js::Get(Ask(*client, R"({"id":1,"op":"account","fresh":true})"), "email"),
      js::Value("cli@example.com"));

  // The server goes down: whoami still answers from the key, logout still
  // signs out.
  server_.reset();
  ProcessResult whoami = Kst({"whoami"});
  EXPECT_EQ(whoami.exit_code, 0) << whoami.err;
  EXPECT_TRUE(whoami.out.starts_with("account:   cli@example.com\n"))
      << whoami.out;
  EXPECT_TRUE(
      whoami.out.ends_with("\n\n(couldn't check with the server: can't reach " +
                           url_ + " (ECONNREFUSED))\n"))
      << whoami.out;
  ProcessResult logout = Kst({"logout"});
  EXPECT_EQ(logout.exit_code, 0) << logout.err;
  EXPECT_TRUE(logout.out.starts_with(
      "Signed out of cli@example.com.\nThe key is deleted from this computer "
      "(the server couldn't be reached;"))
      << logout.out;
  EXPECT_FALSE(std::filesystem::exists(home_.Sub("account-key")));
  EXPECT_EQ(js::Get(Ask(*client, R"({"id":2,"op":"account"})"), "signedIn"),
            js::Value(false));
}

TEST_F(SignInDaemonTest, TheRelayFollowsTheAccountThroughTheHub) {
  // Signed in at start: the relay connects with the stored key.
  const std::string first = accounts_.MintKey({.sub = "acct_relay"});
  home_.Write("account-key", first + "\n");
  testkit::RelayServer relay;
  relay.AddKey(first, "acct_relay");
  auto env = Env();
  env.push_back({"KESTRINE_RELAY_URL", relay.Url()});
  HubProcess hub(home_.path(), env);
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  ASSERT_TRUE(relay.WaitFor([](auto& r) { return r.Devices().size() == 1; }))
      << hub.Log();
  auto client = hub.Connect();

  // Signed out through the hub: the relay lets go.
  Ask(*client, R"({"id":1,"op":"logout"})");
  EXPECT_TRUE(relay.WaitFor([](auto& r) { return r.Devices().empty(); }))
      << hub.Log();
  const size_t attempts = relay.Attempts().size();

  // Signed in again through the hub: the relay dials with the new key.
  Ask(*client, R"({"id":2,"op":"login_start"})");
  ASSERT_EQ(accounts_.Devices().size(), 1u);
  ASSERT_TRUE(accounts_.Confirm(accounts_.Devices()[0].user_code,
                                {.claims = {.sub = "acct_relay"}}));
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return js::Get(Ask(*client, R"({"id":3,"op":"login_status"})"), "state") ==
           js::Value("done");
  }));
  const std::string second =
      js::Trim(ReadFile(home_.Sub("account-key")).value_or(""));
  EXPECT_NE(second, first);
  EXPECT_TRUE(relay.WaitFor([&](auto& r) {
    const std::vector<std::string> all = r.Attempts();
    return all.size() > attempts && all.back() == "Bearer " + second;
  })) << hub.Log();
}

}  // namespace
}  // namespace kst::e2e
