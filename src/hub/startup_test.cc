#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/subprocess.h"
#include "hub/hub.h"
#include "hub/socket.h"
#include "hub/test_log.h"
#include "hub/widen_path.h"
#include "proc/process.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/line_client.h"
#include "testkit/testkit.h"

namespace kst::hub {
namespace {

using std::chrono::milliseconds;

// A hub run as the daemon in this process, in a temporary home, with a
// short idle limit and its exits recorded instead of ending the test.
class DaemonInProcess {
 public:
  // `before` may lay files in the home before the hub starts.
  explicit DaemonInProcess(
      milliseconds idle_limit, bool handle_signals = false,
      const std::function<void(const testkit::TempDir&)>& before = {}) {
    if (before) before(home_);
    HubOptions options;
    options.home = home_.path();
    options.log = log_.logger();
    options.idle_limit = idle_limit;
    options.idle_check_every = milliseconds(20);
    options.handle_signals = handle_signals;
    options.exit = [this](int code) {
      task::MutexLock l(&mu_);
      codes_.push_back(code);
    };
    hub_ = std::make_unique<Hub>(std::move(options));
    // As the daemon's process does before its first thread, and once for
    // every hub of this one: Run's own call then changes nothing while the
    // test's threads read the environment.
    WidenPath();
    runner_ = std::thread([this] { (void)hub_->Run(); });
  }
  ~DaemonInProcess() {
    hub_->Stop();
    runner_.join();
    hub_.reset();
  }

  std::vector<int> codes() {
    task::MutexLock l(&mu_);
    return codes_;
  }
  const TestLog& log() const { return log_; }
  std::string socket() const { return home_.Sub("hub.sock"); }
  const testkit::TempDir& home() const { return home_; }

 private:
  testkit::TempDir home_;
  TestLog log_;
  task::Mutex mu_;
  std::vector<int> codes_ GUARDED_BY(mu_);
  std::unique_ptr<Hub> hub_;
  std::thread runner_;
};

TEST(StartupTest, EndsItselfWhenIdle) {
  DaemonInProcess d(milliseconds(200));
  ASSERT_TRUE(testkit::WaitUntil([&] { return !d.codes().empty(); }));
  EXPECT_EQ(d.codes().front(), 0);
  EXPECT_FALSE(d.log().Lines(" idle, exiting").empty()) << d.log().Text();
}

TEST(StartupTest, AnOpenConnectionKeepsItUp) {
  DaemonInProcess d(milliseconds(100));
  std::unique_ptr<testkit::LineClient> client;
  ASSERT_TRUE(testkit::WaitUntil([&] {
    client = testkit::LineClient::Dial(d.socket());
    return client != nullptr;
  }));
  // Many idle limits pass while the (idle) connection stays open.
  EXPECT_FALSE(testkit::WaitUntil([&] { return !d.codes().empty(); },
                                  milliseconds(800)));
  client.reset();
  EXPECT_TRUE(testkit::WaitUntil([&] { return !d.codes().empty(); }));
}

TEST(StartupTest, ListenFailureIsAnError) {
  // The socket's path is taken by a directory that cannot be removed.
  testkit::TempDir home;
  home.Write("hub.sock/keep", "");
  TestLog log;
  std::vector<int> codes;
  HubOptions options;
  options.home = home.path();
  options.log = log.logger();
  options.handle_signals = false;
  options.exit = [&](int code) { codes.push_back(code); };
  Hub hub(std::move(options));
  EXPECT_TRUE(hub.Run().has_value());
  EXPECT_EQ(codes, std::vector<int>{1});
  EXPECT_EQ(log.Lines(" hub error listen unix " + home.Sub("hub.sock")).size(),
            1u)
      << log.Text();
  EXPECT_FALSE(std::filesystem::exists(home.Sub("hub.lock")));
}

TEST(StartupTest, TwoHubsInTwoHomes) {
  // The home comes in through the options alone: two daemons in one
  // process each take the lock and socket of their own home and keep
  // their files there, and the environment stays as it was.
  const char* env_home = std::getenv("KESTRINE_HOME");
  const std::optional<std::string> env_before =
      env_home ? std::optional<std::string>(env_home) : std::nullopt;
  DaemonInProcess a(std::chrono::minutes(10));
  DaemonInProcess b(std::chrono::minutes(10));
  ASSERT_NE(a.socket(), b.socket());
  std::unique_ptr<testkit::LineClient> ca, cb;
  ASSERT_TRUE(testkit::WaitUntil([&] {
    if (!ca) ca = testkit::LineClient::Dial(a.socket());
    if (!cb) cb = testkit::LineClient::Dial(b.socket());
    return ca && cb;
  }));
  ca->Send(R"({"id":1,"op":"settings_set","patch":{"theme":"a"}})");
  cb->Send(R"({"id":1,"op":"settings_set","patch":{"theme":"b"}})");
  EXPECT_EQ(ca->ReadLine().value_or(""),
            R"({"replyTo":1,"result":{"theme":"a"}})");
  EXPECT_EQ(cb->ReadLine().value_or(""),
            R"({"replyTo":1,"result":{"theme":"b"}})");
  for (const auto* d : {&a, &b}) {
    const std::string want = d == &a ? "a" : "b";
    Result<std::string> settings = ReadFile(d->home().Sub("settings.json"));
    ASSERT_TRUE(settings.has_value()) << want;
    EXPECT_EQ(*settings, R"({"theme":")" + want + R"("})") << want;
    EXPECT_TRUE(std::filesystem::exists(d->home().Sub("hub.lock"))) << want;
    EXPECT_EQ(d->log().Lines(" hub listening " + d->socket()).size(), 1u)
        << d->log().Text();
    EXPECT_TRUE(d->log().Lines("hub already running").empty());
  }
  const char* env_after = std::getenv("KESTRINE_HOME");
  EXPECT_EQ(env_after ? std::optional<std::string>(env_after) : std::nullopt,
            env_before);
}

TEST(StartupTest, ARemovedSocketIsListenedOnAgain) {
  DaemonInProcess d(std::chrono::minutes(10));
  std::unique_ptr<testkit::LineClient> c;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return (c = testkit::LineClient::Dial(d.socket())) != nullptr; }));
  c.reset();
  ASSERT_EQ(std::filesystem::remove(d.socket()), true);
  // Nothing else brings it back: the hub notices by itself.
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return (c = testkit::LineClient::Dial(d.socket())) != nullptr; },
      std::chrono::seconds(10)));
  c->Send(R"({"id":1,"op":"sessions"})");
  EXPECT_EQ(c->ReadLine().value_or(""), R"({"replyTo":1,"result":[]})");
  EXPECT_EQ(d.log().Lines("hub listening again").size(), 1u) << d.log().Text();
}

