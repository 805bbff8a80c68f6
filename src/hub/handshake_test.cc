/*
 * Drives in-process hubs over test connections with JSON lines and checks the replies, the pushes,
 * the log and the hub's own connection records. Each test makes a hub of its own, so connection
 * numbers start at 1 and the ids made from them are known beforehand. Hub state is guarded by the
 * hub lock, so the tests read or set it inside a task.
 */
#include "hub/handshake.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "hub/sessions/sessions.h"
#include "hub/test_conns.h"
#include "js/json.h"
#include "task/mutex.h"
#include "task/test_deadline.h"

namespace kst::hub {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testkit::LineClient;

// The lines that come within `limit`, by type.
std::map<std::string, js::Value> Pushes(LineClient& client,
                                        milliseconds limit) {
  std::map<std::string, js::Value> got;
  // Each read gets the whole limit, so it bounds the wait for the next line, not the whole call. A
  // later line of the same type replaces an earlier one.
  for (js::Value line; !(line = client.ReadValue(limit)).IsUndefined();) {
    got[js::Str(js::Get(line, "type"))] = line;
  }
  return got;
}

TEST(HandshakeTest, RolesAndReplies) {
  TestHub t;
  std::vector<TestConn> c;
  // c[i] is the hub's connection number i + 1, so c[1] becomes "b2", c[2] "d3" and c[3] "p4".
  for (int i = 0; i < 5; ++i) c.push_back(ConnectConn(t));
  struct Case {
    int conn;
    std::string hello;
    std::string want_reply;
    std::string want_role, want_id;
  };
  // SessionsReply answers all but peers this way, a missing or unknown role included; such a role
  // also leaves the connection a "client" with an empty id.
  const std::string plain = R"({"sessions":[],"version":"0.2.15"})";
  const Case cases[] = {
      {0, R"({"id":1,"op":"hello"})", plain, "client", ""},
      {0, R"({"id":2,"op":"hello","role":"agent"})", plain, "client", ""},
      {1, R"({"id":3,"op":"hello","role":"browser","uplink":1})", plain,
       "browser", "b2"},
      {2, R"({"id":4,"op":"hello","role":"desktop"})", plain, "desktop", "d3"},
      // Again: the same id, as it is made from the connection's number.
      {2, R"({"id":5,"op":"hello","role":"desktop"})", plain, "desktop", "d3"},
      {3, R"({"id":6,"op":"hello","role":"peer"})", R"({"linked":true})",
       "peer", "p4"},
  };
  for (const Case& k : cases) {
    const js::Value reply = Ask(*c[k.conn].client, k.hello);
    EXPECT_EQ(js::Stringify(js::Get(reply, "result")), k.want_reply) << k.hello;
    t.Task([&] {
      t.hub().AssertHeld();
      EXPECT_EQ(c[k.conn].conn->role, k.want_role) << k.hello;
      EXPECT_EQ(c[k.conn].conn->id, k.want_id) << k.hello;
    });
  }
  t.Task([&] {
    t.hub().AssertHeld();
    // Made from the connection's number, since a link without a peer key needs one for the rules
    // of linked connections.
    EXPECT_EQ(c[3].conn->peer_key, "c4");
    EXPECT_EQ(c[3].conn->host, "remote");
    // The hello gave no version, and js::Str turns the missing value into this text.
    EXPECT_EQ(c[3].conn->version, "undefined");
  });
  EXPECT_EQ(t.log().Lines(" mac app connected d3").size(), 2u);
  EXPECT_EQ(t.log().Lines(" browser connected b2").size(), 1u);
  EXPECT_EQ(t.log().Lines(" link up remote").size(), 1u);
}

TEST(HandshakeTest, BrowsersAreAnnounced) {
  TestHub t;
  // The desktop says hello first so that it hears of each browser below; the counts it reads are
  // 0, 1, 2 and 1 in turn.
  TestConn desktop = ConnectConn(t);
  Ask(*desktop.client, R"({"id":1,"op":"hello","role":"desktop"})");
  const std::string seen = t.dir().Sub("browser-seen");

  // An uplink neither marks the home nor hears of link requests.
  TestConn up = ConnectConn(t);
  std::map<std::string, js::Value> got;
  Ask(*up.client, R"({"id":1,"op":"hello","role":"browser","uplink":true})",
      &got);
  for (auto& [type, line] : Pushes(*up.client, milliseconds(300))) {
    got[type] = line;
  }
  // The link request push would be queued before the session broadcast, so the broadcast's arrival
  // gives this absence its meaning.
  EXPECT_FALSE(got.contains("link_requests"));
  EXPECT_TRUE(got.contains("sessions"));
  EXPECT_FALSE(std::filesystem::exists(seen));
  EXPECT_EQ(js::Stringify(desktop.client->ReadUntil("type", "browsers")),
            R"({"type":"browsers","count":0})");

  TestConn browser = ConnectConn(t);
  got.clear();
  const js::Value reply = Ask(
      *browser.client,
      R"({"id":1,"op":"hello","role":"browser","tabs":[{"tabId":1},2]})", &got);
  EXPECT_EQ(js::Stringify(js::Get(reply, "result")),
            R"({"sessions":[],"version":"0.2.15"})");
  for (auto& [type, line] : Pushes(*browser.client, milliseconds(300))) {
    got[type] = line;
  }
  EXPECT_EQ(js::Stringify(got["link_requests"]),
            R"({"type":"link_requests","requests":[]})");
  EXPECT_EQ(js::Stringify(got["sessions"]),
            R"({"type":"sessions","sessions":[]})");
  EXPECT_EQ(js::Stringify(desktop.client->ReadUntil("type", "browsers")),
            R"({"type":"browsers","count":1})");
  // Written by the hub's file writer, once the hello is answered.
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return std::filesystem::exists(seen); }));
  Result<std::string> stamp = ReadFile(seen);
  ASSERT_TRUE(stamp.has_value());
  // 24 characters from TimeStamp and the line feed that NoteBrowserSeen adds.
  EXPECT_EQ(stamp->size(), 25u) << *stamp;
  EXPECT_EQ(stamp->back(), '\n');
  struct stat st;
  ASSERT_EQ(stat(seen.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  t.Task([&] {
    t.hub().AssertHeld();
    // The array is kept as given: the bare 2 counts although it is no object.
    EXPECT_EQ(browser.conn->tabs.size(), 2u);
  });

  // Later browsers leave the mark as it is.
  TestConn second = ConnectConn(t);
  Ask(*second.client, R"({"id":1,"op":"hello","role":"browser"})");
  EXPECT_EQ(ReadFile(seen).value_or(""), *stamp);
  EXPECT_EQ(js::Stringify(desktop.client->ReadUntil("type", "browsers")),
            R"({"type":"browsers","count":2})");

  // Tab lists: not an array is none.
  EXPECT_EQ(js::Stringify(Ask(*browser.client,
                              R"({"id":2,"op":"tabs_update","tabs":null})")),
            R"({"replyTo":2,"result":true})");
  t.Task([&] {
    t.hub().AssertHeld();
    EXPECT_TRUE(browser.conn->tabs.empty());
  });

  // A browser that goes tells the desktop.
  browser.client->CloseWrite();
  EXPECT_EQ(js::Stringify(desktop.client->ReadUntil("type", "browsers")),
            R"({"type":"browsers","count":1})");
  EXPECT_EQ(t.log().Lines(" browser disconnected").size(), 1u);
}

// The home's mark of a browser goes to the hub's file writer: a disk that
// stalls holds up the mark, and no hello.
TEST(HandshakeTest, ABrowserIsAnsweredWhileItsMarkWaitsForTheDisk) {
  // Guards the three values below, which the test shares with the hub's file writer. They are
  // declared before the hub, so they outlive the writer that holds them by reference.
  task::Mutex mu;
  task::CondVar cv;
  bool open = false;
  int writes = 0;
  int stalled = 0;
  HubOptions o;
  o.write_file = [&](const std::string& path, std::string_view content,
                     const AtomicWrite& how) {
    if (path.ends_with("/browser-seen")) {
      task::MutexLock l(&mu);
      ++writes;
      ++stalled;
      // A hub that waits for the write would never let it go on: at most
      // twice the test's patience.
      const auto until = steady_clock::now() + 2 * testkit::kPatience;
      // The condition is checked again after each wake, so only the open gate or the end of the
      // time lets the write go on.
      while (!open && cv.WaitUntil(&mu, until)) {
      }
      --stalled;
    }
    return WriteFileAtomic(path, content, how);
  };
  auto is_stalled = [&] {
    task::MutexLock l(&mu);
    return stalled > 0;
  };
  TestHub t({}, std::move(o));
  const std::string seen = t.dir().Sub("browser-seen");
  auto browser = t.Connect();
  auto other = t.Connect();
  browser->Send(R"({"id":1,"op":"hello","role":"browser"})");
  ASSERT_TRUE(testkit::WaitUntil(is_stalled, task::kHangLimit))
      << "the mark never went to the hub's file writer";

  // The browser is answered, everyone else too, and a second browser that
  // comes while the mark waits asks for no second one.
  EXPECT_FALSE(browser->ReadUntil("replyTo", js::Value(1)).IsUndefined());
  // Handling a request needs the hub lock, so this answer shows that the stalled write does not
  // hold it.
  EXPECT_EQ(
      js::Str(js::Get(Ask(*other, R"({"id":2,"op":"status"})"), "replyTo")),
      "2");
  // The file is not there yet, so stat alone would let this hello ask for a second write;
  // PendingWrite is what stops it.
  auto second = t.Connect();
  EXPECT_EQ(
      js::Str(js::Get(Ask(*second, R"({"id":3,"op":"hello","role":"browser"})"),
                      "replyTo")),
      "3");
  EXPECT_TRUE(is_stalled()) << "answered only once the mark was written";
  EXPECT_FALSE(std::filesystem::exists(seen));

  {
    // Setting open under the lock keeps the writer from missing the signal between its check and
    // its wait.
    task::MutexLock l(&mu);
    open = true;
    cv.SignalAll();
  }
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return std::filesystem::exists(seen); }));
  EXPECT_EQ(ReadFile(seen).value_or("").size(), 25u);
  // Locals end in reverse order, so this lock is released before the hub is destroyed.
  task::MutexLock l(&mu);
  EXPECT_EQ(writes, 1);
}

