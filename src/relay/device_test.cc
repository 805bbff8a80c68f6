/*
 * Checks the identity file, the fingerprint, the key agreement and the sealing through the public
 * functions alone. The identity tests work on real files in temporary folders and compare both the
 * returned Device and the text or mode on disk. The channel test makes two identities and plays
 * both ends; the sealing test needs no identity and uses fixed keys.
 */
#include "relay/device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "testkit/testkit.h"

namespace kst::relay {
namespace {

TEST(DeviceTest, FingerprintIsTakenOverTheKeyText) {
  EXPECT_EQ(Fingerprint("abc"), "BA78-16BF");
  EXPECT_EQ(Fingerprint("abc"), Fingerprint("abc"));
  EXPECT_NE(Fingerprint("abd"), Fingerprint("abc"));
  // Even an empty key text gives the full form, four digits, a dash and four digits, because the
  // hash has a fixed length.
  EXPECT_EQ(Fingerprint("").size(), 9u);
}

TEST(DeviceTest, IdentityIsMadeOnceAndKept) {
  testkit::TempDir home;
  // Neither folder is made by the test, so LoadDevice has to create the parent as well.
  const std::string dir = home.Sub("deep/home");
  Result<Device> made = LoadDevice(dir);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->id.starts_with("dev_"));
  // "dev_" and the 16 characters of 12 random bytes; the 43 below are 32 key bytes without
  // padding.
  EXPECT_EQ(made->id.size(), 20u);
  EXPECT_EQ(made->pub.size(), 43u);

