/*
 * Drives the recording and publishing of share links end to end, with a test hub whose fake
 * browsers, desktops, linked machines and command lines exchange JSON lines with it. The first
 * half checks the record built from a finished link, who hears of it, and the limits on what a
 * linked machine may add or change. The second half runs whole publishes against local accounts
 * and share servers, with the test itself answering the hub's snapshot command. Hub state is read
 * inside tasks that hold the hub lock. Many checks lean on the order of lines on a connection: if
 * the next line is a later reply, no push came before it.
 */
#include "hub/account/share_ops.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <vector>

#include "account/key.h"
#include "base/base64.h"
#include "base/limits.h"
#include "hub/account/saves.h"
#include "hub/clock.h"
#include "hub/test_conns.h"
#include "js/json.h"
#include "js/strings.h"
#include "share/deinline.h"
#include "testkit/accounts_server.h"
#include "testkit/http_server.h"
#include "testkit/share_server.h"

namespace kst::hub {
namespace {

// The record CliSave builds, with the keys that follow the clock left out.
std::string Built(const std::string& save_json) {
  // The parse result is dereferenced unchecked, so the argument must be valid JSON holding an
  // object.
  js::Object record = CliSave(js::Parse(save_json)->AsObject());
  record.Delete("createdAt");
  // Comparing serialized text makes the order of the keys count as well as their values.
  return js::Stringify(js::Value(record));
}

TEST(CliSaveTest, BuildsTheHubsOwnRecord) {
  // Eight characters after the prefix is the shortest token that is kept; seven are refused
  // further down.
  const std::string token = "del_" + std::string(8, 'a');
  struct Case {
    std::string save;
    std::string want;
  };
  // In the first row the selector keeps just its last step, trimmed: " main > ul >  li.item "
  // gives "li.item". The ISO time 2026-01-01T00:00:00Z becomes 1767225600000 milliseconds, while
  // "never" in the second row becomes null. An absent or non-text token leaves no deleteToken key,
  // whereas other missing texts become "".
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
  // The title is 199 + 2 = 201 UTF-16 units, since the emoji is a surrogate pair, so a cut at 200
  // falls inside the pair. The selector's last step is 60 units long, the name 130.
  const js::Object cut = CliSave(js::NewObject(
      "id", "w3", "viewUrl", "v", "title", std::string(199, 't') + "😀", "name",
      std::string(130, 'n'), "selector", "a > " + step));
  EXPECT_EQ(js::Len(js::Str(cut.Get("title"))), 200);
  EXPECT_EQ(js::Str(cut.Get("name")), std::string(120, 'n'));
  // 47 units and the ellipsis make 48, so the ellipsis counts towards the limit instead of being
  // added to it.
  EXPECT_EQ(js::Str(cut.Get("selector")), std::string(47, 's') + "…");

  // Delete tokens not in the share server's form are dropped.
  for (const js::Value& bad : {js::Value("xx_" + std::string(8, 'a')),
                               js::Value("del_" + std::string(7, 'a')),
                               js::Value("del_" + std::string(201, 'a')),
                               js::Value("del_abcd.efgh"), js::Value(5)}) {
    // The rows break one rule each: the prefix, the lower length, the upper length, the character
    // set (a dot), and the type.
    EXPECT_FALSE(
        CliSave(js::NewObject("id", "w", "viewUrl", "v", "deleteToken", bad))
            .Has("deleteToken"))
        << js::Stringify(bad);
  }
  // The upper end of the range: 200 characters after the prefix still pass, and a dash is an
  // allowed character.
  EXPECT_TRUE(CliSave(js::NewObject("id", "w", "viewUrl", "v", "deleteToken",
                                    "del_" + std::string(200, '-')))
                  .Has("deleteToken"));

  // Without an id (0 and "" count as none): "cli_" and now in base 36.
  for (const js::Value& none : {js::Value(), js::Value(0), js::Value("")}) {
    // Read before the call, so that the time in the id can be bracketed between this value and a
    // second reading afterwards.
    const double before = Now();
    const js::Object r = CliSave(js::NewObject("id", none, "viewUrl", "v"));
    std::string digits;
    ASSERT_TRUE(
        RE2::FullMatch(js::Str(r.Get("id")), "cli_([0-9a-z]+)", &digits))
        << js::Str(r.Get("id"));
    // Decoding the base 36 digits gives back milliseconds, comparable with Now().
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
  for (const std::string bad :
       {R"({"id":1,"op":"share_saved"})",
        R"({"id":1,"op":"share_saved","save":[1]})",
        R"({"id":1,"op":"share_saved","save":{"id":"x"}})",
        R"({"id":1,"op":"share_saved","save":{"viewUrl":5}})"}) {
    // The four requests have no save, an array, an object without viewUrl, and a viewUrl that is a
    // number. An empty string would pass, as a later test shows.
    EXPECT_EQ(js::Stringify(Ask(*cli, bad)),
              R"({"replyTo":1,"error":"no link to save"})");
  }

  // From the command line every browser hears, uplinks included, and the
  // push carries the save as it came.
  const std::string save =
      R"({"id":"w1","viewUrl":"http://s.test/s/w1","title":"One","via":"cli","screenshotUrl":null})";
  // The count of 2 is the browser and the uplink. The desktop gets the push too but is not
  // counted.
  EXPECT_EQ(js::Stringify(Ask(
                *cli, R"({"id":2,"op":"share_saved","save":)" + save + "}")),
            R"({"replyTo":2,"result":{"browsers":2}})");
  const std::string saved = R"({"type":"saved","save":)" + save + "}";
  for (TestConn* c : {&browser, &uplink, &desktop}) {
    // The whole line is compared, so screenshotUrl must still be in the push although the stored
    // record drops it. As this is the next line each screen reads, it also shows that the four
    // refused requests pushed nothing.
    EXPECT_EQ(c->client->ReadLine(), saved);
  }
  // Then the list's own notice, to the screens that are not uplinks.
  for (TestConn* c : {&browser, &desktop}) {
    // The types differ by one letter: "saved" is the push of the link op, "save" the notice of a
    // changed list, and they arrive in that order.
    const js::Value notice = c->client->ReadValue();
    EXPECT_EQ(js::Get(notice, "type"), js::Value("save"));
    EXPECT_EQ(js::Get(js::Get(notice, "save"), "via"), js::Value("cli"));
  }

  // The same link again from the command line: merged in place, its thumb
  // kept and its time moved to now.
  t.Task([&](Hub& hub) {
    // The lambda runs as a hub task with the lock held; the assertion states this for the calls
    // below that work on the hub's list.
    hub.AssertHeld();
    // A new record goes to the front, so adding w0 leaves w1 second. That makes a merge in place
    // (still index 1) distinguishable from a move to the front. The createdAt of 1 is far in the
    // past, so a refreshed time is plain to see.
    UpsertSave(hub, js::NewObject("id", "w0", "createdAt", 1), nullptr);
    UpsertSave(hub, js::NewObject("id", "w1", "thumb", "t", "createdAt", 1),
               nullptr);
  });
  const double before = Now();
  EXPECT_EQ(
      js::Stringify(Ask(
          *cli,
          R"({"id":3,"op":"share_saved","save":{"id":"w1","viewUrl":"http://s.test/s/w1","title":"Two"}})")),
      R"({"replyTo":3,"result":{"browsers":2}})");
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    const js::Array list = CurrentSaves(hub);
    // Still two records: the repeated id did not add a third.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(js::Get(list[0], "id"), js::Value("w0"));
    EXPECT_EQ(js::Get(list[1], "title"), js::Value("Two"));
    EXPECT_EQ(js::Get(list[1], "thumb"), js::Value("t"));
    EXPECT_GE(js::Number(js::Get(list[1], "createdAt")), before);
  });
  // The uplink's next line after the first "saved" is the second one, so no "save" notice reached
  // it in between.
  EXPECT_EQ(js::Get(uplink.client->ReadValue(), "type"), js::Value("saved"));

  // A new link from a linked hub: first in the list; uplinks are not told
  // nor counted.
  TestConn peer = LinkConn(t, "l:box");
  t.Task([&] {
    t.hub().AssertHeld();
    // The role is what makes the hub treat this connection as a linked hub. It is set in a hub
    // task because it belongs to state the hub's own tasks read.
    peer.conn->role = "peer";
  });
  // The same two browser connections are still open, but the count is 1 here because the uplink is
  // left out for a link that came from a linked hub.
  EXPECT_EQ(
      js::Stringify(Ask(
          *peer.client,
          R"({"id":4,"op":"share_saved","save":{"id":"w2","viewUrl":"http://s.test/s/w2"}})")),
      R"({"replyTo":4,"result":{"browsers":1}})");
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    // The id was not in the list, so the link is put first, unlike the merge above, which kept its
    // place.
    EXPECT_EQ(js::Get(CurrentSaves(hub)[0], "id"), js::Value("w2"));
  });
  // The uplink's next line is the answer to a probe: no push came.
  uplink.client->Send(R"({"id":"probe","op":"sessions"})");
  EXPECT_EQ(js::Get(uplink.client->ReadValue(), "replyTo"), js::Value("probe"));
}

// The user's own link, saved by the extension, and what the screens and
// the list hold of it.
class UsersLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = ConnectAs(t_, "browser");
    // The record goes in through the op a browser uses. If it were refused, the fatal check below
    // ends the test in SetUp, before a test body could compare against a record that is not there.
    const js::Value put =
        Ask(*page_.client,
            R"({"id":1,"op":"saves_put","save":)" + std::string(kMine) + "}");
    ASSERT_EQ(js::Get(put, "result"), js::Value(true)) << js::Stringify(put);
  }
  // Copies the record out of a hub task, so that tests can look at it without the lock. The result
  // is undefined when no record has the id.
  js::Value Mine() {
    js::Value mine;
    t_.Task([&](Hub& hub) {
      hub.AssertHeld();
      for (const js::Value& r : CurrentSaves(hub)) {
        if (js::Get(r, "id") == js::Value("mine")) mine = r;
      }
    });
    return mine;
  }

