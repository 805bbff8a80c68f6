// Black-box tests of where a hub is started from: the real kst inside
// real sandboxes (bubblewrap, unshare), an agent outside them.
#include "hubclient/sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/subprocess.h"
#include "e2e/hub_process.h"
#include "testkit/as_root.h"
#include "testkit/line_client.h"
#include "testkit/skip.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

namespace fs = std::filesystem;

// Ends whatever hub listens at `socket` when it goes, such as one a
// sandbox started where the test held that none would start.
class StopsTheHub {
 public:
  explicit StopsTheHub(std::string socket) : socket_(std::move(socket)) {}
  ~StopsTheHub() {
    if (auto hub = testkit::LineClient::Dial(socket_)) {
      hub->Send(R"({"id":1,"op":"shutdown"})");
      hub->WaitClosed();
    }
  }
  StopsTheHub(const StopsTheHub&) = delete;
  StopsTheHub& operator=(const StopsTheHub&) = delete;

 private:
  std::string socket_;
};

// The first kst after a hub has ended may come from an agent's sandboxed
// shell. A sandbox starts no hub, which would outlive it inside it (kept
// by its first process where it has a pid namespace of its own), unable
// to read the working folders of the agents outside or, with that pid
// namespace, to see them at all: the command says so at once. The agent
// outside, registered by its hook, then has its project in its session,
// as when the first kst ran outside, and a command in the sandbox reaches
// the hub its hook started.
TEST(SandboxE2E, AnAgentOutsideKeepsItsProjectWhereverTheFirstKstRan) {
  const std::optional<std::string> bwrap = FindProgram("bwrap");
  const std::optional<std::string> unshare = FindProgram("unshare");
  ASSERT_TRUE(bwrap)
      << "bubblewrap is not installed (scripts/deps.sh installs it)";
  ASSERT_TRUE(unshare) << "unshare (util-linux) is not installed";
  struct Sandbox {
    std::string name;
    std::vector<std::string> words;  // what runs a program inside it
  };
  const Sandbox sandboxes[] = {
      {"no sandbox", {}},
      {"bubblewrap", {*bwrap, "--dev-bind", "/", "/", "--unshare-user", "--"}},
      {"unshare --user --map-root-user",
       {*unshare, "--user", "--map-root-user", "--"}},
      {"bubblewrap with a pid namespace of its own",
       {*bwrap, "--dev-bind", "/", "/", "--unshare-user", "--unshare-pid",
        "--proc", "/proc", "--"}},
  };
  // Where the kernel makes no user namespace there is nothing to test.
  for (const Sandbox& box : sandboxes) {
    if (box.words.empty()) continue;
    std::vector<std::string> probe = box.words;
    probe.push_back("true");
    if (const std::string said =
            testkit::NamespaceProbe(probe, std::chrono::seconds(30));
        !said.empty()) {
      KST_SKIP(box.name + " makes no user namespace here: " + said);
    }
  }
  for (const Sandbox& box : sandboxes) {
    SCOPED_TRACE(box.name);
    testkit::TempDir tmp;
    const std::string home = tmp.Sub("home");
    const std::string project = tmp.Sub("proj");
    ASSERT_TRUE(fs::create_directory(project));
    const StopsTheHub stops(home + "/hub.sock");
    testkit::KstOptions options;
    options.home = home;
    auto inside = [&](std::vector<std::string> args) {
      testkit::KstOptions run = options;
      std::vector<std::string> words = box.words;
      if (!words.empty()) {
        run.program = words.front();
        words.erase(words.begin());
        words.push_back(testkit::KstPath());
      }
      words.insert(words.end(), args.begin(), args.end());
      return testkit::RunKst(std::move(words), run);
    };

    const ProcessResult first = inside({"status"});
    if (box.words.empty()) {
      EXPECT_EQ(first.exit_code, 0) << first.err;
      EXPECT_TRUE(first.out.starts_with("hub pid ")) << first.out;
    } else {
      // A hub started in a sandbox with a pid namespace of its own would
      // hold the run's output open there: stop at once.
      ASSERT_EQ(first.err,
                "kst: " + std::string(hubclient::kSandboxedStart) + "\n");
      EXPECT_EQ(first.exit_code, 1);
      EXPECT_EQ(first.out, "");
      // Nothing was started, nor waited for.
      EXPECT_FALSE(fs::exists(home + "/hub.log"));
      EXPECT_FALSE(fs::exists(home + "/hub.sock"));
    }

    // The agent outside, registered as its hook registers it.
    Subprocess agent = FakeAgent(project);
    const std::string pid = std::to_string(agent.pid());
    testkit::KstOptions hook = options;
    hook.env = {{"KESTRINE_SESSION_PID", pid}};
    hook.input = "{}";
    const ProcessResult registered = testkit::RunKst({"hook", "--start"}, hook);
    EXPECT_EQ(registered.exit_code, 0) << registered.err;
    const std::string listed = "s_" + pid + "  claude · proj  [purple]\n";
    const ProcessResult outside = testkit::RunKst({"sessions"}, options);
    EXPECT_EQ(outside.out, listed) << outside.err;
    const ProcessResult from_inside = inside({"sessions"});
    EXPECT_EQ(from_inside.out, listed) << from_inside.err;

    const ProcessResult stop = testkit::RunKst({"stop"}, options);
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
  }
}

}  // namespace
}  // namespace kst::e2e