  const std::string text = *ReadFile(DevicePath(dir));
  // Pins the order of the members and the two-space indent; the check of the ending below also
  // rules out a final newline.
  EXPECT_TRUE(text.starts_with("{\n  \"id\": \"" + made->id +
                               "\",\n  \"jwk\": {\n    \"crv\": \"X25519\",\n"
                               "    \"d\": \""))
      << text;
  EXPECT_TRUE(text.ends_with("\",\n    \"kty\": \"OKP\"\n  }\n}")) << text;
  struct stat st;
  ASSERT_EQ(stat(DevicePath(dir).c_str(), &st), 0);
  // The file holds the private key, so neither group nor others may read it; the folder is closed
  // to them too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Result<Device> again = LoadDevice(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, made->id);
  EXPECT_EQ(again->pub, made->pub);
}

TEST(DeviceTest, BrokenFilesAreReplacedOrRefused) {
  // The line between the outcomes is whether a non-empty `id` and `d` are there. Without them a
  // new identity is made; with a `d` that is no key, the user's file must survive byte for byte.
  struct Row {
    std::string file;
    bool replaced;  // else LoadDevice fails and leaves the file alone
  };
  const std::string x = std::string(43, 'A');
  const Row rows[] = {
      {"not json", true},
      {R"({"id":"","jwk":{"d":"AAAA"}})", true},
      {R"({"id":"dev_x","jwk":{}})", true},
      {R"({"id":"dev_x","jwk":{"d":"AAAA","x":"y"}})", false},  // 3 bytes
      {R"({"id":"dev_x","jwk":{"d":"not base64!","x":"y"}})", false},
  };
  for (const Row& row : rows) {
    testkit::TempDir home;
    home.Write("device.json", row.file);
    Result<Device> d = LoadDevice(home.path());
    EXPECT_EQ(d.has_value(), row.replaced) << row.file;
    const std::string now = *ReadFile(DevicePath(home.path()));
    if (row.replaced) {
      EXPECT_NE(d->id, "dev_x");
      EXPECT_NE(now, row.file);
    } else {
      EXPECT_EQ(now, row.file);
    }
  }
  // The public key is taken as stored, not recomputed.
  testkit::TempDir home;
  Result<Device> d = LoadDevice(home.path());
  ASSERT_TRUE(d);
  std::string text = *ReadFile(DevicePath(home.path()));
  // "stored-text" is no valid key, yet loading succeeds, which shows that the public text is
  // passed through without being decoded.
  text.replace(text.find(d->pub), d->pub.size(), "stored-text");
  home.Write("device.json", text);
  EXPECT_EQ(LoadDevice(home.path())->pub, "stored-text");
}

// Eight threads start on an empty folder, and five rounds give the race more chances to show.
// Threads can stand in for processes because each call opens and locks the folder for itself.
TEST(DeviceTest, MakersAtOnceEndWithOneIdentity) {
  for (int round = 0; round < 5; ++round) {
    testkit::TempDir home;
    std::vector<std::string> ids(8);
    std::vector<std::thread> makers;
    for (size_t i = 0; i < ids.size(); ++i) {
      // `i` is captured by value because the loop goes on changing it; each thread writes only its
      // own element, so `ids` needs no lock.
      makers.emplace_back([&, i] {
        Result<Device> d = LoadDevice(home.path());
        if (d) ids[i] = d->id;
      });
    }
    for (auto& t : makers) t.join();
    const std::string kept = LoadDevice(home.path())->id;
    // A load that failed left its id empty, so it fails this comparison too.
    for (const std::string& id : ids) EXPECT_EQ(id, kept);
  }
}

TEST(DeviceTest, ChannelKeysMatchCrosswiseAndDifferPerChannel) {
  testkit::TempDir a_home, b_home;
  const Device a = *LoadDevice(a_home.path());
  const Device b = *LoadDevice(b_home.path());
  const std::string sid = "AAAAAAAAAAAAAAAAAAAAAA";
  // Each side passes the other's id and public text but the same `sid`; any mismatch there would
  // give unrelated keys.
  const Keys ab = *a.StreamKeys(b.id, b.pub, sid);
  const Keys ba = *b.StreamKeys(a.id, a.pub, sid);
  EXPECT_EQ(ab.tx, ba.rx);
  EXPECT_EQ(ab.rx, ba.tx);
  EXPECT_NE(ab.tx, ab.rx);
  const Keys other = *a.StreamKeys(b.id, b.pub, "BBBBBBBBBBBBBBBBBBBBBB");
  EXPECT_NE(other.tx, ab.tx);
  EXPECT_NE(other.rx, ab.rx);

  // Keys that are no X25519 public key, or one of low order (all zeros
  // gives an all-zero secret), make no channel.
  for (const std::string& bad :
       {std::string("not base64!"), EncodeBase64Url(std::string(31, 'x')),
        EncodeBase64Url(std::string(32, '\0'))}) {
    EXPECT_FALSE(a.StreamKeys(b.id, bad, sid)) << bad;
  }
}

TEST(DeviceTest, SealAndUnseal) {
  // AES-256-GCM with a zero key and a zero nonce over nothing: the known
  // tag, so counter 0 is the nonce of twelve zero bytes.
  const Key zero{};
  EXPECT_EQ(*Seal(zero, 0, "", ""),
            EncodeBase64Url(*DecodeBase64("Uw+K+8dFNrmpY7TxxMtziw==")));

  Key key{};
  key[0] = 7;
  const std::string sid = "CCCCCCCCCCCCCCCCCCCCCC";
  const std::string sealed = *Seal(key, 1, sid, "hello");
  // The same key, channel and text under another counter must look different, as the nonce has
  // changed.
  EXPECT_NE(sealed, *Seal(key, 0, sid, "hello"));
  EXPECT_EQ(*Unseal(key, 1, sid, sealed), "hello");
  EXPECT_EQ(*Unseal(key, 1, sid, sealed + "=="), "hello");

  std::string tampered = sealed;
  // The first character carries the top six bits of the first ciphertext byte, so swapping it
  // changes the data while the text still decodes. The refusal then comes from the tag, not from
  // the base64 check.
  tampered[0] = tampered[0] == 'A' ? 'B' : 'A';
  struct Row {
    uint64_t n;
    std::string sid;
    std::string text;
  };
  const Row refused[] = {
      {0, sid, sealed},                                 // another counter
      {1, "DDDDDDDDDDDDDDDDDDDDDD", sealed},            // another channel
      {1, sid, tampered},                               // changed on the way
      {1, sid, EncodeBase64Url(std::string(15, 'x'))},  // shorter than a tag
  };
  // The cases share one message, so the error does not tell which part was wrong.
  for (const Row& r : refused) {
    Result<std::string> opened = Unseal(key, r.n, r.sid, r.text);
    ASSERT_FALSE(opened) << r.text;
    EXPECT_EQ(opened.error().message(), kUnauthentic);
  }
  // This fails earlier, in decoding, and so with another message; only the failure is checked.
  EXPECT_FALSE(Unseal(key, 1, sid, "*"));
}

}  // namespace
}  // namespace kst::relay
