#include "task/poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace kst::task {
namespace {

using testkit::WaitUntil;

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

TEST(Poller, CallsOnceWhenReadableAndOnlyWhatIsReadable) {
  constexpr int kPairs = 300;
  for (const auto& [name, make] : Pollers()) {
    SCOPED_TRACE(name);
    Result<std::unique_ptr<Poller>> poller = make();
    ASSERT_TRUE(poller.has_value()) << poller.error().message();
    std::vector<std::unique_ptr<Pair>> pairs;
    auto calls = std::make_unique<std::atomic<int>[]>(kPairs);
    for (int i = 0; i < kPairs; ++i) {
      pairs.push_back(std::make_unique<Pair>());
      ASSERT_TRUE(
          (*poller)->Watch(pairs[i]->fds[0], [&calls, i] { ++calls[i]; }));
    }
    EXPECT_EQ((*poller)->Watched(), static_cast<size_t>(kPairs));
    // Watched once at a time.
    EXPECT_FALSE((*poller)->Watch(pairs[0]->fds[0], [] {}));

    // Bytes on every third, the end of input on one more.
    for (int i = 0; i < kPairs; i += 3) {
      ASSERT_EQ(write(pairs[i]->fds[1], "x", 1), 1);
    }
    shutdown(pairs[1]->fds[1], SHUT_WR);
    const int due = (kPairs + 2) / 3 + 1;
    // A descriptor leaves the watch before its call is made, outside the
    // poller's lock: both are waited for.
    ASSERT_TRUE(WaitUntil([&] {
      int called = 0;
      for (int i = 0; i < kPairs; ++i) called += calls[i];
      return (*poller)->Watched() == static_cast<size_t>(kPairs - due) &&
             called == due;
    }));
    for (int i = 0; i < kPairs; ++i) {
      EXPECT_EQ(calls[i], i % 3 == 0 || i == 1 ? 1 : 0) << i;
    }

    // Unread bytes call again only once watched again.
    ASSERT_TRUE(
        (*poller)->Watch(pairs[0]->fds[0], [&calls] { calls[0] += 10; }));
    EXPECT_TRUE(WaitUntil([&] { return calls[0] == 11; }));
    EXPECT_EQ(calls[3], 1);

    // What is still watched goes uncalled with the poller.
    poller->reset();
    for (int i = 0; i < kPairs; ++i) {
      EXPECT_EQ(calls[i], i == 0 ? 11 : i % 3 == 0 || i == 1 ? 1 : 0) << i;
    }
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
      ASSERT_TRUE((*poller)->Watch(first.fds[0], [&] { ++calls; }));
      ASSERT_EQ(write(first.fds[1], "x", 1), 1);
      ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
    }
    Pair second;
    ASSERT_EQ(second.fds[0], reused);
    ASSERT_TRUE((*poller)->Watch(second.fds[0], [&] { calls += 10; }));
    ASSERT_EQ(write(second.fds[1], "y", 1), 1);
    EXPECT_TRUE(WaitUntil([&] { return calls == 11; }));
  }
}

}  // namespace
}  // namespace kst::task
