// Black-box tests of the settings and the saved shares: the real `kst hub`
// in a temporary home, with a fake menu-bar app and browser.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/http_server.h"
#include "testkit/share_server.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

TEST(SettingsDaemonTest, ASettingIsStoredAndPushedToTheApp) {
  testkit::TempDir home;
  HubProcess hub(home.path());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  auto desktop = hub.Connect();
  Ask(*desktop, R"({"id":1,"op":"hello","role":"desktop"})");
  auto page = hub.Connect();

  EXPECT_EQ(
      js::Stringify(
          Ask(*page, R"({"id":1,"op":"settings_set","patch":{"local":true}})")),
      R"({"local":true})");
  EXPECT_EQ(ReadFile(home.Sub("settings.json")).value_or(""),
            R"({"local":true})");
  EXPECT_EQ(js::Stringify(desktop->ReadUntil("type", "settings")),
            R"({"type":"settings","settings":{"local":true}})");
}

TEST(SavesDaemonTest, AChangeIsWrittenASecondLaterOrOnTheWayOut) {
  testkit::TempDir home;
  {
    HubProcess hub(home.path());
    ASSERT_TRUE(hub.WaitListening()) << hub.Log();
    auto page = hub.Connect();
    EXPECT_EQ(
        Ask(*page,
            R"({"id":1,"op":"saves_put","save":{"id":"s1","status":"done"}})"),
        js::Value(true));
    EXPECT_TRUE(testkit::WaitUntil(
        [&] { return std::filesystem::exists(home.Sub("saves.json")); }));
    EXPECT_EQ(ReadFile(home.Sub("saves.json")).value_or(""),
              R"([{"id":"s1","status":"done"}])");

    // Stopped right after a change: the change is written on the way out.
    EXPECT_EQ(Ask(*page, R"({"id":2,"op":"saves_put","save":{"id":"s2"}})"),
              js::Value(true));
    testkit::KstOptions options;
    options.home = home.path();
    ProcessResult stop = testkit::RunKst({"stop"}, options);
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    ASSERT_TRUE(hub.WaitExit().has_value());
  }
  EXPECT_EQ(ReadFile(home.Sub("saves.json")).value_or(""),
            R"([{"id":"s2"},{"id":"s1","status":"done"}])");

  // The next hub starts from the file.
  HubProcess again(home.path());
  ASSERT_TRUE(again.WaitListening()) << again.Log();
  auto page = again.Connect();
  EXPECT_EQ(js::Stringify(Ask(*page, R"({"id":1,"op":"saves_list"})")),
            R"({"saves":[{"id":"s2"},{"id":"s1","status":"done"}]})");
}

