#include "relay/relay.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "base/sha256.h"
#include "js/json.h"
#include "relay/links.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/relay_server.h"
#include "testkit/testkit.h"

namespace kst::relay {
namespace {

using std::chrono::milliseconds;
using Envelope = testkit::RelayServer::Envelope;

// A stand-in for the hub around one relay: one lock for its "tasks",
// timers that the test fires by hand, and threads joined at the end.
class FakeHub {
 public:
  // A hub named `host` whose home is `home`, or a new folder.
  explicit FakeHub(std::string host = "box", std::string home = "",
                   size_t max_unread = kMaxUnread)
      : home_path_(home.empty() ? home_.path() : home), host_(std::move(host)) {
    Callbacks c;
    c.max_unread = max_unread;
    // The relay calls back from inside its hub tasks, which hold mu_.
    c.key = [this] {
      AssertHeld();
      return key_;
    };
    c.browser = [this] {
      AssertHeld();
      return browser_;
    };
    c.host = [this] { return host_; };
    c.accept = [this](ChannelRef ch, const DeviceInfo&) {
      AssertHeld();
      accepted.push_back(std::move(ch));
    };
    c.uplink = [this](ChannelRef ch, const DeviceInfo&) -> kst::Status {
      {
        task::MutexLock lock(&uplink_mu_);
        uplinked_ = ch;
      }
      // Reads until the channel ends, as a link would.
      char buf[4096];
      for (;;) {
        Result<size_t> n = ch->Read(buf);
        if (!n || *n == 0) break;
        task::MutexLock lock(&uplink_mu_);
        uplink_got_.append(buf, *n);
      }
      return {};
    };
    c.changed = [this] {
      AssertHeld();
      ++changes;
    };
    c.log = [this](std::string_view words) {
      task::MutexLock lock(&log_mu_);
      logs_.emplace_back(words);
    };
    c.run = [this](std::function<void()> fn) {
      task::MutexLock lock(&mu_);
      fn();
    };
    c.after = [this](milliseconds delay, std::function<void()> fn) {
      AssertHeld();
      auto t = std::make_shared<Timer>(Timer{delay, std::move(fn)});
      timers_.push_back(t);
      return std::function<bool()>([t] {
        const bool was = !t->stopped && !t->fired;
        t->stopped = true;
        return was;
      });
    };
    c.spawn = [this](std::function<void()> fn) {
      task::MutexLock lock(&threads_mu_);
      threads_.emplace_back(std::move(fn));
    };
    relay_ = std::make_unique<Relay>(std::move(c), home_path_);
  }

  ~FakeHub() {
    {
      task::MutexLock lock(&mu_);
      relay_->Stop("off");
    }
    for (;;) {
      std::vector<std::thread> done;
      {
        task::MutexLock lock(&threads_mu_);
        done.swap(threads_);
      }
      if (done.empty()) break;
      for (auto& t : done) t.join();
    }
  }

  const std::string& home() const { return home_path_; }
  Relay& relay() { return *relay_; }

  // Runs `fn` as a hub task.
  template <class F>
  auto Task(F fn) {
    task::MutexLock lock(&mu_);
    return fn();
  }

  // The delays of the timers not yet fired or stopped, in order.
  std::vector<int64_t> Pending() {
    task::MutexLock lock(&mu_);
    std::vector<int64_t> out;
    for (const auto& t : timers_) {
      if (!t->stopped && !t->fired) out.push_back(t->delay.count());
    }
    return out;
  }

  // Fires the first live timer of `delay`; false when there is none.
  bool Fire(milliseconds delay) {
    task::MutexLock lock(&mu_);
    for (const auto& t : timers_) {
      if (t->stopped || t->fired || t->delay != delay) continue;
      // Held: a timer the function starts may move the list.
      const std::shared_ptr<Timer> firing = t;
      firing->fired = true;
      firing->fn();
      return true;
    }
    return false;
  }

  std::vector<std::string> Logs() {
    task::MutexLock lock(&log_mu_);
    return logs_;
  }
  bool Logged(std::string_view line) {
    for (const std::string& l : Logs()) {
      if (l == line) return true;
    }
    return false;
  }
  bool WaitLog(std::string_view line) {
    return testkit::WaitUntil([&] { return Logged(line); });
  }
  bool WaitState(std::string_view state) {
    return testkit::WaitUntil(
        [&] { return Task([&] { return relay_->state() == state; }); });
  }

  ChannelRef Uplinked() {
    task::MutexLock lock(&uplink_mu_);
    return uplinked_;
  }
  std::string UplinkGot() {
    task::MutexLock lock(&uplink_mu_);
    return uplink_got_;
  }

  // The key and whether this is a browser machine, as the relay's next
  // Refresh reads them.
  void SetKey(std::string key) {
    task::MutexLock lock(&mu_);
    key_ = std::move(key);
  }
  void SetBrowser(bool browser) {
    task::MutexLock lock(&mu_);
    browser_ = browser;
  }

  // Inside a Task body, before it touches the hub state below: tells the
  // lock analysis that mu_ is held, as Task holds it.
  void AssertHeld() ASSERT_CAPABILITY(mu_) {}

  // Hub state.
  int changes GUARDED_BY(mu_) = 0;
  std::vector<ChannelRef> accepted GUARDED_BY(mu_);

 private:
  struct Timer {
    milliseconds delay;
    std::function<void()> fn;
    bool stopped = false;
    bool fired = false;
  };