  static constexpr std::string_view kMine =
      R"({"id":"mine","status":"done","title":"Mine","viewUrl":"https://share.test/s/wM","apiUrl":"https://share.test/v1/snapshots/wM","deleteToken":"del_tokenOfMine"})";
  TestHub t_;
  // Declared after the hub, so it is destroyed first and the connection never outlives the hub it
  // belongs to.
  TestConn page_;
};

TEST_F(UsersLinkTest, AMergeThatMovesTheLinkLeavesItsDeleteTokenBehind) {
  // A live server, not a made-up address, so that a delete request sent to the moved link would be
  // recorded and fail the last check.
  testkit::HttpServer elsewhere;
  const std::string there = elsewhere.url();
  struct Row {
    std::string change;  // the saves_put merged into the link's record
    js::Value token;     // its deleteToken then
  };
  // A changed viewUrl or a changed apiUrl is enough on its own to drop the token. js::Value() is
  // undefined, meaning that the key is gone and not merely empty.
  const Row rows[] = {
      {R"({"id":"mine","viewUrl":")" + there + R"(/s/wM"})", js::Value()},
      {R"({"id":"mine","apiUrl":")" + there + R"(/v1/snapshots/wM"})",
       js::Value()},
      // Its own token comes with the new address.
      {R"({"id":"mine","viewUrl":")" + there +
           R"(/s/wM","deleteToken":"del_tokenOfThere"})",
       js::Value("del_tokenOfThere")},
      // The same address keeps the token, as any key not sent.
      {R"({"id":"mine","title":"Renamed","viewUrl":"https://share.test/s/wM"})",
       js::Value("del_tokenOfMine")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.change);
    // Puts the full record back before each change. The row before may have moved the address and
    // lost the token, and this put brings both back together.
    Ask(*page_.client,
        R"({"id":2,"op":"saves_put","save":)" + std::string(kMine) + "}");
    Ask(*page_.client,
        R"({"id":3,"op":"saves_put","save":)" + row.change + "}");
    EXPECT_EQ(js::Get(Mine(), "deleteToken"), row.token)
        << js::Stringify(Mine());
  }
  // The same from `kst share`, which names the address itself.
  Ask(*page_.client,
      R"({"id":4,"op":"saves_put","save":)" + std::string(kMine) + "}");
  auto cli = t_.Connect();
  // No token is sent here, so the one in the record would have to be the old address's, which must
  // not survive the move.
  Ask(*cli, R"({"id":1,"op":"share_saved","save":{"id":"mine","viewUrl":")" +
                there + R"(/s/wM"}})");
  EXPECT_FALSE(js::Get(Mine(), "deleteToken").IsString())
      << js::Stringify(Mine());
  // Deleting the moved link sends no token anywhere: it is only forgotten.
  EXPECT_EQ(
      js::Stringify(js::Get(
          Ask(*page_.client, R"({"id":5,"op":"saves_delete","ids":["mine"]})"),
          "result")),
      R"({"deleted":["mine"],"failed":[]})");
  // The id is reported as deleted although no request went out: without a token there is nothing
  // to send, and the record is just dropped from the list.
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(UsersLinkTest, ALinkedMachineAddsLinksButNeverChangesOrErasesTheUsers) {
  TestConn peer = LinkConn(t_, "d:dev_other");
  t_.Task([&] {
    t_.hub().AssertHeld();
    peer.conn->role = "peer";
    // The log names connections by id, so the id is set before IdOf reads it for the expected line
    // below.
    peer.conn->id = "p" + std::to_string(peer.conn->seq);
  });
  // Kept as text, so that a change to any field, or to the order of the keys, shows up in the
  // comparisons below.
  const std::string mine = js::Stringify(Mine());
  const std::string not_kept =
      "share_saved from " + IdOf(t_, peer.conn) + " not kept: its id is taken";
  // Its records under the user's link's id: to move the link (and so its
  // token), to end it at once, to rewrite it.
  const std::string saves[] = {
      R"({"id":"mine","viewUrl":"https://elsewhere.test/s/wM","apiUrl":"https://elsewhere.test/v1/snapshots/wM"})",
      R"({"id":"mine","viewUrl":"https://share.test/s/wM","expiresAt":1})",
      R"({"id":"mine","viewUrl":"https://share.test/s/wM","title":"Theirs","deleteToken":"del_tokenOfTheirs"})",
  };
  for (const std::string& save : saves) {
    SCOPED_TRACE(save);
    EXPECT_EQ(
        js::Stringify(
            Ask(*peer.client,
                R"({"id":1,"op":"share_saved","save":)" + save + "}")),
        R"({"replyTo":1,"error":"the link was not saved: its id is taken"})");
    EXPECT_EQ(js::Stringify(Mine()), mine);
  }
  // Said once, however many it sends.
  EXPECT_EQ(t_.log().Lines(not_kept).size(), 1u) << t_.log().Text();
  // The screens heard of none of it.
  page_.client->Send(R"({"id":"probe","op":"sessions"})");
  // Lines arrive in the order they were sent, so a push for one of the refused links would be read
  // ahead of this reply.
  EXPECT_EQ(js::Get(page_.client->ReadValue(), "replyTo"), js::Value("probe"));

  // A full list: a link of its own would push the user's oldest out.
  t_.Task([&](Hub& hub) {
    hub.AssertHeld();
    // Records s1 to s199 and the user's own make 200, which is the limit. New records go to the
    // front, so the user's link is now last and would be the one to fall out.
    for (int i = 1; i < 200; ++i) {
      UpsertSave(hub, js::NewObject("id", "s" + std::to_string(i)), nullptr);
    }
  });
  const std::string theirs =
      R"({"id":1,"op":"share_saved","save":{"id":"theirs","viewUrl":"https://share.test/s/wT"}})";
  EXPECT_EQ(
      js::Stringify(Ask(*peer.client, theirs)),
      R"({"replyTo":1,"error":"the link was not saved: the list is full"})");
  EXPECT_EQ(js::Stringify(Mine()), mine);
  // A different reason from the one logged before is logged anew, so this line appears although
  // the connection had already been refused.
  EXPECT_EQ(t_.log()
                .Lines("share_saved from " + IdOf(t_, peer.conn) +
                       " not kept: the list is full")
                .size(),
            1u);
  // With room, it joins.
  Ask(*page_.client, R"({"id":2,"op":"saves_remove","ids":["s1"]})");
  // The very message that was refused now succeeds: a refusal leaves nothing behind that would
  // block a later try.
  EXPECT_EQ(js::Stringify(Ask(*peer.client, theirs)),
            R"({"replyTo":1,"result":{"browsers":1}})");
  EXPECT_EQ(js::Stringify(Mine()), mine);
  t_.Task([&](Hub& hub) {
    hub.AssertHeld();
    const js::Array list = CurrentSaves(hub);
    // 200 - 1 removed + 1 added: the list is exactly full again, with the user's link still in it.
    EXPECT_EQ(list.size(), 200u);
    EXPECT_EQ(js::Get(list[0], "id"), js::Value("theirs"));
  });
}