TEST(SavesDaemonTest, DeleteRemovesLinksOnTheShareServerAndReportsFailures) {
  testkit::TempDir home;
  testkit::ShareServer server;
  testkit::ShareServer other;  // another host
  const std::string a_token = server.HoldLink("wA");
  const std::string b_token = server.HoldLink("wB");
  const std::string v_token = server.HoldLink("wV");
  const std::string h_token = server.HoldLink("wH");
  server.http().Queue("DELETE", "/v1/snapshots/wH",
                      testkit::HttpReply::Error(500, "oops"));
  auto record = [&](std::string id, std::string status, std::string view,
                    std::string api, js::Value token) {
    return js::Value(js::NewObject("id", id, "status", status, "viewUrl", view,
                                   "apiUrl", api, "deleteToken", token));
  };
  const std::string s = server.url();
  const js::Array records = {
      // Deleted on the server.
      record("a", "done", s + "/s/wA", s + "/v1/snapshots/wA", a_token),
      // Its API address elsewhere: the delete goes where the link lives.
      record("v", "done", s + "/s/wV", other.url() + "/v1/snapshots/wV",
             v_token),
      // The server turns the token down.
      record("b", "done", s + "/s/wB", s + "/v1/snapshots/wB", "not-mine"),
      // Gone from the server already.
      record("c", "done", s + "/s/wC", s + "/v1/snapshots/wC", "del_wC"),
      // Only forgotten: no token, or not published.
      record("d", "done", s + "/s/wA", "", js::null),
      record("e", "error", s + "/s/wB", "", b_token),
      // Nowhere to send it, nobody there, the server fails.
      record("f", "done", s + "/e/wF", "", "t"),
      record("g", "done", testkit::RefusingUrl() + "/s/wG", "", "t"),
      record("h", "done", s + "/s/wH", "", h_token),
      // Not asked for.
      record("keep", "done", s + "/s/wB", "", b_token),
  };
  ASSERT_TRUE(WriteFileAtomic(home.Sub("saves.json"),
                              js::Stringify(js::Value(records)), 0600));

  HubProcess hub(home.path());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  auto desktop = hub.Connect();
  Ask(*desktop, R"({"id":1,"op":"hello","role":"desktop"})");
  auto page = hub.Connect();
  const js::Value reply = Ask(
      *page,
      R"({"id":1,"op":"saves_delete","ids":["h","g","f","e","d","c","b","v","a","zz",7]})");
  EXPECT_EQ(js::Stringify(js::Get(reply, "deleted")),
            R"(["e","d","c","v","a","zz","7"])");
  EXPECT_EQ(js::Stringify(js::Get(reply, "failed")),
            R"([{"id":"b","error":"not allowed"},)"
            R"({"id":"f","error":"can't tell where this link lives"},)"
            R"({"id":"g","error":"can't reach the share server"},)"
            R"({"id":"h","error":"share server error"}])");

  // The server lost exactly the links deleted; the other host heard
  // nothing, and records without a token cost no call.
  const auto links = server.Links();
  EXPECT_FALSE(links.contains("wA"));
  EXPECT_FALSE(links.contains("wV"));
  EXPECT_TRUE(links.contains("wB"));
  EXPECT_TRUE(links.contains("wH"));
  EXPECT_EQ(server.http().Requests().size(), 5u);
  EXPECT_TRUE(other.http().Requests().empty());

  // The failed ones stay, pushed to the app and written a second later.
  const std::string left = R"(["b","f","g","h","keep"])";
  const js::Value push = desktop->ReadUntil("type", "saves");
  std::vector<std::string> pushed;
  for (const js::Value& r : js::Arr(js::Get(push, "saves"))) {
    pushed.push_back(js::Str(js::Get(r, "id")));
  }
  EXPECT_EQ(js::Stringify(js::Value(pushed)), left);
  std::vector<std::string> stored;
  EXPECT_TRUE(testkit::WaitUntil([&] {
    stored.clear();
    const js::Value file =
        js::Parse(ReadFile(home.Sub("saves.json")).value_or(""))
            .value_or(js::Value());
    for (const js::Value& r : js::Arr(file)) {
      stored.push_back(js::Str(js::Get(r, "id")));
    }
    return stored.size() == 5;
  }));
  EXPECT_EQ(js::Stringify(js::Value(stored)), left);

  // Nothing asked for: nothing deleted, nothing failed.
  EXPECT_EQ(
      js::Stringify(Ask(*page, R"({"id":2,"op":"saves_delete","ids":"b"})")),
      R"({"deleted":[],"failed":[]})");
}

TEST(SavesDaemonTest, ChangesMadeWhileLinksAreDeletedAreKept) {
  testkit::TempDir home;
  // The delete waits until the test has changed the list meanwhile (or
  // has ended, so that the server can stop).
  struct Gate {
    task::Mutex mu;
    task::CondVar cv;
    bool open GUARDED_BY(mu) = false;
    void Open() {
      task::MutexLock lock(&mu);
      open = true;
      cv.SignalAll();
    }
  } gate;
  testkit::ShareServer server;
  // Opens the gate on any way out of the test, before the server stops and
  // joins the delete's thread, which the gate outlives.
  struct Opener {
    Gate* gate;
    ~Opener() { gate->Open(); }
  } opener{&gate};
  const std::string token = server.HoldLink("wA");
  server.http().Route("DELETE", "/v1/snapshots/wA",
                      [&](const testkit::HttpRequest&) {
                        task::MutexLock lock(&gate.mu);
                        while (!gate.open) gate.cv.Wait(&gate.mu);
                        return testkit::HttpReply{.status = 204};
                      });
  const js::Array records = {
      js::Value(js::NewObject("id", "a", "status", "done", "viewUrl",
                              server.url() + "/s/wA", "deleteToken", token))};
  ASSERT_TRUE(WriteFileAtomic(home.Sub("saves.json"),
                              js::Stringify(js::Value(records)), 0600));
  HubProcess hub(home.path());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  auto page = hub.Connect();
  auto other = hub.Connect();
  page->Send(R"({"id":1,"op":"saves_delete","ids":["a"]})");
  ASSERT_EQ(server.http().WaitRequests(1).size(), 1u);
  // The hub answers others while the delete runs.
  EXPECT_EQ(Ask(*other, R"({"id":1,"op":"saves_put","save":{"id":"new"}})"),
            js::Value(true));
  gate.Open();
  EXPECT_EQ(js::Stringify(page->ReadUntil("replyTo", 1)),
            R"({"replyTo":1,"result":{"deleted":["a"],"failed":[]}})");
  EXPECT_EQ(js::Stringify(Ask(*other, R"({"id":2,"op":"saves_list"})")),
            R"({"saves":[{"id":"new"}]})");
}

}  // namespace
}  // namespace kst::e2e
