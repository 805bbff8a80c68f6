/*
 * Drives the linked-machine ops against a test hub: clients play linked hubs, browsers and the
 * desktop, send JSON requests, and the replies and pushes are compared as text. A peer says hello
 * first and then reports sessions, since its later tab and open requests are judged by the
 * sessions its link carries. Hub state is read or changed inside t.Task, with the lock asserted
 * held, as the hub's own tasks use it too.
 */
#include "hub/machines/machine_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "hub/test_conns.h"
#include "js/json.h"
#include "relay/relay.h"

namespace kst::hub {
namespace {

using std::chrono::milliseconds;
using testkit::LineClient;

// A peer connection over a socketpair that has said hello as `host`.
TestConn HelloPeer(TestHub& t, const std::string& peer_key,
                   const std::string& host) {
  TestConn link = LinkConn(t, peer_key);
  Ask(*link.client,
      R"({"id":0,"op":"hello","role":"peer","host":")" + host + "\"}");
  return link;
}

// The next `sessions` push as JSON, without the lastSeen times.
std::string NextList(LineClient& c) {
  js::Array list;
  // Pushes of other types are passed over, but each sessions push counts: a test has to read them
  // in turn, or it compares an older list.
  const js::Value push = c.ReadUntil("type", "sessions");
  for (const js::Value& s : js::Arr(js::Get(push, "sessions"))) {
    js::Object o = s.AsObject().Clone();
    o.Delete("lastSeen");
    list.emplace_back(std::move(o));
  }
  return js::Stringify(js::Value(std::move(list)));
}

TEST(PeerOpsTest, PeerSessionsMirrorTheMachinesList) {
  TestHub t;
  TestConn desktop = ConnectAs(t, "desktop");
  TestConn local = ConnectConn(t);
  EXPECT_EQ(ReplyJson(*local.client, R"({"id":1,"op":"peer_sessions"})"),
            R"({"replyTo":1,"error":"peer_sessions is for linked hubs"})");

  TestConn mini = HelloPeer(t, "d:mini", "mini");
  // s_1 is complete, s_2 has little but an unreadable time, and the last three are no object or
  // have no text id; they are passed over without failing the op.
  EXPECT_EQ(ReplyJson(*mini.client, R"({"id":1,"op":"peer_sessions","sessions":[
    {"id":"s_1","label":"claude · app","harness":"claude","cwd":"/w/app","branch":"main","lastPrompt":"fix it","lastPromptAt":"1700000000000"},
    {"id":"s_2","lastPromptAt":"soon"},
    {"id":3},"s_4",null]})"),
            R"({"replyTo":1,"result":true})");
  // Each new session is broadcast as it comes, then the whole list.
  NextList(*desktop.client);
  NextList(*desktop.client);
  // s_2 shows the defaults: harness "agent", the id as label, empty texts and a time of 0. The
  // text time of s_1 has become a number.
  EXPECT_EQ(
      NextList(*desktop.client),
      R"j([{"id":"mini/s_1","harness":"claude","project":"app","branch":"main","cwd":"/w/app","color":"purple","label":"claude · app (mini)","lastPrompt":"fix it","lastPromptAt":1700000000000},)j"
      R"j({"id":"mini/s_2","harness":"agent","project":"agent","branch":"","cwd":"","color":"blue","label":"s_2 (mini)","lastPrompt":"","lastPromptAt":0}])j");

  // Known sessions are updated; a new label is made unique anew; a
  // session left out goes.
  EXPECT_EQ(ReplyJson(*mini.client, R"({"id":2,"op":"peer_sessions","sessions":[
    {"id":"s_2","label":"s_2","cwd":"/w/shop","lastPrompt":"go"}]})"),
            R"({"replyTo":2,"result":true})");
  // No session is new, so one push follows. The cwd is now /w/shop, but the project stays "agent"
  // because the announced label has not changed.
  EXPECT_EQ(
      NextList(*desktop.client),
      R"j([{"id":"mini/s_2","harness":"agent","project":"agent","branch":"","cwd":"/w/shop","color":"blue","label":"s_2 (mini)","lastPrompt":"go","lastPromptAt":0}])j");
  EXPECT_EQ(ReplyJson(*mini.client, R"({"id":3,"op":"peer_sessions","sessions":[
    {"id":"s_2","label":"pi · shop"}]})"),
            R"({"replyTo":3,"result":true})");
  // The report carries no cwd, so /w/shop is kept, and the changed label makes the project "shop".
  // The prompt is not kept: left out, it becomes empty.
  EXPECT_EQ(
      NextList(*desktop.client),
      R"j([{"id":"mini/s_2","harness":"agent","project":"shop","branch":"","cwd":"/w/shop","color":"blue","label":"pi · shop (mini)","lastPrompt":"","lastPromptAt":0}])j");
  EXPECT_EQ(t.log().Lines(" session - mini/s_1 claude · app (mini)").size(),
            1u);
  // Without a `sessions` key the list counts as empty, so mini/s_2 goes as well.
  EXPECT_EQ(ReplyJson(*mini.client, R"({"id":4,"op":"peer_sessions"})"),
            R"({"replyTo":4,"result":true})");
  EXPECT_EQ(NextList(*desktop.client), "[]");
}

