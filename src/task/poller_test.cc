#include "task/poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"

namespace kst::task {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct Pair {
  Pair() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      std::abort();
    }
  }
  ~Pair() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2];
};

// The system's poller and the plain one it is held to.
std::vector<std::pair<std::string, Result<std::unique_ptr<Poller>> (*)()>>
Pollers() {
  return {{"system", &Poller::Make}, {"plain", &Poller::MakePlain}};
}

// Waits (up to a few seconds) until `poller` has handed out `n` calls,
// and makes them.
size_t CallDue(Poller& poller, size_t n) {
  size_t called = 0;
  const auto deadline = steady_clock::now() + testkit::kPatience;
  std::vector<Poller::Ready> due;
  while (called < n && steady_clock::now() < deadline) {
    poller.Wait(milliseconds(100), due);
    for (Poller::Ready& ready : due) ready();
    called += due.size();
    due.clear();
  }
  return called;
}

TEST(Poller, HandsOutOnceWhenReadyAndOnlyWhatIsReady) {
  constexpr int kPairs = 300;
  for (const auto& [name, make] : Pollers()) {
    SCOPED_TRACE(name);
    Result<std::unique_ptr<Poller>> poller = make();
    ASSERT_TRUE(poller.has_value()) << poller.error().message();
    std::vector<std::unique_ptr<Pair>> pairs;
    auto calls = std::make_unique<std::atomic<int>[]>(kPairs);
    for (int i = 0; i < kPairs; ++i) {
      pairs.push_back(std::make_unique<Pair>());
      ASSERT_TRUE((*poller)->Watch(pairs[i]->fds[0], Poller::kReadable,
                                   [&calls, i] { ++calls[i]; }));
    }
    EXPECT_EQ((*poller)->Watched(), static_cast<size_t>(kPairs));
    // Watched for reading once at a time.
    EXPECT_FALSE((*poller)->Watch(pairs[0]->fds[0], Poller::kReadable, [] {}));

    // Bytes on every third, the end of input on one more.
    for (int i = 0; i < kPairs; i += 3) {
      ASSERT_EQ(write(pairs[i]->fds[1], "x", 1), 1);
    }
    shutdown(pairs[1]->fds[1], SHUT_WR);
    const size_t due = (kPairs + 2) / 3 + 1;
    EXPECT_EQ(CallDue(**poller, due), due);
    EXPECT_EQ((*poller)->Watched(), static_cast<size_t>(kPairs) - due);
    for (int i = 0; i < kPairs; ++i) {
      EXPECT_EQ(calls[i], i % 3 == 0 || i == 1 ? 1 : 0) << i;
    }

    // Unread bytes are handed out again only once watched again.
    std::vector<Poller::Ready> none;
    (*poller)->Wait(milliseconds(50), none);
    EXPECT_TRUE(none.empty());
    ASSERT_TRUE((*poller)->Watch(pairs[0]->fds[0], Poller::kReadable,
                                 [&calls] { calls[0] += 10; }));
    EXPECT_EQ(CallDue(**poller, 1), 1u);
    EXPECT_EQ(calls[0], 11);
    EXPECT_EQ(calls[3], 1);

    // What is still watched goes uncalled with the poller.
    poller->reset();
    for (int i = 0; i < kPairs; ++i) {
      EXPECT_EQ(calls[i], i == 0 ? 11 : i % 3 == 0 || i == 1 ? 1 : 0) << i;
    }
  }
}

