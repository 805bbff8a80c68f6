/*
 * Checks the session registry through a test hub, with child processes as local agents and
 * hand-made records as remote sessions. Hub state is touched inside tasks that hold the hub lock,
 * and the tests then compare three outcomes: the records, the log lines and the lists pushed to
 * connected clients. Ensure, Reap and End carry a local session through its life, from first
 * request to removal. Pushes queue up per client, so the order of connecting, acting and reading
 * matters.
 */
#include "hub/sessions/sessions.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "hub/test_conns.h"
#include "js/json.h"

namespace kst::hub {
namespace {

using testkit::TempDir;

TEST(SessionsTest, PidOfTakesWholePositiveNumbers) {
  struct Case {
    js::Value v;
    int64_t want;
  };
  // Texts convert as JavaScript's Number does, so the blanks around 4242 don't count, while an
  // empty text and null become 0. "abc" becomes NaN, which fails the n > 0 test just as 0 and -3
  // do. 4242.5 falls to the floor comparison. 1e300 is a whole number and passes that one, so the
  // 2^63 limit has to stop it before the cast, as it stops infinity.
  const Case cases[] = {
      {4242, 4242},     {"4242", 4242},
      {" 4242 ", 4242}, {4242.5, 0},
      {0, 0},           {-3, 0},
      {"", 0},          {js::null, 0},
      {js::Value(), 0}, {"abc", 0},
      {NAN, 0},         {INFINITY, 0},
      {1e300, 0},       {9007199254740992.0, 9007199254740992},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PidOf(c.v), c.want) << js::Stringify(c.v);
  }
}

TEST(SessionsTest, PathBase) {
  // Trailing slashes go first, so "/" and "//" shrink to nothing before a last component is looked
  // for; "app" has no slash and comes back whole.
  const std::pair<std::string, std::string> cases[] = {
      {"/Users/me/shop", "shop"},
      {"/Users/me/shop///", "shop"},
      {"/", ""},
      {"", ""},
      {"app", "app"},
      {"//", ""},
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(PathBase(path), want) << path;
}

// Ensures the session of `pid` in a task (which gives the lock up while
// it reads a new process); its public view, or null.
js::Value Ensure(TestHub& t, const js::Value& pid) {
  js::Value got;
  t.TaskToEnd([&](Hub&) {
    t.hub().AssertHeld();
    SessionRef s = t.hub().rt.Wait(EnsureSession(t.hub(), pid));
    // The view is built while the task still holds the lock, since PublicSession reads guarded
    // fields. The caller gets a snapshot that later changes to the record don't reach.
    got = s ? js::Value(PublicSession(*s)) : js::Value(js::null);
  });
  return got;
}

void Reap(TestHub& t) {
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    ReapSessions(hub);
  });
}

// Sending SIGKILL doesn't wait for the death; Wait does, so a liveness check after this call
// doesn't race with the process ending.
void End(Subprocess& p) {
  p.Kill(SIGKILL);
  p.Wait();
}

