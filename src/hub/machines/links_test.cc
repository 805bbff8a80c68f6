#include "hub/machines/links.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "hub/commands.h"
#include "hub/sessions/sessions.h"
#include "hub/test_conns.h"
#include "integrations/fakes_test.h"
#include "js/json.h"

namespace kst::hub {
namespace {

using std::chrono::milliseconds;
using testkit::LineClient;

// forward {session, ...pick}: hands the pick to the remote session.
task::Co<Result<js::Value>> Forward(Hub& hub, ConnRef, js::Object m) {
  hub.AssertHeld();
  SessionRef s = hub.sessions.store.Get(js::Str(m.Get("session")));
  if (!s) co_return Fail("no such session");
  co_return co_await ForwardPick(hub, s, m.Clone());
}

// forward_own {session, ...pick}: hands the request itself over and
// answers {answer, left}: the linked hub's answer and the keys the request
// still holds afterwards.
task::Co<Result<js::Value>> ForwardOwn(Hub& hub, ConnRef, js::Object m) {
  hub.AssertHeld();
  SessionRef s = hub.sessions.store.Get(js::Str(m.Get("session")));
  if (!s) co_return Fail("no such session");
  Result<js::Value> answer = co_await ForwardPick(hub, s, m);
  if (!answer) co_return answer;
  co_return js::NewObject("answer", *answer, "left", m.Keys());
}

OpTable ForwardOp() {
  return {{"forward", AwaitingHandler(Forward)},
          {"forward_own", AwaitingHandler(ForwardOwn)}};
}

// A linked hub on `t` that has said hello as `host` under `peer_key`
// and reported sessions with the ids `ids` (each labelled "claude · app").
TestConn Peer(TestHub& t, const std::string& peer_key, const std::string& host,
              const std::vector<std::string>& ids, bool ssh = false,
              const std::string& device = "") {
  TestConn link = LinkConn(t, peer_key, ssh);
  std::string hello =
      R"({"id":1,"op":"hello","role":"peer","host":")" + host + "\"";
  if (!device.empty()) hello += R"(,"device":")" + device + "\"";
  EXPECT_EQ(js::Stringify(js::Get(Ask(*link.client, hello + "}"), "result")),
            R"({"linked":true})");
  js::Array sessions;
  for (const std::string& id : ids) {
    sessions.emplace_back(js::NewObject("id", id, "label", "claude · app"));
  }
  const js::Value request = js::NewObject("id", 2, "op", "peer_sessions",
                                          "sessions", std::move(sessions));
  std::map<std::string, js::Value> pushes;
  EXPECT_EQ(js::Stringify(Ask(*link.client, js::Stringify(request), &pushes)),
            R"({"replyTo":2,"result":true})");
  // The first tab list after the hello is always sent, even when empty.
  js::Value tabs = pushes["tabs"];
  if (tabs.IsUndefined()) tabs = link.client->ReadUntil("type", "tabs");
  EXPECT_EQ(js::Stringify(tabs), R"({"type":"tabs","tabs":[]})");
  return link;
}

// Whether `conn` has been cleaned up.
bool Gone(TestHub& t, const ConnRef& conn) {
  return testkit::WaitUntil([&] {
    bool gone = false;
    t.Task([&] {
      t.hub().AssertHeld();
      gone = conn->gone;
    });
    return gone;
  });
}

TEST(LinksTest, AMachineKeepsItsNameWhileItsSessionsStay) {
  TestHub t;
  TestConn a = Peer(t, "d:a", "mini", {"s_1"});
  TestConn b = Peer(t, "d:b", "mini", {"s_1"});
  t.Task([&] {
    t.hub().AssertHeld();
    EXPECT_EQ(a.conn->host, "mini");
    EXPECT_EQ(b.conn->host, "mini-2");
    EXPECT_EQ(t.hub().sessions.store.Get("mini-2/s_1")->label,
              "claude · app (mini-2)");
  });
  a.client.reset();
  ASSERT_TRUE(Gone(t, a.conn));
  t.Task([&] {
    t.hub().AssertHeld();
    SessionRef s = t.hub().sessions.store.Get("mini/s_1");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->peer, nullptr);
    EXPECT_GT(s->offline_at, 0);
  });
  TestConn again = Peer(t, "d:a", "mini", {"s_1"});
  t.Task([&] {
    t.hub().AssertHeld();
    EXPECT_EQ(again.conn->host, "mini");
    EXPECT_EQ(t.hub().sessions.store.Get("mini/s_1")->peer, again.conn);
    // Reported again: listed under its old label, not a new one.
    EXPECT_EQ(t.hub().sessions.store.Get("mini/s_1")->label,
              "claude · app (mini)");
    EXPECT_EQ(t.hub().sessions.store.Len(), 2u);
  });
  EXPECT_EQ(t.log().Lines(" link down mini").size(), 1u);
}