  testkit::TempDir home_;
  const std::string home_path_;
  std::string host_;
  // The hub lock: the relay's `run` holds it.
  task::Mutex mu_;
  std::vector<std::shared_ptr<Timer>> timers_ GUARDED_BY(mu_);
  std::string key_ GUARDED_BY(mu_);
  bool browser_ GUARDED_BY(mu_) = false;
  task::Mutex log_mu_;
  std::vector<std::string> logs_ GUARDED_BY(log_mu_);
  task::Mutex uplink_mu_;
  ChannelRef uplinked_ GUARDED_BY(uplink_mu_);
  std::string uplink_got_ GUARDED_BY(uplink_mu_);
  task::Mutex threads_mu_;
  std::vector<std::thread> threads_ GUARDED_BY(threads_mu_);
  std::unique_ptr<Relay> relay_;
};

// Reads from `ch` until `want` bytes came (or it ends).
std::string ReadN(Channel& ch, size_t want) {
  std::string got;
  char buf[65536];
  while (got.size() < want) {
    Result<size_t> n = ch.Read(buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

js::Value Json(const std::string& text) { return *js::Parse(text); }

std::vector<Envelope> Kind(testkit::RelayServer& server, std::string_view k) {
  std::vector<Envelope> out;
  for (const Envelope& e : server.Envelopes()) {
    if (js::Str(js::Get(Json(e.d), "k")) == k) out.push_back(e);
  }
  return out;
}

class RelayTest : public testing::Test {
 protected:
  // Signs `hub` in with `key` and brings it to the server; its device id.
  std::string Up(FakeHub& hub, const std::string& key) {
    std::set<std::string> there;
    for (const auto& d : server.Devices()) there.insert(d.id);
    server.AddKey(key, "acct");
    hub.SetKey(key);
    hub.Task([&] { hub.relay().Refresh(); });
    std::string id;
    EXPECT_TRUE(server.WaitFor([&](auto& s) {
      for (const auto& d : s.Devices()) {
        if (!there.contains(d.id)) id = d.id;
      }
      return !id.empty();
    }));
    return id;
  }

  testkit::RelayServer server;
  testkit::ScopedEnv url{"KESTRINE_RELAY_URL", server.Url()};
};

TEST(RelayOffTest, OffWithoutAnAccountAndStopTellsOfChanges) {
  FakeHub hub;
  hub.Task([&] {
    hub.AssertHeld();
    Relay& r = hub.relay();
    r.Refresh();
    EXPECT_EQ(r.state(), "off");
    EXPECT_EQ(hub.changes, 0);
    EXPECT_EQ(js::Stringify(r.Status()),
              R"({"state":"off","devices":[],"requests":[]})");
    r.Stop("connecting");
    r.Stop("connecting");
    r.Stop("off");
    EXPECT_EQ(hub.changes, 2);
  });
  EXPECT_TRUE(hub.Pending().empty());
}

TEST_F(RelayTest, RetriesBackOffAndComeBackToOneSecond) {
  FakeHub hub;
  hub.SetKey("k1");
  hub.Task([&] { hub.relay().Refresh(); });
  // The server does not know the key yet: every dial is refused.
  ASSERT_TRUE(hub.WaitLog("relay closed 1006 "));
  EXPECT_EQ(hub.Task([&] { return hub.relay().state(); }), "down");
  EXPECT_EQ(hub.Pending(), std::vector<int64_t>{1000});
  // Same key while a retry is pending: nothing new.
  hub.Task([&] { hub.relay().Refresh(); });
  EXPECT_EQ(hub.Pending(), std::vector<int64_t>{1000});
  EXPECT_EQ(server.Attempts(), std::vector<std::string>{"Bearer k1"});

  for (int64_t next : {2000, 4000}) {
    ASSERT_TRUE(hub.Fire(milliseconds(hub.Pending().front())));
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return hub.Pending() == std::vector<int64_t>{next}; }));
    EXPECT_EQ(hub.Task([&] { return hub.relay().state(); }), "down");
  }

  server.AddKey("k1", "acct");
  ASSERT_TRUE(hub.Fire(milliseconds(4000)));
  ASSERT_TRUE(hub.WaitState("up"));
  ASSERT_TRUE(server.WaitFor([](auto& s) { return s.Devices().size() == 1; }));
  const std::string me = server.Devices()[0].id;
  // A close after a good connection waits 1 s again; 4008 waits 300 s.
  ASSERT_TRUE(server.Close(me, 1000, "bye now"));
  ASSERT_TRUE(hub.WaitLog("relay closed 1000 bye now"));
  EXPECT_EQ(hub.Pending(), std::vector<int64_t>{1000});
  ASSERT_TRUE(hub.Fire(milliseconds(1000)));
  ASSERT_TRUE(hub.WaitState("up"));
  ASSERT_TRUE(server.WaitFor([](auto& s) { return s.Devices().size() == 1; }));
  ASSERT_TRUE(server.Close(me, 4008, "later"));
  ASSERT_TRUE(hub.WaitLog("relay closed 4008 later"));
  EXPECT_EQ(hub.Pending(), std::vector<int64_t>{300000});

  // A new key dials at once, dropping the pending retry.
  server.AddKey("k2", "acct");
  hub.SetKey("k2");
  hub.Task([&] { hub.relay().Refresh(); });
  ASSERT_TRUE(hub.WaitState("up"));
  EXPECT_TRUE(hub.Pending().empty());
  EXPECT_EQ(server.Attempts().back(), "Bearer k2");
  // Signing out stops it.
  hub.SetKey("");
  hub.Task([&] { hub.relay().Refresh(); });
  EXPECT_EQ(hub.Task([&] { return hub.relay().state(); }), "off");
}

TEST_F(RelayTest, AMessagePastItsBoundEndsTheConnectionUnread) {
  FakeHub agent("agent");
  const std::string me = Up(agent, "ka");
  ASSERT_FALSE(me.empty());
  auto frame = [](size_t size) {
    const std::string head = R"({"t":"padding","pad":")";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  ASSERT_TRUE(server.SendRaw(me, frame(kMaxRelayMessage)));
  ASSERT_TRUE(server.SendRaw(me, R"({"t":"err","error":"still here"})"));
  ASSERT_TRUE(agent.WaitLog("relay says still here"));
  ASSERT_TRUE(server.SendRaw(me, frame(kMaxRelayMessage + 1)));
  ASSERT_TRUE(agent.WaitLog("relay closed 1009 a message past 1 MiB"));
  EXPECT_EQ(agent.Task([&] { return agent.relay().state(); }), "down");
  // It comes back as after any drop.
  EXPECT_EQ(agent.Pending(), std::vector<int64_t>{1000});
  ASSERT_TRUE(agent.Fire(milliseconds(1000)));
  ASSERT_TRUE(agent.WaitState("up"));
}

// What desk's channels hold unread at most: a flood need not be 64 MiB.
constexpr size_t kDeskUnread = 1 << 20;

// Two machines on one account: "agent" runs agents, "desk" has a browser.
class LinkTest : public RelayTest {
 protected:
  LinkTest() : agent("agent"), desk("desk", "", kDeskUnread) {
    server.AddKey("ka", "acct");
    server.AddKey("kd", "acct");
    agent.SetKey("ka");
    desk.SetKey("kd");
    desk.SetBrowser(true);
  }

  // Brings both up and links them: desk is asked, answers by the code in
  // lower case, and agent opens again. Returns desk's accepted channel.
  ChannelRef Link() {
    desk.Task([&] { desk.relay().Refresh(); });
    EXPECT_TRUE(desk.WaitState("up"));
    agent.Task([&] { agent.relay().Refresh(); });
    EXPECT_TRUE(testkit::WaitUntil([&] {
      return desk.Task([&] { return desk.relay().Requests().size() == 1; });
    }));
    const js::Value request =
        desk.Task([&] { return js::Value(desk.relay().Requests()[0]); });
    const std::string code = js::Str(js::Get(request, "code"));
    EXPECT_EQ(js::Str(js::Get(request, "host")), "agent");
    std::string lower = code;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    Result<js::Object> answer =
        desk.Task([&] { return desk.relay().Answer(lower, true); });
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message());
    EXPECT_TRUE(
        testkit::WaitUntil([&] { return agent.Uplinked() != nullptr; }));
    // The agent's trust in desk, given on first sight, was written before
    // the channel opened.
    EXPECT_EQ(ReadLinks(agent.home()).lend.size(), 1u);
    return desk.Task([&] {
      desk.AssertHeld();
      return desk.accepted.empty() ? nullptr : desk.accepted.back();
    });
  }

