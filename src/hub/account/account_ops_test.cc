#include "hub/account/account_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "account/fake_poll_clock.h"
#include "account/key.h"
#include "hub/test_conns.h"
#include "js/json.h"
#include "paths/paths.h"
#include "testkit/accounts_server.h"

namespace kst::hub {
namespace {

using testkit::HttpReply;

class AccountOpsTest : public ::testing::Test {
 protected:
  AccountOpsTest() {
    HubOptions options;
    options.poll_clock = &clock_;
    t_.emplace(OpTable{}, std::move(options));
  }
  // Whatever poll a test leaves waiting, the hub's end cancels it.

  TestHub& t() { return *t_; }
  // A line connection that the hub takes for `role`.
  TestConn As(const std::string& role) { return ConnectAs(t(), role); }

  js::Value Request(testkit::LineClient& c, const std::string& request) {
    return hub::Ask(c, request);
  }
  std::string AskText(testkit::LineClient& c, const std::string& request) {
    return js::Stringify(Request(c, request));
  }
  std::string Sign(const testkit::KeyClaims& claims = {}) {
    const std::string key = server_.MintKey(claims);
    EXPECT_TRUE(account::SaveKey(key));
    return key;
  }
  bool Logged(const std::string& part) {
    return !t().log().Lines(part).empty();
  }
  // None of `secrets` (keys, sign-in codes) appears in the hub's log.
  void ExpectUnlogged(const std::vector<std::string>& secrets) {
    const std::string log = t().log().Text();
    EXPECT_FALSE(log.empty());
    for (const std::string& secret : secrets) {
      ASSERT_GE(secret.size(), 6u);
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
    }
  }
  bool KeyStored() { return std::filesystem::exists(paths::KeyFile()); }
  size_t Count(std::string_view path) {
    return server_.http().Requests(path).size();
  }
  // The next line that comes to `c`, which must be the push
  // account_changed; a test sends nothing on `c` meanwhile.
  void ExpectPush(testkit::LineClient& c) {
    EXPECT_EQ(c.ReadLine().value_or("<none>"), R"({"type":"account_changed"})");
  }
  // Nothing was pushed to `c` before the reply to a new request.
  void ExpectNoPush(testkit::LineClient& c) {
    c.Send(R"({"id":"quiet","op":"login_status"})");
    const js::Value next = c.ReadValue();
    EXPECT_EQ(js::Get(next, "replyTo"), js::Value("quiet"))
        << js::Stringify(next);
  }

