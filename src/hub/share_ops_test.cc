#include "hub/share_ops.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "hub/clock.h"
#include "hub/saves.h"
#include "hub/test_conns.h"
#include "js/json.h"

namespace kst::hub {
namespace {

// The record CliSave builds, with the keys that follow the clock left out.
std::string Built(const std::string& save_json) {
  js::Object record = CliSave(js::Parse(save_json)->AsObject());
  record.Delete("createdAt");
  return js::Stringify(js::Value(record));
}

TEST(CliSaveTest, BuildsTheHubsOwnRecord) {
  const std::string token = "del_" + std::string(8, 'a');
  struct Case {
    std::string save;
    std::string want;
  };
  const Case cases[] = {
      // A full record from kst share: screenshotUrl and via are not kept.
      {R"({"id":"w1","viewUrl":"https://share.test:8443/s/w1","apiUrl":"https://share.test:8443/v1/snapshots/w1","screenshotUrl":"x","expiresAt":"2026-01-01T00:00:00Z","deleteToken":")" +
           token +
           R"(","url":"http://app.test:3000/home","title":"Home","selector":" main > ul >  li.item ","tag":"li","name":"Item","via":"x"})",
       R"({"id":"w1","via":"cli","status":"done","progress":100,"stage":"","title":"Home","name":"Item","url":"http://app.test:3000/home","host":"app.test:3000","selector":"li.item","viewUrl":"https://share.test:8443/s/w1","apiUrl":"https://share.test:8443/v1/snapshots/w1","expiresAt":1767225600000,"deleteToken":")" +
           token + R"("})"},
      // Only viewUrl: the host comes from it, with its port; no token.
      {R"({"id":"w2","viewUrl":"http://127.0.0.1:9/s/w2","url":"/relative","expiresAt":"never"})",
       R"({"id":"w2","via":"cli","status":"done","progress":100,"stage":"","title":"","name":"","url":"/relative","host":"127.0.0.1:9","selector":"","viewUrl":"http://127.0.0.1:9/s/w2","apiUrl":"","expiresAt":null})"},
      // Values of other types turn into text; the tag stands in for a
      // missing selector; a number of milliseconds is kept.
      {R"({"id":7,"viewUrl":"","title":12,"name":true,"url":5,"apiUrl":false,"tag":"button","expiresAt":1700000000000})",
       R"({"id":"7","via":"cli","status":"done","progress":100,"stage":"","title":"12","name":"true","url":"5","host":"","selector":"button","viewUrl":"","apiUrl":"","expiresAt":1700000000000})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Built(c.save), c.want) << c.save;

  // Long texts are cut in UTF-16 units; a long last step ends in "…".
  const std::string step(60, 's');
  const js::Object cut = CliSave(js::NewObject(
      "id", "w3", "viewUrl", "v", "title", std::string(199, 't') + "😀",
      "name", std::string(130, 'n'), "selector", "a > " + step));
  EXPECT_EQ(js::Len(js::Str(cut.Get("title"))), 200);
  EXPECT_EQ(js::Str(cut.Get("name")), std::string(120, 'n'));
  EXPECT_EQ(js::Str(cut.Get("selector")), std::string(47, 's') + "…");

  // Delete tokens not in the share server's form are dropped.
  for (const js::Value& bad :
       {js::Value("xx_" + std::string(8, 'a')), js::Value("del_" + std::string(7, 'a')),
        js::Value("del_" + std::string(201, 'a')), js::Value("del_abcd.efgh"),
        js::Value(5)}) {
    EXPECT_FALSE(CliSave(js::NewObject("id", "w", "viewUrl", "v",
                                       "deleteToken", bad))
                     .Has("deleteToken"))
        << js::Stringify(bad);
  }
  EXPECT_TRUE(CliSave(js::NewObject("id", "w", "viewUrl", "v", "deleteToken",
                                    "del_" + std::string(200, '-')))
                  .Has("deleteToken"));

  // Without an id (0 and "" count as none): "cli_" and now in base 36.
  for (const js::Value& none : {js::Value(), js::Value(0), js::Value("")}) {
    const double before = Now();
    const js::Object r = CliSave(js::NewObject("id", none, "viewUrl", "v"));
    std::string digits;
    ASSERT_TRUE(RE2::FullMatch(js::Str(r.Get("id")), "cli_([0-9a-z]+)", &digits))
        << js::Str(r.Get("id"));
    const double at = static_cast<double>(std::stoull(digits, nullptr, 36));
    EXPECT_GE(at, before);
    EXPECT_LE(at, Now());
    EXPECT_GE(js::Number(r.Get("createdAt")), before);
  }
}

TEST(ShareSavedTest, RecordsTheLinkAndTellsTheScreens) {
  TestHub t;
  TestConn browser = ConnectAs(t, "browser");
  TestConn uplink = ConnectAs(t, "browser", 0, /*uplink=*/true);
  TestConn desktop = ConnectAs(t, "desktop");
  auto cli = t.Connect();

  // No link: nothing stored, nothing pushed.
  for (const std::string bad : {R"({"id":1,"op":"share_saved"})",
                                R"({"id":1,"op":"share_saved","save":[1]})",
                                R"({"id":1,"op":"share_saved","save":{"id":"x"}})",
                                R"({"id":1,"op":"share_saved","save":{"viewUrl":5}})"}) {
    EXPECT_EQ(js::Stringify(Ask(*cli, bad)),
              R"({"replyTo":1,"error":"no link to save"})");
  }

  // From the command line every browser hears, uplinks included, and the
  // push carries the save as it came.
  const std::string save =
      R"({"id":"w1","viewUrl":"http://s.test/s/w1","title":"One","via":"cli","screenshotUrl":null})";
  EXPECT_EQ(js::Stringify(Ask(*cli, R"({"id":2,"op":"share_saved","save":)" +
                                        save + "}")),
            R"({"replyTo":2,"result":{"browsers":2}})");
  const std::string saved = R"({"type":"saved","save":)" + save + "}";
  for (TestConn* c : {&browser, &uplink, &desktop}) {
    EXPECT_EQ(c->client->ReadLine(), saved);
  }
  // Then the list's own notice, to the screens that are not uplinks.
  for (TestConn* c : {&browser, &desktop}) {
    const js::Value notice = c->client->ReadValue();
    EXPECT_EQ(js::Get(notice, "type"), js::Value("save"));
    EXPECT_EQ(js::Get(js::Get(notice, "save"), "via"), js::Value("cli"));
  }

  // The same link again from a linked hub: merged in place, its thumb
  // kept and its time moved to now; uplinks are not told nor counted.
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    UpsertSave(hub, js::NewObject("id", "w0", "createdAt", 1), nullptr);
    UpsertSave(hub, js::NewObject("id", "w1", "thumb", "t", "createdAt", 1),
               nullptr);
  });
  const double before = Now();
  TestConn peer = LinkConn(t, "l:box");
  t.Task([&] { peer.conn->role = "peer"; });
  EXPECT_EQ(js::Stringify(Ask(*peer.client,
                              R"({"id":3,"op":"share_saved","save":{"id":"w1","viewUrl":"http://s.test/s/w1","title":"Two"}})")),
            R"({"replyTo":3,"result":{"browsers":1}})");
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    const js::Array list = CurrentSaves(hub);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(js::Get(list[0], "id"), js::Value("w0"));
    EXPECT_EQ(js::Get(list[1], "title"), js::Value("Two"));
    EXPECT_EQ(js::Get(list[1], "thumb"), js::Value("t"));
    EXPECT_GE(js::Number(js::Get(list[1], "createdAt")), before);
  });
  // The uplink's next line is the answer to a probe: no push came.
  uplink.client->Send(R"({"id":"probe","op":"sessions"})");
  EXPECT_EQ(js::Get(uplink.client->ReadValue(), "replyTo"), js::Value("probe"));
}

TEST(ShareSavedTest, WithoutBrowsersTheDesktopStillHears) {
  TestHub t;
  TestConn desktop = ConnectAs(t, "desktop");
  auto cli = t.Connect();
  EXPECT_EQ(js::Stringify(Ask(*cli, R"({"id":1,"op":"share_saved","save":{"viewUrl":""}})")),
            R"({"replyTo":1,"result":{"browsers":0}})");
  EXPECT_EQ(desktop.client->ReadLine(),
            R"({"type":"saved","save":{"viewUrl":""}})");
}

}  // namespace
}  // namespace kst::hub