TEST(PeerOpsTest, PeerCmdRunsOnTheTabsOfTheLinksSessions) {
  TestHub t;
  TestConn local = ConnectConn(t);
  EXPECT_EQ(
      ReplyJson(*local.client, R"({"id":1,"op":"peer_cmd","cmd":"shot"})"),
      R"({"replyTo":1,"error":"peer_cmd is for linked hubs"})");

  TestConn mini = HelloPeer(t, "d:mini", "mini");
  TestConn lab = HelloPeer(t, "d:lab", "lab");
  Ask(*mini.client,
      R"({"id":1,"op":"peer_sessions","sessions":[{"id":"s_1"}]})");
  Ask(*lab.client,
      R"({"id":1,"op":"peer_sessions","sessions":[{"id":"s_9"}]})");
  struct Case {
    std::string request;
    std::string want;
  };
  // With no browser connected yet, these show the order of the checks: command, address, session
  // or tab, then browser. s_9 exists, but as lab/s_9, while mini's request looks for mini/s_9. The
  // long address is 3 * 2^20 = 3145728 bytes and fails before a browser is looked for.
  const Case no_browser[] = {
      {R"({"id":2,"op":"peer_cmd","cmd":"zap"})",
       R"({"replyTo":2,"error":"unknown command zap"})"},
      {R"({"id":3,"op":"peer_cmd","cmd":"shot","tabId":5})",
       R"({"replyTo":3,"error":"tab 5 isn't assigned to a session on mini"})"},
      {R"({"id":4,"op":"peer_cmd","cmd":"open","session":"s_9"})",
       R"({"replyTo":4,"error":"no agent session found for this process"})"},
      {R"({"id":5,"op":"peer_cmd","cmd":"open","session":"s_1"})",
       R"({"replyTo":5,"error":"browser extension is not connected"})"},
      // Never a page at an address the browser's frame cannot carry.
      {R"({"id":6,"op":"peer_cmd","cmd":"open","session":"s_1","url":")" +
           std::string(3 << 20, 'a') + R"("})",
       R"j({"replyTo":6,"error":"the address is too long (3145728 bytes; at most 65536)"})j"},
  };
  for (const Case& c : no_browser) {
    EXPECT_EQ(ReplyJson(*mini.client, c.request), c.want);
  }

  TestConn browser = ConnectConn(t);
  Ask(*browser.client, R"({"id":1,"op":"hello","role":"browser","tabs":[
    {"tabId":5,"session":"mini/s_1"},{"tabId":6,"session":"lab/s_9"}]})");
  // An uplink browser is never asked for a linked machine.
  TestConn up = ConnectConn(t);
  // It claims tab 5 too, so a wrong choice of browser would send the command here.
  Ask(*up.client, R"({"id":1,"op":"hello","role":"browser","uplink":true,
    "tabs":[{"tabId":5,"session":"mini/s_1"}]})");

  mini.client->Send(
      R"({"id":6,"op":"peer_cmd","cmd":"open","url":"https://x.test/","session":"s_1"})");
  // c1 shows that the refused requests used up no command id. The request's op and id are taken
  // out, and s_1 becomes mini/s_1, the name the browser's tabs use for the session.
  EXPECT_EQ(
      js::Stringify(browser.client->ReadUntil("type", "cmd")),
      R"({"type":"cmd","cmdId":"c1","cmd":"open","url":"https://x.test/","session":"mini/s_1"})");
  browser.client->Send(R"({"replyTo":"c1","result":{"tabId":8}})");
  EXPECT_EQ(js::Stringify(mini.client->ReadUntil("replyTo", 6)),
            R"({"replyTo":6,"result":{"tabId":8}})");

  mini.client->Send(
      R"({"id":7,"op":"peer_cmd","cmd":"snapshot","tabId":"5","selector":"a"})");
  // Text "5" passes as tab 5 and is handed on as text; the selector travels unchanged.
  EXPECT_EQ(
      js::Stringify(browser.client->ReadUntil("type", "cmd")),
      R"({"type":"cmd","cmdId":"c2","cmd":"snapshot","tabId":"5","selector":"a"})");
  browser.client->Send(R"({"replyTo":"c2","error":"tab closed"})");
  EXPECT_EQ(js::Stringify(mini.client->ReadUntil("replyTo", 7)),
            R"({"replyTo":7,"error":"tab closed"})");

  // Another machine's tab stays out of reach.
  EXPECT_EQ(
      ReplyJson(*mini.client,
                R"({"id":8,"op":"peer_cmd","cmd":"shot","tabId":6})"),
      R"({"replyTo":8,"error":"tab 6 isn't assigned to a session on mini"})");
  // An undefined value means that no command reached the uplink before the 100 ms ran out.
  EXPECT_EQ(up.client->ReadUntil("type", "cmd", milliseconds(100)),
            js::Value());
}

TEST(PeerOpsTest, LinkAnswersGoToTheRelay) {
  TestHub t;
  TestConn local = ConnectConn(t);
  EXPECT_EQ(ReplyJson(*local.client, R"({"id":1,"op":"link_answer"})"),
            R"({"replyTo":1,"error":"the relay is off"})");
  t.Task([&] {
    t.hub().AssertHeld();
    t.hub().relay =
        std::make_unique<relay::Relay>(relay::Callbacks{}, t.dir().path());
  });
  // The missing device becomes the text "undefined"; the relay's error is passed on as the reply
  // before sessions are touched.
  EXPECT_EQ(
      ReplyJson(*local.client, R"({"id":2,"op":"link_answer","allow":false})"),
      R"j({"replyTo":2,"error":"no machine undefined is asking or was answered before (kst status lists who is asking)"})j");
}

TEST(PeerOpsTest, RemovingAMachineTakesItsSessions) {
  TestHub t;
  TestConn local = ConnectConn(t);
  EXPECT_EQ(ReplyJson(*local.client,
                      R"({"id":1,"op":"machine_remove","host":"mini"})"),
            R"({"replyTo":1,"result":false})");

  TestConn mini = HelloPeer(t, "d:mini", "mini");
  Ask(*mini.client,
      R"({"id":1,"op":"peer_sessions","sessions":[{"id":"s_1"}]})");
  TestConn desktop = ConnectAs(t, "desktop");
  // The record is put in the list directly. Its host is me@mini while the session's is mini: what
  // ties them is the key d:mini. No other live link has that key, so the session goes rather than
  // moves.
  t.Task([&] {
    t.hub().AssertHeld();
    auto m = std::make_shared<Machine>();
    m->host = "me@mini";
    m->key = "d:mini";
    m->conn = mini.conn;
    t.hub().machines.list.push_back(m);
  });
  EXPECT_EQ(ReplyJson(*local.client,
                      R"({"id":2,"op":"machine_remove","host":"me@mini"})"),
            R"({"replyTo":2,"result":true})");
  EXPECT_EQ(NextList(*desktop.client), "[]");
  t.Task([&] {
    t.hub().AssertHeld();
    EXPECT_TRUE(t.hub().machines.list.empty());
    EXPECT_EQ(t.hub().sessions.store.Len(), 0u);
  });
}

TEST(PeerOpsTest, AnSshLinksReportsWinOverTheRelaysAndLabelsStayApart) {
  TestHub t;
  auto labels = [&] {
    std::vector<std::string> out;
    t.Task([&] {
      t.hub().AssertHeld();
      for (const SessionRef& s : t.hub().sessions.store.All()) {
        out.push_back(s->id + "=" + s->label);
      }
    });
    std::ranges::sort(out);
    return out;
  };
  TestConn ssh = LinkConn(t, "d:mini", /*ssh=*/true, "mini");
  Ask(*ssh.client, R"({"id":0,"op":"hello","role":"peer","host":"mini"})");
  // It has the ssh link's peer key but another host name, so the ids show which link's report was
  // taken.
  TestConn relay = HelloPeer(t, "d:mini", "mini-relay");
  TestConn lab = HelloPeer(t, "d:lab", "lab");

  // One machine twice over the same label, another machine with it too.
  Ask(*ssh.client, R"({"id":1,"op":"peer_sessions","sessions":[
    {"id":"a","label":"claude"},{"id":"b","label":"claude"}]})");
  Ask(*lab.client, R"({"id":1,"op":"peer_sessions","sessions":[
    {"id":"c","label":"claude"}]})");
  // The host is part of the label, so lab's "claude" collides with neither of mini's; mini's
  // second one is numbered.
  EXPECT_EQ(labels(), (std::vector<std::string>{"lab/c=claude (lab)",
                                                "mini/a=claude (mini)",
                                                "mini/b=claude (mini) #2"}));

  // The relay's word on the same machine counts for nothing while the ssh
  // link is up...
  EXPECT_EQ(
      ReplyJson(*relay.client,
                R"({"id":1,"op":"peer_sessions","sessions":[{"id":"z"}]})"),
      R"({"replyTo":1,"result":true})");
  EXPECT_EQ(labels().size(), 3u);
  // ...and counts again once it is gone.
  ssh.client.reset();
  // The hub notices the drop some time after the client closes. A report sent while the ssh
  // connection is still on the list would be ignored.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    bool gone = false;
    t.Task([&] {
      t.hub().AssertHeld();
      gone = std::ranges::none_of(
          t.hub().conns, [&](const ConnRef& c) { return c == ssh.conn; });
    });
    return gone;
  }));
  Ask(*relay.client,
      R"({"id":2,"op":"peer_sessions","sessions":[{"id":"z"}]})");
  // The one report removes mini/a and mini/b although their host is not mini-relay, because they
  // share its peer key; lab's session has another key and stays.
  EXPECT_EQ(labels(),
            (std::vector<std::string>{"lab/c=claude (lab)",
                                      "mini-relay/z=z (mini-relay)"}));
}

}  // namespace
}  // namespace kst::hub