  double now_ = testkit::NowSeconds();
  testkit::AccountsServer server_;
  testkit::TempDir home_;
  testkit::ScopedEnv home_env_{"KESTRINE_HOME", home_.path()};
  testkit::ScopedEnv url_env_{"KESTRINE_ACCOUNTS_URL", server_.url()};
  testkit::ScopedEnv counts_env_{"KESTRINE_NO_COUNTS", "1"};
  account::FakePollClock clock_;
  std::optional<TestHub> t_;
};

const std::string kSignedOut =
    R"("lifetimes":["1d","7d","30d","never"],"defaultLifetime":"7d")";

TEST_F(AccountOpsTest, SignedOutStateAndAPendingCode) {
  auto c = t().Connect();
  for (const char* request : {R"({"id":1,"op":"account"})",
                              R"({"id":1,"op":"account","fresh":"yes"})"}) {
    EXPECT_EQ(
        AskText(*c, request),
        R"({"replyTo":1,"result":{"signedIn":false,"expired":false,"email":"",)" +
            kSignedOut + R"(,"login":null}})");
  }
  EXPECT_EQ(AskText(*c, R"({"id":2,"op":"login_status"})"),
            R"({"replyTo":2,"result":{"state":"none"}})");
  EXPECT_EQ(AskText(*c, R"({"id":3,"op":"login_cancel"})"),
            R"({"replyTo":3,"result":{"state":"none"}})");

  // An expired key of the server: signed out, said so, with its e-mail.
  Sign({.email = "old@example.com", .iat = now_ - 7200, .exp = now_ - 60});
  EXPECT_EQ(
      AskText(*c, R"({"id":4,"op":"account"})"),
      R"({"replyTo":4,"result":{"signedIn":false,"expired":true,"email":"old@example.com",)" +
          kSignedOut + R"(,"login":null}})");
  // A key of another server is no account key at all.
  Sign({.email = "x@example.com", .iss = "http://127.0.0.1:1"});
  EXPECT_EQ(
      AskText(*c, R"({"id":5,"op":"account"})"),
      R"({"replyTo":5,"result":{"signedIn":false,"expired":false,"email":"",)" +
          kSignedOut + R"(,"login":null}})");

  // A failed app sign-in shows its error and no code, and is not pending.
  t().Task([&] {
    t().hub().AssertHeld();
    auto login = std::make_shared<Login>();
    login->state = "error";
    login->err = "denied";
    login->app = account::AppSignIn{};
    t().hub().account.login = login;
  });
  EXPECT_EQ(AskText(*c, R"({"id":8,"op":"login_status"})"),
            R"({"replyTo":8,"result":{"state":"error","error":"denied"}})");
  EXPECT_EQ(
      js::Get(Request(*c, R"({"id":9,"op":"account"})"), "result", "login"),
      js::Value(js::null));
}

TEST_F(AccountOpsTest, DeviceCodeSignInThroughTheHub) {
  TestConn browser = As("browser");
  auto c = t().Connect();
  clock_.Hold(true);

  // Without the menu-bar app a provider still gets a device code.
  const js::Value started =
      Request(*c, R"({"id":1,"op":"login_start","provider":"github"})");
  ASSERT_EQ(server_.Devices().size(), 1u);
  const testkit::StartedDevice device = server_.Devices()[0];
  EXPECT_EQ(js::Stringify(started),
            R"({"replyTo":1,"result":{"state":"pending","userCode":")" +
                device.user_code + R"(","verificationUrl":")" + server_.url() +
                "/device?code=" + device.user_code + R"(","error":null}})");
  EXPECT_EQ(device.client, "kestrine in Chrome");

  // Asked again within the code's lifetime: the same code, no new one.
  EXPECT_EQ(
      js::Get(Request(*c, R"({"id":2,"op":"login_start","client":"Arc"})"),
              "result", "userCode"),
      js::Value(device.user_code));
  EXPECT_EQ(Count("/v1/device"), 1u);
  // While it waits the account says so.
  EXPECT_EQ(js::Stringify(js::Get(Request(*c, R"({"id":3,"op":"account"})"),
                                  "result", "login")),
            js::Stringify(js::Get(started, "result")));

  // The user confirms: stored, announced to the browser, then the desktop.
  TestConn desktop = As("desktop");
  server_.SetProfile("acct_9", "Ada", "google");
  ASSERT_TRUE(server_.Confirm(
      device.user_code,
      {.claims = {.sub = "acct_9", .email = "ada@example.com"}}));
  clock_.Hold(false);
  ExpectPush(*browser.client);
  ExpectPush(*desktop.client);
  EXPECT_EQ(account::ReadKey(account::LoadKey(), account::NowMs()).sub,
            "acct_9");
  EXPECT_EQ(AskText(*c, R"({"id":4,"op":"login_status"})"),
            R"({"replyTo":4,"result":{"state":"done","userCode":")" +
                device.user_code + R"(","verificationUrl":")" + server_.url() +
                "/device?code=" + device.user_code + R"(","error":null}})");
  EXPECT_TRUE(testkit::WaitUntil([&] { return Logged("signed in acct_9"); }));
  EXPECT_EQ(
      AskText(*c, R"({"id":5,"op":"account"})"),
      R"({"replyTo":5,"result":{"signedIn":true,"account":true,"email":"ada@example.com","name":"Ada","provider":"google",)" +
          kSignedOut + "}}");

  // Done is not pending: a new start asks for a new code, named as asked.
  clock_.Hold(true);
  Request(*c, R"({"id":6,"op":"login_start","client":"Arc"})");
  ASSERT_EQ(server_.Devices().size(), 2u);
  EXPECT_EQ(server_.Devices()[1].client, "Arc");
  // Denied in the browser: the error is shown and announced.
  ASSERT_TRUE(server_.Deny(server_.Devices()[1].user_code));
  clock_.Hold(false);
  ExpectPush(*browser.client);
  EXPECT_EQ(js::Get(Request(*c, R"({"id":7,"op":"login_status"})"), "result",
                    "error"),
            js::Value("the sign-in was denied in the browser"));
  ExpectUnlogged({device.user_code, device.device_code,
                  server_.Devices()[1].user_code,
                  server_.Devices()[1].device_code, account::LoadKey()});
}

