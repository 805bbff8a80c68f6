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

// A disk on which the writes of one file stall until the test lets them
// go, as on a hung network home or a frozen snapshot; the others go
// through at once. It notes each file once it is written.
class StallingDisk {
 public:
  // Stalls the writes of files whose path ends in "/" + `stalled`.
  explicit StallingDisk(std::string stalled)
      : stalled_("/" + std::move(stalled)) {}

  Status Write(const std::string& path, std::string_view content,
               const AtomicWrite& how) {
    if (path.ends_with(stalled_)) {
      task::MutexLock l(&mu_);
      ++stalled_now_;
      // A hub that waits for the write would never let it go on: at most
      // twice the test's patience.
      const auto until =
          std::chrono::steady_clock::now() + 2 * testkit::kPatience;
      while (!open_ && cv_.WaitUntil(&mu_, until)) {
      }
      --stalled_now_;
    }
    Status written = WriteFileAtomic(path, content, how);
    task::MutexLock l(&mu_);
    written_.push_back(path.substr(path.rfind('/') + 1));
    return written;
  }

  // Whether a write stalls now.
  bool Stalled() {
    task::MutexLock l(&mu_);
    return stalled_now_ > 0;
  }
  // Whether a write stalls now, within the test's patience.
  bool WaitStalled() {
    return testkit::WaitUntil([&] {
      task::MutexLock l(&mu_);
      return stalled_now_ > 0;
    });
  }
  // The disk takes writes again.
  void Open() {
    task::MutexLock l(&mu_);
    open_ = true;
    cv_.SignalAll();
  }
  // The base names of the files written so far, in order.
  std::vector<std::string> Written() {
    task::MutexLock l(&mu_);
    return written_;
  }

  // The hub's options with this disk under them, and no ssh.
  HubOptions Options() {
    HubOptions o;
    o.write_file = [this](const std::string& path, std::string_view content,
                          const AtomicWrite& how) {
      return Write(path, content, how);
    };
    o.start_ssh =
        [](const ProcessOptions&) -> Result<std::shared_ptr<SshProcess>> {
      return Fail("no ssh here");
    };
    return o;
  }

 private:
  const std::string stalled_;
  task::Mutex mu_;
  task::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  int stalled_now_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> written_ GUARDED_BY(mu_);
};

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
      // Not acknowledged before it is written.
      EXPECT_EQ(changer->ReadLine(milliseconds(50)), std::nullopt);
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

}  // namespace
}  // namespace kst::hub