TEST(ShareSavedTest, ALinkAndTheListAreBoundedInBytes) {
  TestHub t;
  // The single screen here is a desktop, so the replies below count 0 browsers while the push can
  // still be observed.
  TestConn desktop = ConnectAs(t, "desktop");
  TestConn peer = LinkConn(t, "d:dev_other");
  t.Task([&] {
    t.hub().AssertHeld();
    peer.conn->role = "peer";
    peer.conn->id = "p" + std::to_string(peer.conn->seq);
  });
  auto cli = t.Connect();
  const std::string too_large =
      "the link was not saved: it is larger than 16 KiB";
  // `host` comes from the view address when the page has none: a record
  // twice the size of its save.
  const std::string long_host = "https://" + std::string(9 << 10, 'h') + "/s/w";
  struct Row {
    std::string what;
    std::string save;
    bool kept;
  };
  // The save and the record are measured separately. Row b is large only as a save, since the junk
  // key does not enter the record; row c is large only as a record. Row d has a page address of
  // 12288 bytes, which leaves about 4 KiB for the rest.
  const Row rows[] = {
      {"a page address of 4 MiB",
       R"({"id":"a","viewUrl":"https://s.test/s/a","url":"https://p.test/?q=)" +
           std::string(4 << 20, 'q') + R"("})",
       false},
      {"a key of its own of 1 MiB, which the screens would get",
       R"({"id":"b","viewUrl":"https://s.test/s/b","junk":")" +
           std::string(1 << 20, 'j') + R"("})",
       false},
      {"a record larger than its save",
       R"({"id":"c","viewUrl":")" + long_host + R"("})", false},
      {"a long page address within the bound",
       R"({"id":"d","viewUrl":"https://s.test/s/d","url":"https://p.test/?q=)" +
           std::string(12 << 10, 'q') + R"("})",
       true},
  };
  // The order matters: the linked machine goes first, while "d" is still free. The command line
  // may then merge into the existing record, whereas a linked machine would be told that the id is
  // taken.
  for (testkit::LineClient* from : {peer.client.get(), cli.get()}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      const js::Value reply =
          Ask(*from, R"({"id":1,"op":"share_saved","save":)" + row.save + "}");
      if (!row.kept) {
        EXPECT_EQ(js::Get(reply, "error"), js::Value(too_large));
        continue;
      }
      EXPECT_EQ(js::Get(reply, "result", "browsers"), js::Value(0));
      // ReadUntil passes over lines of other types, such as the list's own "save" notices. The
      // first push found is for "d", so the refused rows before it were not pushed.
      EXPECT_EQ(
          js::Get(desktop.client->ReadUntil("type", "saved"), "save", "id"),
          js::Value("d"));
    }
  }
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    const js::Array list = CurrentSaves(hub);
    // Both senders' "d" ended up as one record.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(js::Get(list[0], "id"), js::Value("d"));
  });
  // Said once for each run of refusals: the peer's, then the command
  // line's after the peer's link was kept.
  EXPECT_EQ(t.log().Lines("not kept: it is larger than 16 KiB").size(), 2u)
      << t.log().Text();

  // A flood of links from the linked machine, each as large as a link may
  // be: the list holds 200, saves.json holds them in a few MiB, the
  // refusals are said once.
  const std::string page(kSaveBytes - 512, 'q');
  // The list already holds "d", so the first 199 links (f0 to f198) fit and the remaining 51 are
  // refused.
  for (int i = 0; i < 250; ++i) {
    Ask(*peer.client,
        R"({"id":1,"op":"share_saved","save":{"id":"f)" + std::to_string(i) +
            R"(","viewUrl":"https://s.test/s/f","url":"https://p.test/?q=)" +
            page + R"("}})");
  }
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    EXPECT_EQ(CurrentSaves(hub).size(), 200u);
    // The file is written out here, before its size is read below.
    ASSERT_TRUE(FlushSavesFile(hub));
  });
  std::error_code ec;
  // At most 200 * 16384 = 3276800 bytes. On failure file_size returns the largest value of its
  // type, so a missing file fails this check instead of passing as empty.
  EXPECT_LE(std::filesystem::file_size(t.dir().Sub("saves.json"), ec),
            200 * kSaveBytes);
  EXPECT_EQ(t.log().Lines("not kept: the list is full").size(), 1u);

  // The user's own records may fill the list's bytes: then a linked
  // machine's link has no room, and the user's own record that alone
  // passes the bound is refused and changes nothing.
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    // Empties the list, so that from here on the limit in bytes is reached and not the limit of
    // 200 records.
    WriteSaves(hub, {}, "", nullptr);
    // A thumb this large passes because the bound on a single link applies to share_saved, not to
    // the user's own record, which is limited by the list's total.
    ASSERT_TRUE(UpsertSave(hub,
                           js::NewObject("id", "mine", "thumb",
                                         std::string(kSavesBytes - 1024, 't')),
                           nullptr));
  });
  // The list holds one record, yet it counts as full: the bound in bytes is enough on its own.
  EXPECT_EQ(
      js::Get(
          Ask(*peer.client,
              R"({"id":1,"op":"share_saved","save":{"id":"g","viewUrl":"https://s.test/s/g"}})"),
          "error"),
      js::Value("the link was not saved: the list is full"));
  TestConn page_conn = ConnectAs(t, "browser");
  // The record already takes all but about 1 KiB of the 32 MiB, so 8192 more bytes would put the
  // list about 7 KiB over.
  EXPECT_EQ(
      js::Get(Ask(*page_conn.client,
                  R"({"id":1,"op":"saves_put","save":{"id":"mine","more":")" +
                      std::string(8192, 'm') + R"("}})"),
              "error"),
      js::Value("the save was not kept: the saved links keep at most 32 MiB"));
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    const js::Array list = CurrentSaves(hub);
    ASSERT_EQ(list.size(), 1u);
    // The refused merge was not applied in part: the record is still there, without the new key.
    EXPECT_FALSE(js::Obj(list[0]).Has("more"));
  });
}