TEST(LinksTest, EachMachineIsToldOfTheTabsOfItsSessions) {
  TestHub t;
  TestConn mini = Peer(t, "d:mini", "mini", {"s_4242"});
  TestConn lab = Peer(t, "d:lab", "lab", {"s_1"});
  TestConn browser = ConnectConn(t);
  const std::string tabs =
      R"({"id":1,"op":"tabs_update","tabs":[{"tabId":5,"session":"mini/s_4242","title":"x"},{"tabId":6,"session":"s_1"},{"tabId":7},3]})";
  Ask(*browser.client, R"({"id":0,"op":"hello","role":"browser"})");
  Ask(*browser.client, tabs);
  EXPECT_EQ(
      mini.client->ReadLine(),
      R"({"type":"tabs","tabs":[{"tabId":5,"session":"s_4242","title":"x"}]})");
  // Unchanged: nothing more, to either.
  Ask(*browser.client, tabs);
  EXPECT_EQ(mini.client->ReadLine(milliseconds(200)), std::nullopt);
  EXPECT_EQ(lab.client->ReadLine(milliseconds(50)), std::nullopt);
  t.Task([&] {
    t.hub().AssertHeld();
    EXPECT_TRUE(PeerTab(t.hub(), *mini.conn, 5));
    EXPECT_FALSE(PeerTab(t.hub(), *mini.conn, 6));
    EXPECT_FALSE(PeerTab(t.hub(), *mini.conn, 7));
    EXPECT_FALSE(PeerTab(t.hub(), *lab.conn, 5));
  });
  // The browser goes: its tabs with it.
  browser.client.reset();
  EXPECT_EQ(mini.client->ReadLine(), R"({"type":"tabs","tabs":[]})");
}

TEST(LinksTest, PicksTravelToTheMachineOfTheirSession) {
  TestHub t(ForwardOp());
  TestConn mini = Peer(t, "d:mini", "mini", {"s_4242"});
  TestConn asker = ConnectConn(t);

  asker.client->Send(
      R"({"id":1,"op":"forward","session":"mini/s_4242","data":{"tag":"a"},"tabId":31,"png":"AAAA","kind":"web"})");
  EXPECT_EQ(
      mini.client->ReadLine(),
      R"({"type":"cmd","cmdId":"c1","cmd":"pick","data":{"tag":"a"},"png":"AAAA","tabId":31,"session":"s_4242"})");
  mini.client->Send(
      R"({"replyTo":"c1","result":{"id":"kst_3","session":"s_4242","label":"claude · app"}})");
  EXPECT_EQ(
      asker.client->ReadLine(),
      R"({"replyTo":1,"result":{"id":"kst_3","session":"s_4242","label":"claude · app"}})");
  EXPECT_EQ(t.log().Lines(" pick kst_3 -> mini/s_4242").size(), 1u);

  // A desktop pick has no tab: nothing more the machine may act on.
  asker.client->Send(
      R"({"id":2,"op":"forward","session":"mini/s_4242","data":{},"narrate":true})");
  EXPECT_EQ(
      mini.client->ReadLine(),
      R"({"type":"cmd","cmdId":"c2","cmd":"pick","data":{},"session":"s_4242","narrate":true})");
  mini.client->Send(R"({"replyTo":"c2","error":"no session s_4242"})");
  EXPECT_EQ(asker.client->ReadLine(),
            R"({"replyTo":2,"error":"no session s_4242"})");
  t.Task([&] {
    t.hub().AssertHeld();
    EXPECT_TRUE(PeerTab(t.hub(), *mini.conn, 31));
    EXPECT_FALSE(PeerTab(t.hub(), *mini.conn, 32));
    // A command without a tab number names no tab it may act on.
    EXPECT_FALSE(PeerTab(t.hub(), *mini.conn, NAN));
    EXPECT_EQ(mini.conn->pick_tabs.size(), 1u);
  });

  // Two picks in flight and a browser command elsewhere: the link drops,
  // the picks fail at once, the browser's command waits on.
  TestConn browser = ConnectAs(t, "browser");
  task::Future shot;
  t.Task([&] {
    t.hub().AssertHeld();
    shot = StartCmd(t.hub(), browser.conn, "shot", js::NewObject(),
                    std::chrono::seconds(10));
  });
  asker.client->Send(R"({"id":3,"op":"forward","session":"mini/s_4242"})");
  asker.client->Send(R"({"id":4,"op":"forward","session":"mini/s_4242"})");
  EXPECT_FALSE(mini.client->ReadUntil("cmdId", "c5").IsUndefined());
  const auto dropped = std::chrono::steady_clock::now();
  mini.client.reset();
  for (int i = 0; i < 2; ++i) {
    const js::Value reply = asker.client->ReadValue();
    EXPECT_EQ(js::Get(reply, "error"), "the link to mini went down");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - dropped,
            std::chrono::seconds(5));
  EXPECT_FALSE(shot.Settled());
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    EXPECT_EQ(hub.commands.pending.size(), 1u);
  });

  // With the link down, a pick fails at once.
  EXPECT_EQ(
      js::Stringify(Ask(*asker.client,
                        R"({"id":5,"op":"forward","session":"mini/s_4242"})")),
      R"({"replyTo":5,"error":"the link to mini is down"})");
  browser.client->Send(R"({"replyTo":"c3","result":1})");
  EXPECT_TRUE(testkit::WaitUntil([&] { return shot.Settled(); }));
}

