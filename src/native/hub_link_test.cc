#include "native/hub_link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/host.h"
#include "task/mutex.h"
#include "task/test_after.h"
#include "testkit/testkit.h"

namespace kst::native {
namespace {

using std::chrono::milliseconds;
using Delays = std::vector<milliseconds>;

// A link whose hub is the far end of a socket pair the test holds, whose
// timers the test fires, and whose extension is a list of messages.
class HubLinkTest : public ::testing::Test {
 protected:
  ~HubLinkTest() override {
    if (hub_ >= 0) close(hub_);
  }

  // The next `n` attempts fail with `why`, as an absent hub does by
  // default.
  void Refuse(int n, const std::string& why = kAbsent) {
    task::MutexLock lock(&mu_);
    refusals_.insert(refusals_.end(), static_cast<size_t>(n), why);
  }
  static constexpr const char* kAbsent = "connect: No such file or directory";
  // The notice that tells the extension `why`.
  static std::string Down(const std::string& why) {
    return R"({"type":"hub_down","error":")" + why + "\"}";
  }
  int Attempts() {
    task::MutexLock lock(&mu_);
    return attempts_;
  }
  std::vector<std::string> Browser() {
    task::MutexLock lock(&mu_);
    return browser_;
  }
  // Waits until the extension has had `n` messages.
  bool BrowserHas(size_t n) {
    return testkit::WaitUntil([&] { return Browser().size() >= n; });
  }
  // Reads what the link wrote to the hub until `want` bytes have come.
  std::string HubReads(size_t want) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + testkit::kPatience;
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      pollfd p{hub_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = read(hub_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Whether the hub reads the end of the link's input (nothing else first).
  bool HubSeesEnd() {
    pollfd p{hub_, POLLIN, 0};
    const auto limit =
        std::chrono::duration_cast<milliseconds>(testkit::kPatience);
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) {
      return false;
    }
    char byte;
    return read(hub_, &byte, 1) == 0;
  }
  // Fires the next timer on a thread of its own: an attempt that reaches
  // the hub relays its lines on the thread that fired it.
  std::future<std::optional<milliseconds>> FireAside() {
    return std::async(std::launch::async,
                      [this] { return timers_.FireNext(); });
  }

  task::ManualTimers timers_;
  int hub_ = -1;  // the hub's end while a connection was made
  task::Mutex mu_;
  std::deque<std::string> refusals_ GUARDED_BY(mu_);
  int attempts_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> browser_ GUARDED_BY(mu_);
  std::unique_ptr<HubLink> link_ = NewLink();

 private:
  std::unique_ptr<HubLink> NewLink() {
    return std::make_unique<HubLink>(HubLink::Deps{
        .connect = [this]() -> Result<std::unique_ptr<hubclient::Stream>> {
          task::MutexLock lock(&mu_);
          ++attempts_;
          if (!refusals_.empty()) {
            std::string why = std::move(refusals_.front());
            refusals_.pop_front();
            return Fail(std::move(why));
          }
          int fds[2];
          if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            return Fail("socketpair");
          }
          if (hub_ >= 0) close(hub_);
          hub_ = fds[1];
          return std::make_unique<hubclient::UnixStream>(fds[0]);
        },
        .after = timers_.after(),
        .to_browser =
            [this](std::string_view body) {
              task::MutexLock lock(&mu_);
              browser_.emplace_back(body);
            },
    });
  }
};

TEST_F(HubLinkTest, TheHubIsSoughtOnTheTimersUntilItAnswers) {
  link_->FromExtension("a\n");
  link_->FromExtension("b\n");

  // Absent twice: an attempt, then one after each second's pause. The
  // extension hears why once.
  Refuse(2);
  link_->Attempt();
  EXPECT_EQ(Attempts(), 1);
  EXPECT_EQ(timers_.Pending(), Delays{kRetryAfter});
  EXPECT_EQ(timers_.FireNext(), kRetryAfter);
  EXPECT_EQ(Attempts(), 2);
  EXPECT_EQ(Browser(), std::vector<std::string>{Down(kAbsent)});

  // The third reaches the hub: the queue first, in order, then hub_up.
  std::future<std::optional<milliseconds>> relaying = FireAside();
  ASSERT_TRUE(BrowserHas(2));
  EXPECT_EQ(Attempts(), 3);
  EXPECT_EQ(HubReads(4), "a\nb\n");
  link_->FromExtension("c\n");
  EXPECT_EQ(HubReads(2), "c\n");
  const std::string line = "{\"b\":1, \"a\":2}\n";
  ASSERT_EQ(write(hub_, line.data(), line.size()),
            static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(BrowserHas(3));

  // The hub goes: hub_down, and the next attempt half a second later.
  close(hub_);
  hub_ = -1;
  ASSERT_EQ(relaying.get(), kRetryAfter);
  EXPECT_EQ(Browser(), (std::vector<std::string>{
                           Down(kAbsent), std::string(kHubUp),
                           "{\"b\":1,\"a\":2}", std::string(kHubDown)}));
  EXPECT_EQ(timers_.Pending(), Delays{kReconnectAfter});
  Refuse(1);
  EXPECT_EQ(timers_.FireNext(), kReconnectAfter);
  EXPECT_EQ(Attempts(), 4);
  EXPECT_EQ(timers_.Pending(), Delays{kRetryAfter});
}

TEST_F(HubLinkTest, TheEndOfInputEndsTheAttempts) {
  // While the hub is up: it reads the end of this side's input, and when
  // it goes the link neither says hub_down nor tries again.
  std::future<void> relaying =
      std::async(std::launch::async, [this] { link_->Attempt(); });
  ASSERT_TRUE(BrowserHas(1));
  link_->EndInput();
  EXPECT_TRUE(HubSeesEnd());
  close(hub_);
  hub_ = -1;
  relaying.get();
  EXPECT_EQ(Browser(), std::vector<std::string>{std::string(kHubUp)});
  EXPECT_TRUE(timers_.Pending().empty());
  EXPECT_EQ(Attempts(), 1);
}

TEST_F(HubLinkTest, TheEndOfInputCancelsAPendingAttempt) {
  Refuse(1);
  link_->Attempt();
  link_->EndInput();
  EXPECT_EQ(timers_.FireNext(), kRetryAfter);
  EXPECT_EQ(Attempts(), 1);
  EXPECT_TRUE(timers_.Pending().empty());
  EXPECT_EQ(Browser(), std::vector<std::string>{Down(kAbsent)});
}

// A home the host may not use stays refused, attempt after attempt: the
// extension hears each reason once, when it changes, and again once the
// hub has been up.
TEST_F(HubLinkTest, TheExtensionHearsWhyOncePerReason) {
  const std::string refused =
      "every user may write to /home/ann (mode 0777) and so replace the "
      "kestrine home /home/ann/.kestrine inside it: refusing to use it; run "
      "chmod o-w /home/ann, or use another home: KESTRINE_HOME=<a folder "
      "only you may write>";
  const std::string not_started =
      "could not start the kestrine hub (see ~/.kestrine/hub.log)";
  Refuse(3, refused);
  Refuse(2, not_started);
  link_->Attempt();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(timers_.FireNext(), kRetryAfter);
  }
  EXPECT_EQ(Attempts(), 5);
  EXPECT_EQ(Browser(),
            (std::vector<std::string>{Down(refused), Down(not_started)}));

  std::future<std::optional<milliseconds>> relaying = FireAside();
  ASSERT_TRUE(BrowserHas(3));
  close(hub_);
  hub_ = -1;
  ASSERT_EQ(relaying.get(), kRetryAfter);
  Refuse(2, not_started);
  EXPECT_EQ(timers_.FireNext(), kReconnectAfter);
  EXPECT_EQ(timers_.FireNext(), kRetryAfter);
  EXPECT_EQ(Browser(),
            (std::vector<std::string>{
                Down(refused), Down(not_started), std::string(kHubUp),
                std::string(kHubDown), Down(not_started)}));
}

}  // namespace
}  // namespace kst::native
