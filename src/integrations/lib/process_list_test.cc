/*
 * Checks the parsing of ps lines, the sharing and ageing of a cached list, and the program's own
 * list over a fake ps. The ageing test steps a clock by hand and holds each read at a gate, so it
 * decides when a list turns stale and when a refresh may end. The program's list runs on the real
 * clock instead.
 */
#include "integrations/lib/process_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "integrations/lib/fake_tools_test.h"
#include "task/mutex.h"

namespace kst::integrations::lib {
namespace {

using Clock = ProcessListCache::Clock;

bool Same(const std::vector<Proc>& a, const std::vector<Proc>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].pid != b[i].pid || a[i].args != b[i].args) return false;
  }
  return true;
}

// A read that waits for the test to let it finish, and counts its runs.
class GatedRead {
 public:
  std::vector<Proc> operator()() {
    task::MutexLock lock(&mu_);
    // Run n returns once Open has been called n times in all, so an Open that comes before its
    // read is not lost.
    const int run = ++started_;
    changed_.SignalAll();
    while (opened_ < run) changed_.Wait(&mu_);
    return {{run, "run " + std::to_string(run)}};
  }
  void Open() {
    task::MutexLock lock(&mu_);
    ++opened_;
    changed_.SignalAll();
  }
  int Started() {
    task::MutexLock lock(&mu_);
    return started_;
  }

 private:
  task::Mutex mu_;
  task::CondVar changed_;
  int started_ GUARDED_BY(mu_) = 0;
  int opened_ GUARDED_BY(mu_) = 0;
};

TEST(ProcessListTest, ParsesPsLines) {
  // The double space inside the second line's arguments has to survive, and "12x bad" drops out
  // because white space must follow the digits.
  const auto list = ParseProcessList(
      "    1 /sbin/launchd\n  77 /usr/bin/app  --x y\nnot a process\n"
      "12x bad\n4194400 ./bin/tool\n\n");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].pid, 1);
  EXPECT_EQ(list[0].args, "/sbin/launchd");
  EXPECT_EQ(list[1].args, "/usr/bin/app  --x y");
  EXPECT_EQ(list[2].pid, 4194400);
}

TEST(ProcessListTest, OneRefreshServesEveryoneAndStaleListsComeBackAtOnce) {
  // The clock and the gate stand before the cache so that they outlive it: its destructor waits
  // for a refresh that may still use both.
  std::atomic<int64_t> now_ms = 0;
  GatedRead read;
  ProcessListCache cache(
      [&] { return Clock::time_point(std::chrono::milliseconds(now_ms)); },
      [&] { return read(); });

  // Callers that find no list all wait for the one refresh.
  std::vector<std::vector<Proc>> got(8);
  std::vector<std::thread> callers;
  for (auto& g : got) callers.emplace_back([&] { g = cache.Get(); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return read.Started() == 1; }));
  read.Open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(read.Started(), 1);
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].args, "run 1");
  }

  // Fresh for 3 s: no refresh.
  now_ms = 2999;
  EXPECT_EQ(cache.Get()[0].args, "run 1");
  EXPECT_EQ(read.Started(), 1);

  // Stale: the old list at once while one refresh runs behind; a second
  // caller meanwhile starts no other.
  now_ms = 3000;
  EXPECT_EQ(cache.Get()[0].args, "run 1");
  ASSERT_TRUE(testkit::WaitUntil([&] { return read.Started() == 2; }));
  EXPECT_EQ(cache.Get()[0].args, "run 1");
  read.Open();
  // Open only lets the read return; the refresh thread stores the result a moment later, so the
  // test polls. These calls start no third read: the flag stays set until the store, and the new
  // list then dates from 3000, the current time.
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return cache.Get()[0].args == "run 2"; }));
  EXPECT_EQ(read.Started(), 2);
}

// The list is shared by the whole process, so one ps call is right only if nothing listed the
// processes earlier and the eight callers finish while the list is fresh.
TEST(ProcessListTest, TheProgramsListRunsPsOnceForManyCallers) {
  FakeTools tools;
  std::vector<std::vector<Proc>> got(8);
  std::vector<std::thread> callers;
  for (auto& g : got) callers.emplace_back([&] { g = ProcessList(); });
  for (auto& t : callers) t.join();
  ASSERT_EQ(got[0].size(), 3u);
  EXPECT_EQ(got[0][1].pid, 77);
  EXPECT_EQ(got[0][1].args, "/usr/bin/app  --x y");
  for (const auto& g : got) EXPECT_TRUE(Same(g, got[0]));
  EXPECT_EQ(tools.Calls("ps"), std::vector<std::string>{"-axww -o pid=,args="});
}

}  // namespace
}  // namespace kst::integrations::lib