  FakeHub agent;
  FakeHub desk;
};

TEST_F(LinkTest, AskAllowAndCarryBytesBothWays) {
  ChannelRef in = Link();
  ASSERT_TRUE(in);
  ChannelRef out = agent.Uplinked();
  EXPECT_EQ(in->sid(), out->sid());
  EXPECT_EQ(in->peer().host, "agent");
  EXPECT_TRUE(
      desk.Logged("relay: asking about agent " + Fingerprint(in->peer().pub)));
  EXPECT_TRUE(desk.Logged("relay: allowed agent"));
  // Trust on first use on the agent's side; the answer on the desk's.
  EXPECT_EQ(ReadLinks(agent.home()).lend.size(), 1u);
  EXPECT_FALSE(ReadLinks(agent.home()).lend.begin()->second.allowed);
  EXPECT_EQ(ReadLinks(desk.home()).accept.begin()->second.allowed, true);
  // The first open got "wait"; the second, after "allowed", "ok".
  EXPECT_EQ(Kind(server, "open").size(), 2u);
  EXPECT_EQ(Kind(server, "wait").size(), 1u);
  EXPECT_EQ(Kind(server, "allowed").size(), 1u);
  EXPECT_EQ(Kind(server, "ok").size(), 1u);

  // 600000 bytes go as three pieces; all arrive in order.
  std::string big(600000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  ASSERT_TRUE(in->Write(big));
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return Kind(server, "data").size() == 3; }));
  std::vector<Envelope> data = Kind(server, "data");
  ASSERT_EQ(data.size(), 3u);
  const size_t sizes[] = {262144, 262144, 75712};
  for (size_t i = 0; i < 3; ++i) {
    const js::Value env = Json(data[i].d);
    EXPECT_EQ(js::Number(js::Get(env, "n")), static_cast<double>(i));
    EXPECT_EQ(DecodeBase64Url(js::Str(js::Get(env, "c")))->size(),
              sizes[i] + kTagSize);
  }
  ASSERT_TRUE(testkit::WaitUntil([&] { return agent.UplinkGot() == big; }));
  ASSERT_TRUE(out->Write("pong"));
  EXPECT_EQ(ReadN(*in, 4), "pong");

  // Closing one end ends the other: the reader drains, then sees the end.
  ASSERT_TRUE(out->Write("last"));
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return Kind(server, "data").size() == 5; }));
  out->Close();
  out->Close();
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return Kind(server, "close").size() >= 1; }));
  EXPECT_EQ(ReadN(*in, 100), "last");
  EXPECT_FALSE(in->Write("x"));
  EXPECT_EQ(Kind(server, "close").size(), 1u);
  // The agent opens a new channel 3 s after the drop while desk stays.
  ASSERT_TRUE(testkit::WaitUntil([&] { return agent.Pending().size() == 1; }));
  ASSERT_TRUE(agent.Fire(milliseconds(3000)));
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return Kind(server, "ok").size() == 2; }));
}

TEST_F(LinkTest, TamperedReorderedAndReplayedDataEndTheChannel) {
  // Writes `pieces` while the server holds every data envelope back, and
  // returns the held envelopes.
  auto held_write = [&](Channel& out, std::vector<std::string> pieces) {
    const size_t before = Kind(server, "data").size();
    server.Hold([](const Envelope& e) {
      return js::Str(js::Get(Json(e.d), "k")) == "data";
    });
    for (const std::string& p : pieces) EXPECT_TRUE(out.Write(p));
    EXPECT_TRUE(testkit::WaitUntil(
        [&] { return Kind(server, "data").size() == before + pieces.size(); }));
    std::vector<Envelope> all = Kind(server, "data");
    server.Hold(nullptr);
    return std::vector<Envelope>(all.begin() + before, all.end());
  };
  auto deliver = [&](const Envelope& e, const js::Object& d) {
    EXPECT_TRUE(server.Deliver(e.from, e.to, js::Stringify(js::Value(d))));
  };
  auto as_object = [](const Envelope& e) {
    return Json(e.d).AsObject().Clone();
  };
  struct Row {
    std::string name;
    std::function<void(Channel& in, Channel& out)> attack;
    std::string log;
  };
  const std::string out_of_order = "relay stream refused agent out of order";
  const std::vector<Row> rows = {
      {"tampered",
       [&](Channel&, Channel& out) {
         const Envelope e = held_write(out, {"x"}).at(0);
         js::Object d = as_object(e);
         std::string c = js::Str(d.Get("c"));
         c[3] = c[3] == 'A' ? 'B' : 'A';
         d.Set("c", c);
         deliver(e, d);
       },
       "relay stream refused agent Unsupported state or unable to "
       "authenticate data"},
      {"reordered",
       [&](Channel&, Channel& out) {
         const std::vector<Envelope> held = held_write(out, {"a", "b"});
         deliver(held.at(1), as_object(held.at(1)));
       },
       out_of_order},
      {"replayed",
       [&](Channel& in, Channel& out) {
         EXPECT_TRUE(out.Write("x"));
         EXPECT_EQ(ReadN(in, 1), "x");
         const Envelope e = Kind(server, "data").back();
         deliver(e, as_object(e));
       },
       out_of_order},
      {"counter as text",
       [&](Channel&, Channel& out) {
         const Envelope e = held_write(out, {"x"}).at(0);
         js::Object d = as_object(e);
         d.Set("n", js::Str(d.Get("n")));
         deliver(e, d);
       },
       out_of_order},
  };
  ChannelRef in = Link();
  ASSERT_TRUE(in);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChannelRef out = agent.Uplinked();
    row.attack(*in, *out);
    ASSERT_TRUE(desk.WaitLog(row.log));
    EXPECT_EQ(ReadN(*in, 1), "");
    EXPECT_FALSE(in->Write("y"));
    // The agent hears of the end and opens a new channel 3 s later.
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return agent.Pending() == std::vector<int64_t>{3000}; }));
    ASSERT_TRUE(agent.Fire(milliseconds(3000)));
    ASSERT_TRUE(testkit::WaitUntil([&] { return agent.Uplinked() != out; }));
    in = desk.Task([&] {
      desk.AssertHeld();
      return desk.accepted.back();
    });
    EXPECT_EQ(in->sid(), agent.Uplinked()->sid());
  }
}

TEST_F(LinkTest, AChannelEndsOnceItHoldsMoreUnreadThanItsBound) {
  // Nobody reads desk's channel (a hub connection that stalls, or a
  // channel not started yet): the agent's bytes pile up there.
  ChannelRef in = Link();
  ASSERT_TRUE(in);
  ChannelRef out = agent.Uplinked();
  std::string held(kDeskUnread, '\0');
  for (size_t i = 0; i < held.size(); ++i) held[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(out->Write(held));
  ASSERT_TRUE(out->Write("!"));
  ASSERT_TRUE(desk.WaitLog(
      "relay stream refused agent its unread data passed 1048576 bytes"));
  // Everything up to the bound was kept; the byte past it ended the
  // channel, and the agent is told.
  EXPECT_EQ(ReadN(*in, kDeskUnread + 1), held);
  EXPECT_FALSE(in->Write("y"));
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return Kind(server, "close").size() == 1; }));
}

