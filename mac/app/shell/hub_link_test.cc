// The hub link against a fake hub on a real Unix socket, with its clock
// and its timers in the test's hands: nothing waits for 1.5 s or 5 s to
// pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/subprocess.h"
#include "js/json.h"
#include "mac/app/picking/picker_chords.h"
#include "mac/app/shell/hub.h"
#include "mac/platform/headless/headless.h"
#include "testkit/as_root.h"
#include "testkit/line_server.h"
#include "testkit/other_uid_socket.h"
#include "testkit/skip.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

// What one completion got.
struct Outcome {
  bool called = false;
  bool ok = false;
  js::Value result;
  std::string error;
  std::optional<std::string> code;
};

class HubLinkTest : public ::testing::Test {
 protected:
  HubLinkTest() { PickerChords::Set(Hotkeys()); }
  ~HubLinkTest() override {
    if (hub_process_) hub_process_->Terminate();
  }

  Hub& MakeHub(std::string version = "1.2.0", size_t max_line = kMaxLine) {
    Hub::Deps deps;
    deps.max_line = max_line;
    deps.socket = Socket();
    deps.app_version = std::move(version);
    deps.connect = platform::UnixConnection;
    deps.start_hub = [this](std::function<void(std::shared_ptr<Child>)> done) {
      ++spawns_;
      done(hub_process_);
    };
    deps.now = [this] { return now_; };
    deps.after = [this](milliseconds delay, std::function<void()> task) {
      timers_.emplace_back(delay, std::move(task));
    };
    deps.log = [this](std::string_view line) { log_.emplace_back(line); };
    hub_ = std::make_unique<Hub>(std::move(deps));
    hub_->on_change = [this] { ++changes_; };
    return *hub_;
  }

  std::string Socket() const { return tmp_.Sub("hub.sock"); }

  // Serves the main queue until `done` holds.
  static bool Serve(const std::function<bool()>& done) {
    return headless::RunMainUntil(done, std::chrono::seconds(10));
  }

  // Runs the timers set so far, as if their time had come.
  void FireTimers() {
    auto due = std::move(timers_);
    timers_.clear();
    for (auto& [delay, task] : due) task();
  }

  // Connects `hub` to `server` and answers its hand-shake: the hello reply
  // `hello`, the settings `settings`, the status `status` (JSON texts).
  testkit::LinePeer* Handshake(
      Hub& hub, testkit::LineServer& server, const std::string& hello,
      const std::string& settings = "{}",
      const std::string& status = R"({"browsers":[]})") {
    const size_t index = server.PeerCount();
    hub.Connect();
    EXPECT_TRUE(Serve([&] { return hub.connected(); }));
    testkit::LinePeer* peer = server.WaitPeer(index);
    if (peer == nullptr) return nullptr;
    const std::vector<std::string> lines = peer->WaitLines(2);
    EXPECT_EQ(lines.size(), 2u);
    if (lines.size() < 2) return peer;
    const js::Value hello_id = js::Get(*js::Parse(lines[0]), "id");
    const js::Value settings_id = js::Get(*js::Parse(lines[1]), "id");
    peer->Send(R"({"replyTo":)" + js::Stringify(settings_id) + R"(,"result":)" +
               settings + "}");
    const int before = changes_;
    peer->Send(R"({"replyTo":)" + js::Stringify(hello_id) + R"(,"result":)" +
               hello + "}");
    // The hello reply asks for the status (after a shutdown, maybe).
    std::vector<std::string> more;
    EXPECT_TRUE(testkit::WaitUntil([&] {
      headless::RunMainUntil([] { return false; }, milliseconds(5));
      more = peer->WaitLines(3, milliseconds(0));
      return !more.empty() &&
             js::Get(*js::Parse(more.back()), "op") == js::Value("status");
    }));
    peer->Send(R"({"replyTo":)" +
               js::Stringify(js::Get(*js::Parse(more.back()), "id")) +
               R"(,"result":)" + status + "}");
    EXPECT_TRUE(Serve([&] { return changes_ >= before + 2; }));
    return peer;
  }

  // A completion that records into `out`.
  static Hub::Completion Into(Outcome& out) {
    return [&out](Result<js::Value> r) {
      EXPECT_FALSE(out.called) << "completion ran twice";
      out.called = true;
      out.ok = r.has_value();
      if (r) {
        out.result = *r;
      } else {
        out.error = r.error().message();
        out.code = HubCode(r.error());
      }
    };
  }

