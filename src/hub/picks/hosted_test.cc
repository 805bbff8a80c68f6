#include "hub/picks/hosted.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "hub/clock.h"
#include "hub/picks/clipboard.h"
#include "hub/picks/picks.h"
#include "hub/picks/test_picks.h"
#include "js/json.h"
#include "testkit/accounts_server.h"
#include "testkit/share_server.h"

namespace kst::hub {
namespace {

class HostedTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = h_.Connect(); }

  // Signs in with a key of the accounts server in use; its text.
  std::string SignIn(const testkit::KeyClaims& claims = {}) {
    const std::string key = accounts_.MintKey(claims);
    Write("account-key", "  " + key + " \n");
    return key;
  }
  void Write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(WriteFileAtomic(h_.home() + "/" + name, text, 0600));
  }
  std::string Clipboard() {
    return ReadFile(h_.home() + "/clipboard.txt").value_or("(none)");
  }
  // A pick for the clipboard; the copy result.
  js::Value PickToClipboard(const std::string& data) {
    return js::Get(
        PicksHub::Ask(*client_,
                      R"({"id":1,"op":"pick","session":"clipboard","data":)" +
                          data + R"(,"png":")" + std::string(kPngBase64) +
                          R"("})"),
        "result");
  }
  js::Value Hosted(const std::string& id) {
    js::Value hosted;
    h_.t().Task([&] {
      h_.hub().AssertHeld();
      const js::Object& link = FindPick(h_.hub(), id)->hosted;
      if (link) hosted = js::Value(link.Clone());
    });
    return hosted;
  }
  bool Logged(const std::string& line) {
    return testkit::WaitUntil(
        [&] { return h_.t().log().Lines(line).size() == 1; });
  }

  testkit::AccountsServer accounts_;
  testkit::ScopedEnv accounts_env_{"KESTRINE_ACCOUNTS_URL", accounts_.url()};
  testkit::ShareServer server_;
  testkit::ScopedEnv env_{"KESTRINE_SHARE_URL", server_.url()};
  PicksHub h_;
  std::unique_ptr<testkit::LineClient> client_;
};

TEST_F(HostedTest, NoLinkWhenSignedOutOrKeptLocal) {
  Write("settings.json", R"({"local":true})");
  for (bool signed_in : {false, true}) {
    if (signed_in) SignIn();
    PicksHub::Ask(
        *client_,
        R"({"id":1,"op":"pick","session":"clipboard","data":{"tag":"b"}})");
  }
  // "local" only counts when it is true itself.
  Write("settings.json", R"({"local":"yes"})");
  PicksHub::Ask(
      *client_,
      R"({"id":1,"op":"pick","session":"clipboard","data":{"tag":"b"}})");
  EXPECT_TRUE(Hosted("kst_1").IsUndefined());
  EXPECT_TRUE(Hosted("kst_2").IsUndefined());
  EXPECT_TRUE(Hosted("kst_3").IsObject());
}

TEST_F(HostedTest, AKeyTheHubCallsSignedOutIsNeverSent) {
  const double now_s = Now() / 1000;
  struct Row {
    std::string name;
    testkit::KeyClaims claims;
  };
  const Row rows[] = {
      {"another issuer", {.iss = "https://accounts.elsewhere.test"}},
      {"expired", {.iat = now_s - 7200, .exp = now_s - 3600}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SignIn(row.claims);
    const std::string pick = "kst_" + std::to_string(++n);
    // The copy links the pick's file, as when signed out.
    EXPECT_TRUE(
        js::Get(PickToClipboard(R"({"tag":"b"})"), "viewUrl").IsUndefined());
    EXPECT_TRUE(Hosted(pick).IsUndefined());
  }
  // The same copy with a key of the server in use is hosted. Its upload,
  // started after theirs would have been, is over before anything is
  // counted: the server heard that key alone, for that pick alone.
  const std::string key = SignIn();
  const std::string view =
      js::Str(js::Get(PickToClipboard(R"({"tag":"b"})"), "viewUrl"));
  ASSERT_FALSE(view.empty());
  ASSERT_TRUE(Logged("pick kst_3 hosted " + view)) << h_.t().log().Text();
  const std::vector<testkit::ShareServer::Claim> claims = server_.Claims();
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].bearer, key);
  EXPECT_EQ(claims[0].id, view.substr(view.rfind('/') + 1));
  EXPECT_EQ(server_.Links().size(), 1u);
}