TEST(LinksTest, APickTravelsInItsOwnOrderWithItsMembersTakenNotCopied) {
  TestHub t(ForwardOp());
  TestConn mini = Peer(t, "d:mini", "mini", {"s_4242"});
  TestConn asker = ConnectConn(t);
  // Larger than a short string's inline room: a copy would need one of its
  // own.
  const std::string png(4096, 'A');
  asker.client->Send(
      R"({"id":1,"op":"forward_own","narrate":true,"integration":{"lines":["x"]},"tabId":9,"png":")" +
      png +
      R"(","react":{"name":"Save"},"kind":"web","data":{"tag":"b"},"session":"mini/s_4242"})");
  EXPECT_EQ(
      mini.client->ReadLine(),
      R"({"type":"cmd","cmdId":"c1","cmd":"pick","data":{"tag":"b"},"react":{"name":"Save"},"png":")" +
          png +
          R"(","tabId":9,"integration":{"lines":["x"]},"session":"s_4242","narrate":true})");
  mini.client->Send(R"({"replyTo":"c1","result":{"id":"kst_1"}})");
  // What travelled was taken out of the pick, not copied from it.
  EXPECT_EQ(
      asker.client->ReadLine(),
      R"({"replyTo":1,"result":{"answer":{"id":"kst_1"},"left":["id","op","kind","session"]}})");
}

TEST(LinksTest, ADesktopPickIsReadHereAndTravelsWithWhatWasRead) {
  integrations::ScopedFakeReader reader;
  TestHub t;
  TestConn mini = Peer(t, "d:mini", "mini", {"s_4242"});
  TestConn desktop = ConnectConn(t);
  // This machine's uplink, handing on a pick from a third machine.
  TestConn uplink = ConnectAs(t, "browser", 0, true);

  const std::string app = R"("data":{"kind":"app","app":{"pid":123}})";
  const std::string read_here =
      R"({"integration":"fake","surface":"macos","name":"Fake","tier":"debug-protocol","context":{"widget":"port 123 at macos"},"target":{"surface":"macos","point":null,"windowRect":null,"front":null},"appLabel":null,"head":null,"hint":null,"reason":null,"lines":["widget: port 123 at macos"]})";
  const std::string read_there =
      R"({"integration":"electron","lines":["component: Save"]})";
  struct Case {
    TestConn* from;
    std::string fields;  // of the pick request besides id, op and session
    std::string sent;    // what the linked machine is sent besides the command
  };
  const std::string to = R"(,"session":"s_4242")";
  const Case cases[] = {
      {&desktop, app, app + R"(,"integration":)" + read_here + to},
      // What a client claims to have read is not passed on as a hub's.
      {&desktop, app + R"(,"integration":)" + read_there,
       app + R"(,"integration":)" + read_here + to},
      // A page's pick has nothing read here to carry.
      {&desktop, R"("data":{"tag":"a"},"integration":)" + read_there,
       R"("data":{"tag":"a"})" + to},
      // A pick that came over a link goes on with what it came with, and
      // is not read here, where its pid is some other process.
      {&uplink, app + R"(,"integration":)" + read_there,
       app + R"(,"integration":)" + read_there + to},
      {&uplink, app, app + to},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    c.from->client->Send(R"({"id":)" + std::to_string(n) +
                         R"(,"op":"pick","session":"mini/s_4242",)" + c.fields +
                         "}");
    const std::string cmd = "c" + std::to_string(n);
    EXPECT_EQ(mini.client->ReadLine(std::chrono::seconds(10)),
              R"({"type":"cmd","cmdId":")" + cmd + R"(","cmd":"pick",)" +
                  c.sent + "}")
        << c.fields;
    mini.client->Send(R"({"replyTo":")" + cmd + R"(","result":{"id":"kst_)" +
                      std::to_string(n) + R"("}})");
    EXPECT_EQ(js::Get(c.from->client->ReadValue(), "result", "id"),
              js::Value("kst_" + std::to_string(n)));
  }
}