  static std::vector<std::string> Ops(const std::vector<std::string>& lines) {
    std::vector<std::string> ops;
    for (const std::string& line : lines) {
      ops.push_back(js::Str(js::Get(*js::Parse(line), "op")));
    }
    return ops;
  }

  testkit::TempDir tmp_;
  Hub::Clock::time_point now_ =
      Hub::Clock::time_point{} + std::chrono::hours(1);
  std::vector<std::pair<milliseconds, std::function<void()>>> timers_;
  int spawns_ = 0;
  std::shared_ptr<Child> hub_process_;  // what a spawn hands over
  std::vector<std::string> log_;
  int changes_ = 0;
  std::unique_ptr<Hub> hub_;
};

TEST_F(HubLinkTest, SaysHelloAndTakesTheHubsSessionsSettingsAndBrowsers) {
  testkit::LineServer server(Socket());
  Hub& hub = MakeHub("1.2.0");
  testkit::LinePeer* peer = Handshake(
      hub, server,
      R"({"sessions":[{"id":"s_1","label":"claude · app","harness":"claude"},)"
      R"({"id":"s_2"},{"id":7,"label":"numeric"}],"version":"1.2.0"})",
      R"({"everything":"s_2","hotkeys":{"pick":["meta"]}})",
      // A linked machine's browser is not one of this machine's.
      R"({"pid":1,"browsers":[{"id":"b1","tabs":2},{"id":"b2","tabs":0,"uplink":true},{"id":"b3","tabs":1}]})");
  ASSERT_NE(peer, nullptr);

  // hello first (connected already), settings without waiting, status
  // after the hello reply; no shutdown for a hub of the app's version.
  const std::vector<std::string> lines = peer->WaitLines(3);
  EXPECT_THAT(lines, ElementsAre(R"({"role":"desktop","id":1,"op":"hello"})",
                                 R"({"id":2,"op":"settings_get"})",
                                 R"({"id":3,"op":"status"})"));
  EXPECT_TRUE(hub.connected());
  EXPECT_THAT(hub.sessions(),
              ElementsAre(Session{"s_1", "claude · app", "claude"},
                          Session{"s_2", "s_2", std::nullopt}));
  EXPECT_EQ(hub.browsers(), 2);
  EXPECT_EQ(hub.everything(), "s_2");
  EXPECT_EQ(PickerChords::Get().pick, kCommand);
  EXPECT_THAT(
      log_, ElementsAre("hotkeys: pick ⌘, narrate ⌃⌥, save ⌃⌥⇧",
                        "hub: connected, 2 sessions (a hub already running)"));
  EXPECT_EQ(hub.Owner("s_2")->label, "s_2");
  EXPECT_EQ(hub.Owner("clipboard"),
            (Session{"clipboard", "Clipboard", "clipboard"}));
  EXPECT_EQ(hub.Owner(std::nullopt), std::nullopt);
  EXPECT_EQ(hub.Owner("s_9"), std::nullopt);
  EXPECT_EQ(spawns_, 0);
}

TEST_F(HubLinkTest, RequestsWithoutAReadyConnectionFailAtOnce) {
  Hub& hub = MakeHub();
  Outcome before;
  hub.Request("status", js::NewObject(), Into(before));
  EXPECT_TRUE(before.called);
  EXPECT_EQ(before.error, "Kestrine\u2019s hub isn\u2019t running");
  EXPECT_EQ(before.code, std::nullopt);
  EXPECT_EQ(hub.next_id(), 1);

  // Connecting, with nothing listening: still not ready.
  hub.Connect();
  Outcome connecting;
  hub.Request("pick", js::NewObject(), Into(connecting));
  EXPECT_EQ(connecting.error, "Kestrine\u2019s hub isn\u2019t running");
  EXPECT_EQ(hub.PendingPicks(), 0u);
  // The attempt fails: a drop, a hub started, a connect 1.5 s later.
  ASSERT_TRUE(Serve([&] { return !timers_.empty(); }));
  EXPECT_EQ(timers_[0].first, milliseconds(1500));
  EXPECT_EQ(spawns_, 1);
  EXPECT_EQ(changes_, 0);  // it never was connected
  EXPECT_EQ(hub.next_id(), 1);

  // Ready, a request that JSON cannot carry fails at once too, its id
  // used up.
  testkit::LineServer server(Socket());
  ASSERT_NE(Handshake(hub, server, R"({"sessions":[],"version":"1.2.0"})"),
            nullptr);
  const int64_t next = hub.next_id();
  Outcome nan;
  hub.Request("inspect",
              js::NewObject("data", js::NewObject("x", std::nan(""))),
              Into(nan));
  EXPECT_EQ(nan.error, "couldn't encode inspect");
  Outcome bad_text;
  hub.Request("pick", js::NewObject("label", std::string("a\xff")),
              Into(bad_text));
  EXPECT_EQ(bad_text.error, "couldn't encode pick");
  EXPECT_EQ(hub.next_id(), next + 2);
  EXPECT_EQ(hub.PendingPicks(), 0u);
}

