#include "hub/sessions/routing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "hub/sessions/sessions.h"
#include "hub/test_conns.h"
#include "js/json.h"

namespace kst::hub {
namespace {

using std::chrono::milliseconds;
using testkit::LineClient;

js::Array Tabs(std::string_view json) {
  Result<js::Value> v = js::Parse(json);
  if (!v) std::abort();
  return v->AsArray();
}

TEST(RoutingTest, TabNumber) {
  struct Case {
    js::Value v;
    std::optional<double> want;
  };
  const Case cases[] = {
      {js::Value(), std::nullopt},
      {js::null, std::nullopt},
      {"abc", std::nullopt},
      {NAN, std::nullopt},
      {"7", 7},
      {7, 7},
      {"", 0},
      {true, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TabNumber(c.v), c.want) << js::Stringify(c.v);
  }
}

TEST(RoutingTest, BrowserForPicksTheBrowserThatHoldsTheTab) {
  TestHub t;
  std::vector<TestConn> conns;
  for (int i = 0; i < 3; ++i) conns.push_back(ConnectConn(t));

  // One connection's part in a case: absent (a client) or a browser.
  struct Browser {
    bool present = false;
    bool uplink = false;
    double active = 0;
    std::string tabs = "[]";
  };
  const Browser none;
  const auto local = [](double active, std::string tabs = "[]") {
    return Browser{true, false, active, std::move(tabs)};
  };
  const auto uplink = [](double active, std::string tabs = "[]") {
    return Browser{true, true, active, std::move(tabs)};
  };
  struct Case {
    std::string what;
    Browser b[3];
    js::Value tab;
    std::string session;
    int prefer;  // -1: none
    bool local_only;
    int want;  // -1: none
  };
  const std::string tab9 = R"([{"tabId":9,"session":"s_1"}])";
  const std::string tab12 = R"([{"tabId":"12"}])";
  const Case cases[] = {
      {"no browser", {none, none, none}, 9, "", -1, false, -1},
      {"one browser takes everything",
       {local(1), none, none},
       9,
       "s_1",
       1,
       true,
       0},
      // Tab ids are per browser: the one that holds the tab, not the most
      // recently active one.
      {"two local: the holder of the tab",
       {local(1, tab9), local(2), none},
       9,
       "",
       -1,
       false,
       0},
      {"two local: the holder under the session first",
       {local(1, tab9), local(2, R"([{"tabId":9}])"), none},
       9,
       "s_1",
       -1,
       false,
       0},
      {"two local: the tab under another session",
       {local(1, tab9), local(2), none},
       9,
       "s_2",
       -1,
       false,
       0},
      {"two local: the tab held by neither",
       {local(1, tab9), local(2), none},
       8,
       "",
       -1,
       false,
       1},
      {"two local: prefer wins",
       {local(1), local(2, tab9), none},
       9,
       "",
       0,
       false,
       0},
      {"two local: a session alone does not route",
       {local(1, tab9), local(2), none},
       js::Value(),
       "s_1",
       -1,
       false,
       1},
      {"two local: equal times keep connection order",
       {local(5), local(5), none},
       js::Value(),
       "",
       -1,
       false,
       0},
      {"a local browser before a more recent uplink",
       {local(1), uplink(2), none},
       js::Value(),
       "",
       -1,
       false,
       0},
      {"only uplinks, local only",
       {uplink(1), uplink(2), none},
       9,
       "",
       -1,
       true,
       -1},
      {"only uplinks",
       {uplink(1), uplink(2), none},
       js::Value(),
       "",
       -1,
       false,
       1},
      {"an uplink prefer is ignored when local only",
       {local(1), uplink(2, tab9), uplink(3)},
       9,
       "",
       1,
       true,
       0},
      {"an uplink prefer is taken otherwise",
       {local(1), uplink(2), uplink(3)},
       9,
       "",
       1,
       false,
       1},
      {"the local holder of tab 12 before an uplink holder",
       {local(1, tab12), uplink(3, tab12), none},
       12,
       "",
       -1,
       false,
       0},
      {"an uplink holder of the tab",
       {local(1), uplink(2, tab12), none},
       "12",
       "",
       -1,
       false,
       1},
      {"a tab under another session: the holder",
       {local(3), uplink(2, tab9), none},
       9,
       "s_2",
       -1,
       false,
       1},
      {"a session's tab with uplinks present",
       {local(3), uplink(1), uplink(2, tab9)},
       js::Value(),
       "s_1",
       -1,
       false,
       2},
  };
  for (const Case& c : cases) {
    ConnRef got;
    t.Task([&] {
      t.hub().AssertHeld();
      for (int i = 0; i < 3; ++i) {
        Conn& conn = *conns[i].conn;
        conn.role = c.b[i].present ? "browser" : "client";
        conn.id = c.b[i].present ? "b" + std::to_string(conn.seq) : "";
        conn.uplink = c.b[i].uplink;
        conn.last_active = c.b[i].active;
        conn.tabs = Tabs(c.b[i].tabs);
      }
      got = BrowserFor(t.hub(), c.tab, c.session,
                       c.prefer < 0 ? nullptr : conns[c.prefer].conn,
                       c.local_only);
    });
    const ConnRef want = c.want < 0 ? nullptr : conns[c.want].conn;
    EXPECT_EQ(got, want) << c.what;
  }
}

TEST(RoutingTest, AllTabsCopiesEveryBrowsersTabs) {
  TestHub t;
  TestConn a = ConnectAs(t, "browser");
  TestConn desktop = ConnectAs(t, "desktop");
  TestConn up = ConnectAs(t, "browser", 0, true);
  t.Task([&] {
    t.hub().AssertHeld();
    a.conn->tabs = Tabs(R"([5,{"tabId":1},{"browser":"x","tabId":2}])");
    desktop.conn->tabs = Tabs(R"([{"tabId":3}])");
    up.conn->tabs = Tabs(R"([{"tabId":4,"session":"s_1"}])");
    const std::string a_id = a.conn->id, up_id = up.conn->id;
    EXPECT_EQ(js::Stringify(AllTabs(t.hub())),
              R"([{"tabId":1,"browser":")" + a_id + R"("},{"browser":")" +
                  a_id +
                  R"(","tabId":2},{"tabId":4,"session":"s_1","browser":")" +
                  up_id + R"("}])");
    // The browsers' own lists stay as they were.
    EXPECT_EQ(js::Stringify(a.conn->tabs),
              R"([5,{"tabId":1},{"browser":"x","tabId":2}])");
  });
}

