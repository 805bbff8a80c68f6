#include "hub/file_writes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "base/limits.h"
#include "hub/test_conns.h"
#include "hub/test_disk.h"
#include "hub/test_hub.h"
#include "js/json.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/testkit.h"

namespace kst::hub {
namespace {

using std::chrono::milliseconds;
// What PendingWrite gives: nothing pending, a removal, or a content.
using Pending = std::optional<std::optional<std::string>>;

// A one-pixel PNG in standard base64, as the extension sends screenshots.
constexpr std::string_view kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGA"
    "WjR9awAAAABJRU5ErkJggg==";

TEST(FileWritesTest, AStalledWriteHoldsUpOnlyTheChangeThatWaitsForIt) {
  struct Case {
    std::string name;
    // The file whose write stalls, in the home.
    std::string file;
    std::string request;
    // What its reply carries once the file is written.
    std::string want_reply;
    // Answered before the file is written: the change is kept and written
    // again until a write holds it.
    bool answered_at_once = false;
    // A request that reads the change back meanwhile, and its reply.
    std::string read_back;
    std::string want_read_back;
    // What the file holds in the end; a second change made meanwhile, for
    // the file to hold too.
    std::string want_file;
    std::string meanwhile;
  };
  const std::optional<std::string> png = DecodeBase64(kPng);
  ASSERT_TRUE(png);
  const Case cases[] = {
      {"settings", "settings.json",
       R"({"id":1,"op":"settings_set","patch":{"local":true}})",
       R"({"replyTo":1,"result":{"local":true}})", false,
       R"({"id":3,"op":"settings_get"})",
       R"({"replyTo":3,"result":{"local":true}})", R"({"local":true})", ""},
      {"screenshot", "shots/kst_1.png",
       R"({"id":1,"op":"pick","session":"s_1","png":")" + std::string(kPng) +
           R"(","data":{"tag":"a"}})",
       R"({"replyTo":1,"result":{"id":"kst_1","session":"s_1","label":"claude · app"}})",
       false, "", "", *png, ""},
      {"saves", "saves.json", R"({"id":1,"op":"saves_put","save":{"id":"a"}})",
       R"({"replyTo":1,"result":true})", true, R"({"id":3,"op":"saves_list"})",
       R"({"replyTo":3,"result":{"saves":[{"id":"a"}]}})",
       R"([{"id":"b"},{"id":"a"}])",
       R"({"id":4,"op":"saves_put","save":{"id":"b"}})"},
      {"machines", "machines.json",
       R"({"id":1,"op":"machine_connect","host":"box"})",
       R"({"replyTo":1,"result":{"host":"box","state":"connecting"}})", false,
       "", "", R"(["box"])", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StallingDisk disk(k.file);
    TestHub t({}, disk.Options());
    StallingDisk::OpenAtEnd open_at_end(disk);
    t.Task([](Hub& hub) {
      hub.AssertHeld();
      SessionRef s = TestSession("s_1");
      s->label = "claude · app";
      hub.sessions.store.Set(s);
    });
    auto changer = t.Connect();
    auto other = t.Connect();
    changer->Send(k.request);
    ASSERT_TRUE(disk.WaitStalled());

    // Everyone else is served while the disk stalls.
    EXPECT_EQ(
        js::Str(js::Get(Ask(*other, R"({"id":2,"op":"status"})"), "replyTo")),
        "2");
    EXPECT_TRUE(disk.Stalled()) << "answered only once the file was written";
    if (k.answered_at_once) {
      EXPECT_EQ(changer->ReadLine(), k.want_reply);
    } else {
      // Not acknowledged before it is written. Fatal: the answer would be
      // waited for again below.
      ASSERT_EQ(changer->ReadLine(milliseconds(50)), std::nullopt)
          << "answered before its file was written";
    }
    if (!k.read_back.empty()) {
      EXPECT_EQ(ReplyJson(*other, k.read_back), k.want_read_back);
    }
    if (!k.meanwhile.empty()) {
      EXPECT_EQ(js::Str(js::Get(Ask(*changer, k.meanwhile), "result")), "true");
    }

    disk.Open();
    if (!k.answered_at_once) {
      EXPECT_EQ(changer->ReadLine(), k.want_reply);
      EXPECT_EQ(testkit::ReadOrMissing(t.dir().Sub(k.file)), k.want_file);
    } else {
      EXPECT_TRUE(testkit::WaitUntil([&] {
        return testkit::ReadOrMissing(t.dir().Sub(k.file)) == k.want_file;
      }));
    }
  }
}