TEST_F(HostedTest, ADesktopPickIsPublishedWithItsAgentText) {
  const std::string key = SignIn();
  Write("settings.json", R"({"expiry":"30d"})");
  const double before = Now();
  js::Value copied = PickToClipboard(
      R"({"kind":"app","name":"Save <&> more","tag":"button"})");
  const std::string view = js::Str(js::Get(copied, "viewUrl"));
  std::string id;
  ASSERT_TRUE(
      RE2::FullMatch(view, server_.url() + "/s/(m[0-9A-Za-z]{22})", &id))
      << js::Stringify(copied);
  // The clipboard carries the link at once.
  EXPECT_NE(Clipboard().find("(" + view + ")"), std::string::npos)
      << Clipboard();

  ASSERT_TRUE(Logged("pick kst_1 hosted " + view)) << h_.t().log().Text();
  const js::Value hosted = Hosted("kst_1");
  EXPECT_EQ(js::Get(hosted, "shot"),
            js::Value(server_.url() + "/v1/snapshots/" + id + "/png"));
  const double expires = js::Get(hosted, "expiresAt").AsNumber();
  EXPECT_GE(expires, before + 2592000000.0);
  EXPECT_LE(expires, Now() + 2592000000.0);

  const auto claims = server_.Claims();
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].id, id);
  EXPECT_EQ(claims[0].bearer, key);
  const auto links = server_.Links();
  ASSERT_TRUE(links.contains(id));
  const js::Object& body = links.at(id).body;
  EXPECT_EQ(links.at(id).bearer, key);
  const std::string html = js::Str(body.Get("html"));
  EXPECT_TRUE(html.starts_with(
      "<!doctype html><title>Save &lt;&amp;&gt; more</title><pre>"))
      << html;
  EXPECT_EQ(body.Get("expiresIn"), js::Value("30d"));
  EXPECT_EQ(body.Get("png"), js::Value(std::string(kPngBase64)));
  EXPECT_TRUE(body.Get("text").IsUndefined());
  std::string keys;
  for (const std::string& k : js::Obj(body.Get("pick")).Keys()) keys += k + " ";
  EXPECT_EQ(keys, "createdAt data context ");
  EXPECT_TRUE(
      js::Str(js::Get(js::Value(body), "pick", "context")).find("Save") !=
      std::string::npos);

  // Copied again while live: the same link, no second upload.
  h_.t().Task([&] {
    h_.hub().AssertHeld();
    PickRef pick = FindPick(h_.hub(), "kst_1");
    EXPECT_TRUE(HostPick(h_.hub(), pick));
    EXPECT_EQ(pick->hosted.Get("view"), js::Value(view));
  });
  EXPECT_EQ(server_.Claims().size(), 1u);
}

TEST_F(HostedTest, AWebPickIsPublishedWithItsSnapshot) {
  SignIn();
  auto browser = h_.Connect();
  PicksHub::Ask(*browser,
                R"({"id":0,"op":"hello","role":"browser","tabs":[]})");
  browser->Send(
      R"({"id":1,"op":"pick","session":"clipboard","tabId":5,"data":{"tag":"b","selector":"#a","url":"http://x/"}})");
  // The upload waits for the automatic snapshot.
  const js::Value cmd = browser->ReadUntil("type", "cmd");
  ASSERT_EQ(js::Get(cmd, "cmd"), js::Value("snapshot"));
  browser->Send(
      R"({"replyTo":")" + js::Str(js::Get(cmd, "cmdId")) +
      R"(","result":{"html":"<main><b id=a>Buy</b></main>","meta":{}}})");
  ASSERT_TRUE(testkit::WaitUntil([&] { return server_.Links().size() == 1; }))
      << h_.t().log().Text();
  const js::Object body = server_.Links().begin()->second.body;
  EXPECT_EQ(body.Get("html"), js::Value("<main><b id=a>Buy</b></main>"));
  const js::Array& parts = js::Arr(body.Get("text"));
  ASSERT_EQ(parts.size(), 1u) << js::Stringify(js::Value(body));
  EXPECT_TRUE(js::Str(parts[0]).starts_with("<!--")) << js::Str(parts[0]);
  // No screenshot came with the pick.
  EXPECT_TRUE(body.Get("png").IsUndefined());
}

