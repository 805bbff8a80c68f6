/*
 * Tests when a key is refreshed and what each kind of answer does to the stored key. A test
 * accounts server mints the keys, records requests and plays back scripted replies, while the key
 * file lives in a temporary home. Races with another process are staged inside the server's
 * handler, which runs while RefreshKey is waiting, so they happen the same way on every run.
 */
#include "account/refresh.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "js/json.h"
#include "paths/paths.h"
#include "testkit/accounts_server.h"
#include "testkit/testkit.h"

namespace kst::account {
namespace {

using testkit::HttpReply;
using testkit::HttpRequest;

// Both are in seconds, like the iat and exp claims; times passed to the functions under test are
// in milliseconds.
constexpr double kHour = 3600;
constexpr double kDay = 86400;

// tmp_ and server_ are declared before home_ and url_, whose initialisers use them.
class RefreshTest : public ::testing::Test {
 protected:
  size_t Refreshes() {
    return server_.http().Requests("/v1/key/refresh").size();
  }
  // Stores a key of the server in use, issued `age` seconds ago and
  // expiring in `left` seconds (none: never).
  std::string Stored(double age, std::optional<double> left,
                     std::string sub = "acct_1") {
    std::string key = server_.MintKey(
        {.sub = sub,
         .iat = now_ - age,
         .exp = left ? std::optional<double>(now_ + *left) : std::nullopt});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(SaveKey(key));
    return key;
  }
  static int Mode(const std::string& path) {
    struct stat st;
    // -1 can equal no mode, so a missing file fails the comparison.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : -1;
  }

  double now_ = testkit::NowSeconds();
  testkit::TempDir tmp_;
  testkit::AccountsServer server_;
  testkit::ScopedEnv home_{"KESTRINE_HOME", tmp_.path()};
  testkit::ScopedEnv url_{"KESTRINE_ACCOUNTS_URL", server_.url()};
};

TEST(RefreshDue, WhenAKeyIsDue) {
  const double now = 1e12;  // ms
  struct Case {
    double age_h;                  // issued this many hours ago
    std::optional<double> left_d;  // expires in this many days
    bool want;
  };
  // The rows are, in order: due by age, due by a near expiry, neither, already expired, just
  // inside both limits, and very old but without an expiry, which is never due.
  const Case cases[] = {
      {25, 20, true}, {1, 6, true},    {1, 8, false},
      {1, -1, true},  {23, 30, false}, {1000, std::nullopt, false},
  };
  for (const Case& c : cases) {
    KeyInfo info;
    info.iat = now / 1000 - c.age_h * kHour;
    if (c.left_d) info.exp = now / 1000 + *c.left_d * kDay;
    EXPECT_EQ(RefreshDue(now, info), c.want)
        << c.age_h << "h old, " << c.left_d.value_or(-999) << " days left";
  }
}

TEST_F(RefreshTest, ADueKeyIsReplacedAndWrittenPrivately) {
  // With 20 days left the expiry is no reason to refresh; the age of 25 h is.
  const std::string old = Stored(25 * kHour, 20 * kDay);
  // The mode is loosened first, so that 0600 at the end shows the refresh set it and did not
  // inherit it.
  chmod(paths::KeyFile().c_str(), 0644);
  std::optional<Refresh> r = RefreshKey(false, now_ * 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(js::Stringify(r->ToObject()), R"({"refreshed":true})");
  const std::vector<HttpRequest> sent = server_.http().Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/v1/key/refresh");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer " + old);
  EXPECT_EQ(sent[0].Header("User-Agent"), "kestrine-cli");
  EXPECT_EQ(sent[0].body, "");
  const std::string fresh = LoadKey();
  EXPECT_NE(fresh, old);
  EXPECT_TRUE(server_.Signed(fresh));
  EXPECT_EQ(ReadKey(fresh, now_ * 1000).sub, "acct_1");
  EXPECT_EQ(Mode(paths::KeyFile()), 0600);
}

TEST_F(RefreshTest, OnlyWhenDueOrForced) {
  EXPECT_FALSE(RefreshKey(true, now_ * 1000));  // signed out: no outcome
  // A key without an expiry is never due, so the first call must send nothing and the forced one
  // is the only way to a request.
  const std::string key = Stored(kHour, std::nullopt);
  std::optional<Refresh> r = RefreshKey(false, now_ * 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(js::Stringify(r->ToObject()), R"({"refreshed":false})");
  EXPECT_EQ(Refreshes(), 0u);
  EXPECT_EQ(LoadKey(), key);

  r = RefreshKey(true, now_ * 1000);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->refreshed);
  EXPECT_EQ(Refreshes(), 1u);
}

TEST_F(RefreshTest, FailuresLeaveTheKeyInPlace) {
  struct Case {
    std::string name;
    HttpReply reply;
    std::string want;  // the outcome
  };
  // The first two rows fail in the call itself and carry a code. The last two get an answer that
  // Adopt refuses, so they have an error text but no code; "no key" reaches Adopt as an empty
  // string.
  const Case cases[] = {
      {"server down", HttpReply{.status = 503, .body = "down"},
       R"({"refreshed":false,"error":"/v1/key/refresh: HTTP 503",)"
       R"("code":"HTTP_503"})"},
      {"slow down",
       HttpReply::Error(429, "slow_down", "", js::NewObject("interval", 10)),
       R"({"refreshed":false,"error":"/v1/key/refresh: HTTP 429",)"
       R"("code":"slow_down"})"},
      {"other account",
       HttpReply::Json(
           200, js::NewObject("key", server_.MintKey({.sub = "acct_2"}))),
       R"({"refreshed":false,)"
       R"("error":"the server sent a key for a different account"})"},
      {"no key", HttpReply{.body = "not json"},
       R"x({"refreshed":false,"error":"the server sent a key this version of )x"
       R"x(kst can't use (not an account key)"})x"},
  };
  // Three days left is under the week, so the key is due in every row without force. Each row
  // relies on the one before having left it in place.
  const std::string key = Stored(kHour, 3 * kDay);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.http().Queue("POST", "/v1/key/refresh", c.reply);
    std::optional<Refresh> r = RefreshKey(false, now_ * 1000);
    ASSERT_TRUE(r);
    EXPECT_EQ(js::Stringify(r->ToObject()), c.want);
    EXPECT_EQ(LoadKey(), key);
  }
}