TEST(FileWritesTest, WritesLandInTheOrderAskedAndTheWayOutLeavesNoneBehind) {
  StallingDisk disk("first");
  TestHub t({}, disk.Options());
  StallingDisk::OpenAtEnd open_at_end(disk);
  const std::string first = t.dir().Sub("first");
  const std::string second = t.dir().Sub("second");
  const std::string third = t.dir().Sub("third");
  t.dir().Write("third", "to be removed");
  std::vector<task::Future> asked;
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    asked.push_back(WriteFileLater(hub, first, "1"));
    asked.push_back(WriteFileLater(hub, second, "a"));
    asked.push_back(WriteFileLater(hub, third, "x"));
    // Each takes the place of the wish for its path that still waits.
    asked.push_back(WriteFileLater(hub, second, "b"));
    asked.push_back(WriteFileLater(hub, third, std::nullopt));
    // A read sees what waits to be written.
    EXPECT_EQ(PendingWrite(hub, second), Pending(std::in_place, "b"));
    EXPECT_EQ(PendingWrite(hub, third), Pending(std::in_place));
    EXPECT_EQ(PendingWrite(hub, t.dir().Sub("other")), Pending());
  });
  ASSERT_TRUE(disk.WaitStalled());
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    // Nothing is settled before it is written: the first stalls, and the
    // rest wait behind it.
    for (const task::Future& f : asked) ASSERT_FALSE(f.Settled());
    EXPECT_EQ(PendingWrite(hub, first), Pending(std::in_place, "1"));
    // Past the bound a write is refused at once rather than held.
    task::Future refused = WriteFileLater(
        hub, t.dir().Sub("big"), std::string(kWritesWaitingBytes, 'x'));
    ASSERT_TRUE(refused.Settled());
    Result<js::Value> r = hub.rt.Wait(refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              t.dir().Sub("big") +
                  " not written: the disk is not keeping up (64 MiB of writes "
                  "wait for it)");
  });

  // The way out writes what waits, after the write under way.
  auto c = t.Connect();
  c->Send(R"({"id":1,"op":"shutdown"})");
  EXPECT_EQ(disk.Written(), std::vector<std::string>{});
  disk.Open();
  ASSERT_TRUE(testkit::WaitUntil([&] { return !t.exit_codes().empty(); }));
  EXPECT_EQ(disk.Written(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(testkit::ReadOrMissing(first), "1");
  EXPECT_EQ(testkit::ReadOrMissing(second), "b");
  EXPECT_FALSE(std::filesystem::exists(third));
  for (const task::Future& f : asked) {
    ASSERT_TRUE(testkit::WaitUntil([&] { return f.Settled(); }));
    t.Task([&](Hub& hub) {
      hub.AssertHeld();
      EXPECT_TRUE(hub.rt.Wait(f));
    });
  }
}

// How long a write that nothing holds up may take to land, however loaded
// the machine: well within the ten seconds in which a test of the writer
// fails when one is lost.
constexpr milliseconds kLands{5000};
// How long a test looks for a second writer, which would start at once.
constexpr milliseconds kSecondWriter{300};

// The value or error `f` settles with; none when it is not settled within
// `limit`.
std::optional<Result<js::Value>> WriteOutcome(TestHub& t, const task::Future& f,
                                              milliseconds limit = kLands) {
  if (!testkit::WaitUntil([&] { return f.Settled(); }, limit)) {
    return std::nullopt;
  }
  std::optional<Result<js::Value>> r;
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    r = hub.rt.Wait(f);  // settled: no wait
  });
  return r;
}

// What a read of `path` sees meanwhile.
Pending ReadMeanwhile(TestHub& t, const std::string& path) {
  Pending p;
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    p = PendingWrite(hub, path);
  });
  return p;
}

