/*
 * Tests how keys are judged, stored, dropped and adopted, against a real key file in a temporary
 * home and keys minted by a test accounts server. The environment names both, so the code under
 * test finds them as it would in use. Tokens written by hand cover the shapes that the server's
 * minting is not used for, such as missing claims or a wrong number of parts.
 */
#include "account/key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/base64.h"
#include "base/file.h"
#include "paths/paths.h"
#include "testkit/accounts_server.h"
#include "testkit/testkit.h"

namespace kst::account {
namespace {

using testkit::KeyClaims;

// The member order matters: home_ and url_ are initialised from tmp_ and server_, so those two
// have to be declared first. Destruction runs in reverse, which ends the environment overrides
// before the directory and the server go away.
class KeyTest : public ::testing::Test {
 protected:
  double now_ms_ = testkit::NowSeconds() * 1000;
  testkit::TempDir tmp_;
  testkit::AccountsServer server_;
  testkit::ScopedEnv home_{"KESTRINE_HOME", tmp_.Sub("home")};
  testkit::ScopedEnv url_{"KESTRINE_ACCOUNTS_URL", server_.url()};
};

TEST_F(KeyTest, ReadingAKeysClaims) {
  const double now = now_ms_ / 1000;
  // The first and last parts are plain filler, since ReadKey decodes only the middle one; the
  // "claims only" row expects such a token to be ok.
  const std::string claims_only =
      "x." +
      EncodeBase64Url(R"({"iss":")" + server_.url() +
                      R"(","sub":"a","iat":1})") +
      ".sig";
  struct Case {
    std::string name;
    std::string key;
    bool ok, expired;
    std::string reason;  // a part of it
  };
  // The rows that should fail on their claims each break one rule that ReadKey reaches in order.
  // "no account" also has a foreign issuer, yet expects "incomplete", because the claims are
  // checked for completeness before the issuer is compared.
  const Case cases[] = {
      {"fresh", server_.MintKey({.iat = now - 60, .exp = now + 3600}), true,
       false, ""},
      {"never expires", server_.MintKey({.iat = now}), true, false, ""},
      {"issuer with a slash",
       server_.MintKey({.iat = now, .iss = server_.url() + "/"}), true, false,
       ""},
      {"expired", server_.MintKey({.iat = now - 7200, .exp = now - 1}), false,
       true, "expired"},
      {"another issuer",
       server_.MintKey({.iat = now, .iss = "http://127.0.0.1:1"}), false, false,
       "issued by http://127.0.0.1:1, not by " + server_.url()},
      {"no issuer", "x." + EncodeBase64Url(R"({"sub":"a","iat":1})") + ".sig",
       false, false, "no issuer"},
      {"no account", "x." + EncodeBase64Url(R"({"iss":"x","iat":1})") + ".sig",
       false, false, "incomplete"},
      {"claims only", claims_only, true, false, ""},
      {"two parts", "abc.def", false, false, "not an account key"},
      {"four parts", claims_only + ".more", false, false, "not an account key"},
      {"not base64", "x.%%%.sig", false, false, "not an account key"},
      {"not an object", "x." + EncodeBase64Url("[1]") + ".sig", false, false,
       "not an account key"},
      {"empty", "", false, false, "not an account key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyInfo info = ReadKey(c.key, now_ms_);
    EXPECT_EQ(info.ok, c.ok) << info.reason;
    EXPECT_EQ(info.expired, c.expired);
    // An empty expected part is found in any string, so for the ok rows this proves nothing; the
    // next check is the one that demands an empty reason.
    EXPECT_NE(info.reason.find(c.reason), std::string::npos) << info.reason;
    EXPECT_EQ(info.reason.empty(), info.ok);
  }
  // The time given is 1500 s, halfway between iat 1000 and exp 2000, so the result does not depend
  // on the clock.
  const KeyInfo info = ReadKey(server_.MintKey({.sub = "acct_9",
                                                .email = "me@example.com",
                                                .iat = 1000,
                                                .exp = 2000}),
                               1'500'000);
  EXPECT_TRUE(info.ok);
  EXPECT_EQ(info.sub, "acct_9");
  EXPECT_EQ(info.email, "me@example.com");
  EXPECT_EQ(info.iss, server_.url());
  EXPECT_EQ(info.iat, 1000);
  EXPECT_EQ(info.exp, 2000);
  // 2000000 ms is exactly exp, which pins the boundary: a key is already expired at its expiry
  // instant.
  EXPECT_TRUE(
      ReadKey(server_.MintKey({.iat = 1000, .exp = 2000}), 2'000'000).expired);
}

TEST_F(KeyTest, TheAccountKeyIsOnlyAKeyOfTheServerInUse) {
  EXPECT_FALSE(AccountKey(now_ms_));  // no file
  const double now = now_ms_ / 1000;
  // Expired one second ago but from the right issuer, so it must still be returned, with info.ok
  // false.
  const std::string expired =
      server_.MintKey({.iat = now - 10, .exp = now - 1});
  ASSERT_TRUE(SaveKey(expired));
  std::optional<Key> key = AccountKey(now_ms_);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key, expired);
  EXPECT_FALSE(key->info.ok);
  EXPECT_TRUE(key->info.expired);