TEST(ShareSavedTest, WithoutBrowsersTheDesktopStillHears) {
  TestHub t;
  TestConn desktop = ConnectAs(t, "desktop");
  auto cli = t.Connect();
  // An empty viewUrl is still a string, so it counts as a link.
  EXPECT_EQ(js::Stringify(Ask(
                *cli, R"({"id":1,"op":"share_saved","save":{"viewUrl":""}})")),
            R"({"replyTo":1,"result":{"browsers":0}})");
  // The stored record is given an id of its own when the save has none, but the push shows the
  // save untouched, without that id.
  EXPECT_EQ(desktop.client->ReadLine(),
            R"({"type":"saved","save":{"viewUrl":""}})");
}

TEST(ProgressOfTest, StagesForAProgressBar) {
  struct Case {
    std::string stage;
    int files, done, total;
    std::string want;
  };
  // Uploading fills the bar from 45 to 90 in proportion to the files done, rounded: 45 + 45 * 1/3
  // = 60, and 45 + 45 * 1/2 = 67.5 becomes 68. With a total of 0 there is nothing to divide by,
  // and the bar goes straight to 90. One file is singular, zero is plural.
  const Case cases[] = {
      {"snapshot", 0, 0, 0,
       R"({"stage":"snapshot","progress":12,"text":"capturing page…"})"},
      {"check", 1, 0, 0,
       R"({"stage":"check","files":1,"progress":42,"text":"checking 1 file"})"},
      {"check", 0, 0, 0,
       R"({"stage":"check","files":0,"progress":42,"text":"checking 0 files"})"},
      {"upload", 0, 0, 0,
       R"({"stage":"upload","done":0,"total":0,"progress":90,"text":"files already uploaded"})"},
      {"upload", 0, 0, 3,
       R"({"stage":"upload","done":0,"total":3,"progress":45,"text":"uploading 0 of 3 files"})"},
      {"upload", 0, 1, 3,
       R"({"stage":"upload","done":1,"total":3,"progress":60,"text":"uploading 1 of 3 files"})"},
      {"upload", 0, 1, 2,
       R"({"stage":"upload","done":1,"total":2,"progress":68,"text":"uploading 1 of 2 files"})"},
      {"upload", 0, 3, 3,
       R"({"stage":"upload","done":3,"total":3,"progress":90,"text":"uploading 3 of 3 files"})"},
      {"publish", 0, 0, 0,
       R"({"stage":"publish","progress":93,"text":"publishing…"})"},
      {"other", 0, 0, 0, R"({"stage":"other"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        js::Stringify(js::Value(ProgressOf(c.stage, c.files, c.done, c.total))),
        c.want);
  }
}