TEST(SessionsTest, AgentProcessesGetLabelsAndColours) {
  TestHub t;
  TempDir dir;
  // Three different folders share the last component "app", which makes their labels collide while
  // their paths stay apart.
  std::filesystem::create_directories(dir.Sub("one/app"));
  std::filesystem::create_directories(dir.Sub("two/app"));
  std::filesystem::create_directories(dir.Sub("three/app"));
  std::filesystem::create_directories(dir.Sub("shop"));
  // Connected before the first agent is ensured, so that it receives the list broadcast for that
  // session.
  TestConn browser = ConnectAs(t, "browser");

  Subprocess first = FakeAgent(dir.Sub("one/app"));
  const js::Value view = Ensure(t, first.pid());
  const std::string id = "s_" + std::to_string(first.pid());
  ASSERT_TRUE(view.IsObject());
  const js::Object& o = view.AsObject();
  EXPECT_EQ(o.Keys(), (std::vector<std::string>{
                          "id", "harness", "project", "branch", "cwd", "color",
                          "label", "lastPrompt", "lastPromptAt", "lastSeen"}));
  EXPECT_EQ(o.Get("id").AsString(), id);
  EXPECT_EQ(o.Get("harness").AsString(), "claude");
  EXPECT_EQ(o.Get("project").AsString(), "app");
  EXPECT_EQ(o.Get("branch").AsString(), "");
  EXPECT_EQ(o.Get("cwd").AsString(), dir.Sub("one/app"));
  EXPECT_EQ(o.Get("color").AsString(), "purple");
  EXPECT_EQ(o.Get("label").AsString(), "claude · app");
  EXPECT_EQ(o.Get("lastPrompt").AsString(), "");
  EXPECT_EQ(o.Get("lastPromptAt").AsNumber(), 0);
  EXPECT_GT(o.Get("lastSeen").AsNumber(), 0);
  EXPECT_EQ(t.log().Lines("session +").size(), 1u);
  EXPECT_TRUE(t.log().Text().find(" session + " + id + " claude · app " +
                                  dir.Sub("one/app") + "\n") !=
              std::string::npos)
      << t.log().Text();
  // The comparison covers lastSeen too: AddSession stamps it before broadcasting, and
  // EnsureSession returns a newly made session without touching it again.
  js::Value push = browser.client->ReadUntil("type", "sessions");
  EXPECT_EQ(js::Stringify(js::Get(push, "sessions")),
            js::Stringify(js::Array{view}));

  // The same process as a text: the same session, nothing new broadcast.
  EXPECT_EQ(js::Get(Ensure(t, std::to_string(first.pid())), "id"), id);
  EXPECT_EQ(t.log().Lines("session +").size(), 1u);

  Subprocess second = FakeAgent(dir.Sub("two/app"));
  const js::Value view2 = Ensure(t, second.pid());
  // "claude · app" is taken by the first session, so UniqueLabel starts counting at 2; purple is
  // in use as well, which makes blue the first free colour.
  EXPECT_EQ(js::Get(view2, "label"), "claude · app #2");
  EXPECT_EQ(js::Get(view2, "color"), "blue");
  push = browser.client->ReadUntil("type", "sessions");
  EXPECT_EQ(js::Get(push, "sessions").AsArray().size(), 2u);

  // Ended: no longer anyone's session, though listed until the reaper.
  End(first);
  EXPECT_EQ(Ensure(t, first.pid()), js::null);
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    EXPECT_EQ(SessionList(hub).size(), 2u);
  });
  Reap(t);
  t.Task([&] {
    t.hub().AssertHeld();
    const js::Array list = SessionList(t.hub());
    ASSERT_EQ(list.size(), 1u);
    // The survivor keeps its "#2" although the plain label is free by now: labels are settled at
    // registration and reaping doesn't renumber them.
    EXPECT_EQ(js::Get(list[0], "label"), "claude · app #2");
  });
  EXPECT_EQ(t.log().Lines(" session - " + id + " claude · app").size(), 1u);
  push = browser.client->ReadUntil("type", "sessions");
  EXPECT_EQ(js::Get(push, "sessions").AsArray().size(), 1u);

  // The label and the colour of the reaped one are free again.
  Subprocess third = FakeAgent(dir.Sub("three/app"));
  const js::Value view3 = Ensure(t, third.pid());
  EXPECT_EQ(js::Get(view3, "label"), "claude · app");
  // One session is left, in blue. Its count alone would give index 1 % 9 = 1, blue again, but the
  // search for a free colour starts at the front and finds purple.
  EXPECT_EQ(js::Get(view3, "color"), "purple");

  Subprocess cursor = FakeAgent(dir.Sub("shop"), "cursor-agent");
  const js::Value view4 = Ensure(t, cursor.pid());
  // The label shows the short name from HarnessLabel, while the harness field keeps the full one.
  EXPECT_EQ(js::Get(view4, "label"), "cursor · shop");
  EXPECT_EQ(js::Get(view4, "harness"), "cursor-agent");

  // PathBase("/") is empty, so both the label's second half and the project fall back to the
  // harness name.
  Subprocess at_root = FakeAgent("/");
  const js::Value view5 = Ensure(t, at_root.pid());
  EXPECT_EQ(js::Get(view5, "label"), "claude · claude");
  EXPECT_EQ(js::Get(view5, "project"), "claude");

  // PidOf turns each of these into 0, and EnsureSession returns null before it asks about a
  // process.
  for (const js::Value& pid : {js::Value(0), js::Value(-3), js::Value(""),
                               js::Value(js::null), js::Value(4242.5)}) {
    EXPECT_EQ(Ensure(t, pid), js::null) << js::Stringify(pid);
  }
}