TEST_F(HubLinkTest, EachReplyReachesTheRequestItNames) {
  testkit::LineServer server(Socket());
  Hub& hub = MakeHub();
  std::vector<js::Object> pushes;
  hub.hooks.drawer_emit = [&](const js::Object& m) { pushes.push_back(m); };
  testkit::LinePeer* peer =
      Handshake(hub, server, R"({"sessions":[],"version":"1.2.0"})");
  ASSERT_NE(peer, nullptr);

  struct Case {
    std::string reply;  // after {"replyTo":<id>,
    bool ok;
    std::string result_or_error;  // the result's JSON, or the error text
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {R"("result":{"a":1}})", true, R"({"a":1})", std::nullopt},
      {R"("error":"no such key","code":"no_key"})", false, "no such key",
       "no_key"},
      {R"("error":"plain"})", false, "plain", std::nullopt},
      {R"("error":"numbered","code":7})", false, "numbered", std::nullopt},
      // An error that is not text is no failure.
      {R"("error":5,"result":true})", true, "true", std::nullopt},
      {R"("ok":1})", true, "undefined", std::nullopt},
  };
  std::vector<Outcome> outcomes(cases.size() + 1);
  const int64_t first = hub.next_id();
  for (size_t i = 0; i < cases.size(); ++i) {
    hub.Request("op" + std::to_string(i),
                js::NewObject("id", "mine", "op", "x"), Into(outcomes[i]));
  }
  hub.Request("pick", js::NewObject(), Into(outcomes.back()));
  EXPECT_EQ(hub.PendingPicks(), 1u);
  const std::vector<std::string> lines = peer->WaitLines(3 + cases.size() + 1);
  // The caller's id and op give way to the link's.
  EXPECT_EQ(lines[3], R"({"id":)" + std::to_string(first) + R"(,"op":"op0"})");

  // Answered last first; one reply cut across two writes, two in one; a
  // reply given twice, lines that are not replies and a push between.
  std::string bytes;
  for (size_t i = cases.size(); i-- > 0;) {
    bytes += R"({"replyTo":)" +
             std::to_string(first + static_cast<int64_t>(i)) + "," +
             cases[i].reply + "\n";
    if (i == 2) bytes += "not json\n\n[1,2]\n{\"replyTo\":999,\"result\":1}\n";
    if (i == 1) {
      bytes += R"({"replyTo":"2","type":"saves","saves":[]})"
               "\n";
      // The pick's number written otherwise names no request.
      bytes += R"({"replyTo":)" + std::to_string(first + 6) +
               R"(.0,"result":{"id":"kst_0"}})"
               "\n";
    }
  }
  bytes += R"({"replyTo":)" + std::to_string(first) +
           R"(,"result":"again"})"
           "\n";
  const size_t cut = bytes.size() / 2 + 3;
  peer->SendRaw(bytes.substr(0, cut));
  peer->SendRaw(bytes.substr(cut));
  ASSERT_TRUE(Serve([&] { return outcomes[0].called; }));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Outcome& o = outcomes[i];
    EXPECT_TRUE(o.called) << i;
    EXPECT_EQ(o.ok, cases[i].ok) << i;
    if (o.ok) {
      EXPECT_EQ(o.result.IsUndefined() ? "undefined" : js::Stringify(o.result),
                cases[i].result_or_error)
          << i;
    } else {
      EXPECT_EQ(o.error, cases[i].result_or_error) << i;
    }
    EXPECT_EQ(o.code, cases[i].code) << i;
  }
  // The one with a text replyTo was taken for the push it also is.
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(js::Stringify(pushes[0]),
            R"({"replyTo":"2","type":"saves","saves":[]})");
  // The pick stays in flight until its own reply.
  EXPECT_FALSE(outcomes.back().called);
  EXPECT_EQ(hub.PendingPicks(), 1u);
  peer->Send(R"({"replyTo":)" + std::to_string(first + 6) +
             R"(,"result":{"id":"kst_1"}})");
  ASSERT_TRUE(Serve([&] { return outcomes.back().called; }));
  EXPECT_EQ(hub.PendingPicks(), 0u);
}