TEST(StartupTest, AnEndingHubLeavesAnotherSocketAtItsPath) {
  DaemonInProcess d(std::chrono::minutes(10), /*handle_signals=*/true);
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return testkit::LineClient::Dial(d.socket()) != nullptr; }));
  // A newer hub's socket now stands at the path, and answers there.
  ASSERT_TRUE(std::filesystem::remove(d.socket()));
  Result<int> newer = ListenUnix(d.socket());
  ASSERT_TRUE(newer.has_value()) << newer.error().message();
  const std::optional<SocketId> id = SocketAt(d.socket());
  ASSERT_TRUE(id.has_value());

  kill(getpid(), SIGTERM);
  ASSERT_TRUE(testkit::WaitUntil([&] { return !d.codes().empty(); }));
  EXPECT_EQ(d.codes(), std::vector<int>{0});
  EXPECT_EQ(SocketAt(d.socket()), id) << "the newer hub's socket is gone";
  close(*newer);
}

TEST(StartupTest, TemporariesOfEndedWritersAreRemoved) {
  auto start = [](std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    Result<Subprocess> child = Subprocess::Start(o);
    EXPECT_TRUE(child) << child.error().message();
    return child ? std::optional<Subprocess>(std::move(*child)) : std::nullopt;
  };
  // A writer killed in the middle of a write, not collected yet by its
  // parent: a zombie, which kill(pid, 0) still finds.
  std::optional<Subprocess> zombie = start({"true"});
  ASSERT_TRUE(zombie);
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return proc::IsEnding(zombie->pid()); }));
  ASSERT_EQ(kill(zombie->pid(), 0), 0);
  // One that has gone altogether, and one that still writes.
  std::optional<Subprocess> gone = start({"true"});
  ASSERT_TRUE(gone);
  gone->Wait();
  std::optional<Subprocess> writing = start({"sleep", "60"});
  ASSERT_TRUE(writing);

  const std::vector<std::string> removed = {
      fmt::format("saves.json.{}.0.tmp", zombie->pid()),
      fmt::format("shots/kst_1.png.{}.1.tmp", zombie->pid()),
      fmt::format("snapshots/kst_2.html.{}.0.tmp", gone->pid()),
  };
  const std::string kept = fmt::format("saves.json.{}.0.tmp", writing->pid());
  DaemonInProcess d(std::chrono::minutes(10), false,
                    [&](const testkit::TempDir& home) {
                      for (const std::string& f : removed)
                        home.Write(f, "half");
                      home.Write(kept, "half");
                    });
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return testkit::LineClient::Dial(d.socket()) != nullptr; }));
  for (const std::string& f : removed) {
    EXPECT_FALSE(std::filesystem::exists(d.home().Sub(f))) << f;
  }
  EXPECT_TRUE(std::filesystem::exists(d.home().Sub(kept)));
}

}  // namespace
}  // namespace kst::hub