TEST(SessionsTest, NewProcessesAreReadAFewAtATimeEachReaderGivingItsPlaceBack) {
  // More new agent processes named at once than there are readers: a few
  // readers read them, and each gives its place back as it ends, or those
  // past the first few would never be read.
  constexpr int kAgents = 2 * kSessionReaders + 1;
  TestHub t;
  TempDir dir;
  std::vector<Subprocess> agents;
  std::string requests;
  for (int i = 0; i < kAgents; ++i) {
    agents.push_back(FakeAgent(dir.path()));
    // One request per line, gathered into a single send, so that the nine ensures reach the hub
    // close together and outnumber the four readers. The agents share a folder; their ids differ
    // by pid alone.
    requests += R"({"id":)" + std::to_string(i + 1) +
                R"(,"op":"ensure","pid":)" + std::to_string(agents[i].pid()) +
                "}\n";
  }
  auto client = t.Connect();
  client->SendRaw(requests);
  // Replies are not matched to their requests, as readers may finish in a different order. Nine
  // distinct ids show that each agent got a session of its own.
  std::set<std::string> ids;
  for (int i = 0; i < kAgents; ++i) {
    const js::Value reply = client->ReadValue(testkit::kSoon);
    ASSERT_TRUE(reply.IsObject())
        << "no answer to the ensures after " << i << " of " << kAgents;
    ids.insert(js::Str(js::Get(js::Get(reply, "result"), "id")));
  }
  EXPECT_EQ(ids.size(), size_t{kAgents});
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    EXPECT_LE(hub.sessions.readers.Most(), kSessionReaders);
    // A reader gives its place back before it settles the future that the reply waits for, so no
    // place can still be taken once the last reply has arrived.
    EXPECT_EQ(hub.sessions.readers.Taken(), 0);
  });
}

TEST(SessionsTest, ColoursGoRoundWhenAllAreTaken) {
  TestHub t;
  t.Task([&] {
    t.hub().AssertHeld();
    std::vector<std::string> colours;
    for (int i = 0; i < 10; ++i) {
      SessionRef s = AddSession(
          t.hub(), TestSession("mini/s_" + std::to_string(i), "mini"),
          "claude · app (mini)");
      colours.push_back(s->color);
    }
    // The tenth session finds nine others and no free colour, so the count decides: 9 % 9 = 0,
    // purple again.
    EXPECT_EQ(colours, (std::vector<std::string>{
                           "purple", "blue", "green", "orange", "pink", "cyan",
                           "yellow", "red", "grey", "purple"}));
    // The first of the ten took the plain label, the second "#2", and so the one with index 9 has
    // "#10".
    EXPECT_EQ(t.hub().sessions.store.Get("mini/s_9")->label,
              "claude · app (mini) #10");
    // A record keeps its own label when it is the one excepted.
    const Session* s2 = t.hub().sessions.store.Get("mini/s_2").get();
    EXPECT_EQ(UniqueLabel(t.hub(), "claude · app (mini) #3", s2),
              "claude · app (mini) #3");
    // The number is added to the whole label. An existing "#3" is not parsed or raised, hence "#3
    // #2".
    EXPECT_EQ(UniqueLabel(t.hub(), "claude · app (mini) #3", nullptr),
              "claude · app (mini) #3 #2");
  });
}