TEST_F(HubLinkTest, ADropFailsWhatIsInFlightStartsAHubAndConnectsAgain) {
  Hub& hub = MakeHub();
  auto server = std::make_unique<testkit::LineServer>(Socket());
  testkit::LinePeer* peer = Handshake(
      hub, *server, R"({"sessions":[{"id":"s_1"}],"version":"1.2.0"})", "{}",
      R"({"browsers":[{"id":"b1"}]})");
  ASSERT_NE(peer, nullptr);
  Outcome pick, status;
  hub.Request("pick", js::NewObject(), Into(pick));
  hub.Request("status", js::NewObject(), Into(status));
  EXPECT_EQ(hub.PendingPicks(), 1u);
  peer->WaitLines(5);
  const int changes = changes_;
  // Their time-outs would find them failed by the drop already.
  timers_.clear();

  // The hub goes away with both unanswered.
  server.reset();
  ASSERT_TRUE(Serve([&] { return pick.called; }));
  EXPECT_EQ(pick.error, "hub connection closed");
  EXPECT_EQ(status.error, "hub connection closed");
  EXPECT_EQ(hub.PendingPicks(), 0u);
  EXPECT_FALSE(hub.connected());
  EXPECT_EQ(changes_, changes + 1);
  EXPECT_TRUE(hub.sessions().empty());
  EXPECT_EQ(hub.browsers(), 1);  // kept until the hub says otherwise
  EXPECT_EQ(spawns_, 1);         // never started one before
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_[0].first, milliseconds(1500));

  // Nothing answers: every attempt drops and waits 1.5 s again; a hub is
  // started only once more than 5 s have passed since the last start.
  struct Step {
    milliseconds advance;
    int spawns;
  };
  const std::vector<Step> steps = {{milliseconds(1500), 1},
                                   {milliseconds(3500), 1},
                                   {milliseconds(1), 2},
                                   {milliseconds(1500), 2},
                                   {milliseconds(4000), 3}};
  for (const Step& step : steps) {
    now_ += step.advance;
    ASSERT_EQ(timers_.size(), 1u);
    FireTimers();
    ASSERT_TRUE(Serve([&] { return !timers_.empty(); }));
    EXPECT_EQ(spawns_, step.spawns) << step.advance.count();
    EXPECT_EQ(changes_, changes + 1);  // no new change while disconnected
  }

  // While the hub it started last runs, the link starts none, however
  // long it has been.
  ProcessOptions sleep;
  sleep.argv = {"sleep", "60"};
  auto sleeper = Subprocess::Start(sleep);
  ASSERT_TRUE(sleeper);
  const pid_t pid = sleeper->pid();
  sleeper->Release();
  hub_process_ = std::make_shared<Child>(pid);
  now_ += std::chrono::seconds(6);
  FireTimers();
  ASSERT_TRUE(Serve([&] { return !timers_.empty(); }));
  EXPECT_EQ(spawns_, 4);  // this start hands the sleeper over
  now_ += std::chrono::seconds(60);
  FireTimers();
  ASSERT_TRUE(Serve([&] { return !timers_.empty(); }));
  EXPECT_EQ(spawns_, 4);
  hub_process_->Terminate();
  ASSERT_TRUE(testkit::WaitUntil([&] { return !hub_process_->Running(); }));
  FireTimers();
  ASSERT_TRUE(Serve([&] { return !timers_.empty(); }));
  EXPECT_EQ(spawns_, 5);

  // A hub again: the next connect says hello with ids that went on
  // counting, and says it started that hub.
  testkit::LineServer again(Socket());
  FireTimers();
  ASSERT_TRUE(Serve([&] { return hub.connected(); }));
  testkit::LinePeer* next = again.WaitPeer(0);
  ASSERT_NE(next, nullptr);
  EXPECT_THAT(next->WaitLines(2),
              ElementsAre(R"({"role":"desktop","id":6,"op":"hello"})",
                          R"({"id":7,"op":"settings_get"})"));
  next->Send(
      R"({"replyTo":6,"result":{"sessions":[{"id":"s_1"}],"version":"1.2.0"}})");
  ASSERT_TRUE(Serve([&] { return !hub.sessions().empty(); }));
  EXPECT_EQ(log_.back(), "hub: connected, 1 session");
}