TEST(RoutingTest, DesktopsHearOfLocalBrowsersOnly) {
  TestHub t;
  TestConn desktop = ConnectAs(t, "desktop");
  TestConn b = ConnectAs(t, "browser");
  TestConn u1 = ConnectAs(t, "browser", 0, true);
  TestConn u2 = ConnectAs(t, "browser", 0, true);
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    TellDesktops(hub);
  });
  EXPECT_EQ(desktop.client->ReadLine(), R"({"type":"browsers","count":1})");
  EXPECT_EQ(b.client->ReadLine(milliseconds(50)), std::nullopt);
}

TEST(RoutingTest, UplinksHearOnlyOfChangesToTheirOwnList) {
  TestHub t;
  TestConn local = ConnectAs(t, "browser");
  TestConn up = ConnectAs(t, "browser", 0, true);
  TestConn desktop = ConnectAs(t, "desktop");
  TestConn client = ConnectAs(t, "client");
  const auto broadcast = [&] {
    t.Task([&](Hub& hub) {
      hub.AssertHeld();
      BroadcastSessions(hub);
    });
  };

  broadcast();
  EXPECT_EQ(up.client->ReadLine(), R"({"type":"sessions","sessions":[]})");
  broadcast();  // unchanged: the uplink hears nothing
  t.Task([&] {
    t.hub().AssertHeld();
    AddSession(t.hub(), TestSession("mini/s_1", "mini"), "claude · app (mini)");
  });  // the uplink's own list is still empty
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    AddSession(hub, TestSession("s_2"), "claude · app");
  });

  for (LineClient* c : {local.client.get(), desktop.client.get()}) {
    // One push per broadcast, changed or not; a desktop hears of the
    // machines after each (their session counts may have changed).
    for (size_t want : {0u, 0u, 1u, 2u}) {
      const js::Value push = c->ReadValue();
      EXPECT_EQ(js::Get(push, "type"), "sessions");
      if (c == desktop.client.get()) {
        EXPECT_EQ(js::Stringify(c->ReadValue()),
                  R"({"machines":[],"found":null,"type":"machines"})");
      }
      EXPECT_EQ(js::Get(push, "sessions").AsArray().size(), want);
    }
  }
  const js::Value own = up.client->ReadValue();
  ASSERT_EQ(js::Get(own, "sessions").AsArray().size(), 1u);
  EXPECT_EQ(js::Get(own, "sessions").AsArray()[0].AsObject().Get("id"), "s_2");
  EXPECT_EQ(up.client->ReadLine(milliseconds(200)), std::nullopt);
  EXPECT_EQ(client.client->ReadLine(milliseconds(50)), std::nullopt);
}

}  // namespace
}  // namespace kst::hub
