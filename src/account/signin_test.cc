/*
 * Tests sign-in by device code and through the app, storing and dropping the account key, links to
 * the account page, the browser opener and the bridge module. The sign-in fixture sets a temporary
 * home directory and a test accounts server through environment variables, which is how the code
 * under test finds them. Tests steer that server by confirming, denying or queueing replies, then
 * check both the result that comes back and the requests the server logged. Polls wait on a fake
 * clock, except in the one test of the real clock, so long lifetimes pass without real time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "account/app_signin.h"
#include "account/browser.h"
#include "account/client.h"
#include "account/device.h"
#include "account/fake_poll_clock.h"
#include "account/key.h"
#include "account/module.h"
#include "account/signout.h"
#include "account/web_link.h"
#include "base/base64.h"
#include "base/coded.h"
#include "base/env.h"
#include "base/file.h"
#include "base/sha256.h"
#include "bridge/registry.h"
#include "js/json.h"
#include "paths/paths.h"
#include "ref/record.h"
#include "testkit/accounts_server.h"
#include "testkit/testkit.h"

namespace kst::account {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testkit::HttpReply;

// Gives an empty string for an error that carries no code, so a comparison with an expected code
// fails plainly instead of reading through a null pointer.
std::string CodeOfError(const Error& e) {
  const Coded* c = CodeOf(e);
  return c != nullptr ? c->code : std::string();
}

// GoogleTest builds a new fixture for each test, so the server's request log and the home
// directory start afresh every time.
class SignInTest : public ::testing::Test {
 protected:
  // A device-code sign-in started at the server, with its interval and
  // lifetime as given.
  Device Started(double interval, double expires_in) {
    // Set before the start, because the server hands the timing out together with the code.
    server_.SetDeviceTiming(interval, expires_in);
    // The empty server argument leaves the choice to the environment. The check below is an EXPECT
    // because an ASSERT can only return from a void function; after a failure the caller gets a
    // blank Device.
    Result<Device> d = DeviceStart("", "test");
    EXPECT_TRUE(d) << d.error().message();
    return d.value_or(Device{});
  }
  // Counts over the whole test, so a test that polls more than once has to compare with a count
  // taken beforehand.
  size_t Polls() { return server_.http().Requests("/v1/device/token").size(); }
  bool KeyStored() { return std::filesystem::exists(paths::KeyFile()); }

  // The order of these members matters: tmp_ and server_ are built before the environment entries
  // that use their path and URL, and are destroyed after them.
  double now_ = testkit::NowSeconds();
  testkit::TempDir tmp_;
  testkit::AccountsServer server_;
  testkit::ScopedEnv home_{"KESTRINE_HOME", tmp_.Sub("home")};
  testkit::ScopedEnv url_{"KESTRINE_ACCOUNTS_URL", server_.url() + "/"};
  testkit::ScopedEnv counts_{"KESTRINE_NO_COUNTS", std::nullopt};
  FakePollClock clock_;
};

TEST_F(SignInTest, DeviceStartAsksTheServerForACode) {
  Result<Device> d = DeviceStart("", "");
  ASSERT_TRUE(d) << d.error().message();
  // The configured URL ends in a slash, yet base has none, so that paths can be appended to it.
  EXPECT_EQ(d->base, server_.url());
  EXPECT_EQ(d->user_code, server_.Devices().at(0).user_code);
  EXPECT_EQ(d->Link(), server_.url() + "/device?code=" + d->user_code);
  EXPECT_EQ(d->interval, 1);
  EXPECT_EQ(d->expires_in, 900);
  // No ref: the member is left out; the client names this computer.
  const testkit::HttpRequest sent = server_.http().Requests("/v1/device").at(0);
  // The last byte of the zeroed buffer is not offered to gethostname, so the name ends in a null
  // even when it is cut.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  // Only the part before the first dot is expected: box.lan gives box. Without a dot, find returns
  // npos and substr keeps the whole name.
  const std::string short_host =
      std::string(host).substr(0, std::string(host).find('.'));
  EXPECT_EQ(sent.body, R"({"client":"kst on )" + short_host + R"("})");
  EXPECT_EQ(sent.Header("User-Agent"), "kestrine-cli");
  EXPECT_FALSE(sent.HasHeader("Authorization"));
  // Compared as text, which pins the order of the members as well as their values.
  EXPECT_EQ(js::Stringify(d->ToObject()),
            R"({"user_code":")" + d->user_code + R"(","verification_url":")" +
                server_.url() + R"(/device","verification_url_complete":")" +
                server_.url() + "/device?code=" + d->user_code +
                R"(","device_code":")" + d->device_code +
                R"(","interval":1,"expires_in":900})");

  // A long client name is cut to 80 UTF-16 units; a counted code goes
  // along; a server given with slashes is where the polls go too.
  ASSERT_TRUE(ref::Store("creator-7"));
  // The environment still names server_, so a request that arrives at this second server shows
  // that the argument wins.
  testkit::AccountsServer other;
  d = DeviceStart(other.url() + "//", std::string(100, 'n'));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->base, other.url());
  EXPECT_EQ(
      other.http().Requests("/v1/device").at(0).body,
      R"({"client":")" + std::string(80, 'n') + R"(","ref":"creator-7"})");

  // The server's refusal comes back as it is.
  server_.http().Queue("POST", "/v1/device",
                       HttpReply::Error(503, "maintenance", "come back later"));
  d = DeviceStart("", "x");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "come back later");
  EXPECT_EQ(CodeOfError(d.error()), "maintenance");
}

TEST_F(SignInTest, PollWaitsTheServersIntervalThenHandsTheKeyOver) {
  struct Case {
    double interval;
    milliseconds want;
  };
  // An interval of 0 means the default of 5 s. Any other is cut to whole seconds and raised to at
  // least 1: 7.9 gives 7, 0.5 would give 0 and so becomes 1, and -3 becomes 1 too.
  const Case cases[] = {{0.5, seconds(1)},
                        {0, seconds(5)},
                        {7.9, seconds(7)},
                        {-3, seconds(1)},
                        {2, seconds(2)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    // A clock for each case keeps the waits of earlier cases out of the list.
    FakePollClock clock;
    Device d = Started(c.interval, 900);
    // Confirmed before polling begins, so the first poll already succeeds and the list of waits
    // holds just the one interval before it.
    ASSERT_TRUE(server_.Confirm(
        d.user_code, {.claims = {.sub = "acct_7", .email = "me@example.com"},
                      .name = "Me",
                      .provider = "google"}));
    Result<Token> token = DevicePoll(d, nullptr, clock);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(clock.Waits(), std::vector<milliseconds>{c.want});
    // The account id is read out of the key itself, while the name, e-mail address and provider
    // are members of the token.
    EXPECT_EQ(ReadKey(token->key, NowMs()).sub, "acct_7");
    EXPECT_EQ(token->name, "Me");
    EXPECT_EQ(token->email, "me@example.com");
    EXPECT_EQ(token->provider, "google");
  }
  // The poll names the device code only.
  EXPECT_EQ(
      server_.http().Requests("/v1/device/token").back().body,
      R"({"device_code":")" + server_.Devices().back().device_code + R"("})");
  // Polling stores nothing.
  EXPECT_FALSE(KeyStored());
}

TEST_F(SignInTest, PollSlowsDownAsTheServerAsks) {
  // Builds a slow_down reply; `extra` carries an interval when the server names one.
  auto slow = [](js::Object extra = nullptr) {
    return HttpReply::Error(400, "slow_down", "", std::move(extra));
  };
  struct Case {
    std::string name;
    std::vector<HttpReply> replies;
    // One wait more than there are replies, as the poll after the last queued reply succeeds.
    std::vector<milliseconds> want;
  };
  // Each case starts at 5 s. A slow_down without data adds 5 s each time, giving 5, 10, 15, 20. An
  // interval of 30 is taken as it is, while 3 is below the current 5 and gives 5 + 5 = 10. A
  // pending answer or a closed connection leaves the interval alone and polling goes on.
  const Case cases[] = {
      {"three without data",
       {slow(), slow(), slow()},
       {seconds(5), seconds(10), seconds(15), seconds(20)}},
      {"asks for longer",
       {slow(js::NewObject("interval", 30))},
       {seconds(5), seconds(30)}},
      {"asks for less",
       {slow(js::NewObject("interval", 3))},
       {seconds(5), seconds(10)}},
      {"pending and the network",
       {HttpReply::Error(400, "authorization_pending"),
        HttpReply{.fault = HttpReply::Fault::kClose}},
       {seconds(5), seconds(5), seconds(5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePollClock clock;
    Device d = Started(0, 900);
    for (const HttpReply& r : c.replies) {
      // Queued replies are served in order ahead of the server's own answer, so the confirmation
      // below shows only once they have run out.
      server_.http().Queue("POST", "/v1/device/token", r);
    }
    ASSERT_TRUE(server_.Confirm(d.user_code));
    Result<Token> token = DevicePoll(d, nullptr, clock);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(clock.Waits(), c.want);
  }
}

TEST_F(SignInTest, PollEndsOnDenialExpiryCancelAndOtherErrors) {
  // Denied in the browser.
  Device d = Started(1, 900);
  ASSERT_TRUE(server_.Deny(d.user_code));
  Result<Token> token = DevicePoll(d, nullptr, clock_);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "the sign-in was denied in the browser");
  EXPECT_EQ(CodeOfError(token.error()), "access_denied");

  // An error the poll does not know: its message and code, no status.
  d = Started(1, 900);
  server_.http().Queue("POST", "/v1/device/token",
                       HttpReply::Error(400, "expired_token", "too late"));
  token = DevicePoll(d, nullptr, clock_);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "too late");
  EXPECT_EQ(CodeOfError(token.error()), "expired_token");
  EXPECT_EQ(CodeOf(token.error())->status, 0);
  EXPECT_EQ(CodeOf(token.error())->data, nullptr);

  // A lifetime of 0 is 900 s: 180 polls 5 s apart, then the next wake-up
  // ends the poll without asking.
  FakePollClock clock;
  d = Started(0, 0);
  // The log already holds the polls of the sign-ins above, so only the difference is checked.
  const size_t before = Polls();
  token = DevicePoll(d, nullptr, clock);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(),
            "the code expired before it was confirmed; run `kst login` again");
  EXPECT_EQ(CodeOfError(token.error()), "expired");
  EXPECT_EQ(Polls() - before, 180u);
  EXPECT_EQ(clock.Waits().size(), 181u);

  // Cancelled while it waits: no poll is sent.
  task::OneShot cancel;
  d = Started(1, 900);
  // While the clock is held, a wait does not end by itself, which leaves the cancel as the only
  // way out.
  clock_.Hold(true);
  const size_t polls = Polls();
  // clock_ has recorded waits earlier in this test, hence the baseline. The second thread looks
  // for one more wait before it fires, so that the cancel meets a poll that is already waiting.
  const size_t waits = clock_.Waits().size();
  std::thread canceller([&] {
    testkit::WaitUntil([&] { return clock_.Waits().size() > waits; });
    cancel.Fire();
  });
  token = DevicePoll(d, &cancel, clock_);
  // Joined before any ASSERT below can return, since destroying a std::thread that is still
  // joinable ends the program.
  canceller.join();
  clock_.Hold(false);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "sign-in cancelled");
  EXPECT_EQ(CodeOfError(token.error()), "cancelled");
  EXPECT_EQ(Polls(), polls);
}

TEST_F(SignInTest, TheRealClockWaitsAndIsCancelled) {
  // One real poll a second apart: the shortest wait there is.
  Device d = Started(1, 900);
  ASSERT_TRUE(server_.Confirm(d.user_code));
  // The sign-in is confirmed already, so the time measured covers a single wait and poll.
  // steady_clock cannot be set back meanwhile.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(DevicePoll(d, nullptr));
  EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(1));

  // Fired before the poll begins: the cancel has to be noticed even when it comes ahead of the
  // wait.
  task::OneShot cancel;
  cancel.Fire();
  Result<Token> token = DevicePoll(Started(1, 900), &cancel);
  ASSERT_FALSE(token);
  EXPECT_EQ(CodeOfError(token.error()), "cancelled");
}

TEST_F(SignInTest, AppSignInExchangesTheCodeWithTheVerifier) {
  Result<AppSignIn> started = AppStart("github");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->base, server_.url());
  // Unpadded base64url carries 6 bits a character, so 43 characters is the length for 32 bytes and
  // 22 the length for 16. The challenge has 43 as well, since a SHA-256 digest is 32 bytes.
  EXPECT_EQ(started->verifier.size(), 43u);
  EXPECT_EQ(started->state.size(), 22u);
  const std::string challenge = EncodeBase64Url(Sha256(started->verifier));
  EXPECT_EQ(challenge.size(), 43u);
  // The local address is the value of next, so its own ?, = and & are escaped and stay apart from
  // the outer query. The challenge and state appear as they are, because base64url has no
  // character that needs escaping.
  EXPECT_EQ(started->url, server_.url() +
                              "/auth/github?next=%2Fapp%2Fdone%3Fchallenge%3D" +
                              challenge + "%26state%3D" + started->state);

  // Each start is new; without a provider the sign-in page itself, with
  // the counted code.
  ASSERT_TRUE(ref::Store("Creator-7"));
  Result<AppSignIn> plain = AppStart("");
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->verifier, started->verifier);
  EXPECT_NE(plain->state, started->state);
  EXPECT_TRUE(plain->url.starts_with(server_.url() + "/app/signin?challenge="));
  // The ref was stored with a capital C and comes out in lower case.
  EXPECT_TRUE(plain->url.ends_with("&state=" + plain->state + "&ref=creator-7"))
      << plain->url;
  // The provider is escaped as one path component: the space becomes %20 and the slash %2F, so it
  // cannot add a path segment.
  EXPECT_EQ(AppStart("a b/c").value().url.find(server_.url() +
                                               "/auth/a%20b%2Fc?next="),
            0u);

  // The exchange: the code with the verifier whose challenge the page saw.
  const std::string code =
      server_.AppCode(challenge, {.claims = {.sub = "acct_app"}});
  // A copy that differs only in its verifier, so nothing else can cause the refusal. The same code
  // then works with the right verifier, so the failed try does not use it up at this server.
  AppSignIn wrong = *started;
  wrong.verifier = plain->verifier;
  Result<Token> refused = AppFinish(wrong, code);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOfError(refused.error()), "invalid_grant");
  Result<Token> token = AppFinish(*started, code);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(ReadKey(token->key, NowMs()).sub, "acct_app");
  EXPECT_EQ(token->provider, "github");
  EXPECT_FALSE(KeyStored());
}

TEST(EscapeTest, QueryAndPathComponents) {
  struct Case {
    std::string in, query, path;
  };
  // The two escapes differ in the space and in $&+:=@, which stay as they are in a path but are
  // escaped in a query. A character outside ASCII is escaped by its UTF-8 bytes, so é gives C3 and
  // A9.
  const Case cases[] = {
      {"aZ09-_.~", "aZ09-_.~", "aZ09-_.~"},
      {"a b", "a+b", "a%20b"},
      {"/?;,#", "%2F%3F%3B%2C%23", "%2F%3F%3B%2C%23"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {"é", "%C3%A9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
  }
}

TEST_F(SignInTest, AdoptingAndSigningOut) {
  // A key of another issuer is refused and nothing is stored.
  Result<KeyInfo> foreign =
      AdoptLogin(server_.MintKey({.iss = "http://127.0.0.1:1"}));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().message().starts_with(
      "the server sent a key this version of kst can't use (issued by"))
      << foreign.error().message();
  EXPECT_FALSE(KeyStored());
  EXPECT_FALSE(SignOut().has_value());

  // Any account's key replaces the stored one.
  ASSERT_TRUE(SaveKey(server_.MintKey({.sub = "acct_old"})));
  const std::string key =
      server_.MintKey({.sub = "acct_new", .email = "new@example.com"});
  Result<KeyInfo> adopted = AdoptLogin(key);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->sub, "acct_new");
  EXPECT_EQ(LoadKey(), key);

  std::optional<SignedOut> out = SignOut();
  ASSERT_TRUE(out);
  EXPECT_EQ(js::Stringify(out->ToObject()),
            R"({"email":"new@example.com","revoked":true})");
  EXPECT_FALSE(KeyStored());
  // Index 0 is the request of this sign-out, so the earlier one, made with no key stored, sent
  // nothing.
  const testkit::HttpRequest revoke =
      server_.http().Requests("/v1/key/revoke").at(0);
  EXPECT_EQ(revoke.Header("Authorization"), "Bearer " + key);

  // The server refuses, or cannot be reached: the key goes all the same.
  server_.http().Queue("POST", "/v1/key/revoke", HttpReply::Error(500, ""));
  // The key has to be saved again, as the sign-out above deleted it.
  ASSERT_TRUE(SaveKey(key));
  out = SignOut();
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->revoked);
  EXPECT_FALSE(KeyStored());

  const std::string away = testkit::RefusingUrl();
  testkit::ScopedEnv gone("KESTRINE_ACCOUNTS_URL", away);
  // The issuer is the address that refuses connections, and the accounts URL was moved there too,
  // so the two still agree and only the network fails.
  ASSERT_TRUE(SaveKey(server_.MintKey({.email = "a@b.c", .iss = away})));
  out = SignOut();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->email, "a@b.c");
  EXPECT_FALSE(out->revoked);
  EXPECT_FALSE(KeyStored());
}

TEST_F(SignInTest, WebLinksToTheAccountPage) {
  // Not signed in.
  Result<std::string> link = WebLink("/account");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "Sign in to Kestrine first");
  EXPECT_EQ(CodeOfError(link.error()), "signed_out");

  const std::string key = server_.MintKey({});
  ASSERT_TRUE(SaveKey(key));
  struct Case {
    std::string path;
    bool ok;
  };
  // A trailing slash, a longer path and a full address fail on the prefix; a space and < fail on
  // the set of query characters. %20 passes because the check sees the escaped text and does not
  // decode it.
  const Case cases[] = {
      {"/account", true},
      {"/account?tab=keys", true},
      {"/account?a=1&b=%20_.~-", true},
      {"/account/", false},
      {"/account?x=a b", false},
      {"/accounts", false},
      {"/account?x=<y>", false},
      {"https://evil.example/account", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    link = WebLink(c.path);
    ASSERT_EQ(link.has_value(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(link->starts_with(server_.url() + "/link/")) << *link;
      EXPECT_TRUE(link->ends_with("?to=" + c.path)) << *link;
      const testkit::HttpRequest r =
          server_.http().Requests("/v1/web-link").back();
      EXPECT_EQ(r.Header("Authorization"), "Bearer " + key);
      EXPECT_EQ(r.body, js::Stringify(js::NewObject("to", c.path)));
    } else {
      EXPECT_EQ(link.error().message(), "not an account page: " + c.path);
      EXPECT_EQ(CodeOfError(link.error()), "bad_request");
    }
  }

  // An expired key is refreshed first; one the server revoked cannot be.
  const std::string old =
      server_.MintKey({.iat = now_ - 7200, .exp = now_ - 60});
  // This key was issued two hours ago and ran out a minute ago.
  ASSERT_TRUE(SaveKey(old));
  link = WebLink("/account");
  ASSERT_TRUE(link) << link.error().message();
  // A different stored key shows that the refresh took place and that its result was saved.
  EXPECT_NE(LoadKey(), old);
  const std::string revoked =
      server_.MintKey({.sub = "r", .iat = now_ - 7200, .exp = now_ - 60});
  // Its times equal those of the key before, so it too needs a refresh, and the revocation is what
  // stops it.
  server_.Revoke(revoked);
  ASSERT_TRUE(SaveKey(revoked));
  link = WebLink("/account");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "Sign in to Kestrine again");
  EXPECT_EQ(CodeOfError(link.error()), "signed_out");
}

TEST_F(SignInTest, AccountsHostKnowsTheServersInUse) {
  struct Case {
    std::string address;
    bool want;
  };
  // An explicit port 443 equals the https default, and path and query do not count. The test
  // server is known through the accounts URL alone, as no key is stored here. Text that does not
  // parse as an address gives false.
  const Case cases[] = {
      {"https://accounts.kestrine.dev/account", true},
      {"https://accounts.kestrine.dev:443/x", true},
      {"http://accounts.kestrine.dev/account", false},
      {server_.url() + "/account/?tab=keys", true},
      {"http://127.0.0.1:1/account", false},
      {"https://evil.example/account", false},
      {"not an address", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AccountsHost(c.address), c.want) << c.address;
}

// Puts a shell script named xdg-open first on PATH. It appends each argument as a line of its own
// to a file, so a test can read back what the opener was given without starting a browser.
class BrowserTest : public ::testing::Test {
 protected:
  BrowserTest() {
    const std::string script =
        tmp_.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " +
                                       tmp_.Sub("opened") + "\n");
    // The script can be run through PATH only with its execute bit set.
    chmod(script.c_str(), 0755);
  }
  // The file does not exist until the script first runs; until then this gives an empty string.
  std::string Opened() { return ReadFile(tmp_.Sub("opened")).value_or(""); }

  // Has to stay above path_, whose initializer uses it.
  testkit::TempDir tmp_;
  testkit::ScopedEnv path_{"PATH", tmp_.Sub("bin") + ":/usr/bin:/bin"};
};

TEST_F(BrowserTest, OpensOnlyWebAddresses) {
  // Covers other schemes, a leading dash that a program could take for an option, a local path and
  // the empty string.
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "-x",
                              "kestrine://signin", "/usr/bin/xterm", ""}) {
    EXPECT_FALSE(OpenBrowser(refused)) << refused;
  }
  EXPECT_TRUE(OpenBrowser("https://accounts.example/device?code=A-B"));
  EXPECT_TRUE(OpenBrowser("http://127.0.0.1:9/x"));
  // OpenBrowser can return before the script has written its line, so the file is watched for it.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return Opened().find("http://127.0.0.1:9/x\n") != std::string::npos;
  }));
  // Each address was the opener's only argument; nothing refused was run.
  testkit::WaitUntil([&] { return Opened().size() > 40; });
  // With their newlines the two addresses take 41 and 21 bytes. The second is in the file by now,
  // so a size above 40 means that the first is there too and the searches below see both runs.
  EXPECT_EQ(Opened().find("file:"), std::string::npos);
  EXPECT_EQ(Opened().find("javascript"), std::string::npos);

  // No opener at all: still true, nothing to report.
  testkit::ScopedEnv nothing("PATH", tmp_.Sub("none"));
  EXPECT_TRUE(OpenBrowser("https://example.com/"));
}

TEST_F(SignInTest, BridgeModule) {
  RegisterModule();
  const bridge::Module& m = bridge::Modules().at("account.js");
  // Each argument is JSON text, one string for each parameter, so a string argument carries its
  // own quotes.
  auto call = [&](const char* name, std::vector<std::string> args) {
    return m.at(name).fn(args);
  };
  EXPECT_TRUE(m.at("deviceStart").async);
  EXPECT_FALSE(m.at("appStart").async);

  Result<js::Value> device = call("deviceStart", {R"({"client":"bridge"})"});
  ASSERT_TRUE(device) << device.error().message();
  EXPECT_EQ(js::Obj(*device).Keys(),
            (std::vector<std::string>{
                "user_code", "verification_url", "verification_url_complete",
                "device_code", "interval", "expires_in"}));
  EXPECT_EQ(server_.Devices().back().client, "bridge");

  // Nothing is stored at this point, so even a forced refresh gives null and not an error.
  Result<js::Value> refresh = call("refreshAccountKey", {R"({"force":true})"});
  ASSERT_TRUE(refresh);
  EXPECT_TRUE(refresh->IsNull());

  // appStart with a server: this process goes there from now on (until
  // the test forgets it, so that later tests find their own server).
  testkit::AccountsServer other;
  // A failed ASSERT returns from the test early, so the clearing sits in a destructor, which runs
  // on that path as well.
  struct Forget {
    ~Forget() { ClearEnvOverrides(); }
  } forget;
  Result<js::Value> started =
      call("appStart", {js::Stringify(js::NewObject("server", other.url(),
                                                    "provider", "google"))});
  ASSERT_TRUE(started);
  EXPECT_EQ(js::Get(*started, "base"), js::Value(other.url()));
  // The server given to appStart wins over the environment variable, which still names server_.
  EXPECT_EQ(AccountsURL(), other.url());
  EXPECT_TRUE(js::Str(js::Get(*started, "url"))
                  .starts_with(other.url() + "/auth/google?next="));
  const std::string verifier = js::Str(js::Get(*started, "verifier"));
  // The code is tied to the challenge, worked out here from the verifier that appStart returned.
  const std::string code =
      other.AppCode(EncodeBase64Url(Sha256(verifier)),
                    {.claims = {.sub = "acct_b", .email = "b@example.com"}});
  // The object from appStart goes back in as it came, as the exchange needs its verifier.
  Result<js::Value> key =
      call("appFinish", {js::Stringify(*started), js::QuoteString(code)});
  ASSERT_TRUE(key) << key.error().message();
  // Getting a key stores nothing; adoptLogin does that as a separate step.
  EXPECT_FALSE(KeyStored());

  Result<js::Value> adopted = call("adoptLogin", {js::Stringify(*key)});
  ASSERT_TRUE(adopted) << adopted.error().message();
  EXPECT_EQ(js::Stringify(*adopted),
            R"({"info":{"email":"b@example.com","sub":"acct_b"}})");
  EXPECT_FALSE(call("adoptLogin", {R"("junk")"}));

  Result<js::Value> link = call("webLink", {R"("/account")"});
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_TRUE(js::Str(*link).starts_with(other.url() + "/link/"));
  // Without force, a key that is still good is not refreshed.
  refresh = call("refreshAccountKey", {"{}"});
  ASSERT_TRUE(refresh);
  EXPECT_EQ(js::Stringify(*refresh), R"({"refreshed":false})");
}

}  // namespace
}  // namespace kst::account