TEST(LinksTest, ASecondLinkToTheSameMachineTakesItsSessionsOver) {
  TestHub t;
  TestConn ssh = Peer(t, "l:me@mini", "mini", {"s_1", "s_2"}, true, "m");
  TestConn relay = Peer(t, "d:m", "mini", {"s_1", "s_2"});
  t.Task([&] {
    t.hub().AssertHeld();
    EXPECT_EQ(ssh.conn->peer_key, "d:m");
    EXPECT_EQ(relay.conn->host, "mini");
    // The relay's report was ignored while the ssh link is up.
    EXPECT_EQ(t.hub().sessions.store.Get("mini/s_1")->peer, ssh.conn);
  });
  ssh.client.reset();
  ASSERT_TRUE(Gone(t, ssh.conn));
  t.Task([&] {
    t.hub().AssertHeld();
    for (const SessionRef& s : t.hub().sessions.store.All()) {
      EXPECT_EQ(s->peer, relay.conn) << s->id;
      EXPECT_GT(s->offline_at, 0);
    }
    ReapSessions(t.hub());
    EXPECT_EQ(t.hub().sessions.store.Len(), 2u);
  });
}

TEST(LinksTest, DeniedAndRemovedMachinesTakeTheirSessions) {
  TestHub t;
  TestConn denied = Peer(t, "d:dev_1", "lab", {"s_1", "s_2"});
  TestConn other = Peer(t, "d:dev_2", "mini", {"s_1"});
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    DropDeniedSessions(hub, "dev_1");
  });
  t.Task([&] {
    t.hub().AssertHeld();
    EXPECT_FALSE(t.hub().sessions.store.Has("lab/s_1"));
    EXPECT_TRUE(t.hub().sessions.store.Has("mini/s_1"));
  });
  EXPECT_EQ(
      t.log().Lines(" session - lab/s_1 claude · app (lab) (denied)").size(),
      1u);

  // A removed machine: its sessions move to another live link of it, or
  // go with it.
  TestConn again = Peer(t, "d:dev_2", "mini", {"s_1"});
  t.Task([&] {
    t.hub().AssertHeld();
    EXPECT_FALSE(DropMachineSessions(t.hub(), "", nullptr));
    EXPECT_FALSE(DropMachineSessions(t.hub(), "d:dev_2", other.conn));
    EXPECT_EQ(t.hub().sessions.store.Get("mini/s_1")->peer, again.conn);
    EXPECT_FALSE(DropMachineSessions(t.hub(), "d:dev_2", nullptr));
    EXPECT_TRUE(t.hub().sessions.store.Has("mini/s_1"));
  });
  again.client.reset();
  other.client.reset();
  ASSERT_TRUE(Gone(t, again.conn));
  ASSERT_TRUE(Gone(t, other.conn));
  t.Task([&] {
    t.hub().AssertHeld();
    EXPECT_TRUE(DropMachineSessions(t.hub(), "d:dev_2", nullptr));
    EXPECT_EQ(t.hub().sessions.store.Len(), 0u);
  });
}

}  // namespace
}  // namespace kst::hub
