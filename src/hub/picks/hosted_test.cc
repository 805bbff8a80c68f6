#include "hub/picks/hosted.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "hub/clock.h"
#include "hub/picks/clipboard.h"
#include "hub/picks/picks.h"
#include "hub/picks/test_picks.h"
#include "hubclient/stream.h"
#include "js/json.h"
#include "testkit/accounts_server.h"
#include "testkit/share_server.h"
#include "uplink/uplink.h"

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

// A browser of the hub's, answering each command with `result`; the
// answer to the request `request` of `client`, which the browser's answer
// lets come.
js::Value AskedOfTheBrowser(testkit::LineClient& client,
                            testkit::LineClient& browser,
                            const std::string& request,
                            const std::string& result) {
  client.Send(request);
  const js::Value cmd = browser.ReadUntil("type", "cmd");
  browser.Send(R"({"replyTo":")" + js::Str(js::Get(cmd, "cmdId")) +
               R"(","result":)" + result + "}");
  return client.ReadUntil("replyTo", js::Get(*js::Parse(request), "id"));
}

// While the share server takes claims but never answers a publish, a
// flood of clipboard picks takes a few publishing workers, not a thread
// each: what waits for them is bounded, past it a pick is not hosted (the
// log says so once), and the hub answers everyone meanwhile.
TEST_F(HostedTest, StalledPublishesHoldAFewThreadsAndTheHubAnswers) {
  SignIn();
  auto released = std::make_shared<std::atomic<bool>>(false);
  // The server stalls until the test lets it go, however long a loaded
  // machine takes to copy the picks, and whichever way the test ends.
  struct Release {
    std::shared_ptr<std::atomic<bool>> released;
    ~Release() { *released = true; }
  } release{released};
  server_.http().Route("POST", "/v1/snapshots",
                       [released](const testkit::HttpRequest&) {
                         testkit::WaitUntil([&] { return released->load(); },
                                            std::chrono::minutes(10));
                         return testkit::HttpReply::Error(503, "", "stalled");
                       });
  auto browser = h_.Connect();
  PicksHub::Ask(*browser,
                R"({"id":0,"op":"hello","role":"browser","tabs":[]})");
  const int before = testkit::ThreadCount();
  int most = before;
  int hosted = 0, answered = 0;
  constexpr int kPicks = 800;
  for (int i = 0; i < kPicks; ++i) {
    const js::Value copied = PickToClipboard(R"({"kind":"app","tag":"b"})");
    if (copied.IsObject()) ++answered;
    if (!js::Get(copied, "viewUrl").IsUndefined()) ++hosted;
    most = std::max(most, testkit::ThreadCount());
  }
  EXPECT_EQ(answered, kPicks);
  // The workers have taken the first uploads, and the rest wait or were
  // refused.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    most = std::max(most, testkit::ThreadCount());
    return h_.hub().publisher.Workers() == share::Publisher::kWorkers &&
           h_.t().log().Lines("picks not hosted for now:").size() == 1;
  })) << h_.t().log().Text();
  EXPECT_LT(hosted, kPicks);
  EXPECT_TRUE(h_.t().log().Lines("picks not hosted for now:")[0].ends_with(
      "picks not hosted for now: 64 uploads wait for the share server "
      "already"))
      << h_.t().log().Text();
  // Four workers, the runtime's runners (which a loaded machine grows to
  // their bound), the server's connections, the hub's file writer: a few
  // dozen at most, where a thread for each waiting upload would be 800.
  EXPECT_LE(most - before, 64);
  EXPECT_LT(most, 100);
  EXPECT_EQ(js::Get(PicksHub::Ask(*client_, R"({"id":2,"op":"status"})"),
                    "result", "picks"),
            js::Value(200));
  EXPECT_EQ(js::Stringify(AskedOfTheBrowser(*client_, *browser,
                                            R"({"id":3,"op":"active_tab"})",
                                            R"({"tabId":7})")),
            R"({"replyTo":3,"result":{"tabId":7}})");

  // Once the server answers (with an error), what waited is worked
  // through, and the next copy is hosted again.
  *released = true;
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return h_.hub().publisher.Workers() == 0; },
                         std::chrono::seconds(30)));
  EXPECT_FALSE(
      js::Get(PickToClipboard(R"({"kind":"app","tag":"b"})"), "viewUrl")
          .IsUndefined());
}

// A browser machine linked in through the relay (the hub runs the uplink
// over its channel; here over a socket pair) that sends clipboard picks
// with a selector and answers none of the hub's snapshot commands: its
// picks are all answered, and neither their automatic snapshots, nor the
// hosted links' uploads that wait for them, hold a thread each.
TEST_F(HostedTest, ALinkedBrowserThatAnswersNothingHoldsNoThreadForItsPicks) {
  SignIn();
  testkit::ScopedEnv home_env("KESTRINE_HOME", h_.home());
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto device = testkit::LineClient::FromFd(fds[1]);
  Status ran;
  std::thread link([&] {
    ran = uplink::Run(std::make_shared<hubclient::UnixStream>(fds[0]), "box");
  });
  // However the test ends, the device hangs up and the link ends with it.
  struct HangUp {
    std::unique_ptr<testkit::LineClient>& device;
    std::thread& link;
    ~HangUp() {
      device.reset();
      if (link.joinable()) link.join();
    }
  } hang_up{device, link};
  ASSERT_EQ(js::Get(device->ReadValue(), "op"), js::Value("hello"));
  device->Send(R"({"replyTo":1,"result":{"linked":true}})");
  // Linked once the hub counts the uplink's browser.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return js::Arr(js::Get(PicksHub::Ask(*client_, R"({"id":1,"op":"status"})"),
                           "result", "browsers"))
               .size() == 1;
  }));

  const int before = testkit::ThreadCount();
  int most = before;
  constexpr int kPicks = 500;
  for (int i = 0; i < kPicks; ++i) {
    device->Send(
        R"({"type":"cmd","cmdId":"c)" + std::to_string(i) +
        R"(","cmd":"pick","session":"clipboard","tabId":5,"data":{"tag":"b","selector":"#buy","url":"http://shop.test/"}})");
  }
  std::set<std::string> answered;
  int asked = 0;
  while (answered.size() < kPicks) {
    const js::Value v = device->ReadValue();
    ASSERT_FALSE(v.IsUndefined()) << answered.size() << " answered";
    most = std::max(most, testkit::ThreadCount());
    if (js::Get(v, "op") == js::Value("peer_cmd")) ++asked;
    const std::string to = js::Str(js::Get(v, "replyTo"));
    if (to.starts_with("c")) answered.insert(to);
  }
  // The hosted links' uploads wait for the snapshots (up to 5 s for the
  // automatic one, then a command of their own), then publish.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    while (device->ReadValue(std::chrono::milliseconds(0)).IsObject()) {
      ++asked;
    }
    most = std::max(most, testkit::ThreadCount());
    return h_.t().log().Lines("pick kst_1 hosted").size() == 1;
  })) << h_.t().log().Text();
  EXPECT_LE(asked, uplink::kMaxWaitingCommands);
  // As above: a few dozen at most, where a thread for each pick waiting
  // for its snapshot would be 500.
  EXPECT_LE(most - before, 64);
  EXPECT_LT(most, 100);
  EXPECT_TRUE(
      js::Get(PicksHub::Ask(*client_, R"({"id":2,"op":"status"})"), "result")
          .IsObject());

  device.reset();
  link.join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kst::hub
