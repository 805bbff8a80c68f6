/*
 * Drives the pick ops through client connections to a hub in a test fixture, and checks the
 * replies, the pushes to other connections, the log, the files and the hub's state. A test often
 * plays several parts at once: an agent, a browser, a watcher, a desktop app or a linked machine.
 * Some of these roles are set directly on the connection, inside a hub task, before the first pick
 * is sent. Pick ids count up from kst_1 in each new hub, so the order of requests decides which id
 * a check means. Work that goes on after a reply, such as file writes, enrichment and snapshots,
 * is polled for.
 */
#include "hub/picks/pick_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "format/batch.h"
#include "hub/picks/delivery.h"
#include "hub/picks/picks.h"
#include "hub/picks/test_picks.h"
#include "integrations/fakes_test.h"
#include "js/json.h"

namespace kst::hub {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Each case checks the reply, the session remembered as last picked for, and whether the pick was
// stored. A session that is no string, such as 7, names no target but is echoed in the reply as it
// came. The narrate value "0" counts as true, since a non-empty string is truthy in JavaScript.
TEST(OpPickTest, RoutesByTheClipboardRule) {
  struct Case {
    std::string name;
    bool sessions;  // s_1 and the remote mini/s_1 are registered
    bool uplink;    // the pick comes over an uplink browser
    std::string request;
    std::string want;  // the reply; KST stands for the shots folder
    // Empty when the hub should remember nothing: for a narrated pick, a pick without a target, a
    // failed forward, and a pick sent to the clipboard because there are no sessions.
    std::string last_pick_session;
  };
  const Case cases[] = {
      {"no sessions: the clipboard", false, false,
       R"({"id":1,"op":"pick","data":{"tag":"a"}})",
       R"j({"replyTo":1,"result":{"id":"kst_1","session":"clipboard","label":"Clipboard","copiedText":"[element #1](KST/kst_1.md)"}})j",
       ""},
      {"no sessions, an unknown session named", false, false,
       R"({"id":1,"op":"pick","session":"s_9"})",
       R"j({"replyTo":1,"result":{"id":"kst_1","session":"clipboard","label":"Clipboard","copiedText":"[element #1](KST/kst_1.md)"}})j",
       ""},
      {"no sessions, narrated", false, false,
       R"({"id":1,"op":"pick","narrate":true})",
       R"({"replyTo":1,"result":{"id":"kst_1","label":null}})", ""},
      {"no sessions, over an uplink", false, true,
       R"({"id":1,"op":"pick","session":"s_9"})",
       R"({"replyTo":1,"result":{"id":"kst_1","session":"s_9","label":null}})",
       "s_9"},
      {"a known session", true, false,
       R"({"id":1,"op":"pick","session":"s_1"})",
       R"({"replyTo":1,"result":{"id":"kst_1","session":"s_1","label":"claude · app"}})",
       "s_1"},
      {"sessions exist, an unknown one named", true, false,
       R"({"id":1,"op":"pick","session":"s_9"})",
       R"({"replyTo":1,"result":{"id":"kst_1","session":"s_9","label":null}})",
       "s_9"},
      {"sessions exist, none named", true, false,
       R"({"id":1,"op":"pick","session":7})",
       R"({"replyTo":1,"result":{"id":"kst_1","session":7,"label":null}})", ""},
      {"the clipboard named while sessions exist", true, false,
       R"({"id":1,"op":"pick","session":"clipboard-hosted"})",
       R"j({"replyTo":1,"result":{"id":"kst_1","session":"clipboard","label":"Clipboard","copiedText":"[element #1](KST/kst_1.md)"}})j",
       "clipboard"},
      {"a session of a linked machine that is down", true, false,
       R"({"id":1,"op":"pick","session":"mini/s_1"})",
       R"({"replyTo":1,"error":"the link to mini is down"})", ""},
      {"a narrated pick for a linked machine's session stays here", true, false,
       R"({"id":1,"op":"pick","session":"mini/s_1","narrate":"0"})",
       R"j({"replyTo":1,"result":{"id":"kst_1","session":"mini/s_1","label":"claude · app (mini)"}})j",
       ""},
  };
  // A new hub for each case, so the pick is kst_1 every time and no remembered session carries
  // over.
  for (const Case& k : cases) {
    PicksHub h;
    if (k.sessions) {
      h.AddSession("s_1", "claude · app");
      // The third argument makes this a session of another machine, to which picks are forwarded.
      // Nothing connects that machine here, so forwarding to it fails.
      h.AddSession("mini/s_1", "claude · app (mini)", "mini");
    }
    auto c = h.Connect();
    if (k.uplink) {
      // Gives the hub's side of the newest connection, so it has to be taken before another client
      // connects.
      ConnRef conn = h.LastConn();
      h.t().Task([&] {
        h.t().hub().AssertHeld();
        conn->uplink = true;
      });
    }
    std::string want = k.want;
    // The search minds case, so it finds the placeholder and not the kst_1 in the same text. The
    // home folder is known only once the hub exists.
    if (size_t at = want.find("KST"); at != std::string::npos) {
      want.replace(at, 3, h.home() + "/shots");
    }
    EXPECT_EQ(js::Stringify(PicksHub::Ask(*c, k.request)), want) << k.name;
    h.t().Task([&] {
      h.hub().AssertHeld();
      EXPECT_EQ(h.hub().picks.last_pick_session, k.last_pick_session) << k.name;
      // A pick that should have been forwarded is not kept here when the link fails, so an error
      // reply goes with an empty store.
      const bool stored = want.find("\"error\"") == std::string::npos;
      EXPECT_EQ(h.hub().picks.store.size(), stored ? 1u : 0u) << k.name;
    });
    // A copied pick's file holds its agent text.
    if (want.find("copiedText") != std::string::npos) {
      std::string obj;
      h.t().Task([&] {
        h.hub().AssertHeld();
        obj = format::Picks(
            js::Array{js::Value(PickObj(*h.hub().picks.store[0]))}, true);
      });
      // Written off the hub lock, soon after the reply.
      const std::string md = h.home() + "/shots/kst_1.md";
      // Polls for the full text, since the file may not exist yet; a missing file reads as empty
      // and the wait goes on.
      EXPECT_TRUE(testkit::WaitUntil([&] {
        return ReadFile(md).value_or("") == obj + "\n";
      })) << k.name
          << ": " << ReadFile(md).value_or("(none)");
    }
  }
}

// One pick for a watched session, one for a session that is not registered and one narrated, sent
// in one go, show who is told of what.
TEST(OpPickTest, WatchersGetPendingAndDesktopsOnePicksPushPerBurst) {
  PicksHub h;
  h.AddSession("s_1", "claude · app");
  auto watcher = h.Connect();
  ConnRef watcher_conn = h.LastConn();
  auto other_watcher = h.Connect();
  ConnRef other_conn = h.LastConn();
  auto desktop = h.Connect();
  ConnRef desktop_conn = h.LastConn();
  h.t().Task([&] {
    h.t().hub().AssertHeld();
    // Set by hand because the watch op would need a running agent process behind each session, and
    // s_9 has none.
    watcher_conn->watch = "s_1";
    other_conn->watch = "s_9";
    desktop_conn->role = "desktop";
  });
  auto browser = h.Connect();

  // The empty name makes the summary fall back to the element's text, and the null first component
  // must come out as null instead of being skipped for "App". The URL is cut down to its host and
  // port.
  browser->Send(
      R"({"id":1,"op":"pick","session":"s_1","data":{"tag":"button","name":"","text":"Save the changes","selector":"#save","url":"http://localhost:3000/a"},"react":{"components":[null,"App"]}})");
  browser->Send(R"({"id":2,"op":"pick","session":"s_9"})");
  browser->Send(R"({"id":3,"op":"pick","session":"s_1","narrate":true})");
  // Once the three replies are in, the hub has handled all three picks, so the checks below look
  // at their combined effect.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(browser->ReadLine().has_value());

  js::Value pending = watcher->ReadValue();
  ASSERT_TRUE(pending.IsObject());
  // The time comes from the hub's clock, so it is taken from the push and put into the expected
  // text.
  const double created = js::Get(pending, "picked", "createdAt").AsNumber();
  const std::string summary =
      R"({"id":"kst_1","tag":"button","name":"Save the changes","selector":"#save","component":null,"host":"localhost:3000","createdAt":)" +
      js::Stringify(created) + "}";
  EXPECT_EQ(js::Stringify(pending),
            R"({"type":"pending","session":"s_1","picked":)" + summary +
                R"(,"picks":[)" + summary + "]}");
  // The pick for a session nobody has is announced to its watchers all
  // the same; the narrated pick to nobody.
  EXPECT_EQ(js::Get(other_watcher->ReadValue(), "picked", "id"),
            js::Value("kst_2"));
  // Silence for 300 ms stands for no further push: neither watcher hears of the narrated pick or
  // of a pick for the other's session.
  EXPECT_EQ(watcher->ReadLine(milliseconds(300)), std::nullopt);
  EXPECT_EQ(other_watcher->ReadLine(milliseconds(300)), std::nullopt);

  // Three picks, one push.
  EXPECT_EQ(desktop->ReadLine(), R"({"type":"picks","added":true})");
  EXPECT_EQ(desktop->ReadLine(milliseconds(300)), std::nullopt);

  // A change of the narrations alone says nothing was added; a pick
  // within the same 100 ms says there was.
  h.t().Task([&] {
    h.hub().AssertHeld();
    PicksChanged(h.hub(), false);
  });
  EXPECT_EQ(desktop->ReadLine(), R"({"type":"picks","added":false})");
  // Starts a new burst with a change that adds nothing, and the pick then joins it. One addition
  // is enough to make the shared push say so, whatever came first.
  h.t().Task([&] {
    h.hub().AssertHeld();
    PicksChanged(h.hub(), false);
  });
  browser->Send(R"({"id":4,"op":"pick","session":"s_1"})");
  EXPECT_EQ(desktop->ReadLine(), R"({"type":"picks","added":true})");
}

TEST(OpPickTest, NarratedPicksJoinTheNarrationInProgress) {
  PicksHub h;
  auto c = h.Connect();
  // No narration runs: the narrated pick is only stored.
  PicksHub::Ask(*c, R"({"op":"pick","session":"clipboard","narrate":1})");
  // The test keeps its own reference to the run it gives the hub, and reads the collected picks
  // from it afterwards.
  auto run = std::make_shared<NarrationRun>();
  h.t().Task([&] {
    h.hub().AssertHeld();
    h.hub().narration.run = run;
  });
  PicksHub::Ask(*c, R"({"op":"pick","session":"clipboard","narrate":1})");
  // Names no session while none exist, which would send an ordinary pick to the clipboard. Being
  // narrated it stays out of there, so the reply has no session and a null label.
  js::Value reply = PicksHub::Ask(*c, R"({"op":"pick","narrate":1})");
  EXPECT_EQ(js::Stringify(js::Get(reply, "result")),
            R"({"id":"kst_3","label":null})");
  h.t().Task([&] {
    h.hub().AssertHeld();
    // kst_1 is not among them: it came before the run was set, and a run does not collect earlier
    // picks.
    ASSERT_EQ(run->picks.size(), 2u);
    EXPECT_EQ(run->picks[0]->id, "kst_2");
    EXPECT_EQ(run->picks[1]->id, "kst_3");
    // The first two picks named the clipboard outright, yet no copy may have been started for them
    // either.
    for (const PickRef& p : h.hub().picks.store) EXPECT_FALSE(p->copied);
  });
  EXPECT_FALSE(fs::exists(h.home() + "/shots/kst_2.md"));
}

TEST(OpPickTest, APickFromALinkKeepsWhatWasReadWhereItWasPicked) {
  // Stands in for the real integrations while it is in scope, so what is read for a process id is
  // known beforehand.
  integrations::ScopedFakeReader reader;
  PicksHub h;
  auto local = h.Connect();
  auto uplink = h.Connect();
  ConnRef uplink_conn = h.LastConn();
  h.t().Task([&] {
    h.t().hub().AssertHeld();
    uplink_conn->uplink = true;
  });

  // The same process id here and on the machine it was picked on.
  const std::string app = R"("data":{"kind":"app","app":{"pid":123}})";
  const std::string there =
      R"({"integration":"electron","surface":"macos","lines":["component: Save"]})";
  // What the fake reader finds for process 123 on this machine. It differs from the text read
  // elsewhere, so the stored lines show which of the two was used.
  const std::string here = "[\"widget: port 123 at macos\"]";
  struct Case {
    bool over_link;
    std::string extra;
    std::string want_lines;  // of the stored integration; "" for none
  };
  const Case cases[] = {
      {false, "", here},
      // Only a link brings what was read elsewhere.
      {false, R"(,"integration":)" + there, here},
      {true, R"(,"integration":)" + there, R"(["component: Save"])"},
      {true, "", ""},
      {true, R"(,"integration":"read")", ""},
  };
  // s_9 is not registered. The local picks therefore go to the clipboard and those over the link
  // keep their target, but all five are stored.
  for (const Case& c : cases) {
    PicksHub::Ask(c.over_link ? *uplink : *local,
                  R"({"op":"pick","session":"s_9",)" + app + c.extra + "}");
  }
  // Integrations are read after the reply, so the stored picks are complete only once no
  // enrichment is pending.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    bool settled = false;
    h.t().Task([&] {
      h.hub().AssertHeld();
      settled = h.hub().picks.pending_enrichment.empty();
    });
    return settled;
  }));
  h.t().Task([&] {
    h.hub().AssertHeld();
    ASSERT_EQ(h.hub().picks.store.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
      // The store keeps the order of arrival, so its entry i belongs to case i. The last case gets
      // no integration because the bare string "read" is not an object of the expected form.
      const Pick& p = *h.hub().picks.store[i];
      EXPECT_EQ(p.integration.IsUndefined()
                    ? ""
                    : js::Stringify(js::Get(p.integration, "lines")),
                cases[i].want_lines)
          << p.id;
    }
    // The whole object must arrive as it was sent, not just its lines.
    EXPECT_EQ(js::Stringify(h.hub().picks.store[2]->integration), there);
  });
  // Read here twice; never again for a pick that came over a link.
  EXPECT_EQ(h.t().log().Lines("integration kst_").size(), 2u)
      << h.t().log().Text();
  EXPECT_EQ(h.t().log().Lines("integration kst_1 fake read").size(), 1u);
  EXPECT_EQ(h.t().log().Lines("integration kst_2 fake read").size(), 1u);
}

// Absent and null data are both treated as an empty object, and the third request has a point but
// nothing to be found at it. Each is answered with a null hit and not with an error.
TEST(OpPickTest, InspectWithoutAnythingToFind) {
  PicksHub h;
  auto c = h.Connect();
  for (
      const char* request :
      {R"({"id":1,"op":"inspect"})", R"({"id":1,"op":"inspect","data":null})",
       R"({"id":1,"op":"inspect","data":{"kind":"app","point":{"x":1,"y":2}}})"}) {
    EXPECT_EQ(js::Stringify(PicksHub::Ask(*c, request)),
              R"({"replyTo":1,"result":{"hit":null}})")
        << request;
  }
}

}  // namespace
}  // namespace kst::hub