TEST_F(RefreshTest, RevokedKeyIsDeletedUnlessANewerOneWasStored) {
  const std::string key = Stored(kHour, 3 * kDay);
  // The refusal comes from the server's own handling of a revoked key, not from a scripted reply.
  server_.Revoke(key);
  std::optional<Refresh> r = RefreshKey(false, now_ * 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(js::Stringify(r->ToObject()),
            R"({"refreshed":false,"signedOut":true,)"
            R"("error":"this key was revoked","code":"key_revoked"})");
  EXPECT_EQ(LoadKey(), "");

  // Another process signs in again while the refresh is on its way: its
  // key stays, and the outcome does not say signed out.
  Stored(kHour, 3 * kDay);
  const std::string newer = server_.MintKey({.sub = "acct_1"});
  // The newer key is stored after RefreshKey has read the old one and before the answer arrives.
  // DropKeyIf then finds another text and returns false, which keeps signedOut out of the outcome.
  server_.http().Route("POST", "/v1/key/refresh", [&](const HttpRequest&) {
    EXPECT_TRUE(SaveKey(newer));
    return HttpReply::Error(401, "key_revoked", "this key was revoked");
  });
  r = RefreshKey(false, now_ * 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(js::Stringify(r->ToObject()),
            R"({"refreshed":false,"error":"this key was revoked",)"
            R"("code":"key_revoked"})");
  EXPECT_EQ(LoadKey(), newer);
}

TEST_F(RefreshTest, AnAnswerForAKeyThatWasReplacedIsDiscarded) {
  Stored(kHour, 3 * kDay);
  const std::string other = server_.MintKey({.sub = "acct_7"});
  server_.http().Route("POST", "/v1/key/refresh", [&](const HttpRequest&) {
    EXPECT_TRUE(SaveKey(other));  // a sign-in elsewhere, meanwhile
    // The reply holds a good key for the right account, so only the check that the file is
    // unchanged can keep it from being stored.
    return HttpReply::Json(
        200, js::NewObject("key", server_.MintKey({.sub = "acct_1"})));
  });
  std::optional<Refresh> r = RefreshKey(false, now_ * 1000);
  ASSERT_TRUE(r);
  // Losing to another process is no failure, so the outcome has no error.
  EXPECT_EQ(js::Stringify(r->ToObject()), R"({"refreshed":false})");
  EXPECT_EQ(LoadKey(), other);
}

TEST_F(RefreshTest, ShareKeyRefreshesAnExpiredKey) {
  EXPECT_EQ(ShareKey(), "");  // signed out

  const std::string usable = Stored(kHour, 20 * kDay);
  EXPECT_EQ(ShareKey(), usable);
  EXPECT_EQ(Refreshes(), 0u);

  // Issued two days ago and expired for an hour: ShareKey has to refresh it before it can return
  // anything.
  const std::string expired = Stored(2 * kDay, -kHour);
  const std::string fresh = ShareKey();
  EXPECT_NE(fresh, "");
  EXPECT_NE(fresh, expired);
  EXPECT_EQ(LoadKey(), fresh);
  EXPECT_EQ(Refreshes(), 1u);

  Stored(2 * kDay, -kHour);
  // When the refresh fails the key is still expired, and ShareKey gives "" rather than a key that
  // the server would refuse.
  server_.http().Queue("POST", "/v1/key/refresh", HttpReply::Error(500, ""));
  EXPECT_EQ(ShareKey(), "");
}

TEST_F(RefreshTest, APlantedKeyGoesNowhere) {
  // A key naming another server as its issuer is never sent there: it is
  // no account key, so there is nothing to refresh or share.
  testkit::AccountsServer elsewhere;
  // The key is expired and the refresh is forced, so the issuer is the only thing that stops a
  // request.
  ASSERT_TRUE(SaveKey(
      elsewhere.MintKey({.iat = now_ - 2 * kDay, .exp = now_ - kHour})));
  EXPECT_FALSE(RefreshKey(true, now_ * 1000));
  EXPECT_EQ(ShareKey(), "");
  // Neither server may see a request: not the one the key names, nor the one in use.
  EXPECT_TRUE(elsewhere.http().Requests().empty());
  EXPECT_TRUE(server_.http().Requests().empty());
}

}  // namespace
}  // namespace kst::account