// A document inlining `n` distinct PNG images.
std::string ImagesPage(int n) {
  std::string html = "<div>";
  for (int i = 0; i < n; ++i) {
    // The eight bytes are the PNG signature; the text after it is no real image data. The number
    // in it gives each image its own bytes and so its own hash, which keeps them separate assets.
    const std::string png =
        std::string("\x89PNG\r\n\x1a\n", 8) + "image " + std::to_string(i);
    html += R"(<img src="data:image/png;base64,)" + EncodeBase64(png) + R"(">)";
  }
  return html + "</div>";
}

// The share op against the local accounts and share servers, asked by a
// fake browser that answers the hub's snapshot command itself.
class ShareOpTest : public ::testing::Test {
 protected:
  // Saves a key minted by the local accounts server. A test that does not call this runs signed
  // out.
  void SignIn() { ASSERT_TRUE(account::SaveKey(accounts_.MintKey({}))); }

  // Sends `request` from the browser, answers the snapshot command with
  // `answer` (JSON; none: never asked), and returns every line up to the
  // reply, the reply last.
  std::vector<js::Value> Share(const std::string& request,
                               std::optional<std::string> answer) {
    std::vector<js::Value> lines;
    browser_.client->Send(request);
    // Pushes, the snapshot command and the reply share one connection, and the reply cannot come
    // until the command is answered. So the loop has to answer while it reads, instead of
    // collecting the lines first.
    for (;;) {
      js::Value line = browser_.client->ReadValue();
      if (line.IsUndefined()) {
        ADD_FAILURE() << "no reply to " << request;
        return lines;
      }
      if (js::Get(line, "type") == js::Value("cmd")) {
        EXPECT_EQ(js::Get(line, "cmd"), js::Value("snapshot"));
        // Kept for the test to inspect. The command is not added to the returned lines, so their
        // indexes count just pushes and the reply.
        command_ = line;
        if (!answer) {
          ADD_FAILURE() << "asked the browser: " << js::Stringify(line);
          return lines;
        }
        // `answer` is a bare member such as "result":{...} or "error":"...", without outer braces.
        // The cmdId sent back as replyTo ties it to the command the hub is waiting on.
        browser_.client->Send(R"({"replyTo":")" +
                              js::Str(js::Get(line, "cmdId")) + R"(",)" +
                              *answer + "}");
        continue;
      }
      lines.push_back(line);
      // A push has a reqId and no replyTo, so the first line with a replyTo is the answer to the
      // request.
      if (!js::Get(line, "replyTo").IsUndefined()) return lines;
    }
  }
  // The progress of each push among `lines`, in order.
  static std::vector<std::string> Progress(
      const std::vector<js::Value>& lines) {
    std::vector<std::string> out;
    for (const js::Value& l : lines) {
      if (js::Get(l, "type") != js::Value("share_progress")) continue;
      // The requests sent through Share use id 1, and each push must carry it back.
      EXPECT_EQ(js::Get(l, "reqId"), js::Value(1));
      out.push_back(js::Str(js::Get(l, "stage")) + " " +
                    js::Str(js::Get(l, "progress")));
    }
    return out;
  }

  // Members are built in the order declared, and this order is needed: the servers and the
  // directory come before the variables that take their values from them, the variables before the
  // hub so that it starts with them set, and the hub before the browser that connects to it.
  testkit::AccountsServer accounts_;
  testkit::ShareServer server_;
  testkit::TempDir home_;
  testkit::ScopedEnv home_env_{"KESTRINE_HOME", home_.path()};
  testkit::ScopedEnv accounts_env_{"KESTRINE_ACCOUNTS_URL", accounts_.url()};
  testkit::ScopedEnv share_env_{"KESTRINE_SHARE_URL", server_.url()};
  testkit::ScopedEnv counts_env_{"KESTRINE_NO_COUNTS", "1"};
  TestHub t_;
  TestConn browser_ = ConnectAs(t_, "browser");
  js::Value command_;
};