namespace kst::hub {
namespace {

TEST(AutoSnapshotTest, AskedOfTheBrowserThePickCameFrom) {
  PicksHub h;
  // The ensure op below needs a live process, so the test offers its own; the session is then
  // named s_ and this process id.
  const std::string me = std::to_string(getpid());
  auto agent = h.Connect();
  auto browser = h.Connect();
  PicksHub::Ask(*agent, R"({"op":"ensure","pid":)" + me + "}");
  // Left without its closing brace, so that each request below can add its own fields before
  // closing it.
  const std::string pick = R"({"op":"pick","session":"s_)" + me +
                           R"(","data":{"selector":"#a","url":"http://x/"})";
  // No tab, a null tab, or a React source: nothing is asked.
  PicksHub::Ask(*browser, pick + "}");
  PicksHub::Ask(*browser, pick + R"(,"tabId":null})");
  PicksHub::Ask(*browser, pick + R"(,"tabId":4,"react":{"source":"a.tsx:3"}})");
  // One silent wait covers the three picks above, kst_1 to kst_3.
  EXPECT_EQ(browser->ReadLine(milliseconds(200)), std::nullopt);

  // Answered with an error: the snapshot failed.
  PicksHub::Ask(*browser, pick + R"(,"tabId":4})");  // kst_4
  js::Value cmd = browser->ReadValue();
  EXPECT_EQ(
      js::Stringify(cmd),
      R"({"type":"cmd","cmdId":"c1","cmd":"snapshot","tabId":4,"selector":"#a","url":"http://x/"})");
  // Answers by the command's id, not the pick's. That id was c1, which also shows that the first
  // three picks used up no command.
  browser->Send(R"({"replyTo":"c1","error":"no tab"})");
  EXPECT_TRUE(testkit::WaitUntil(
      [&] { return !h.t().log().Lines("auto snapshot failed").empty(); }));
  EXPECT_EQ(h.t().log().Lines("auto snapshot failed kst_4 no tab").size(), 1u);

  // Answered: saved beside the pick.
  PicksHub::Ask(*browser, pick + R"(,"tabId":4})");  // kst_5
  EXPECT_EQ(js::Get(browser->ReadValue(), "cmdId"), js::Value("c2"));
  browser->Send(
      R"({"replyTo":"c2","result":{"html":"<i>x</i>","meta":{"v":1}}})");
  EXPECT_TRUE(testkit::WaitUntil([&] {
    // The HTML is 8 characters long and rounds down to 0 KB. The number after the id also tells
    // this line from one of a failed snapshot.
    return !h.t().log().Lines("auto snapshot kst_5 0 KB ").empty();
  })) << h.t().log().Text();

  // Never answered: take gives the pick up after about 2 s as it is.
  PicksHub::Ask(*browser, pick + R"(,"tabId":4})");  // kst_6
  EXPECT_EQ(js::Get(browser->ReadValue(), "cmdId"), js::Value("c3"));
  // Taken before the request is sent, so the measured time includes the whole wait of the take.
  const auto asked = std::chrono::steady_clock::now();
  js::Value taken =
      PicksHub::Ask(*agent, R"({"op":"take","pid":)" + me +
                                R"(,"ids":["kst_1","kst_4","kst_5","kst_6"]})");
  const auto waited = std::chrono::steady_clock::now() - asked;
  // Only kst_6 can hold the take up, as the other three have no snapshot work left. The lower
  // bound sits a little under the 2 s limit, and the upper one leaves room for a loaded machine
  // while staying far below the browser's own time limit.
  EXPECT_GE(waited, milliseconds(1900));
  EXPECT_LT(waited, milliseconds(8000));
  std::string states;
  // Picks come in store order, so the states line up with the ids asked for. A pick for which no
  // snapshot was asked has no such field at all, which is not the same as false.
  for (const js::Value& p : js::Arr(js::Get(taken, "result", "picks"))) {
    const js::Value& state = js::Get(p, "snapshot");
    states += (state.IsUndefined() ? "none" : js::Stringify(state)) + " ";
  }
  EXPECT_EQ(states, R"(none false true "pending" )");
  EXPECT_EQ(*ReadFile(h.home() + "/snapshots/picks/kst_5.html"), "<i>x</i>");
  // The user's alone, as every pick file.
  struct stat st;
  ASSERT_EQ(stat((h.home() + "/snapshots/picks/kst_5.html").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((h.home() + "/snapshots").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  h.t().Task([&](Hub& hub) {
    hub.AssertHeld();
    EXPECT_EQ(js::Stringify(hub.picks.snaps.at("kst_5").meta), R"({"v":1})");
    // An entry goes away whether its snapshot failed or was saved; only the unanswered one
    // remains.
    EXPECT_FALSE(hub.picks.pending_snapshots.contains("kst_4"));
    EXPECT_FALSE(hub.picks.pending_snapshots.contains("kst_5"));
    EXPECT_TRUE(hub.picks.pending_snapshots.contains("kst_6"));
  });
  // Ends the last open command, so no snapshot is left waiting when the hub is torn down.
  browser->Send(R"({"replyTo":"c3","error":"gone"})");
}

TEST(AutoSnapshotTest, AConnectionThatLeavesEndsItsSnapshotsAtOnce) {
  // Picks from a client that is no browser ask it for their snapshots; it
  // never answers, nothing waits for it with a thread, and once it has
  // gone they fail at once, not after 90 s.
  constexpr int kPicks = 150;
  PicksHub h;
  auto client = h.Connect();
  // Measured with the client already connected, so the difference below is due to the picks alone.
  const int before = testkit::ThreadCount();
  std::string picks;
  // Counts from 1 because replies are recognised below by a truthy replyTo, and an id of 0 would
  // be missed.
  for (int i = 1; i <= kPicks; ++i) {
    picks +=
        R"({"id":)" + std::to_string(i) +
        R"(,"op":"pick","session":"clipboard","tabId":4,"data":{"selector":"#a"}})" +
        "\n";
  }
  // Sends all the requests together, so that many snapshots are open at the same time.
  client->SendRaw(picks);
  int replies = 0;
  int asked = 0;
  // Replies and snapshot commands arrive mixed on the one connection, so both are counted until
  // each has reached 150. From then on every snapshot is known to be waiting.
  while (replies < kPicks || asked < kPicks) {
    js::Value line = client->ReadValue();
    ASSERT_FALSE(line.IsUndefined()) << replies << " " << asked;
    if (js::Get(line, "cmd") == js::Value("snapshot")) ++asked;
    if (js::Truthy(js::Get(line, "replyTo"))) ++replies;
  }
  // A thread held for each open snapshot would add 150; the bound of 32 leaves room for the
  // threads the hub may start for other work.
  EXPECT_LE(testkit::ThreadCount() - before, 32);
  client.reset();
  EXPECT_TRUE(testkit::WaitUntil([&] {
    // One line for each pick: every open snapshot has to fail by itself, and for this reason.
    return h.t().log().Lines("the browser disconnected").size() == kPicks;
  })) << h.t().log().Text();
  h.t().Task([&](Hub& hub) {
    hub.AssertHeld();
    // Neither the picks nor the table of open commands may keep an entry for a connection that has
    // gone.
    EXPECT_TRUE(hub.picks.pending_snapshots.empty());
    EXPECT_TRUE(hub.commands.pending.empty());
  });
}

}  // namespace
}  // namespace kst::hub