TEST_F(AccountOpsTest, CancelAndFailedStarts) {
  TestConn browser = As("browser");
  auto c = t().Connect();
  clock_.Hold(true);
  Request(*c, R"({"id":1,"op":"login_start"})");
  std::shared_ptr<task::OneShot> cancel;
  t().Task([&] {
    t().hub().AssertHeld();
    cancel = t().hub().account.login->cancel;
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return !clock_.Waits().empty(); }));

  EXPECT_EQ(AskText(*c, R"({"id":2,"op":"login_cancel"})"),
            R"({"replyTo":2,"result":{"state":"none"}})");
  EXPECT_TRUE(cancel->Fired());
  EXPECT_EQ(AskText(*c, R"({"id":3,"op":"login_status"})"),
            R"({"replyTo":3,"result":{"state":"none"}})");
  // The poll ended without a word to anyone, and asked nothing more.
  ExpectNoPush(*browser.client);
  EXPECT_EQ(Count("/v1/device/token"), 0u);

  // A refused start is the op's error; the sign-in before it stays.
  Request(*c, R"({"id":4,"op":"login_start"})");
  t().Task([&] {
    t().hub().AssertHeld();
    t().hub().account.login->expires_at = 0;  // lapsed
  });
  server_.http().Queue("POST", "/v1/device",
                       HttpReply::Error(503, "maintenance", "come back later"));
  EXPECT_EQ(AskText(*c, R"({"id":5,"op":"login_start"})"),
            R"({"replyTo":5,"error":"come back later","code":"maintenance",)"
            R"("data":{"code":"maintenance","message":"come back later"}})");
  EXPECT_EQ(js::Get(Request(*c, R"({"id":6,"op":"login_status"})"), "result",
                    "userCode"),
            js::Value(server_.Devices().back().user_code));
}

TEST_F(AccountOpsTest, AppSignInWithTheMenuBarApp) {
  auto c = t().Connect();
  clock_.Hold(true);
  // A device code waits; then the app asks for its own sign-in.
  Request(*c, R"({"id":1,"op":"login_start"})");
  std::shared_ptr<task::OneShot> poll;
  t().Task([&] {
    t().hub().AssertHeld();
    poll = t().hub().account.login->cancel;
  });
  TestConn desktop = As("desktop");
  const js::Value started = js::Get(
      Request(*c, R"({"id":2,"op":"login_start","app":true})"), "result");
  EXPECT_TRUE(poll->Fired());
  EXPECT_EQ(js::Obj(started).Keys(),
            (std::vector<std::string>{"state", "error", "url"}));
  EXPECT_EQ(js::Get(started, "state"), js::Value("pending"));
  const std::string url = js::Str(js::Get(started, "url"));
  ASSERT_TRUE(url.starts_with(server_.url() + "/app/signin?challenge="));
  const size_t at = url.find("challenge=") + 10;
  const std::string challenge = url.substr(at, url.find('&', at) - at);
  const std::string state = url.substr(url.find("&state=") + 7);

  // A link of another sign-in is refused; this one stays pending.
  EXPECT_EQ(
      AskText(*c, R"({"id":3,"op":"login_finish","code":"x","state":"other"})"),
      R"({"replyTo":3,"error":"that sign-in link isn't the one Kestrine started"})");
  EXPECT_EQ(
      AskText(*c, R"({"id":4,"op":"login_finish","state":")" + state + R"("})"),
      R"({"replyTo":4,"error":"that sign-in link isn't the one Kestrine started"})");
  EXPECT_EQ(js::Get(Request(*c, R"({"id":5,"op":"login_status"})"), "result",
                    "state"),
            js::Value("pending"));

  // The exchange works: done, stored, announced.
  const std::string code = server_.AppCode(
      challenge, {.claims = {.sub = "acct_app", .email = "app@example.com"}});
  EXPECT_EQ(AskText(*c, R"({"id":6,"op":"login_finish","code":")" + code +
                            R"(","state":")" + state + R"("})"),
            R"({"replyTo":6,"result":{"state":"done","error":null}})");
  ExpectPush(*desktop.client);
  EXPECT_EQ(account::ReadKey(account::LoadKey(), account::NowMs()).sub,
            "acct_app");
  EXPECT_TRUE(Logged("signed in acct_app"));
  // Done: nothing waits any more.
  EXPECT_EQ(
      AskText(*c, R"({"id":7,"op":"login_finish","code":")" + code +
                      R"(","state":")" + state + R"("})"),
      R"({"replyTo":7,"error":"no sign-in is waiting; start it again from Kestrine"})");

  // A code the server refuses: the error, shown and announced.
  const js::Value again =
      js::Get(Request(*c, R"({"id":8,"op":"login_start","provider":"google"})"),
              "result");
  const std::string url2 = js::Str(js::Get(again, "url"));
  EXPECT_TRUE(url2.starts_with(server_.url() + "/auth/google?next=")) << url2;
  const std::string state2 = url2.substr(url2.find("%26state%3D") + 11);
  EXPECT_EQ(
      AskText(*c, R"({"id":9,"op":"login_finish","code":"bogus","state":")" +
                      state2 + R"("})"),
      R"({"replyTo":9,"error":"that code or verifier is not valid","code":"invalid_grant",)"
      R"("data":{"code":"invalid_grant","message":"that code or verifier is not valid"}})");
  ExpectPush(*desktop.client);
  EXPECT_EQ(
      AskText(*c, R"({"id":10,"op":"login_status"})"),
      R"({"replyTo":10,"result":{"state":"error","error":"that code or verifier is not valid"}})");

  // Past its ten minutes a sign-in is no longer waiting.
  Request(*c, R"({"id":11,"op":"login_start","app":true})");
  t().Task([&] {
    t().hub().AssertHeld();
    t().hub().account.login->expires_at = Now() - 1;
  });
  EXPECT_EQ(
      js::Get(
          Request(*c,
                  R"({"id":12,"op":"login_finish","code":"x","state":"y"})"),
          "error"),
      js::Value("no sign-in is waiting; start it again from Kestrine"));
  ExpectUnlogged({code, account::LoadKey()});
}

