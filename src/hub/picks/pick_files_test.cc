/*
 * Runs a hub in a test fixture and checks what it keeps beside its picks: thumbnails, saved
 * snapshots and the size text. Picks enter as JSON requests over a connection, and snapshots come
 * from the test playing the browser that answers the hub's command. Hub state is read or changed
 * inside hub tasks, while slow work is waited for from the test thread by polling a future, the
 * log or the write queue. The file cases make writes fail or stall on purpose, to check what is
 * left of a pick and its snapshot afterwards.
 */
#include "hub/picks/pick_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "hub/file_writes.h"
#include "hub/picks/picks.h"
#include "hub/picks/test_picks.h"
#include "hub/test_disk.h"
#include "js/json.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/testkit.h"

namespace kst::hub {
namespace {

namespace fs = std::filesystem;

// What a save that nothing holds up takes at most, however loaded the
// machine.
constexpr std::chrono::milliseconds kLimit{5000};

// A thumbnailer that notes each call and answers "JPEG of <png>", or
// fails for a screenshot of kst_3.
class FakeThumbnailer final : public thumb::Thumbnailer {
 public:
  // Notes the call before it decides to fail, so a failed thumbnail counts as an attempt too and a
  // second try for the same pick would show in calls().
  Result<std::string> Make(const std::string& png,
                           const std::string& scratch) override {
    // The hub makes thumbnails off its own lock in a separate task, so the list needs a lock of
    // its own against the test thread that reads it.
    task::MutexLock l(&mu_);
    calls_.push_back(png + " -> " + scratch);
    if (png.ends_with("kst_3.png")) return Fail("broken");
    return "JPEG of " + png;
  }
  std::vector<std::string> calls() {
    task::MutexLock l(&mu_);
    return calls_;
  }

 private:
  task::Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

// ThumbOf of the pick `id`, as a hub task.
task::Future StartThumb(PicksHub& h, const std::string& id) {
  // Filled in by reference from inside the task. ThumbOf hands back its future without waiting for
  // the thumbnail, so the body has ended and f is set by the time Task returns.
  task::Future f;
  h.t().Task([&] {
    h.hub().AssertHeld();
    f = ThumbOf(h.hub(), FindPick(h.hub(), id));
  });
  return f;
}

// The value `f` settles with. Waited for here: a task that waits gives
// its caller leave to go on.
js::Value ValueOf(PicksHub& h, const task::Future& f) {
  // A future that never settles gives a plain js::Value() here instead of blocking in Wait below.
  // An error result leaves the same plain value.
  if (!testkit::WaitUntil([&] { return f.Settled(); })) return js::Value();
  js::Value v;
  h.t().Task([&] {
    h.hub().AssertHeld();
    Result<js::Value> r = h.hub().rt.Wait(f);  // settled: no wait
    if (r) v = *r;
  });
  return v;
}

// Asks for the thumbnails of three picks: kst_1 without a screenshot, kst_2 with one that works
// and kst_3 with one that fails. The registered session keeps them from being routed to the
// clipboard.
TEST(ThumbOfTest, MadeOncePerPickByTheHubsThumbnailer) {
  auto fake = std::make_shared<FakeThumbnailer>();
  HubOptions options;
  options.thumbnailer = fake;
  PicksHub h(std::move(options));
  h.AddSession("s_1", "claude · app");
  auto c = h.Connect();
  // A fragment with a leading comma and no closing brace, to be spliced in before the brace that
  // ends a request.
  const std::string png = R"(,"png":")" + std::string(kPngBase64) + "\"";
  PicksHub::Ask(*c, R"({"op":"pick","session":"s_1"})");
  PicksHub::Ask(*c, R"({"op":"pick","session":"s_1")" + png + "}");
  PicksHub::Ask(*c, R"({"op":"pick","session":"s_1")" + png + "}");

  // No screenshot: null at once, nothing kept, nothing run.
  task::Future none = StartThumb(h, "kst_1");
  EXPECT_TRUE(none.Settled());
  EXPECT_EQ(ValueOf(h, none), js::Value(js::null));
  h.t().Task([&] {
    h.hub().AssertHeld();
    EXPECT_FALSE(h.hub().picks.thumbs.contains("kst_1"));
  });

  task::Future a = StartThumb(h, "kst_2");
  // The first request may still be running here and has settled by the later check; both times the
  // pick must get the very same future, not one with an equal value.
  EXPECT_TRUE(StartThumb(h, "kst_2").SameAs(a));
  EXPECT_EQ(ValueOf(h, a),
            js::Value("data:image/jpeg;base64," +
                      EncodeBase64("JPEG of " + h.Shot("kst_2"))));
  EXPECT_TRUE(StartThumb(h, "kst_2").SameAs(a));