TEST(HandshakeTest, TabOwnersAreMadeSessions) {
  TestHub t;
  testkit::TempDir dir;
  std::filesystem::create_directories(dir.Sub("app"));
  Subprocess agent = FakeAgent(dir.Sub("app"));
  const std::string id = "s_" + std::to_string(agent.pid());
  TestConn browser = ConnectConn(t);
  // Tabs 4 and 7 name one owner, which is ensured once; "s_x" fails the pattern of "s_" and
  // digits; the last one matches it but must yield no session.
  const std::string hello =
      R"({"id":1,"op":"hello","role":"browser","owners":{"4":")" + id +
      R"(","7":")" + id + R"(","9":"s_x","10":"s_99999999"}})";
  // EnsureOwners is awaited before the reply is made, so the reply already lists the session.
  const js::Value reply = Ask(*browser.client, hello);
  const js::Array& sessions = js::Get(reply, "result", "sessions").AsArray();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(js::Get(sessions[0], "id"), id);
  EXPECT_EQ(t.log().Lines("session +").size(), 1u);
}

TEST(HandshakeTest, PeersAreNamed) {
  // Runs, not single characters, are replaced: " (" gives one "-" and ")" another. "é" is odd
  // because \w is ASCII only in RE2, and it gives one "-".
  const std::pair<std::string, std::string> stems[] = {
      {"Lab Mac mini (2)", "Lab-Mac-mini-2-"},
      {"", "remote"},
      {"été", "-t-"},
      {"a.b_c-d", "a.b_c-d"},
      {std::string(100, 'm'), std::string(64, 'm')},
  };
  for (const auto& [proposed, want] : stems) {
    EXPECT_EQ(PeerStem(proposed), want) << proposed;
  }

  TestHub t;
  struct Case {
    std::string peer_key;
    bool ssh;
    std::string name;
    std::string hello;
    std::string want_host, want_key;
  };
  // The cases share one hub and their order counts: the third takes "lab", so the fourth becomes
  // "lab-2". In the second, the link's own name wins over the host, and the device replaces the
  // ssh link's key.
  const Case cases[] = {
      {"d:relay1", false, "",
       R"j({"id":1,"op":"hello","role":"peer","host":"Lab Mac mini (2)"})j",
       "Lab-Mac-mini-2-", "d:relay1"},
      {"l:me@studio.local", true, "studio.local",
       R"({"id":1,"op":"hello","role":"peer","host":"other","device":"abc"})",
       "studio.local", "d:abc"},
      // An ssh link from a hub that gives no device keeps its own key.
      {"l:lab", true, "lab", R"({"id":1,"op":"hello","role":"peer"})", "lab",
       "l:lab"},
      // A name already in use by another link.
      {"d:relay2", false, "",
       R"({"id":1,"op":"hello","role":"peer","host":"lab"})", "lab-2",
       "d:relay2"},
  };
  // Keeps every link open to the end, so that "lab" is still in use when the last case proposes
  // it.
  std::vector<TestConn> links;
  for (const Case& c : cases) {
    links.push_back(LinkConn(t, c.peer_key, c.ssh, c.name));
    EXPECT_EQ(js::Stringify(Ask(*links.back().client, c.hello)),
              R"({"replyTo":1,"result":{"linked":true}})");
    t.Task([&] {
      t.hub().AssertHeld();
      EXPECT_EQ(links.back().conn->host, c.want_host) << c.hello;
      EXPECT_EQ(links.back().conn->peer_key, c.want_key) << c.hello;
    });
  }
}