TEST_F(AccountOpsTest, AccountAnswerIsCachedPerKeyForAMinute) {
  auto c = t().Connect();
  const std::string key = Sign({.email = "claims@example.com"});
  const std::string signed_in =
      R"({"signedIn":true,"account":true,"email":"claims@example.com","name":"Dev Person","provider":"github",)" +
      kSignedOut + "}";
  EXPECT_EQ(js::Stringify(
                js::Get(Request(*c, R"({"id":1,"op":"account"})"), "result")),
            signed_in);
  const testkit::HttpRequest me = server_.http().Requests("/v1/me").at(0);
  EXPECT_EQ(me.Header("Authorization"), "Bearer " + key);
  EXPECT_FALSE(me.HasHeader("User-Agent"));
  Request(*c, R"({"id":2,"op":"account"})");
  EXPECT_EQ(Count("/v1/me"), 1u);
  Request(*c, R"({"id":3,"op":"account","fresh":1})");
  EXPECT_EQ(Count("/v1/me"), 2u);
  // A minute later it is asked again.
  t().Task([&] {
    t().hub().AssertHeld();
    t().hub().account.cache->at -= 60'000;
  });
  Request(*c, R"({"id":4,"op":"account"})");
  EXPECT_EQ(Count("/v1/me"), 3u);

  // Another key: asked at once. The server failing is silent, and cached.
  Sign({.sub = "acct_2", .email = "two@example.com"});
  server_.http().Queue("GET", "/v1/me", HttpReply::Error(500, "oops"));
  EXPECT_EQ(
      js::Stringify(
          js::Get(Request(*c, R"({"id":5,"op":"account"})"), "result")),
      R"({"signedIn":true,"account":true,"email":"two@example.com","name":"","provider":"",)" +
          kSignedOut + "}");
  Request(*c, R"({"id":6,"op":"account"})");
  EXPECT_EQ(Count("/v1/me"), 4u);
}

TEST_F(AccountOpsTest, LogoutSignsOutAndTellsTheScreens) {
  TestConn browser = As("browser");
  auto c = t().Connect();
  Sign({.email = "dev@example.com"});
  // The push goes out before the reply.
  std::map<std::string, js::Value> pushes;
  EXPECT_EQ(js::Stringify(js::Get(
                hub::Ask(*browser.client, R"({"id":1,"op":"logout"})", &pushes),
                "result")),
            R"({"email":"dev@example.com","revoked":true})");
  EXPECT_TRUE(pushes.contains("account_changed"));
  EXPECT_FALSE(KeyStored());
  EXPECT_TRUE(Logged("sign out asked by browser " + IdOf(t(), browser.conn)));

  // Nobody signed in: still answered and announced.
  EXPECT_EQ(AskText(*c, R"({"id":2,"op":"logout"})"),
            R"({"replyTo":2,"result":{"email":""}})");
  ExpectPush(*browser.client);
  EXPECT_TRUE(Logged("sign out asked by client"));

  // The server out of reach: signed out here all the same, and a pending
  // device code is given up.
  clock_.Hold(true);
  Request(*c, R"({"id":3,"op":"login_start"})");
  std::shared_ptr<task::OneShot> poll;
  t().Task([&] {
    t().hub().AssertHeld();
    poll = t().hub().account.login->cancel;
  });
  server_.http().Queue("POST", "/v1/key/revoke",
                       HttpReply{.fault = HttpReply::Fault::kReset});
  Sign();
  EXPECT_EQ(
      js::Get(Request(*c, R"({"id":4,"op":"logout"})"), "result", "revoked"),
      js::Value(false));
  EXPECT_FALSE(KeyStored());
  EXPECT_TRUE(poll->Fired());
  EXPECT_EQ(AskText(*c, R"({"id":5,"op":"login_status"})"),
            R"({"replyTo":5,"result":{"state":"none"}})");
}