// A hub that hangs (stopped, or stuck) keeps its connection open and
// answers nothing: each request fails once its time has passed, with the
// words of a hub that isn't running, and the link counts as not connected,
// failing new requests at once, until the hub writes again. The
// hand-shake and a narration wait as long as the connection stands.
TEST_F(HubLinkTest, AHubThatDoesNotAnswerInTimeCountsAsNotRunningUntilItDoes) {
  struct Limit {
    std::string op;
    std::optional<milliseconds> within;
  };
  const Limit limits[] = {
      {"settings_set", milliseconds(30000)}, {"chosen", milliseconds(30000)},
      {"web_link", milliseconds(90000)},     {"pick", milliseconds(90000)},
      {"narrate_stop", std::nullopt},        {"narrate_retry", std::nullopt},
  };
  for (const Limit& l : limits) {
    EXPECT_EQ(Hub::AnswerWithin(l.op), l.within) << l.op;
  }

  testkit::LineServer server(Socket());
  Hub& hub = MakeHub();
  testkit::LinePeer* peer =
      Handshake(hub, server, R"({"sessions":[],"version":"1.2.0"})");
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(timers_.empty()) << "the hand-shake has a time-out";
  peer->WaitLines(3);
  const int changes = changes_;
  const std::string not_running = "Kestrine\u2019s hub isn\u2019t running";

  Outcome setting, pick, narration;
  const int64_t first = hub.next_id();
  hub.Request("settings_set", js::NewObject(), Into(setting));
  hub.Request("pick", js::NewObject(), Into(pick));
  hub.Request("narrate_stop", js::NewObject(), Into(narration));
  ASSERT_EQ(peer->WaitLines(6).size(), 6u);
  // One timer, for the first to fall due.
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_[0].first, milliseconds(30000));

  now_ += milliseconds(30000);
  FireTimers();
  EXPECT_TRUE(setting.called);
  EXPECT_EQ(setting.error, not_running);
  EXPECT_EQ(setting.code, std::nullopt);
  EXPECT_FALSE(pick.called);
  EXPECT_EQ(hub.PendingPicks(), 2u);  // the pick and the narration
  EXPECT_FALSE(hub.connected());
  EXPECT_EQ(changes_, changes + 1);
  EXPECT_EQ(log_.back(),
            "hub: no answer in time to 1 request, taking it as not running "
            "until it answers");
  // The pick's time is next.
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_[0].first, milliseconds(60000));
  // Meanwhile nothing is sent: a request fails at once.
  Outcome meanwhile;
  const int64_t next = hub.next_id();
  hub.Request("sessions", js::NewObject(), Into(meanwhile));
  EXPECT_TRUE(meanwhile.called);
  EXPECT_EQ(meanwhile.error, not_running);
  EXPECT_EQ(hub.next_id(), next);

  // The hub writes again (its late answer finds no one waiting): it runs.
  peer->Send(R"({"replyTo":)" + std::to_string(first) + R"(,"result":{}})");
  ASSERT_TRUE(Serve([&] { return hub.connected(); }));
  EXPECT_EQ(changes_, changes + 2);
  EXPECT_EQ(log_.back(), "hub: answering again");

  // The pick's time passes too; the narration waits on.
  now_ += milliseconds(60000);
  FireTimers();
  EXPECT_EQ(pick.error, not_running);
  EXPECT_EQ(hub.PendingPicks(), 1u);
  EXPECT_FALSE(hub.connected());
  EXPECT_EQ(changes_, changes + 3);
  EXPECT_TRUE(timers_.empty());
  now_ += std::chrono::hours(1);
  EXPECT_FALSE(narration.called);
  peer->Send(R"({"replyTo":)" + std::to_string(first + 2) +
             R"(,"result":{"text":"said"}})");
  ASSERT_TRUE(Serve([&] { return narration.called; }));
  EXPECT_TRUE(narration.ok);
  EXPECT_EQ(hub.PendingPicks(), 0u);
  EXPECT_TRUE(hub.connected());

  // A drop while it hangs tells no change twice.
  Outcome last;
  hub.Request("status", js::NewObject(), Into(last));
  now_ += milliseconds(30000);
  FireTimers();
  ASSERT_EQ(last.error, not_running);
  const int hung = changes_;
  peer->CloseWrite();
  ASSERT_TRUE(Serve([&] { return !timers_.empty(); }));
  EXPECT_FALSE(hub.connected());
  EXPECT_EQ(changes_, hung);
}