TEST(StatusTest, ShowsConnectionsAndSessions) {
  TestHub t;
  TestConn asking = ConnectConn(t);
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(js::Stringify(Ask(*asking.client, R"({"id":1,"op":"status"})")),
            R"({"replyTo":1,"result":{"pid":)" + pid +
                R"(,"browsers":[],"sessions":[],"picks":0}})");

  TestConn up = ConnectAs(t, "browser", 0, true);
  TestConn browser = ConnectAs(t, "browser");
  TestConn desktop = ConnectAs(t, "desktop");
  TestConn watcher = ConnectConn(t);
  t.Task([&] {
    t.hub().AssertHeld();
    js::Array tabs(12, js::NewObject());
    up.conn->tabs = tabs;
    AddSession(t.hub(), TestSession("mini/s_1", "mini"), "claude · app (mini)");
    watcher.conn->watch = "mini/s_1";
    asking.conn->watch = "mini/s_1";
    // Shares only a prefix with "mini/s_1", so it must not count among that session's watchers,
    // which stay at 2.
    browser.conn->watch = "mini/s_10";
  });
  const js::Value status =
      js::Get(Ask(*asking.client, R"({"id":2,"op":"status"})"), "result");
  // "desktops" appears now that there is one; the first status left it out.
  EXPECT_EQ(status.AsObject().Keys(),
            (std::vector<std::string>{"pid", "browsers", "desktops", "sessions",
                                      "picks"}));
  EXPECT_EQ(js::Stringify(js::Get(status, "browsers")),
            R"([{"id":"b2","tabs":12,"uplink":true},{"id":"b3","tabs":0}])");
  EXPECT_EQ(js::Stringify(js::Get(status, "desktops")), R"(["d4"])");
  const js::Object session =
      js::Get(status, "sessions").AsArray().at(0).AsObject();
  EXPECT_EQ(session.Keys().back(), "watchers");
  EXPECT_EQ(session.Get("watchers"), 2);
  // An exact count, so a field added to or taken from a session's status changes it.
  EXPECT_EQ(session.Len(), 11);
}

}  // namespace
}  // namespace kst::hub