TEST_F(LinkTest, AReplayedOpenIsRefusedAndTheLiveChannelStays) {
  ChannelRef in = Link();
  ASSERT_TRUE(in);
  const Envelope open = Kind(server, "open").back();
  ASSERT_EQ(js::Str(js::Get(Json(open.d), "sid")), in->sid());
  ASSERT_TRUE(server.Deliver(open.from, open.to, open.d));
  ASSERT_TRUE(
      desk.WaitLog("relay: refusing agent a channel id it used before"));
  EXPECT_EQ(Kind(server, "ok").size(), 1u);
  // The channel in use goes on.
  ASSERT_TRUE(agent.Uplinked()->Write("still here"));
  EXPECT_EQ(ReadN(*in, 10), "still here");
  EXPECT_EQ(desk.Task([&] {
    desk.AssertHeld();
    return desk.accepted.size();
  }),
            1u);

  // A hub started anew on the desk machine remembers the ids as well: the
  // same keys would come back with them.
  desk.Task([&] { desk.relay().Stop("off"); });
  FakeHub again("desk", desk.home());
  again.SetKey("kd");
  again.SetBrowser(true);
  again.Task([&] { again.relay().Refresh(); });
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return again.Task([&] {
      again.AssertHeld();
      return again.accepted.size();
    }) == 1;
  }));
  ASSERT_TRUE(server.Deliver(open.from, open.to, open.d));
  ASSERT_TRUE(
      again.WaitLog("relay: refusing agent a channel id it used before"));
  EXPECT_EQ(again.Task([&] {
    again.AssertHeld();
    return again.accepted.size();
  }),
            1u);
}

TEST_F(LinkTest, AnOpenBringingBackAnIdThisSideOpenedIsRefused) {
  // The agent's machine has a browser as well, and has allowed the desk's.
  agent.SetBrowser(true);
  ChannelRef in = Link();
  ASSERT_TRUE(in);
  const Envelope open = Kind(server, "open").back();
  ASSERT_EQ(js::Str(js::Get(Json(open.d), "sid")), in->sid());
  std::string desk_pub;
  for (const auto& d : server.Devices()) {
    if (d.id == open.to) desk_pub = d.pub;
  }
  ASSERT_TRUE(ChangeLinks(agent.home(), [&](Links& l) {
    l.accept[open.to] = relay::Link{"desk", desk_pub, true, 1};
  }));
  // The agent's own channel id, as an open from the desk: the same keys
  // would seal under the counters already used.
  ASSERT_TRUE(server.Deliver(open.to, open.from, open.d));
  ASSERT_TRUE(
      agent.WaitLog("relay: refusing desk a channel id it used before"));
  for (const Envelope& ok : Kind(server, "ok")) EXPECT_NE(ok.from, open.from);
  EXPECT_TRUE(agent.Task([&] {
    agent.AssertHeld();
    return agent.accepted.empty();
  }));
  ASSERT_TRUE(in->Write("still here"));
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return agent.UplinkGot() == "still here"; }));
}

TEST_F(LinkTest, AnAnswerThatCannotBeSavedChangesNothing) {
  desk.Task([&] { desk.relay().Refresh(); });
  ASSERT_TRUE(desk.WaitState("up"));
  agent.Task([&] { agent.relay().Refresh(); });
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return desk.Task([&] { return desk.relay().Requests().size() == 1; });
  }));
  // links.json cannot be replaced while a folder stands in its place.
  ASSERT_EQ(mkdir(LinksPath(desk.home()).c_str(), 0700), 0);
  const int changes = desk.Task([&] {
    desk.AssertHeld();
    return desk.changes;
  });
  Result<js::Object> answer =
      desk.Task([&] { return desk.relay().Answer("agent", true); });
  ASSERT_FALSE(answer);
  EXPECT_TRUE(
      answer.error().message().starts_with("the answer could not be saved: "))
      << answer.error().message();
  EXPECT_EQ(desk.Task([&] { return desk.relay().Requests().size(); }), 1u);
  EXPECT_EQ(desk.Task([&] {
    desk.AssertHeld();
    return desk.changes;
  }),
            changes);
  EXPECT_FALSE(desk.Logged("relay: allowed agent"));
  EXPECT_TRUE(Kind(server, "allowed").empty());

  // Once it can be saved, the same answer goes through.
  ASSERT_EQ(rmdir(LinksPath(desk.home()).c_str()), 0);
  answer = desk.Task([&] { return desk.relay().Answer("agent", true); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(js::Stringify(js::Value(*answer)),
            js::Stringify(js::Value(js::NewObject(
                "id", ReadLinks(desk.home()).accept.begin()->first, "host",
                "agent", "allowed", true))));
  EXPECT_TRUE(testkit::WaitUntil([&] { return agent.Uplinked() != nullptr; }));
}

TEST_F(LinkTest, AnswersByHostCodeAndIdAmongAskingAndAnsweredMachines) {
  FakeHub twin("agent");
  server.AddKey("kt", "acct");
  twin.SetKey("kt");
  desk.Task([&] { desk.relay().Refresh(); });
  ASSERT_TRUE(desk.WaitState("up"));
  agent.Task([&] { agent.relay().Refresh(); });
  twin.Task([&] { twin.relay().Refresh(); });
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return desk.Task([&] { return desk.relay().Requests().size() == 2; });
  }));
  const js::Array asking = desk.Task([&] { return desk.relay().Requests(); });
  const std::string first = js::Str(js::Get(asking[0], "code"));
  const std::string second = js::Str(js::Get(asking[1], "code"));
  auto answer = [&](const std::string& query, bool allow) {
    Result<js::Object> a =
        desk.Task([&] { return desk.relay().Answer(query, allow); });
    return a ? js::Stringify(js::Value(*a)) : a.error().message();
  };
  EXPECT_EQ(answer("agent", true),
            "more than one machine goes by agent: name it by its code (" +
                first + ", " + second + ")");
  EXPECT_EQ(answer(first.substr(0, 4) + first.substr(5), true),
            "no machine " + first.substr(0, 4) + first.substr(5) +
                " is asking or was answered before (kst status lists who is "
                "asking)");
  const std::string denied_id = js::Str(js::Get(asking[1], "id"));
  EXPECT_EQ(answer(second, false),
            R"({"id":")" + denied_id + R"(","host":"agent","allowed":false})");
  // The denied machine is no longer asking; the host now names one.
  EXPECT_EQ(desk.Task([&] { return desk.relay().Requests().size(); }), 1u);
  const std::string first_id = js::Str(js::Get(asking[0], "id"));
  EXPECT_EQ(answer("agent", true),
            R"({"id":")" + first_id + R"(","host":"agent","allowed":true})");
  // A machine answered before is found by its id and its answer changes.
  EXPECT_EQ(answer(denied_id, true),
            R"({"id":")" + denied_id + R"(","host":"agent","allowed":true})");
  EXPECT_EQ(ReadLinks(desk.home()).accept.at(denied_id).allowed, true);
}