  // A key naming another issuer is planted: it is no account key at all,
  // so nothing ever sends it anywhere.
  ASSERT_TRUE(
      SaveKey(server_.MintKey({.iat = now, .iss = "http://evil.test"})));
  EXPECT_FALSE(AccountKey(now_ms_));
  // The same key read while that server is the one in use counts.
  testkit::ScopedEnv other("KESTRINE_ACCOUNTS_URL", "http://evil.test");
  // The file is unchanged since the last check; only the server in use differs, which shows that
  // the issuer is compared on each read and not when the key is stored.
  EXPECT_TRUE(AccountKey(now_ms_));
  EXPECT_FALSE(AccountKeyOf("", now_ms_));
  EXPECT_FALSE(AccountKeyOf("garbage", now_ms_));
}

TEST_F(KeyTest, TheKeyFile) {
  ASSERT_TRUE(SaveKey("  abc.def.ghi \n"));
  Result<std::string> text = ReadFile(paths::KeyFile());
  ASSERT_TRUE(text);
  // The raw file is read as well as LoadKey, because LoadKey trims and would hide a missing line
  // feed or leftover blanks.
  EXPECT_EQ(*text, "abc.def.ghi\n");
  EXPECT_EQ(LoadKey(), "abc.def.ghi");
  struct stat st;
  ASSERT_EQ(stat(tmp_.Sub("home").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Writing sets the mode again on a file that had another.
  chmod(paths::KeyFile().c_str(), 0644);
  ASSERT_TRUE(SaveKey("second"));
  ASSERT_EQ(stat(paths::KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadKey(), "second");

  ASSERT_TRUE(DropKey());
  EXPECT_EQ(LoadKey(), "");
  EXPECT_TRUE(DropKey());  // already gone: no error
}

TEST_F(KeyTest, DropKeyIfLeavesANewerKey) {
  ASSERT_TRUE(SaveKey("newer"));
  // A mismatch moves the file aside and links it back, so the next line checks that the key
  // survived the round trip.
  EXPECT_FALSE(DropKeyIf("older"));
  EXPECT_EQ(LoadKey(), "newer");
  EXPECT_TRUE(DropKeyIf("newer"));
  EXPECT_EQ(LoadKey(), "");
  // With no key file the first rename fails, and the answer is false because nothing was deleted.
  EXPECT_FALSE(DropKeyIf("newer"));
  // Nothing is left beside the key file.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Sub("home")));
}

TEST_F(KeyTest, AdoptChecksAndStores) {
  const double now = now_ms_ / 1000;
  // Minted without an expiry, so the key stays usable however long the test runs.
  const std::string mine = server_.MintKey({.sub = "acct_1", .iat = now});
  Result<KeyInfo> r = Adopt(mine, "acct_1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->sub, "acct_1");
  EXPECT_EQ(LoadKey(), mine);

  struct Case {
    std::string key, expected_sub, message;
  };
  // The first row's key is good in itself, so only the account comparison can refuse it. The
  // others pass no expected account, which leaves ReadKey's verdict as the sole ground for
  // refusal.
  const Case cases[] = {
      {server_.MintKey({.sub = "acct_2", .iat = now}), "acct_1",
       "the server sent a key for a different account"},
      {"", "",
       "the server sent a key this version of kst can't use (not an "
       "account key)"},
      {server_.MintKey({.iat = now - 10, .exp = now - 1}), "",
       "the server sent a key this version of kst can't use (the key has "
       "expired)"},
      {server_.MintKey({.iat = now, .iss = "http://127.0.0.1:1"}), "",
       "the server sent a key this version of kst can't use (issued by "
       "http://127.0.0.1:1, not by " +
           server_.url() + ")"},
  };
  for (const Case& c : cases) {
    r = Adopt(c.key, c.expected_sub);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(LoadKey(), mine);  // the old key stays
  }
}

TEST_F(KeyTest, AdoptReportsAFailedWrite) {
  const std::string key = server_.MintKey({.iat = testkit::NowSeconds()});
  // A directory where the key file should be: the rename cannot replace it.
  std::filesystem::create_directories(paths::KeyFile());
  // The key is valid and no account is expected, so Adopt gets as far as writing.
  Result<KeyInfo> r = Adopt(key, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "can't store the account key: rename " + paths::KeyFile()))
      << r.error().message();
  // No home directory can be made under a file.
  testkit::ScopedEnv blocked("KESTRINE_HOME",
                             tmp_.Write("plain-file", "") + "/home");
  // This time making the home fails, before any key file is written. Only the prefix that Adopt
  // adds is compared.
  r = Adopt(key, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("can't store the account key"))
      << r.error().message();
}

}  // namespace
}  // namespace kst::account