  // A failed one stays null; the thumbnailer is not asked again.
  EXPECT_EQ(ValueOf(h, StartThumb(h, "kst_3")), js::Value(js::null));
  EXPECT_EQ(ValueOf(h, StartThumb(h, "kst_3")), js::Value(js::null));

  // Compares the whole list, so a repeated call or one for kst_1 would fail it. The order is fixed
  // because kst_2's value was waited for before kst_3 was asked for.
  EXPECT_EQ(fake->calls(),
            (std::vector<std::string>{
                h.Shot("kst_2") + " -> " + h.home() + "/shots/kst_2.thumb.jpg",
                h.Shot("kst_3") + " -> " + h.home() + "/shots/kst_3.thumb.jpg",
            }));
}

// Sets no thumbnailer in the options, so the hub's default one does the work on a real PNG.
TEST(ThumbOfTest, ThisPlatformMakesAJpeg) {
  PicksHub h;
  h.AddSession("s_1", "claude · app");
  auto c = h.Connect();
  PicksHub::Ask(*c, R"({"op":"pick","session":"s_1","png":")" +
                        std::string(kPngBase64) + R"("})");
  const js::Value thumb = ValueOf(h, StartThumb(h, "kst_1"));
  ASSERT_TRUE(thumb.IsString()) << js::Stringify(thumb);
  const std::string url = thumb.AsString();
  ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,")) << url;
  // The prefix "data:image/jpeg;base64," is 23 characters long, so the rest is the base64 text
  // alone.
  std::optional<std::string> jpeg = DecodeBase64(url.substr(23));
  ASSERT_TRUE(jpeg);
  // JPEG data opens with the bytes FF D8 FF.
  EXPECT_TRUE(jpeg->starts_with("\xFF\xD8\xFF"));
  // The scratch file must not outlive the call; the thumbnail is kept in memory only.
  EXPECT_FALSE(fs::exists(h.home() + "/shots/kst_1.thumb.jpg"));
}

TEST(SaveSnapshotTest, ThePickHasASnapshotOnlyOnceItsFileIsWritten) {
  PicksHub h;
  h.AddSession("s_1", "claude · app");
  auto browser = h.Connect();
  const std::string pick =
      R"({"op":"pick","session":"s_1","tabId":4,"data":{"selector":"#a"}})";
  // A directory where kst_1's file would go: no file can be written there.
  fs::create_directories(h.home() + "/snapshots/picks/kst_1.html/x");

  // A selector and a tab without a React source are what make the hub ask for a snapshot, so the
  // command follows on this same connection.
  PicksHub::Ask(*browser, pick);  // kst_1
  js::Value cmd = browser->ReadValue();
  browser->Send(R"({"replyTo":")" + js::Str(js::Get(cmd, "cmdId")) +
                R"(","result":{"html":"<i>1</i>","meta":{"v":1}}})");
  // Waits for any snapshot line, whether of success or failure, so an unexpected success ends the
  // wait and fails the count below.
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return !h.t().log().Lines("auto snapshot").empty(); }));
  const std::vector<std::string> failed =
      h.t().log().Lines("auto snapshot failed kst_1 rename " + h.home() +
                        "/snapshots/picks/kst_1.html: Is a directory");
  EXPECT_EQ(failed.size(), 1u) << h.t().log().Text();

  PicksHub::Ask(*browser, pick);  // kst_2, saved
  cmd = browser->ReadValue();
  browser->Send(R"({"replyTo":")" + js::Str(js::Get(cmd, "cmdId")) +
                R"(","result":{"html":"<i>2</i>","meta":{"v":2}}})");
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return !h.t().log().Lines("auto snapshot kst_2 ").empty(); }));

  // The body waits for a save, and Task would return at that point with the checks still to run;
  // TaskToEnd stays until they are done.
  h.t().TaskToEnd([&](Hub&) {
    h.hub().AssertHeld();
    PickRef first = FindPick(h.hub(), "kst_1");
    PickRef second = FindPick(h.hub(), "kst_2");
    EXPECT_EQ(first->snapshot, js::Value(false));
    EXPECT_FALSE(h.hub().picks.snaps.contains("kst_1"));
    EXPECT_EQ(second->snapshot, js::Value(true));

    // A later save that fails leaves the earlier one as it was.
    fs::remove(h.home() + "/snapshots/picks/kst_2.html");
    fs::create_directories(h.home() + "/snapshots/picks/kst_2.html/x");
    Status saved = h.hub().rt.Wait(SaveSnapshot(
        h.hub(), second, *js::Parse(R"({"html":"<i>3</i>","meta":{"v":3}})")));
    EXPECT_FALSE(saved);
    EXPECT_EQ(second->snapshot, js::Value(true));
    // Still the metadata of the second answer: the failed save must not have put its {"v":3} in
    // before its file was written.
    EXPECT_EQ(js::Stringify(h.hub().picks.snaps.at("kst_2").meta),
              R"({"v":2})");
  });
}