TEST_F(LinkTest, ABrowserMachineWhoseKeyChangedIsRefused) {
  desk.Task([&] { desk.relay().Refresh(); });
  ASSERT_TRUE(server.WaitFor([](auto& s) { return s.Devices().size() == 1; }));
  const std::string desk_id = server.Devices().at(0).id;
  ASSERT_TRUE(ChangeLinks(agent.home(), [&](Links& l) {
    l.lend[desk_id] = relay::Link{"desk", "another key", std::nullopt, 1};
  }));
  agent.Task([&] { agent.relay().Refresh(); });
  ASSERT_TRUE(agent.WaitLog(
      "relay: refusing desk its key changed since it was first seen"));
  EXPECT_TRUE(Kind(server, "open").empty());
  EXPECT_EQ(ReadLinks(agent.home()).lend.at(desk_id).pub, "another key");
  const js::Object status = agent.Task([&] { return agent.relay().Status(); });
  EXPECT_EQ(js::Str(status.Get("code")).size(), 9u);
  EXPECT_EQ(js::Stringify(status.Get("devices")),
            R"([{"id":")" + desk_id + R"(","host":"desk","browser":true}])");
}

TEST_F(LinkTest, OpensWithABadChannelIdGetNoAnswer) {
  desk.Task([&] { desk.relay().Refresh(); });
  ASSERT_TRUE(desk.WaitState("up"));
  agent.Task([&] { agent.relay().Refresh(); });
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return Kind(server, "wait").size() == 1; }));
  const Envelope open = Kind(server, "open").back();
  for (const std::string& sid :
       {std::string(15, 'a'), std::string(65, 'a'), std::string(16, '+')}) {
    ASSERT_TRUE(server.Deliver(
        open.from, open.to,
        js::Stringify(js::Value(js::NewObject("k", "open", "sid", sid)))));
  }
  // A good one, sent last, is answered: the bad ones were not.
  ASSERT_TRUE(server.Deliver(open.from, open.to, open.d));
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return Kind(server, "wait").size() == 2; }));
  EXPECT_EQ(Kind(server, "wait").size(), 2u);
}

TEST_F(LinkTest, DeviceNamesAreOneShortLineAndFewMachinesWaitForAnAnswer) {
  desk.Task([&] { desk.relay().Refresh(); });
  ASSERT_TRUE(desk.WaitState("up"));
  ASSERT_TRUE(server.WaitFor([](auto& s) { return s.Devices().size() == 1; }));
  const std::string me = server.Devices().at(0).id;
  const std::string pub(43, 'k');
  // A machine of the account arrives as the server says and asks in.
  auto ask = [&](const std::string& id, const std::string& host,
                 const std::string& key = std::string(43, 'k'),
                 bool browser = false) {
    ASSERT_TRUE(
        server.SendRaw(me, js::Stringify(js::Value(js::NewObject(
                               "t", "hi", "device",
                               js::NewObject("id", id, "host", host, "pub", key,
                                             "browser", browser))))));
    ASSERT_TRUE(
        server.Deliver(id, me,
                       js::Stringify(js::Value(js::NewObject(
                           "k", "open", "sid", "SIDSIDSIDSIDSIDSID" + id)))));
  };
  auto hosts = [&] {
    std::vector<std::string> out;
    for (const js::Value& r :
         desk.Task([&] { return desk.relay().Requests(); }))
      out.push_back(js::Str(js::Get(r, "host")));
    return out;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD

  // A name that would forge lines, and one of 512 KiB (as long as a
  // message of the relay holds): one line each, cut to 255 bytes, in the
  // request and in what is written down.
  ask("dev_lines", "studio\n2026-01-01T00:00:00.000Z relay: allowed evil\r");
  ask("dev_long", std::string(512 << 10, 'h'), pub, /*browser=*/true);
  ASSERT_TRUE(testkit::WaitUntil([&] { return hosts().size() == 2; }));
  EXPECT_EQ(hosts(),
            (std::vector<std::string>{"studio" + r +
                                          "2026-01-01T00:00:00.000Z relay: "
                                          "allowed evil" +
                                          r,
                                      std::string(255, 'h')}));
  EXPECT_EQ(ReadLinks(desk.home()).lend.at("dev_long").host,
            std::string(255, 'h'));
  // An id or a key that is no short line: the device is not taken at all.
  ask("dev_x\nforged", "x");
  ask("dev_huge", "y", std::string(512 << 10, 'k'));
  ask(std::string(256, 'd'), "z");
  ASSERT_TRUE(testkit::WaitUntil([&] {
    int ignored = 0;
    for (const std::string& l : desk.Logs()) {
      ignored += l.starts_with("relay: ignoring a device");
    }
    return ignored == 3;
  }));
  EXPECT_EQ(hosts().size(), 2u);

  // Requests stay few: the oldest go, logged, as new ones come.
  for (int i = 0; i < static_cast<int>(kMaxLinkRequests); ++i) {
    ask("dev_" + std::to_string(i), "m" + std::to_string(i));
  }
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return hosts().back() == "m" + std::to_string(kMaxLinkRequests - 1);
  }));
  const std::vector<std::string> now = hosts();
  ASSERT_EQ(now.size(), kMaxLinkRequests);
  EXPECT_EQ(now.front(), "m0");
  // Said once, not once for each machine forgotten.
  EXPECT_TRUE(desk.Logged("relay: too many machines asking; forgetting studio" +
                          r + "2026-01-01T00:00:00.000Z relay: allowed evil" +
                          r + " " + Fingerprint(pub) +
                          " and more without a line each"));
  int said = 0;
  for (const std::string& l : desk.Logs()) {
    said += l.starts_with("relay: too many machines asking");
  }
  EXPECT_EQ(said, 1);
}

// Counts, by file name, what happens to the files of one folder: opens
// (reads among them), files written and closed, files renamed into it.
class FolderEvents {
 public:
  explicit FolderEvents(const std::string& dir)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 ||
        inotify_add_watch(fd_, dir.c_str(),
                          IN_OPEN | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
      std::abort();
    }
  }
  ~FolderEvents() { close(fd_); }
  FolderEvents(const FolderEvents&) = delete;
  FolderEvents& operator=(const FolderEvents&) = delete;

  // How many events of `kind` (one IN_ bit) `name` has had so far; -1
  // once events were lost.
  int Count(const std::string& name, uint32_t kind) {
    alignas(inotify_event) char buf[1 << 16];
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & IN_Q_OVERFLOW) lost_ = true;
        if (e->len > 0) {
          for (uint32_t bit : {IN_OPEN, IN_CLOSE_WRITE, IN_MOVED_TO}) {
            if (e->mask & bit) ++counts_[{std::string(e->name), bit}];
          }
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return lost_ ? -1 : counts_[{name, kind}];
  }

 private:
  int fd_;
  bool lost_ = false;
  std::map<std::pair<std::string, uint32_t>, int> counts_;
};