TEST_F(ShareOpTest, RefusedBeforeAnyPush) {
  // Signed out: nothing is pushed and the browser is not asked.
  std::vector<js::Value> lines =
      Share(R"({"id":1,"op":"share","selector":"#a"})", std::nullopt);
  // A single line means the reply alone, without even the "snapshot" push that starts a share.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      js::Stringify(lines[0]),
      R"({"replyTo":1,"error":"Sign in to save & share","code":"signed_out"})");

  // Signed in first, so that the lifetime is the one thing wrong with the next request.
  SignIn();
  lines = Share(R"({"id":1,"op":"share","expiresIn":"2d"})", std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      js::Stringify(lines[0]),
      R"({"replyTo":1,"error":"expiresIn must be one of 1d, 7d, 30d, never"})");
  // Both refusals came before the share server was contacted at all.
  EXPECT_TRUE(server_.http().Requests().empty());
}

TEST_F(ShareOpTest, PublishesTheBrowsersSnapshotWithProgress) {
  SignIn();
  const std::string html = ImagesPage(3);
  // The request has no expiresIn, which leaves the lifetime to the op's default.
  const std::vector<js::Value> lines = Share(
      R"({"id":1,"op":"share","tabId":4,"selector":"#hero","url":"http://app.test/","data":{"tag":"div"},"png":")" +
          std::string(EncodeBase64("shot")) + R"("})",
      R"("result":{"html":)" + js::Stringify(js::Value(html)) + "}");
  EXPECT_EQ(js::Get(command_, "tabId"), js::Value(4));
  EXPECT_EQ(js::Get(command_, "selector"), js::Value("#hero"));
  EXPECT_EQ(js::Get(command_, "url"), js::Value("http://app.test/"));
  EXPECT_EQ(js::Get(command_, "motion"), js::Value(true));
  // Three distinct images give four upload reports, from 0 of 3 to 3 of 3, in steps of 15. Their
  // order is checked too, so a report must not be overtaken by a later one.
  EXPECT_EQ(Progress(lines),
            (std::vector<std::string>{"snapshot 12", "check 42", "upload 45",
                                      "upload 60", "upload 75", "upload 90",
                                      "publish 93"}));
  const js::Value& reply = lines.back();
  const js::Value& result = js::Get(reply, "result");
  ASSERT_TRUE(result.IsObject()) << js::Stringify(reply);
  // Checks the exact set of keys and their order.
  EXPECT_EQ(
      js::Obj(result).Keys(),
      (std::vector<std::string>{"id", "viewUrl", "apiUrl", "screenshotUrl",
                                "expiresAt", "deleteToken", "assets"}));
  EXPECT_EQ(js::Stringify(js::Get(result, "assets")),
            R"({"total":3,"uploaded":3,"inline":0})");
  const std::string id = js::Str(js::Get(result, "id"));
  EXPECT_EQ(js::Get(result, "viewUrl"), js::Value(server_.url() + "/s/" + id));
  EXPECT_TRUE(js::Truthy(js::Get(result, "screenshotUrl")));

  // What went to the server: a 7-day link with the shot and the pick.
  const testkit::ShareServer::Published link = server_.Links().at(id);
  // The default lifetime, as the request named none.
  EXPECT_EQ(link.body.Get("expiresIn"), js::Value("7d"));
  EXPECT_EQ(link.body.Get("png"), js::Value(EncodeBase64("shot")));
  EXPECT_EQ(js::Stringify(js::Get(link.body.Get("pick"), "data")),
            R"({"tag":"div"})");
  EXPECT_TRUE(js::Get(link.body.Get("pick"), "createdAt").IsNumber());
  EXPECT_TRUE(link.body.Get("text").IsArray());
  EXPECT_EQ(server_.Assets().size(), 3u);

  const std::vector<std::string> logged = t_.log().Lines("share #hero ");
  ASSERT_EQ(logged.size(), 1u);
  // The pattern is anchored at the end, so no stage may follow "publish", and each stage is listed
  // once with its own time.
  EXPECT_TRUE(RE2::PartialMatch(
      logged[0],
      "share #hero " + RE2::QuoteMeta(server_.url()) +
          "/s/\\w+ snapshot \\d+ms \\(\\d+ KB\\), upload \\d+ms, steps "
          "snapshot \\d+ms · check \\d+ms · upload \\d+ms · publish \\d+ms$"))
      << logged[0];
}