TEST(FileWritesTest, OneWriterAtATimeInTheOrderAskedWhateverWritesFirst) {
  // The write that stalls is a change's own (a setting, written by the task
  // that changes it while nothing else is written) or the worker's; the
  // writes asked meanwhile, the other way, wait behind it, and none takes
  // its place as the one under way.
  struct Case {
    std::string name;
    bool setting_first;
  };
  const std::string setting = R"({"local":true})";
  for (const Case& k : {Case{"a change's own write first", true},
                        Case{"the worker's write first", false}}) {
    SCOPED_TRACE(k.name);
    StallingDisk disk(k.setting_first ? "settings.json" : "first");
    TestHub t({}, disk.Options());
    StallingDisk::OpenAtEnd open_at_end(disk);
    const std::string settings = t.dir().Sub("settings.json");
    const std::string first = t.dir().Sub("first");
    const std::string stalled = k.setting_first ? settings : first;
    const std::string stalled_content = k.setting_first ? setting : "1";
    auto changer = t.Connect();
    std::vector<task::Future> asked;
    auto ask_later = [&](const std::string& path, const std::string& content) {
      t.Task([&](Hub& hub) {
        hub.AssertHeld();
        asked.push_back(WriteFileLater(hub, path, content));
      });
    };
    auto ask_setting = [&] {
      changer->Send(R"({"id":1,"op":"settings_set","patch":{"local":true}})");
    };

    if (k.setting_first) {
      ask_setting();
      ASSERT_TRUE(disk.WaitStalled(kLands));
      ask_later(first, "1");
    } else {
      ask_later(first, "1");
      ASSERT_TRUE(disk.WaitStalled(kLands));
      ask_setting();
      // Asked once its task has run: a read sees it waiting.
      ASSERT_TRUE(testkit::WaitUntil(
          [&] { return ReadMeanwhile(t, settings) == Pending(setting); },
          kLands));
    }
    // The write under way stays the one a read of its file sees: a second
    // writer, once it ran, would take its place.
    auto taken_over = [&] {
      return testkit::WaitUntil(
          [&] { return ReadMeanwhile(t, stalled) != Pending(stalled_content); },
          kSecondWriter);
    };
    ASSERT_FALSE(taken_over())
        << "another write took the place of the one under way";
    ask_later(t.dir().Sub("second"), "2");
    ASSERT_FALSE(taken_over())
        << "another write took the place of the one under way";
    EXPECT_EQ(disk.Written(), std::vector<std::string>{});
    // The setting is answered once written, not while a write it waits
    // for, or its own, stalls.
    ASSERT_EQ(changer->ReadLine(milliseconds(50)), std::nullopt)
        << "answered before its file was written";

    disk.Open();
    const std::vector<std::string> want =
        k.setting_first
            ? std::vector<std::string>{"settings.json", "first", "second"}
            : std::vector<std::string>{"first", "settings.json", "second"};
    // What was asked while a change's own write was under way is written
    // once it ends, without another write to start it.
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return disk.Written().size() == want.size(); }, kLands))
        << "written: " << testing::PrintToString(disk.Written());
    EXPECT_EQ(disk.Written(), want);
    EXPECT_EQ(disk.MostAtOnce(), 1);
    EXPECT_EQ(changer->ReadLine(kLands),
              R"({"replyTo":1,"result":{"local":true}})");
    for (const task::Future& f : asked) {
      std::optional<Result<js::Value>> r = WriteOutcome(t, f);
      ASSERT_TRUE(r);
      EXPECT_TRUE(*r);
    }
  }
}

