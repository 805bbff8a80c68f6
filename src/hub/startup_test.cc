#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "hub/hub.h"
#include "hub/test_log.h"
#include "testkit/line_client.h"
#include "testkit/testkit.h"

namespace kst::hub {
namespace {

using std::chrono::milliseconds;

// A hub run as the daemon in this process, in a temporary home, with a
// short idle limit and its exits recorded instead of ending the test.
class DaemonInProcess {
 public:
  explicit DaemonInProcess(milliseconds idle_limit)
      : env_("KESTRINE_HOME", home_.path()) {
    HubOptions options;
    options.log = log_.logger();
    options.idle_limit = idle_limit;
    options.idle_check_every = milliseconds(20);
    options.handle_signals = false;
    options.exit = [this](int code) {
      std::lock_guard<std::mutex> l(mu_);
      codes_.push_back(code);
    };
    hub_ = std::make_unique<Hub>(std::move(options));
    runner_ = std::thread([this] { (void)hub_->Run(); });
  }
  ~DaemonInProcess() {
    hub_->Stop();
    runner_.join();
    hub_.reset();
  }

  std::vector<int> codes() {
    std::lock_guard<std::mutex> l(mu_);
    return codes_;
  }
  const TestLog& log() const { return log_; }
  std::string socket() const { return home_.Sub("hub.sock"); }

 private:
  testkit::TempDir home_;
  testkit::ScopedEnv env_;
  TestLog log_;
  std::mutex mu_;
  std::vector<int> codes_;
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
  testkit::ScopedEnv env("KESTRINE_HOME", home.path());
  TestLog log;
  std::vector<int> codes;
  HubOptions options;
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

}  // namespace
}  // namespace kst::hub