TEST_F(ShareOpTest, NothingToUploadAndNoPick) {
  SignIn();
  const std::string html = ImagesPage(1);
  // Splitting the page with the same function gives the hashes that the publish will ask about, so
  // the server already holds the one image and there is nothing to upload.
  for (const share::Asset& a : share::Deinline(html).assets)
    server_.HoldAsset(a.hash);
  // The value 0 is present but falsy, so no pick is sent. Without a png there is no screenshot
  // either.
  const std::vector<js::Value> lines =
      Share(R"({"id":1,"op":"share","expiresIn":"never","data":0})",
            R"("result":{"html":)" + js::Stringify(js::Value(html)) + "}");
  EXPECT_EQ(Progress(lines),
            (std::vector<std::string>{"snapshot 12", "check 42", "upload 90",
                                      "publish 93"}));
  // Index 2 is the upload report, after "snapshot" and "check".
  EXPECT_EQ(js::Get(lines[2], "text"), js::Value("files already uploaded"));
  const js::Value& result = js::Get(lines.back(), "result");
  EXPECT_EQ(js::Get(result, "screenshotUrl"), js::Value(js::null));
  EXPECT_EQ(js::Get(result, "expiresAt"), js::Value(js::null));
  // The image still counts in the total although it was not uploaded, since the page refers to it.
  EXPECT_EQ(js::Stringify(js::Get(result, "assets")),
            R"({"total":1,"uploaded":0,"inline":0})");
  const js::Object body = server_.Links().begin()->second.body;
  EXPECT_FALSE(body.Has("pick"));
  EXPECT_FALSE(body.Has("png"));
  EXPECT_EQ(body.Get("expiresIn"), js::Value("never"));
}