TEST(SessionsTest, NotePromptKeepsOneShortLine) {
  TestHub t;
  TestConn desktop = ConnectAs(t, "desktop");
  struct Case {
    js::Value text;
    std::string want;
  };
  // White space at the ends shrinks to one space but isn't trimmed. In the third case the last
  // character takes two UTF-16 units, 161 in all, so the cut at 160 splits it and the lone half
  // comes out as U+FFFD. The number 0 isn't truthy and gives an empty note, whereas 42 is written
  // as text.
  const Case cases[] = {
      {"  fix\n\nthe   bug \t", " fix the bug "},
      {std::string(300, 'x'), std::string(160, 'x')},
      {std::string(159, 'x') + "\xF0\x9F\x98\x80",
       std::string(159, 'x') + "\xEF\xBF\xBD"},
      {js::Value(), ""},
      {js::null, ""},
      {0, ""},
      {42, "42"},
  };
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    // Set stores the record without a broadcast, unlike AddSession, so this step sends the desktop
    // no list.
    hub.sessions.store.Set(TestSession("mini/s_1", "mini"));
  });
  for (const Case& c : cases) {
    t.Task([&] {
      t.hub().AssertHeld();
      Session& s = *t.hub().sessions.store.Get("mini/s_1");
      // Cleared for each case, so that a time above 0 proves this very call stamped it.
      s.last_prompt_at = 0;
      NotePrompt(t.hub(), s, c.text);
      EXPECT_EQ(s.last_prompt, c.want) << js::Stringify(c.text);
      EXPECT_GT(s.last_prompt_at, 0);
    });
    // Taking one push per case keeps pushes and cases in step, and shows that an empty prompt is
    // broadcast too.
    const js::Value push = desktop.client->ReadUntil("type", "sessions");
    EXPECT_EQ(
        js::Get(push, "sessions").AsArray().at(0).AsObject().Get("lastPrompt"),
        c.want);
  }
}

TEST(SessionsTest, RemoteSessionsStayWhileTheirLinkMayReturn) {
  TestHub t;
  TestConn link = ConnectAs(t, "peer");
  t.Task([&] {
    t.hub().AssertHeld();
    const double now = Now();
    struct Case {
      std::string id;
      double offline_for;
      bool linked;
      bool stays;
    };
    // The limit itself counts as expired: 120000 is not below kOfflineKeepMs, so that session
    // goes. The first case has 100 ms to spare, so slow work added between reading the clock and
    // reaping could expire it too. The third is far past the limit but has a live peer, which is
    // checked before the time.
    const Case cases[] = {
        {"mini/s_1", 119900, false, true},
        {"mini/s_2", 120000, false, false},
        {"mini/s_3", 500000, true, true},
    };
    for (const Case& c : cases) {
      SessionRef s = TestSession(c.id, "mini");
      s->offline_at = now - c.offline_for;
      if (c.linked) s->peer = link.conn;
      // The id doubles as the label, which is why the log line checked below shows it twice.
      AddSession(t.hub(), s, c.id);
    }
    ReapSessions(t.hub());
    for (const Case& c : cases) {
      EXPECT_EQ(t.hub().sessions.store.Has(c.id), c.stays) << c.id;
    }
  });
  EXPECT_EQ(t.log().Lines(" session - mini/s_2 mini/s_2 (link down)").size(),
            1u);
}

TEST(SessionsTest, BranchesAreReadAfresh) {
  TestHub t;
  TempDir dir;
  const std::string repo = dir.Sub("repo");
  std::filesystem::create_directories(repo);
  // A failed ASSERT returns from this lambda alone; the test itself would carry on with the next
  // step.
  const auto git = [&](std::vector<std::string> args) {
    RunOptions o;
    o.argv = {"git", "-C", repo};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    Result<ProcessResult> r = RunProcess(o);
    ASSERT_TRUE(r && r->ok()) << args[0];
  };
  git({"init", "-q", "-b", "main"});
  // The identity is given on the command line, so the commit doesn't depend on the machine's git
  // settings.
  git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q",
       "--allow-empty", "-m", "start"});
  Subprocess agent = FakeAgent(repo);
  EXPECT_EQ(js::Get(Ensure(t, agent.pid()), "branch"), "main");
  // Connected after Ensure, so that the broadcast for the new session isn't among the messages
  // read below.
  TestConn browser = ConnectAs(t, "browser");

  // Unchanged: nothing is sent.
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    RefreshBranches(hub);
  });
  git({"checkout", "-q", "-b", "feature"});
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    RefreshBranches(hub);
  });
  // Takes the very next message instead of skipping ahead to a matching one. Had the first,
  // unchanged refresh broadcast a list, it would arrive here with "main" and fail the check.
  const js::Value push = browser.client->ReadValue();
  EXPECT_EQ(js::Get(push, "type"), "sessions");
  EXPECT_EQ(js::Get(push, "sessions").AsArray().at(0).AsObject().Get("branch"),
            "feature");
}

}  // namespace
}  // namespace kst::hub