TEST_F(HubLinkTest, AHubSocketOfAnotherUserIsLeftAndSaidOnce) {
  // Another user's listener, reached through a link at the hub socket. As
  // a plain user the test runs as root of a user namespace, where an id of
  // the user's subordinate range stands for the other user.
  KST_AS_ROOT();
  constexpr uid_t kOther = 48202;
  testkit::TempDir theirs;
  ASSERT_EQ(chown(theirs.path().c_str(), kOther, kOther), 0);
  ASSERT_EQ(chmod(theirs.path().c_str(), 0755), 0);
  testkit::OtherUidListener listener(theirs.Sub("hub.sock"), kOther, kOther);
  ASSERT_EQ(listener.error(), "");
  ASSERT_EQ(symlink(theirs.Sub("hub.sock").c_str(), Socket().c_str()), 0);
  Hub& hub = MakeHub();
  hub.Connect();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(Serve([&] { return !timers_.empty(); }));
    EXPECT_FALSE(hub.connected());
    now_ += milliseconds(1500);
    FireTimers();
  }
  const testkit::OtherUidListener::Heard heard = listener.WaitEnded(3);
  EXPECT_GE(heard.ended, 3);
  EXPECT_EQ(heard.bytes, 0);
  const std::string why = "hub: cannot connect: the kestrine hub socket " +
                          Socket() + " is served by process " +
                          std::to_string(listener.pid()) + " of uid 48202" +
                          ", not by you (uid 0): refusing to use it. Remove "
                          "it (rm " +
                          Socket() + ") and run the command again";
  EXPECT_EQ(std::count(log_.begin(), log_.end(), why), 1)
      << ::testing::PrintToString(log_);
}

TEST_F(HubLinkTest, ALineLongerThanTheBoundEndsTheConnection) {
  constexpr size_t kBound = 200;
  testkit::LineServer server(Socket());
  Hub& hub = MakeHub("1.2.0", kBound);
  // A reply of exactly `size` bytes to request `id`.
  const auto reply = [](int64_t id, size_t size) {
    const std::string head =
        R"({"replyTo":)" + std::to_string(id) + R"(,"result":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    std::string name;
    bool line_feed;  // whether the long line ends
  };
  const Case cases[] = {{"a whole line past the bound", true},
                        {"a line that never ends", false}};
  for (const Case& c : cases) {
    testkit::LinePeer* peer =
        Handshake(hub, server, R"({"sessions":[],"version":"1.2.0"})");
    ASSERT_NE(peer, nullptr) << c.name;
    timers_.clear();
    Outcome at_bound, in_flight;
    const int64_t first = hub.next_id();
    hub.Request("a", js::NewObject(), Into(at_bound));
    hub.Request("b", js::NewObject(), Into(in_flight));
    peer->WaitLines(5);
    // A line as long as the bound is taken, even in pieces.
    const std::string taken = reply(first, kBound);
    peer->SendRaw(taken.substr(0, 150));
    peer->SendRaw(taken.substr(150) + "\n");
    ASSERT_TRUE(Serve([&] { return at_bound.called; })) << c.name;
    EXPECT_TRUE(at_bound.ok) << c.name;
    EXPECT_TRUE(hub.connected()) << c.name;
    // One byte more ends the connection, and what was in flight with it.
    const std::string refused = reply(first + 1, kBound + 1);
    peer->SendRaw(refused.substr(0, 150));
    peer->SendRaw(refused.substr(150) + (c.line_feed ? "\n" : ""));
    ASSERT_TRUE(Serve([&] { return in_flight.called; })) << c.name;
    EXPECT_EQ(in_flight.error, "hub connection closed") << c.name;
    EXPECT_FALSE(hub.connected()) << c.name;
    EXPECT_EQ(log_.back(),
              "hub: connection closed: it sent a line longer than 200 bytes")
        << c.name;
  }
}