TEST(SaveSnapshotTest, ASnapshotSavedAsItsPickLeavesLeavesNoFile) {
  // The snapshot's write is under way when the pick leaves the store, or
  // waits behind another write.
  struct Case {
    std::string name;
    std::string stalled;
  };
  for (const Case& k : {Case{"under way", "kst_1.html"},
                        Case{"waiting behind another", "other"}}) {
    SCOPED_TRACE(k.name);
    // Declared before the hub, whose options come from it, so that it outlives the hub.
    StallingDisk disk(k.stalled);
    PicksHub h(disk.Options());
    // Declared after the hub and so destroyed first: if an ASSERT returns early, the stalled write
    // is released before the hub is torn down.
    StallingDisk::OpenAtEnd open_at_end(disk);
    h.AddSession("s_1", "claude · app");
    const std::string file = h.home() + "/snapshots/picks/kst_1.html";
    // Puts another write in front and waits until it is stalled, so the snapshot's write has to
    // queue behind it instead of starting.
    if (k.stalled == "other") {
      h.t().Task([&](Hub& hub) {
        hub.AssertHeld();
        (void)WriteFileLater(hub, h.home() + "/other", "x");
      });
      ASSERT_TRUE(disk.WaitStalled(kLimit));
    }
    auto browser = h.Connect();
    PicksHub::Ask(
        *browser,
        R"({"op":"pick","session":"s_1","tabId":4,"data":{"selector":"#a"}})");
    js::Value cmd = browser->ReadValue(kLimit);
    browser->Send(R"({"replyTo":")" + js::Str(js::Get(cmd, "cmdId")) +
                  R"(","result":{"html":"<i>1</i>","meta":{"v":1}}})");
    // The save has asked for its file.
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          bool asked = false;
          h.t().Task([&](Hub& hub) {
            hub.AssertHeld();
            asked = PendingWrite(hub, file).has_value();
          });
          return asked;
        },
        kLimit));

    // The pick leaves while its write is pending. Opening the disk before this could let the save
    // finish first, and the case would then test an ordinary save.
    h.t().Task([&](Hub& hub) {
      hub.AssertHeld();
      DropPicks(hub, {FindPick(hub, "kst_1")});
    });
    disk.Open();
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          return !h.t()
                      .log()
                      .Lines(
                          "auto snapshot failed kst_1 the pick has left "
                          "the store")
                      .empty();
        },
        kLimit))
        << h.t().log().Text();
    // Once nothing is left to write, its file is gone with it.
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          // Both parts are needed: with the queue empty a worker may still be busy with its last
          // file, and the file's absence means something only when no write can follow.
          bool idle = false;
          h.t().Task([&](Hub& hub) {
            hub.AssertHeld();
            idle = !hub.file_writes.worker && hub.file_writes.waiting.empty();
          });
          return idle;
        },
        kLimit));
    EXPECT_FALSE(fs::exists(file));
    h.t().Task([&](Hub& hub) {
      hub.AssertHeld();
      EXPECT_FALSE(hub.picks.snaps.contains("kst_1"));
    });
  }
}

// The lengths sit on both sides of the half: 511/1024 is just under 0.5 and gives 0, 512/1024 is
// 0.5 and gives 1, 1535/1024 is just under 1.5 and gives 1, 1536/1024 is 1.5 and gives 2.
TEST(KbTest, RoundsHalfUp) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "0 KB"},
      {std::string(511, 'a'), "0 KB"},
      {std::string(512, 'a'), "1 KB"},
      {std::string(1535, 'a'), "1 KB"},
      {std::string(1536, 'a'), "2 KB"},
      // Two units each.
      {[] {
         std::string s;
         // Each character is 4 bytes in UTF-8 and 2 units in UTF-16. 768 of them make 1536 units,
         // hence 2 KB; counting bytes would give 3 KB and counting characters 1 KB.
         for (int i = 0; i < 768; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }(),
       "2 KB"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Kb(text), want);
}

}  // namespace
}  // namespace kst::hub