// Devices as the relay server announces them, with keys of their own.
class Announce {
 public:
  js::Value Device(const std::string& id, bool browser,
                   const std::string& host = "") {
    seed_ = EncodeBase64Url(Sha256(seed_));
    return js::Value(js::NewObject("id", id, "host",
                                   host.empty() ? "box-" + id : host, "pub",
                                   seed_, "browser", browser));
  }
  static std::string Here(const js::Array& devices) {
    return js::Stringify(
        js::Value(js::NewObject("t", "here", "devices", devices)));
  }
  static std::string Hi(const js::Value& device) {
    return js::Stringify(js::Value(js::NewObject("t", "hi", "device", device)));
  }

 private:
  std::string seed_ = "pub";
};

std::string Pub(const js::Value& device) {
  return js::Str(js::Get(device, "pub"));
}

// The ids of the devices `hub` lists as present, in order.
std::vector<std::string> Present(FakeHub& hub) {
  std::vector<std::string> ids;
  const js::Object status = hub.Task([&] { return hub.relay().Status(); });
  for (const js::Value& d : js::Arr(status.Get("devices"))) {
    ids.push_back(js::Str(js::Get(d, "id")));
  }
  return ids;
}

size_t LogsStartingWith(FakeHub& hub, std::string_view start) {
  size_t n = 0;
  for (const std::string& l : hub.Logs()) n += l.starts_with(start);
  return n;
}

TEST_F(RelayTest, TrustGivenOnFirstSightIsOnDiskBeforeItsChannelOpens) {
  FakeHub agent("agent");
  const std::string me = Up(agent, "ka");
  ASSERT_FALSE(me.empty());
  const std::string links = "links.json";
  FolderEvents files(agent.home());
  Announce announce;
  // Whether a write of the trust links waits to be tried again (other
  // timers, such as a channel's reopening, may run beside it).
  auto retrying = [&] {
    int n = 0;
    for (int64_t delay : agent.Pending())
      n += delay == kLinksRetryAfter.count();
    return n;
  };

  // Ten browser machines in one frame: one write for them all, then their
  // channels; ten more, a frame each: a write each. Machines seen before
  // cost none.
  js::Array ten;
  for (int i = 0; i < 10; ++i) {
    ten.push_back(announce.Device("dev_" + std::to_string(i), true));
  }
  ASSERT_TRUE(server.SendRaw(me, Announce::Here(ten)));
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return Kind(server, "open").size() == 10; }));
  EXPECT_EQ(files.Count(links, IN_MOVED_TO), 1);
  EXPECT_EQ(ReadLinks(agent.home()).lend.size(), 10u);
  for (int i = 10; i < 20; ++i) {
    ASSERT_TRUE(server.SendRaw(
        me, Announce::Hi(announce.Device("dev_" + std::to_string(i), true))));
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return Kind(server, "open").size() == size_t(i) + 1; }));
    // On disk when its channel opens.
    EXPECT_TRUE(
        ReadLinks(agent.home()).lend.contains("dev_" + std::to_string(i)));
  }
  EXPECT_EQ(files.Count(links, IN_MOVED_TO), 11);
  ASSERT_TRUE(server.SendRaw(me, Announce::Hi(ten[3])));
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return Kind(server, "open").size() == 21; }));
  EXPECT_EQ(files.Count(links, IN_MOVED_TO), 11);
  EXPECT_EQ(retrying(), 0);

  // A write that fails keeps the trust, says so once, and holds the
  // channels it is for until a write goes through. The file replaced by a
  // folder (no links) counts from the next frame.
  ASSERT_EQ(unlink(LinksPath(agent.home()).c_str()), 0);
  ASSERT_EQ(mkdir(LinksPath(agent.home()).c_str(), 0700), 0);
  const std::string failed =
      "relay: links.json not written (kept, to be tried again):";
  ASSERT_TRUE(server.SendRaw(me, Announce::Hi(announce.Device("dev_a", true))));
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return LogsStartingWith(agent, failed) == 1; }));
  EXPECT_EQ(retrying(), 1);
  ASSERT_TRUE(server.SendRaw(me, Announce::Hi(announce.Device("dev_b", true))));
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return Present(agent).back() == "dev_b"; }));
  ASSERT_TRUE(agent.Fire(kLinksRetryAfter));
  EXPECT_EQ(LogsStartingWith(agent, failed), 1u);
  EXPECT_EQ(Kind(server, "open").size(), 21u);
  ASSERT_EQ(rmdir(LinksPath(agent.home()).c_str()), 0);
  ASSERT_TRUE(agent.Fire(kLinksRetryAfter));
  EXPECT_TRUE(agent.Logged("relay: links.json written again"));
  EXPECT_EQ(retrying(), 0);
  Links now = ReadLinks(agent.home());
  EXPECT_EQ(now.lend.size(), 2u);
  EXPECT_TRUE(now.lend.contains("dev_a") && now.lend.contains("dev_b"));
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return Kind(server, "open").size() == 23; }));
  std::vector<Envelope> opens = Kind(server, "open");
  EXPECT_EQ(std::set<std::string>({opens[21].to, opens[22].to}),
            std::set<std::string>({"dev_a", "dev_b"}));

  // Trust whose write failed is tried once more when the relay stops (the
  // hub's shutdown, a sign-out); its channel goes with the rest.
  ASSERT_EQ(unlink(LinksPath(agent.home()).c_str()), 0);
  ASSERT_EQ(mkdir(LinksPath(agent.home()).c_str(), 0700), 0);
  ASSERT_TRUE(server.SendRaw(me, Announce::Hi(announce.Device("dev_c", true))));
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return LogsStartingWith(agent, failed) == 2; }));
  ASSERT_EQ(rmdir(LinksPath(agent.home()).c_str()), 0);
  agent.Task([&] { agent.relay().Stop("off"); });
  EXPECT_TRUE(ReadLinks(agent.home()).lend.contains("dev_c"));
  EXPECT_EQ(retrying(), 0);
  EXPECT_EQ(Kind(server, "open").size(), 23u);
}