TEST_F(HubLinkTest, AnOlderHubIsAskedToMakeWayOncePerVersion) {
  testkit::LineServer server(Socket());
  Hub& hub = MakeHub("1.2.0");
  const std::string old = R"({"sessions":[],"version":"1.1.9"})";
  testkit::LinePeer* peer = Handshake(hub, server, old);
  ASSERT_NE(peer, nullptr);
  EXPECT_THAT(Ops(peer->WaitLines(4)),
              ElementsAre("hello", "settings_get", "shutdown", "status"));
  EXPECT_EQ(log_.back(), "hub: 1.1.9 running, restarting it on 1.2.0");

  // The same old version comes back: not asked again.
  peer->CloseWrite();
  ASSERT_TRUE(Serve([&] { return !hub.connected(); }));
  testkit::LinePeer* second = Handshake(hub, server, old);
  ASSERT_NE(second, nullptr);
  EXPECT_THAT(Ops(second->WaitLines(3)),
              ElementsAre("hello", "settings_get", "status"));

  // Another old version is, but not while a pick is in flight.
  second->CloseWrite();
  ASSERT_TRUE(Serve([&] { return !hub.connected(); }));
  hub.Connect();
  ASSERT_TRUE(Serve([&] { return hub.connected(); }));
  testkit::LinePeer* third = server.WaitPeer(2);
  ASSERT_NE(third, nullptr);
  const std::vector<std::string> hs = third->WaitLines(2);
  hub.Request("pick", js::NewObject(), [](Result<js::Value>) {});
  third->Send(R"({"replyTo":)" + js::Str(js::Get(*js::Parse(hs[0]), "id")) +
              R"(,"result":{"sessions":[],"version":"0.9"}})");
  ASSERT_TRUE(testkit::WaitUntil([&] {
    headless::RunMainUntil([] { return false; }, milliseconds(5));
    return third->WaitLines(4, milliseconds(0)).size() >= 4;
  }));
  EXPECT_THAT(Ops(third->WaitLines(4)),
              ElementsAre("hello", "settings_get", "pick", "status"));
}

TEST_F(HubLinkTest, VersionsCompareByDottedPieces) {
  struct Case {
    std::string a, b;
    bool older;
  };
  const std::vector<Case> cases = {
      {"0.9.12", "0.10.0", true},
      {"0.10.0", "0.9.12", false},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"", "1.0", true},
      {"1.0", "", false},
      {"", "", false},
      {"", "0.0", false},
      {"1.0-beta", "1.0", false},
      {"1.0-beta", "1.1", true},
      {"1..2", "1.3", true},
      {"+1.0", "2", true},
      {"-1", "0", true},
      {"+-1", "0", false},
      {"2", "10", true},
      {"99999999999999999999", "1", true},
      {"1.2.3", "1.2.3.1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hub::Older(c.a, c.b), c.older) << c.a << " < " << c.b;
  }

  // The hub is restarted only when the app's own version says so.
  struct Restart {
    std::string hub, app;
    std::optional<std::string> line;
  };
  const std::vector<Restart> restarts = {
      {"1.2.0", "1.2.0", std::nullopt},
      {"1.3.0", "1.2.0", std::nullopt},
      {"", "1.2.0", "hub: an older one running, restarting it on 1.2.0"},
      {"", "", std::nullopt},
      {"1.0", "1.0.1", "hub: 1.0 running, restarting it on 1.0.1"},
  };
  for (const Restart& r : restarts) {
    log_.clear();
    Hub& hub = MakeHub(r.app);
    hub.RestartIfOlder(r.hub);  // not connected: a shutdown would fail
    if (r.line) {
      EXPECT_THAT(log_, ElementsAre(*r.line)) << r.hub << " " << r.app;
    } else {
      EXPECT_TRUE(log_.empty()) << r.hub << " " << r.app;
    }
  }
}