TEST(Poller, WatchesReadingAndWritingOfOneDescriptorApart) {
  for (const auto& [name, make] : Pollers()) {
    SCOPED_TRACE(name);
    Result<std::unique_ptr<Poller>> poller = make();
    ASSERT_TRUE(poller.has_value());
    Pair p;
    // Fill the socket: no room until the other end reads.
    std::string chunk(1 << 16, 'f');
    while (send(p.fds[0], chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    std::atomic<int> read_calls = 0, write_calls = 0;
    ASSERT_TRUE(
        (*poller)->Watch(p.fds[0], Poller::kWritable, [&] { ++write_calls; }));
    ASSERT_TRUE(
        (*poller)->Watch(p.fds[0], Poller::kReadable, [&] { ++read_calls; }));
    EXPECT_FALSE((*poller)->Watch(p.fds[0], Poller::kWritable, [] {}));
    EXPECT_EQ((*poller)->Watched(), 1u);

    // Something to read: only the reading is handed out, and the writing
    // stays watched.
    ASSERT_EQ(write(p.fds[1], "x", 1), 1);
    EXPECT_EQ(CallDue(**poller, 1), 1u);
    EXPECT_EQ(read_calls, 1);
    EXPECT_EQ(write_calls, 0);
    EXPECT_EQ((*poller)->Watched(), 1u);

    // Room, once the other end reads everything.
    std::vector<char> sink(1 << 20);
    while (recv(p.fds[1], sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
    }
    EXPECT_EQ(CallDue(**poller, 1), 1u);
    EXPECT_EQ(write_calls, 1);
    EXPECT_EQ(read_calls, 1);
    EXPECT_EQ((*poller)->Watched(), 0u);
  }
}

TEST(Poller, ADescriptorLeftReadyUnreadWakesTheWaitOnce) {
  // A watch is one-shot in the system too: a descriptor left readable,
  // its call handed out, must not wake the thread that waits again and
  // again (which then spins, finding nothing for it).
  for (const auto& [name, make] : Pollers()) {
    SCOPED_TRACE(name);
    Result<std::unique_ptr<Poller>> poller = make();
    ASSERT_TRUE(poller.has_value());
    Pair p;
    ASSERT_TRUE((*poller)->Watch(p.fds[0], Poller::kReadable, [] {}));
    ASSERT_EQ(write(p.fds[1], "x", 1), 1);
    EXPECT_EQ(CallDue(**poller, 1), 1u);
    const uint64_t before = (*poller)->Wakeups();
    std::vector<Poller::Ready> due;
    (*poller)->Wait(milliseconds(300), due);
    EXPECT_TRUE(due.empty());
    EXPECT_LE((*poller)->Wakeups() - before, 2u)
        << "the wait woke again and again for a descriptor it no longer "
           "watches";
  }
}

TEST(Poller, ADescriptorClosedAndNumberedAnewIsWatchedAfresh) {
  for (const auto& [name, make] : Pollers()) {
    SCOPED_TRACE(name);
    Result<std::unique_ptr<Poller>> poller = make();
    ASSERT_TRUE(poller.has_value());
    std::atomic<int> calls = 0;
    int reused = -1;
    {
      Pair first;
      reused = first.fds[0];
      ASSERT_TRUE(
          (*poller)->Watch(first.fds[0], Poller::kReadable, [&] { ++calls; }));
      ASSERT_EQ(write(first.fds[1], "x", 1), 1);
      ASSERT_EQ(CallDue(**poller, 1), 1u);
    }
    Pair second;
    ASSERT_EQ(second.fds[0], reused);
    ASSERT_TRUE((*poller)->Watch(second.fds[0], Poller::kReadable,
                                 [&] { calls += 10; }));
    ASSERT_EQ(write(second.fds[1], "y", 1), 1);
    EXPECT_EQ(CallDue(**poller, 1), 1u);
    EXPECT_EQ(calls, 11);
  }
}

TEST(Poller, StopEndsTheWaitUnderWayAndEveryLaterOne) {
  for (const auto& [name, make] : Pollers()) {
    SCOPED_TRACE(name);
    Result<std::unique_ptr<Poller>> poller = make();
    ASSERT_TRUE(poller.has_value());
    Pair p;
    auto held = std::make_shared<int>(1);
    ASSERT_TRUE((*poller)->Watch(p.fds[0], Poller::kReadable, [held] {}));
    std::atomic<bool> returned = false;
    std::thread waiter([&] {
      std::vector<Poller::Ready> due;
      (*poller)->Wait(milliseconds(-1), due);
      returned = true;
    });
    (*poller)->Stop();
    waiter.join();
    EXPECT_TRUE(returned);
    // What was watched went, uncalled.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ((*poller)->Watched(), 0u);
    std::vector<Poller::Ready> due;
    const auto start = steady_clock::now();
    (*poller)->Wait(milliseconds(-1), due);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE((*poller)->Watch(p.fds[1], Poller::kReadable, [] {}));
  }
}

// A system whose wait always fails: what the shared loop does then.
class FailingPoller final : public Poller {
 public:
  std::atomic<int> waits = 0;

 private:
  Status Arm(int, unsigned) override REQUIRES(mu_) { return {}; }
  Result<size_t> WaitSystem(std::span<Fired>, int) override {
    ++waits;
    return Fail("poller: the system refuses");
  }
  void WakeSystem() override {}
};

TEST(Poller, AFailingSystemWaitBacksOffInsteadOfSpinning) {
  FailingPoller poller;
  std::vector<Poller::Ready> due;
  const auto start = steady_clock::now();
  poller.Wait(milliseconds(200), due);
  const auto took = steady_clock::now() - start;
  EXPECT_TRUE(due.empty());
  EXPECT_GE(took, milliseconds(200));
  // About one try each 10 ms; spinning makes thousands.
  EXPECT_LE(poller.waits.load(), 40) << "tries in 200 ms";
}

}  // namespace
}  // namespace kst::task