TEST_F(RelayTest, AUsersEditDuringAPendingWriteIsKept) {
  FakeHub agent("agent");
  const std::string me = Up(agent, "ka");
  ASSERT_FALSE(me.empty());
  Announce announce;
  const js::Value seen = announce.Device("dev_seen", true);
  const js::Value gone = announce.Device("dev_gone", true);
  ASSERT_TRUE(server.SendRaw(me, Announce::Here({seen, gone})));
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return Kind(server, "open").size() == 2; }));

  // The write of a new machine's trust fails, and stays pending.
  ASSERT_EQ(unlink(LinksPath(agent.home()).c_str()), 0);
  ASSERT_EQ(mkdir(LinksPath(agent.home()).c_str(), 0700), 0);
  const js::Value fresh = announce.Device("dev_new", true);
  ASSERT_TRUE(server.SendRaw(me, Announce::Hi(fresh)));
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return LogsStartingWith(agent, "relay: links.json not written") == 1;
  }));
  // Meanwhile the user writes the file: one machine taken out, an answer
  // and a machine of their own put in.
  ASSERT_EQ(rmdir(LinksPath(agent.home()).c_str()), 0);
  Links users;
  users.lend = {
      {"dev_seen", relay::Link{"box-dev_seen", Pub(seen), std::nullopt, 1}},
      {"dev_mine", relay::Link{"mine", "my key", std::nullopt, 2}}};
  users.accept = {{"dev_asked", relay::Link{"asked", "its key", false, 3}}};
  ASSERT_TRUE(WriteLinks(agent.home(), users));

  // The next try writes the new machine's trust into what the user left.
  ASSERT_TRUE(agent.Fire(kLinksRetryAfter));
  const Links now = ReadLinks(agent.home());
  EXPECT_EQ(now.lend.size(), 3u);
  EXPECT_TRUE(now.lend.contains("dev_seen") && now.lend.contains("dev_mine") &&
              now.lend.contains("dev_new"));
  EXPECT_EQ(now.lend.at("dev_new").pub, Pub(fresh));
  ASSERT_EQ(now.accept.size(), 1u);
  EXPECT_EQ(now.accept.at("dev_asked").allowed, false);
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return Kind(server, "open").size() == 3; }));
  EXPECT_EQ(Kind(server, "open").back().to, "dev_new");

  // An edit that takes back trust not written yet wins too: written down
  // under another key, the machine is refused and its channel never
  // opens; with no room left for it, it is not linked with.
  struct Case {
    std::string name;
    std::function<void(Links&, const std::string& id)> edit;
  };
  const Case cases[] = {
      {"the user wrote down another key",
       [](Links& l, const std::string& id) {
         l.lend[id] = relay::Link{"theirs", "another key", std::nullopt, 4};
       }},
      {"the user left no room",
       [](Links& l, const std::string&) {
         for (int i = 0; l.lend.size() < kMaxRelayLinks; ++i) {
           l.lend["dev_fill" + std::to_string(i)] =
               relay::Link{"fill", "k" + std::to_string(i), std::nullopt, 5};
         }
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "dev_late" + std::to_string(n++);
    ASSERT_TRUE(WriteLinks(agent.home(), users));
    ASSERT_EQ(unlink(LinksPath(agent.home()).c_str()), 0);
    ASSERT_EQ(mkdir(LinksPath(agent.home()).c_str(), 0700), 0);
    ASSERT_TRUE(server.SendRaw(me, Announce::Hi(announce.Device(id, true))));
    ASSERT_TRUE(
        testkit::WaitUntil([&] { return Present(agent).back() == id; }));
    ASSERT_EQ(rmdir(LinksPath(agent.home()).c_str()), 0);
    Links edited = users;
    c.edit(edited, id);
    ASSERT_TRUE(WriteLinks(agent.home(), edited));
    ASSERT_TRUE(agent.Fire(kLinksRetryAfter));
    for (int64_t delay : agent.Pending()) {
      EXPECT_NE(delay, kLinksRetryAfter.count());
    }
    const Links after = ReadLinks(agent.home());
    EXPECT_EQ(after.lend.size(), edited.lend.size());
    if (edited.lend.contains(id)) {
      EXPECT_EQ(after.lend.at(id).pub, "another key");
    } else {
      EXPECT_FALSE(after.lend.contains(id));
    }
    EXPECT_EQ(Kind(server, "open").size(), 3u);
  }
}

TEST_F(RelayTest, AFloodOfBrowserMachinesStaysWithinTheBounds) {
  FakeHub agent("agent");
  const std::string me = Up(agent, "ka");
  ASSERT_FALSE(me.empty());
  Announce announce;
  // A browser machine linked with before, and one trusted under a key it
  // no longer has.
  const js::Value known = announce.Device("dev_known", true, "known");
  ASSERT_TRUE(WriteLinks(
      agent.home(),
      Links{{{"dev_known", relay::Link{"known", Pub(known), std::nullopt, 1}},
             {"dev_old", relay::Link{"old", "an old key", std::nullopt, 2}}},
            {}}));

  // One frame of many browser machines seen for the first time (one listed
  // twice) after those two and a machine without a browser.
  constexpr int kNew = 2000;
  js::Array devices = {known, announce.Device("dev_old", true, "old"),
                       announce.Device("dev_agents", false, "agents")};
  for (int i = 0; i < kNew; ++i) {
    devices.push_back(announce.Device("dev_" + std::to_string(i), true));
  }
  devices.push_back(devices[3]);
  const std::string links = "links.json";
  FolderEvents files(agent.home());
  ASSERT_TRUE(server.SendRaw(me, Announce::Here(devices)));
  // The trusted ones fill links.json: the known machine and 62 new ones
  // are linked with, the rest is not.
  const size_t linked = kMaxRelayLinks - 1;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return Kind(server, "open").size() == linked; }));
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return agent.Logged("relay: not linking with box-dev_62 " +
                        Fingerprint(Pub(devices[65])) +
                        " nor any more machines seen for the first time: "
                        "links.json trusts 64 with a browser already, of at "
                        "most 64");
  }));
  // The list keeps the devices it links with, and the newest others.
  std::vector<std::string> present = Present(agent);
  ASSERT_EQ(present.size(), kMaxRelayDevices);
  EXPECT_EQ(present.front(), "dev_known");
  EXPECT_EQ(present[1], "dev_1");
  EXPECT_EQ(present[62], "dev_" + std::to_string(kNew - 1));
  EXPECT_EQ(present.back(), "dev_0");
  EXPECT_TRUE(agent.Logged("relay: too many devices present; forgetting old " +
                           Fingerprint(Pub(devices[1])) +
                           " and more past 64 without a line each"));
  EXPECT_EQ(LogsStartingWith(agent, "relay: too many devices present"), 1u);
  EXPECT_EQ(LogsStartingWith(agent, "relay: not linking with"), 1u);
  EXPECT_TRUE(agent.Logged(
      "relay: refusing old its key changed since it was first seen"));
  EXPECT_TRUE(Kind(server, "close").empty());
  // One read of the trust links, one write of them at the frame's end
  // (holding what one decision after another would), one note of channel
  // ids.
  EXPECT_EQ(files.Count(links, IN_OPEN), 1);
  EXPECT_EQ(files.Count(links, IN_MOVED_TO), 1);
  EXPECT_EQ(files.Count("channel-ids", IN_CLOSE_WRITE), 1);
  Links now = ReadLinks(agent.home());
  EXPECT_EQ(now.lend.size(), kMaxRelayLinks);
  EXPECT_EQ(now.lend.at("dev_old").pub, "an old key");
  EXPECT_EQ(now.lend.at("dev_61").pub, Pub(devices[64]));
  EXPECT_FALSE(now.lend.contains("dev_62"));

  // More frames of one new machine each: nothing read, written, opened or
  // logged, and the list keeps its shape.
  const size_t logged = agent.Logs().size();
  const int read = files.Count(links, IN_OPEN);
  js::Value last;
  for (int i = 0; i < 300; ++i) {
    last = announce.Device("dev_more" + std::to_string(i), true);
    ASSERT_TRUE(server.SendRaw(me, Announce::Hi(last)));
  }
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return Present(agent).back() == "dev_more299"; }));
  EXPECT_EQ(files.Count(links, IN_OPEN), read);
  EXPECT_EQ(files.Count(links, IN_MOVED_TO), 1);
  EXPECT_EQ(Kind(server, "open").size(), linked);
  EXPECT_EQ(Present(agent).size(), kMaxRelayDevices);
  EXPECT_EQ(Present(agent).front(), "dev_known");
  EXPECT_EQ(agent.Logs().size(), logged);

  // The status says so where the user looks (kst status, the browser),
  // naming the bound, the last machine turned away and how to make room.
  const js::Object full = agent.Task([&] { return agent.relay().Status(); });
  const js::Value& said = full.Get("linksFull");
  ASSERT_TRUE(said.IsObject()) << js::Stringify(js::Value(full));
  EXPECT_EQ(js::Get(said, "max"), js::Value(64.0));
  EXPECT_EQ(js::Get(said, "file"), js::Value(LinksPath(agent.home())));
  EXPECT_EQ(js::Get(said, "host"), js::Value("box-dev_more299"));
  const std::string refused_code = Fingerprint(Pub(last));
  EXPECT_EQ(js::Get(said, "code"), js::Value(refused_code));
  EXPECT_EQ(js::Get(said, "message"),
            js::Value("links.json trusts 64 machines with a browser, its "
                      "most, so box-dev_more299 (code " +
                      refused_code +
                      ") and any other machine seen for the first time is "
                      "not linked with. Make room: take the machines you no "
                      "longer use out of \"lend\" in " +
                      LinksPath(agent.home()) +
                      "; a machine turned away links when it next connects "
                      "to the relay"));

  // The user makes room by editing the file: the status says no more, and
  // the next machine seen for the first time counts it and is linked with.
  now.lend = {{"dev_known", now.lend.at("dev_known")}};
  ASSERT_TRUE(WriteLinks(agent.home(), now));
  EXPECT_FALSE(agent.Task([&] { return agent.relay().Status(); })
                   .Get("linksFull")
                   .IsObject());
  const js::Value late = announce.Device("dev_late", true);
  ASSERT_TRUE(server.SendRaw(me, Announce::Hi(late)));
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return Kind(server, "open").size() == linked + 1; }));
  EXPECT_EQ(Kind(server, "open").back().to, "dev_late");
  now = ReadLinks(agent.home());
  EXPECT_EQ(now.lend.size(), 2u);
  EXPECT_EQ(now.lend.at("dev_late").pub, Pub(late));
}