TEST_F(HostedTest, LifetimesOfLinks) {
  SignIn();
  struct Case {
    std::string expiry;  // JSON
    char letter;
    double ms;  // 0: never
  };
  const Case cases[] = {{R"("never")", 'n', 0},
                        {R"("1d")", 'd', 86400000.0},
                        {R"("2d")", 'w', 604800000.0},
                        {"7", 'w', 604800000.0}};
  int n = 0;
  for (const Case& c : cases) {
    Write("settings.json", R"({"expiry":)" + c.expiry + "}");
    const double before = Now();
    const std::string view =
        js::Str(js::Get(PickToClipboard(R"({"tag":"b"})"), "viewUrl"));
    const std::string pick = "kst_" + std::to_string(++n);
    EXPECT_EQ(view[server_.url().size() + 3], c.letter) << view;
    const js::Value expires = js::Get(Hosted(pick), "expiresAt");
    if (c.ms == 0) {
      EXPECT_EQ(expires, js::Value(js::null));
    } else {
      EXPECT_GE(expires.AsNumber(), before + c.ms) << c.expiry;
      EXPECT_LE(expires.AsNumber(), Now() + c.ms) << c.expiry;
    }
  }
}

TEST_F(HostedTest, AFailedUploadWithdrawsTheLink) {
  SignIn();
  server_.http().Queue("POST", "/v1/snapshots",
                       testkit::HttpReply::Error(500, "", "storage down"));
  const std::string view = js::Str(
      js::Get(PickToClipboard(R"({"tag":"b","name":"Buy"})"), "viewUrl"));
  const std::string id = view.substr(view.rfind('/') + 1);
  ASSERT_TRUE(Logged("pick kst_1 couldn't upload: share server: storage down"))
      << h_.t().log().Text();
  ASSERT_TRUE(testkit::WaitUntil([&] { return server_.Claims().size() == 2; }));
  EXPECT_EQ(server_.Claims()[1].id, id);
  EXPECT_EQ(server_.Claims()[1].failed, "share server: storage down");
  EXPECT_TRUE(Hosted("kst_1").IsUndefined());
  // The clipboard still held the hub's text: it now links the pick's
  // Markdown file.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return Clipboard().find(h_.home() + "/shots/kst_1.md") != std::string::npos;
  })) << Clipboard();
  EXPECT_EQ(Clipboard().find(view), std::string::npos);

  // A failed claim: nothing is published, and clipboard text the user
  // copied meanwhile is left alone. The claim is answered once the user's
  // text is there. The route outlives this test's body (the hub reports
  // the failure with a claim of its own, perhaps as the test ends), so it
  // shares the flag rather than point into this frame.
  auto copied_own = std::make_shared<std::atomic<bool>>(false);
  server_.http().Route(
      "POST", "/v1/claims", [copied_own](const testkit::HttpRequest&) {
        testkit::WaitUntil([&] { return copied_own->load(); },
                           std::chrono::milliseconds(1000));
        return testkit::HttpReply::Error(403, "", "no more links");
      });
  const std::string second =
      js::Str(js::Get(PickToClipboard(R"({"tag":"b"})"), "viewUrl"));
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return Clipboard().find(second) != std::string::npos; }));
  Write("clipboard.txt", "mine");
  *copied_own = true;
  ASSERT_TRUE(Logged("pick kst_2 couldn't upload: share server: no more links"))
      << h_.t().log().Text();
  EXPECT_TRUE(Hosted("kst_2").IsUndefined());
  EXPECT_EQ(server_.Links().size(), 0u);
  EXPECT_EQ(Clipboard(), "mine");
}

}  // namespace
}  // namespace kst::hub