TEST_F(AccountOpsTest, WebLinks) {
  auto c = t().Connect();
  // Signed out: the account page cannot be linked.
  EXPECT_EQ(
      AskText(*c, R"({"id":1,"op":"web_link","to":"/account"})"),
      R"({"replyTo":1,"error":"Sign in to Kestrine first","code":"signed_out"})");
  Sign();
  struct Case {
    std::string request;
    std::string want_url;  // "link:" and the page for a signed link
  };
  const Case cases[] = {
      {R"({"to":"/account"})", "link:/account"},
      {R"({"url":")" + server_.url() + R"(/account/?tab=keys"})",
       "link:/account?tab=keys"},
      {R"({"url":"https://accounts.kestrine.dev/account"})", "link:/account"},
      {R"({"url":"https://evil.example/account"})",
       "https://evil.example/account"},
      {R"({"url":")" + server_.url() + R"(/pricing"})",
       server_.url() + "/pricing"},
      {R"({"to":"/pricing","url":"https://x.example/"})", "https://x.example/"},
      {"{}", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    js::Object request = js::Obj(*js::Parse(k.request));
    request.Set("id", 9);
    request.Set("op", "web_link");
    const js::Value reply = Request(*c, js::Stringify(js::Value(request)));
    const std::string url = js::Str(js::Get(reply, "result", "url"));
    if (k.want_url.starts_with("link:")) {
      EXPECT_TRUE(url.starts_with(server_.url() + "/link/"))
          << js::Stringify(reply);
      EXPECT_EQ(server_.http().Requests("/v1/web-link").back().body,
                js::Stringify(js::NewObject("to", k.want_url.substr(5))));
    } else {
      EXPECT_EQ(js::Stringify(reply),
                js::Stringify(js::NewObject("replyTo", 9, "result",
                                            js::NewObject("url", k.want_url))));
    }
  }
  EXPECT_EQ(
      AskText(*c, R"({"id":2,"op":"web_link","to":"/account?x=a b"})"),
      R"({"replyTo":2,"error":"not an account page: /account?x=a b","code":"bad_request"})");
}

TEST_F(AccountOpsTest, PeriodicKeyRefresh) {
  TestConn browser = As("browser");
  // One run, waited for to its end (the hub's Run returns as soon as the
  // task gives the lock up).
  auto refresh = [&] {
    std::atomic<bool> done = false;
    t().Task([&] {
      t().hub().AssertHeld();
      RefreshAccountKey(t().hub());
      done = true;
    });
    ASSERT_TRUE(testkit::WaitUntil([&] { return done.load(); }));
  };
  // Not signed in, or not due: nothing is asked.
  refresh();
  Sign({.iat = now_ - 60, .exp = now_ + 20 * 86400});
  refresh();
  EXPECT_EQ(Count("/v1/key/refresh"), 0u);

  // Due: replaced and announced.
  const std::string due =
      Sign({.iat = now_ - 2 * 86400, .exp = now_ + 20 * 86400});
  refresh();
  EXPECT_EQ(Count("/v1/key/refresh"), 1u);
  const std::string refreshed = account::LoadKey();
  EXPECT_NE(refreshed, due);
  ExpectPush(*browser.client);

  // The server fails: logged only.
  Sign({.iat = now_ - 2 * 86400, .exp = now_ + 20 * 86400});
  server_.http().Queue("POST", "/v1/key/refresh", HttpReply::Error(503, ""));
  refresh();
  EXPECT_TRUE(Logged("key refresh /v1/key/refresh: HTTP 503"));
  ExpectNoPush(*browser.client);

  // Revoked: deleted and announced.
  const std::string revoked =
      Sign({.iat = now_ - 2 * 86400, .exp = now_ + 20 * 86400});
  server_.Revoke(revoked);
  refresh();
  EXPECT_FALSE(KeyStored());
  ExpectPush(*browser.client);
  ExpectUnlogged({due, refreshed, revoked});
}

}  // namespace
}  // namespace kst::hub