TEST_F(ShareOpTest, AnAskerThatLeavesMidwayStillGetsItsLinkMade) {
  SignIn();
  // The publish is answered only once the asker has gone.
  std::promise<void> gone;
  // The handler lambda captures the future by copy, which a plain std::future does not allow.
  std::shared_future<void> left = gone.get_future().share();
  server_.http().Route("POST", "/v1/snapshots",
                       [left](const testkit::HttpRequest&) {
                         // The wait is bounded, so a test that fails early does not leave the
                         // server's handler blocked for good.
                         left.wait_for(std::chrono::seconds(10));
                         return testkit::HttpReply::Json(
                             200, js::NewObject("id", "w1", "viewUrl", "v/w1"));
                       });
  browser_.client->Send(R"({"id":1,"op":"share","selector":"#late"})");
  for (;;) {
    const js::Value line = browser_.client->ReadValue();
    ASSERT_FALSE(line.IsUndefined());
    if (js::Get(line, "type") == js::Value("cmd")) {
      browser_.client->Send(R"({"replyTo":")" +
                            js::Str(js::Get(line, "cmdId")) +
                            R"(","result":{"html":"<p>x</p>"}})");
    }
    // The publish stage is reported before the server has answered, so at this point the share is
    // under way and held by the handler above.
    if (js::Get(line, "stage") == js::Value("publish")) break;
  }
  browser_.client.reset();
  // Waits until the hub itself has marked the connection as gone. Releasing the publish sooner
  // could let it finish while the asker still counts as connected.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    bool closed = false;
    t_.Task([&](Hub& hub) {
      hub.AssertHeld();
      closed = browser_.conn->gone;
    });
    return closed;
  }));
  gone.set_value();
  // With the asker gone nobody can read a reply, so the log line written after a publish is the
  // evidence that it finished.
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return !t_.log().Lines("share #late v/w1 snapshot ").empty();
  })) << "the publish did not finish";
}

TEST_F(ShareOpTest, FailuresOfTheBrowserAndTheServer) {
  SignIn();
  struct Case {
    std::string answer;                         // the browser's
    std::optional<testkit::HttpReply> publish;  // the share server's
    std::string want;                           // the reply
    std::vector<std::string> pushes;
  };
  // A browser error ends the share after the first push, and the share server needs no prepared
  // answer. A 401 becomes the hub's own text with key_rejected, while the 413 passes on the
  // server's code and message. The page has no images, hence the jump from 42 to 90. The second
  // reply uses the js raw string delimiter because its text contains a parenthesis followed by a
  // quote, which would end a plain one.
  const Case cases[] = {
      {R"("error":"no such tab")",
       std::nullopt,
       R"({"replyTo":1,"error":"no such tab"})",
       {"snapshot 12"}},
      {R"("result":{"html":"<p>x</p>"})",
       testkit::HttpReply::Error(401, "invalid_key", "who are you"),
       R"js({"replyTo":1,"error":"the share server didn't accept your key; sign in again (kst login)","code":"key_rejected"})js",
       {"snapshot 12", "check 42", "upload 90", "publish 93"}},
      {R"("result":{"html":"<p>x</p>"})",
       testkit::HttpReply::Error(413, "too_large", "that page is too big"),
       R"({"replyTo":1,"error":"share server: that page is too big","code":"too_large","data":{"code":"too_large","message":"that page is too big"}})",
       {"snapshot 12", "check 42", "upload 90", "publish 93"}},
  };
  for (const Case& c : cases) {
    // The prepared answer is queued before the request is sent, so that it is in place when the
    // publish arrives.
    if (c.publish) server_.http().Queue("POST", "/v1/snapshots", *c.publish);
    const std::vector<js::Value> lines =
        Share(R"({"id":1,"op":"share","selector":"#x"})", c.answer);
    EXPECT_EQ(js::Stringify(lines.back()), c.want);
    EXPECT_EQ(Progress(lines), c.pushes) << c.want;
  }
  EXPECT_TRUE(server_.Links().empty());
  // The "share" line is for links that were made; a failed publish writes none.
  EXPECT_TRUE(t_.log().Lines("share #x").empty());
}

}  // namespace
}  // namespace kst::hub