TEST_F(LinkTest, AFloodOfMachinesWithAgentsKeepsTheOneLinkedWith) {
  ChannelRef in = Link();
  ASSERT_TRUE(in);
  std::string me;
  for (const auto& d : server.Devices()) {
    if (d.browser) me = d.id;
  }
  Announce announce;
  js::Array devices;
  for (int i = 0; i < 3000; ++i) {
    devices.push_back(announce.Device("dev_" + std::to_string(i), false));
  }
  ASSERT_TRUE(server.SendRaw(me, Announce::Here(devices)));
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return Present(desk).back() == "dev_2999"; }));
  const std::vector<std::string> present = Present(desk);
  ASSERT_EQ(present.size(), kMaxRelayDevices);
  EXPECT_EQ(present.front(), in->peer().id);
  EXPECT_EQ(present[1], "dev_" + std::to_string(3000 - kMaxRelayDevices + 1));
  EXPECT_EQ(LogsStartingWith(desk, "relay: too many devices present"), 1u);
  // The link goes on.
  ASSERT_TRUE(in->Write("still here"));
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return agent.UplinkGot() == "still here"; }));
  EXPECT_TRUE(Kind(server, "close").empty());
  // A forgotten machine that asks in is not heard; one still listed is.
  for (const char* id : {"dev_0", "dev_2999"}) {
    ASSERT_TRUE(server.Deliver(
        id, me,
        js::Stringify(js::Value(js::NewObject(
            "k", "open", "sid", "SIDSIDSIDSIDSIDSID" + std::string(id))))));
  }
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return Kind(server, "wait").size() == 2; }));
  EXPECT_EQ(Kind(server, "wait").back().to, "dev_2999");
  EXPECT_EQ(
      js::Str(js::Get(desk.Task([&] { return desk.relay().Requests(); }).at(0),
                      "id")),
      "dev_2999");
}

TEST_F(LinkTest, AnswersPastTheBoundForgetTheOldestDenialFirst) {
  // Both lists full of the longest names, escapes doubling them.
  const std::string quotes(kMaxDeviceName - 8, '"');
  auto name = [&](size_t i) {
    const std::string n = std::to_string(i);
    return quotes + std::string(8 - n.size(), '"') + n;
  };
  auto pub = [&](size_t i) { return quotes + std::to_string(i); };
  Links full;
  for (size_t i = 0; i < kMaxRelayLinks; ++i) {
    full.accept[name(i)] =
        relay::Link{name(i), pub(i), i != 5, static_cast<double>(10 + i)};
    full.lend[name(i)] = relay::Link{name(i), pub(i), std::nullopt, 1};
  }
  ASSERT_TRUE(WriteLinks(desk.home(), full));
  desk.Task([&] { desk.relay().Refresh(); });
  ASSERT_TRUE(desk.WaitState("up"));
  ASSERT_TRUE(server.WaitFor([](auto& s) { return s.Devices().size() == 1; }));
  const std::string me = server.Devices().at(0).id;
  Announce announce;
  auto ask_and_answer = [&](const std::string& id) {
    const js::Value d = announce.Device(id, false, "host-" + id);
    EXPECT_TRUE(server.SendRaw(me, Announce::Hi(d)));
    EXPECT_TRUE(
        server.Deliver(id, me,
                       js::Stringify(js::Value(js::NewObject(
                           "k", "open", "sid", "SIDSIDSIDSIDSIDSID" + id)))));
    EXPECT_TRUE(testkit::WaitUntil([&] {
      return desk.Task([&] { return desk.relay().Requests().size() == 1; });
    }));
    EXPECT_TRUE(desk.Task([&] { return desk.relay().Answer(id, true); }));
  };
  // The denial goes first, though newer than every allowance.
  ask_and_answer("dev_new1");
  Links now = ReadLinks(desk.home());
  EXPECT_EQ(now.accept.size(), kMaxRelayLinks);
  EXPECT_FALSE(now.accept.contains(name(5)));
  EXPECT_TRUE(now.accept.contains("dev_new1"));
  EXPECT_TRUE(
      desk.Logged("relay: too many answers kept; forgetting the one about " +
                  name(5) + " " + Fingerprint(pub(5))));
  // Then the oldest allowance.
  ask_and_answer("dev_new2");
  now = ReadLinks(desk.home());
  EXPECT_EQ(now.accept.size(), kMaxRelayLinks);
  EXPECT_FALSE(now.accept.contains(name(0)));
  EXPECT_TRUE(now.accept.contains(name(1)));
  // However long the names, the file stays within its bound.
  const Result<std::string> text = ReadFile(LinksPath(desk.home()));
  ASSERT_TRUE(text);
  EXPECT_GT(text->size(), kRelayLinksFileBytes / 2);
  EXPECT_LE(text->size(), kRelayLinksFileBytes);
}

}  // namespace
}  // namespace kst::relay