TEST_F(HubLinkTest, PushesChangeTheLinksStateAndReachTheDrawer) {
  Hub& hub = MakeHub();
  std::vector<std::string> shown, emitted, marks;
  int pills = 0;
  bool narrating = false;
  hub.hooks.drawer_show = [&](const js::Object& m) {
    shown.push_back(js::Stringify(m));
  };
  hub.hooks.drawer_emit = [&](const js::Object& m) {
    emitted.push_back(js::Str(m.Get("type")));
  };
  hub.hooks.setup_mark = [&](const std::string& step) {
    marks.push_back(step);
  };
  hub.hooks.narrating = [&] { return narrating; };
  hub.hooks.hide_pill = [&] { ++pills; };
  std::vector<int64_t> published;
  hub.hooks.publish_browsers = [&](int64_t n) { published.push_back(n); };
  auto push = [&](const std::string& json) {
    const js::Object m = *js::ParseObject(json);
    hub.Event(js::Str(m.Get("type")), m);
  };

  push(
      R"({"type":"sessions","sessions":[{"id":"s_1","label":"pi · x","harness":"pi"}]})");
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(hub.sessions().size(), 1u);
  // A list with a non-object entry changes nothing but still reaches the
  // page; so does one that is not a list.
  push(R"({"type":"sessions","sessions":[{"id":"s_2"},"s_3"]})");
  push(R"({"type":"sessions"})");
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(hub.sessions()[0].id, "s_1");

  push(R"({"type":"browsers","count":0})");
  EXPECT_EQ(hub.browsers(), 0);
  EXPECT_EQ(changes_, 2);
  push(R"({"type":"browsers","count":3})");
  push(R"({"type":"browsers","count":"3"})");
  push(R"({"type":"browsers","count":1.5})");
  EXPECT_EQ(hub.browsers(), 3);
  EXPECT_EQ(changes_, 3);
  EXPECT_THAT(published, ElementsAre(0, 3));

  push(R"({"type":"picks","added":false})");
  push(R"({"type":"picks","added":true})");
  EXPECT_THAT(marks, ElementsAre("pick"));

  push(
      R"({"type":"settings","settings":{"everything":"s_1","hotkeys":{"narrate":["meta"]}}})");
  EXPECT_EQ(hub.everything(), "s_1");
  EXPECT_EQ(PickerChords::Get().narrate, kCommand);
  push(R"({"type":"settings","settings":{"everything":7}})");
  EXPECT_EQ(hub.everything(), std::nullopt);
  EXPECT_EQ(PickerChords::Get(), Hotkeys());
  push(R"({"type":"settings","settings":{}})");  // unchanged: no line
  push(R"({"type":"settings","settings":"none"})");
  EXPECT_THAT(log_, ElementsAre("hotkeys: pick ⌥, narrate ⌘, save ⌃⌥⇧",
                                "hotkeys: pick ⌥, narrate ⌃⌥, save ⌃⌥⇧"));
  EXPECT_EQ(changes_, 3);  // settings never call on_change

  for (const char* type :
       {"saves", "save", "account_changed", "machines", "choose_expired"}) {
    push(std::string(R"({"type":")") + type + R"("})");
  }
  push(R"({"type":"narrating","on":true})");
  push(R"({"type":"saved"})");
  EXPECT_THAT(
      emitted,
      ElementsAre("sessions", "sessions", "sessions", "browsers", "browsers",
                  "browsers", "browsers", "picks", "picks", "settings",
                  "settings", "settings", "settings", "saves", "save",
                  "account_changed", "machines", "choose_expired"));

  // The drawer opens for these, and its page never gets them relayed.
  push(R"({"type":"module_open","tab":null})");
  push(
      R"({"type":"choose","id":"ch1","sessions":[],"where":{"kind":"narration","title":"your narration"}})");
  EXPECT_EQ(pills, 1);
  narrating = true;
  push(
      R"({"type":"choose","id":"ch2","sessions":[],"where":{"kind":"narration"}})");
  narrating = false;
  push(R"({"type":"choose","id":"ch3","sessions":[],"where":{"kind":"pick"}})");
  push(R"({"type":"choose","id":"ch4","sessions":[],"where":"narration"})");
  EXPECT_EQ(pills, 1);
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0], R"({"type":"module_open","tab":null})");
  EXPECT_EQ(emitted.size(), 18u);
}

}  // namespace
}  // namespace kst::mac