TEST(FileWritesTest, EachWishCountsOnceAgainstTheBoundAndOnlyUntilWritten) {
  // Writes are only noted: each is more than half the bound.
  StallingDisk disk("first", /*keep=*/false);
  TestHub t({}, disk.Options());
  StallingDisk::OpenAtEnd open_at_end(disk);
  const std::string big(kWritesWaitingBytes / 2 + 1, 'x');
  const std::string path = t.dir().Sub("big");

  // One after another, by the worker and by a change's own write, far more
  // than the bound in all: each is taken, since none waits behind another.
  t.TaskToEnd([&](Hub& hub) {
    hub.AssertHeld();
    for (int i = 0; i < 2; ++i) {
      Result<js::Value> later = hub.rt.Wait(WriteFileLater(hub, path, big));
      ASSERT_TRUE(later) << "round " << i << ": " << later.error().message();
      Status own = hub.rt.Wait(WriteFile(hub, path, big));
      ASSERT_TRUE(own) << "round " << i << ": " << own.error().message();
    }
  });
  if (HasFailure()) return;

  task::Future stalled, waiting, replacing, refused;
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    stalled = WriteFileLater(hub, t.dir().Sub("first"), "1");
  });
  ASSERT_TRUE(disk.WaitStalled(kLands));
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    waiting = WriteFileLater(hub, path, big);
    // It takes the waiting one's place, and its bytes count instead.
    replacing = WriteFileLater(hub, path, big);
    // Beside it, the bound holds.
    refused = WriteFileLater(hub, t.dir().Sub("other"), big);
  });
  EXPECT_FALSE(waiting.Settled());
  EXPECT_FALSE(replacing.Settled()) << "refused: the replaced wish counted too";
  std::optional<Result<js::Value>> r =
      WriteOutcome(t, refused, milliseconds(0));
  ASSERT_TRUE(r) << "past the bound a write is refused at once";
  EXPECT_FALSE(*r);

  disk.Open();
  for (const task::Future* f : {&stalled, &waiting, &replacing}) {
    // Copies of many MiB: a loaded machine takes its time.
    r = WriteOutcome(t, *f, testkit::kPatience);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  }
  // Nothing is counted once written (nor what was refused).
  t.TaskToEnd([&](Hub& hub) {
    hub.AssertHeld();
    EXPECT_EQ(hub.file_writes.bytes, 0u);
    Result<js::Value> again = hub.rt.Wait(WriteFileLater(hub, path, big));
    EXPECT_TRUE(again) << again.error().message();
  });
}

TEST(FileWritesTest, TheExitWaitsForTheWriteUnderWay) {
  // The write under way is a change's own (a setting) or the worker's,
  // and nothing waits behind it: the writer's usual state.
  struct Case {
    std::string name;
    bool own;
  };
  for (const Case& k : {Case{"a change's own write", true},
                        Case{"the worker's write", false}}) {
    SCOPED_TRACE(k.name);
    StallingDisk disk("settings.json");
    HubOptions options = disk.Options();
    // What the file held when the process would have ended.
    struct Exits {
      task::Mutex mu;
      std::vector<std::string> files GUARDED_BY(mu);
    } exits;
    testkit::TempDir home;
    const std::string settings = home.Sub("settings.json");
    options.home = home.path();
    options.exit = [&](int) {
      task::MutexLock l(&exits.mu);
      exits.files.push_back(testkit::ReadOrMissing(settings));
    };
    auto exited = [&] {
      task::MutexLock l(&exits.mu);
      return exits.files;
    };
    TestHub t({}, std::move(options));
    StallingDisk::OpenAtEnd open_at_end(disk);
    auto changer = t.Connect();
    if (k.own) {
      changer->Send(R"({"id":1,"op":"settings_set","patch":{"local":true}})");
    } else {
      t.Task([&](Hub& hub) {
        hub.AssertHeld();
        (void)WriteFileLater(hub, settings, R"({"local":true})");
      });
    }
    ASSERT_TRUE(disk.WaitStalled(kLands));

    auto stopper = t.Connect();
    EXPECT_EQ(ReplyJson(*stopper, R"({"id":2,"op":"shutdown"})"),
              R"({"replyTo":2,"result":true})");
    // It would end 50 ms after its answer: not while the write stalls.
    EXPECT_FALSE(testkit::WaitUntil([&] { return !exited().empty(); },
                                    milliseconds(1000)))
        << "the process ended with its write under way";
    disk.Open();
    ASSERT_TRUE(testkit::WaitUntil([&] { return !exited().empty(); }, kLands));
    EXPECT_EQ(exited(), std::vector<std::string>{R"({"local":true})"});
    // Made once, by one writer at a time.
    EXPECT_EQ(disk.Written(), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(disk.MostAtOnce(), 1);
  }
}

}  // namespace
}  // namespace kst::hub
