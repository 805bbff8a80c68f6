#include "hub/machines/machines.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/subprocess.h"
#include "hub/machines/machine_ops.h"
#include "hub/machines/ssh_process.h"
#include "hub/test_conns.h"
#include "js/json.h"
#include "machines/remote.h"
#include "task/mutex.h"
#include "task/one_shot.h"
#include "task/thread_annotations.h"
#include "testkit/fake_ssh.h"

namespace kst::hub {
namespace {

using std::chrono::milliseconds;

constexpr auto kSlow = std::chrono::seconds(60);

// Each machine as "host state kind", from the hub's records.
std::vector<std::string> States(TestHub& t) {
  std::vector<std::string> out;
  t.Task([&] {
    t.hub().AssertHeld();
    for (const auto& m : t.hub().machines.list) {
      out.push_back(m->host + " " + m->state + " " + m->fail.kind +
                    (m->running ? " running" : ""));
    }
  });
  return out;
}

bool WaitStates(TestHub& t, const std::vector<std::string>& want,
                std::chrono::milliseconds limit = kSlow) {
  return testkit::WaitUntil([&] { return States(t) == want; }, limit);
}

// The next push "machines" in which `host` has the state `state`.
js::Value NextMachines(testkit::LineClient& c, const std::string& host,
                       const std::string& state) {
  for (;;) {
    js::Value push = c.ReadUntil("type", "machines");
    if (push.IsUndefined()) return push;
    for (const js::Value& m : js::Arr(js::Get(push, "machines"))) {
      if (js::Get(m, "host") == host && js::Get(m, "state") == state) {
        return push;
      }
    }
  }
}

TEST(MachinesTest, TheListLoadsOnceEachAndLoopsStopOnWhatTheUserMustFix) {
  testkit::FakeSsh ssh;
  testkit::ScopedEnv env("KESTRINE_SSH", ssh.program());
  ssh.Fail({"ssh: Could not resolve hostname box: Name or service not known"},
           255);
  TestHub t;
  t.dir().Write(
      "machines.json",
      R"(["box","box",3,"-oProxyCommand=touch x","me@lab"," sp",null])");
  t.Task([](Hub& hub) {
    hub.AssertHeld();
    StartMachines(hub);
  });
  ASSERT_TRUE(
      WaitStates(t, {"box error unknown_host", "me@lab error unknown_host"}));
  std::vector<std::string> calls = ssh.Calls();
  std::ranges::sort(calls);
  const std::string options =
      "-T -o BatchMode=yes -o ConnectTimeout=10 -o ServerAliveInterval=15 -o "
      "ServerAliveCountMax=3 ";
  const std::string line =
      machines::Remote(t.hub().version(), t.hub().options().install);
  EXPECT_EQ(calls, (std::vector<std::string>{options + "box " + line,
                                             options + "me@lab " + line}));

  // A desktop sees the failure with no command to run; connecting again
  // starts a stopped loop at once.
  TestConn desktop = ConnectConn(t);
  Ask(*desktop.client, R"({"id":1,"op":"hello","role":"desktop"})");
  TestConn cli = ConnectConn(t);
  EXPECT_EQ(
      ReplyJson(*cli.client, R"({"id":1,"op":"machine_connect","host":"box"})"),
      R"({"replyTo":1,"result":{"host":"box","state":"connecting"}})");
  const js::Value push = NextMachines(*desktop.client, "box", "connecting");
  EXPECT_EQ(
      js::Stringify(js::Get(push, "machines")),
      R"j([{"host":"box","state":"connecting"},)j"
      R"j({"host":"me@lab","state":"error","kind":"unknown_host","message":"couldn't find me@lab: use the name you'd type after ssh (a Host in ~/.ssh/config, user@host, a Tailscale name)"}])j");
  EXPECT_EQ(js::Get(push, "found"), js::Value(nullptr));
  // Every machine whose loop had stopped gets a new one.
  ASSERT_TRUE(testkit::WaitUntil([&] { return ssh.Calls().size() == 4; }));
  ASSERT_TRUE(
      WaitStates(t, {"box error unknown_host", "me@lab error unknown_host"}));
  // A failure with a command shows it.
  ssh.Fail({"me@lab: Permission denied (publickey)."}, 255);
  Ask(*cli.client, R"({"id":2,"op":"machine_connect","host":"me@lab"})");
  ASSERT_TRUE(WaitStates(t, {"box error login", "me@lab error login"}))
      << testing::PrintToString(States(t));
  EXPECT_NE(
      ReplyJson(*cli.client, R"({"id":3,"op":"status"})")
          .find(
              R"({"host":"me@lab","state":"error","kind":"login","message":"ssh needs a password or a key it doesn't have for me@lab: run `ssh me@lab` once in Terminal","command":"ssh me@lab"})"),
      std::string::npos);
}

TEST(MachinesTest, AMachineThatIsAwayIsTriedAgainLaterAndLater) {
  testkit::FakeSsh ssh;
  testkit::ScopedEnv env("KESTRINE_SSH", ssh.program());
  ssh.Fail({"ssh: connect to host box port 22: Connection refused"}, 255);
  struct Waits {
    task::Mutex mu;
    std::vector<int64_t> list GUARDED_BY(mu);
  } waits;
  HubOptions options;
  options.backoff = [&](Wake& wake, milliseconds d) {
    size_t n;
    {
      task::MutexLock l(&waits.mu);
      waits.list.push_back(d.count());
      n = waits.list.size();
    }
    // The first six go by at once; then it waits for a wake-up.
    return n <= 6 ? false : wake.WaitFor(std::chrono::seconds(60));
  };
  TestHub t({}, std::move(options));
  auto recorded = [&] {
    task::MutexLock l(&waits.mu);
    return waits.list;
  };
  TestConn cli = ConnectConn(t);
  const std::string reply =
      ReplyJson(*cli.client, R"({"id":1,"op":"machine_connect","host":"box"})");
  EXPECT_EQ(reply,
            R"({"replyTo":1,"result":{"host":"box","state":"connecting"}})");
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return recorded().size() == 7; }, kSlow));
  EXPECT_EQ(recorded(), (std::vector<int64_t>{2000, 4000, 8000, 16000, 30000,
                                              30000, 30000}));
  EXPECT_EQ(States(t),
            std::vector<std::string>{"box error unreachable running"});
  EXPECT_NE(
      ReplyJson(*cli.client, R"({"id":2,"op":"status"})")
          .find("box isn't reachable (off or asleep?): kestrine keeps trying"),
      std::string::npos);
  // Connecting again tries at once; the wait after it is no longer.
  const size_t tried = ssh.Calls().size();
  EXPECT_EQ(
      ReplyJson(*cli.client, R"({"id":3,"op":"machine_connect","host":"box"})"),
      R"({"replyTo":3,"result":{"host":"box","state":"connecting"}})");
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return recorded().size() == 8; }, kSlow));
  EXPECT_EQ(recorded().back(), 30000);
  EXPECT_EQ(ssh.Calls().size(), tried + 1);
  // Removed, it leaves its loop.
  EXPECT_EQ(
      ReplyJson(*cli.client, R"({"id":4,"op":"machine_remove","host":"box"})"),
      R"({"replyTo":4,"result":true})");
  EXPECT_TRUE(WaitStates(t, {}));
}

TEST(MachinesTest, ConnectAndRemoveKeepTheFileAndAnswerAsTheyShould) {
  testkit::FakeSsh ssh;
  testkit::ScopedEnv env("KESTRINE_SSH", ssh.program());
  ssh.Fail({"Host key verification failed."}, 255);
  TestHub t;
  TestConn cli = ConnectConn(t);
  const std::string refused =
      R"(,"error":"give the machine as you'd ssh to it: a host from ~/.ssh/config, user@host or a Tailscale name"})";
  for (const std::string host :
       {R"("-oProxyCommand=x")", R"("")", R"("  ")", "null", R"("a b")"}) {
    EXPECT_EQ(
        ReplyJson(*cli.client,
                  R"({"id":1,"op":"machine_connect","host":)" + host + "}"),
        R"({"replyTo":1)" + refused)
        << host;
  }
  EXPECT_FALSE(ReadFile(t.dir().Sub("machines.json")));
  EXPECT_EQ(ReplyJson(*cli.client,
                      R"({"id":2,"op":"machine_connect","host":" box\t"})"),
            R"({"replyTo":2,"result":{"host":"box","state":"connecting"}})");
  Ask(*cli.client, R"({"id":3,"op":"machine_connect","host":"pi@lab"})");
  EXPECT_EQ(*ReadFile(t.dir().Sub("machines.json")), R"(["box","pi@lab"])");
  struct stat st;
  ASSERT_EQ(stat(t.dir().Sub("machines.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(WaitStates(t, {"box error hostkey", "pi@lab error hostkey"}));

  // A host that is listed already is not listed again.
  Ask(*cli.client, R"({"id":4,"op":"machine_connect","host":"box"})");
  ASSERT_TRUE(WaitStates(t, {"box error hostkey", "pi@lab error hostkey"}));
  EXPECT_EQ(*ReadFile(t.dir().Sub("machines.json")), R"(["box","pi@lab"])");

  // Removal compares exactly and tells the desktops only when it removed.
  TestConn desktop = ConnectConn(t);
  Ask(*desktop.client, R"({"id":1,"op":"hello","role":"desktop"})");
  EXPECT_EQ(
      ReplyJson(*cli.client, R"({"id":5,"op":"machine_remove","host":" box"})"),
      R"({"replyTo":5,"result":false})");
  EXPECT_EQ(desktop.client->ReadUntil("type", "machines", milliseconds(200)),
            js::Value());
  EXPECT_EQ(
      ReplyJson(*cli.client, R"({"id":6,"op":"machine_remove","host":"box"})"),
      R"({"replyTo":6,"result":true})");
  EXPECT_EQ(
      js::Stringify(js::Get(NextMachines(*desktop.client, "pi@lab", "error"),
                            "machines")),
      R"([{"host":"pi@lab","state":"error","kind":"hostkey","message":"ssh hasn't met pi@lab yet: run `ssh pi@lab` once in Terminal and accept its key","command":"ssh pi@lab"}])");
  EXPECT_EQ(*ReadFile(t.dir().Sub("machines.json")), R"(["pi@lab"])");
}

TEST(MachinesTest, AChangeTheFileCannotHoldIsAnsweredAsAnErrorAndNotMade) {
  testkit::FakeSsh ssh;
  testkit::ScopedEnv env("KESTRINE_SSH", ssh.program());
  ssh.Fail({"Host key verification failed."}, 255);
  TestHub t;
  TestConn cli = ConnectConn(t);
  const std::string file = t.dir().Sub("machines.json");
  // A folder where the file goes: every write of it fails.
  auto block = [&] {
    std::filesystem::remove_all(file);
    std::filesystem::create_directories(file + "/in-the-way");
  };
  const std::string refused =
      R"("error":"the list of machines could not be saved: rename )" + file +
      R"(: Is a directory"})";

  block();
  EXPECT_EQ(
      ReplyJson(*cli.client, R"({"id":1,"op":"machine_connect","host":"box"})"),
      R"({"replyTo":1,)" + refused);
  EXPECT_EQ(States(t), std::vector<std::string>{});
  EXPECT_EQ(ReplyJson(*cli.client, R"({"id":2,"op":"machines"})"),
            R"({"replyTo":2,"result":{"machines":[],"found":null}})");

  // Room again: the same request links it, on disk at once.
  std::filesystem::remove_all(file);
  Ask(*cli.client, R"({"id":3,"op":"machine_connect","host":"box"})");
  EXPECT_EQ(*ReadFile(file), R"(["box"])");
  ASSERT_TRUE(WaitStates(t, {"box error hostkey"}));

  // A removal that cannot be written keeps the machine, and its file.
  block();
  EXPECT_EQ(
      ReplyJson(*cli.client, R"({"id":4,"op":"machine_remove","host":"box"})"),
      R"({"replyTo":4,)" + refused);
  EXPECT_EQ(States(t), std::vector<std::string>{"box error hostkey"});

  // After a restart the machine is there, from the file as a full disk
  // would have left it (the folder in the way took its place here).
  std::filesystem::remove_all(file);
  ASSERT_TRUE(WriteFileAtomic(file, R"(["box"])", 0600));
  t.Close();
  std::filesystem::remove(t.dir().Sub("hub.sock"));
  HubOptions options;
  options.home = t.dir().path();
  TestHub next({}, options);
  next.Task([](Hub& hub) {
    hub.AssertHeld();
    StartMachines(hub);
  });
  ASSERT_TRUE(WaitStates(next, {"box error hostkey"}));
  TestConn again = ConnectConn(next);
  EXPECT_EQ(ReplyJson(*again.client,
                      R"({"id":1,"op":"machine_remove","host":"box"})"),
            R"({"replyTo":1,"result":true})");
  EXPECT_EQ(*ReadFile(file), "[]");
}

TEST(MachinesTest, DetectionRunsInTheBackgroundAtMostEvery15Seconds) {
  std::atomic<int> runs = 0;
  task::OneShot release;
  HubOptions options;
  options.detect = [&] {
    ++runs;
    release.Wait();
    return std::vector<machines::Found>{{"box", "ssh config", true},
                                        {"Box", "Tailscale", std::nullopt},
                                        {"zed", "Tailscale", false}};
  };
  testkit::FakeSsh ssh;
  testkit::ScopedEnv env("KESTRINE_SSH", ssh.program());
  ssh.Fail({"Host key verification failed."}, 255);
  TestHub t({}, std::move(options));
  TestConn desktop = ConnectConn(t);
  Ask(*desktop.client, R"({"id":1,"op":"hello","role":"desktop"})");
  TestConn cli = ConnectConn(t);
  Ask(*cli.client, R"({"id":1,"op":"machine_connect","host":"box"})");
  EXPECT_EQ(
      ReplyJson(*cli.client, R"({"id":2,"op":"machines"})"),
      R"({"replyTo":2,"result":{"machines":[{"host":"box","state":"connecting"}],"found":null}})");
  ASSERT_TRUE(testkit::WaitUntil([&] { return runs == 1; }));
  release.Fire();
  // The candidate named exactly like a listed machine is left out.
  const std::string found =
      R"("found":[{"name":"Box","from":"Tailscale","online":null},{"name":"zed","from":"Tailscale","online":false}])";
  ASSERT_TRUE(testkit::WaitUntil([&] {
    const js::Value push = desktop.client->ReadUntil("type", "machines");
    return js::Stringify(push).find(found) != std::string::npos;
  }));
  EXPECT_NE(ReplyJson(*cli.client, R"({"id":3,"op":"machines"})").find(found),
            std::string::npos);
  EXPECT_EQ(runs, 1);
}

// ssh's standard error is read line by line up to 64 KiB a line: a longer
// line is passed over, and the lines after it are read as any other.
TEST(MachinesTest, SshErrorLinesPastTheBoundArePassedOver) {
  constexpr std::string_view kHostKey = "Host key verification failed.";
  const std::string at_bound =
      std::string((64 << 10) - kHostKey.size(), 'x') + std::string(kHostKey);
  struct Row {
    std::string name;
    std::vector<std::string> lines;
    std::string want;
  };
  const Row rows[] = {
      {"a line of 64 KiB is read", {at_bound}, "box error hostkey"},
      {"a longer one is passed over, and the next one read",
       {"y" + at_bound, "me@box: Permission denied (publickey)."},
       "box error login"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::FakeSsh ssh;
    testkit::ScopedEnv env("KESTRINE_SSH", ssh.program());
    ssh.Fail(row.lines, 255);
    TestHub t;
    t.dir().Write("machines.json", R"(["box"])");
    t.Task([](Hub& hub) {
      hub.AssertHeld();
      StartMachines(hub);
    });
    EXPECT_TRUE(WaitStates(t, {row.want})) << testing::PrintToString(States(t));
  }
}

// The other machine over the fake ssh: the remote line runs there under a
// home of its own, installs kst when this hub is newer, and the uplink links
// its hub to this one.
TEST(MachinesTest, AFirstLinkInstallsAndALaterOneGoesWithoutTheCheck) {
  testkit::FakeSsh ssh;
  testkit::ScopedEnv env("KESTRINE_SSH", ssh.program());
  testkit::TempDir served;
  const std::string installer =
      served.Write("install.sh", "echo \"kst 99.0.0 is in $KESTRINE_HOME\"\n");
  {
    std::string curl =
        "#!/bin/sh\nwhile [ \"$1\" != -o ]; do shift; done\ncp " + installer +
        " \"$2\"\n";
    (void)WriteFileAtomic(ssh.remote_bin() + "/curl", curl, 0755);
  }
  RunOptions sum;
  sum.argv = {"sha256sum", installer};
  const std::string sha = RunProcess(sum)->out.substr(0, 64);
  HubOptions options;
  options.version = "99.0.0";
  options.install = {"https://get.example/install.sh", sha};
  options.backoff = [](Wake&, milliseconds) { return false; };
  TestHub t({}, std::move(options));
  struct StopRemote {
    testkit::FakeSsh& ssh;
    ~StopRemote() { ssh.StopRemoteHub(); }
  } stop_remote{ssh};

  TestConn desktop = ConnectConn(t);
  Ask(*desktop.client, R"({"id":1,"op":"hello","role":"desktop"})");
  TestConn cli = ConnectConn(t);
  Ask(*cli.client, R"({"id":1,"op":"machine_connect","host":"me@box"})");
  std::vector<std::string> seen;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        const js::Value push =
            desktop.client->ReadUntil("type", "machines", milliseconds(500));
        for (const js::Value& m : js::Arr(js::Get(push, "machines"))) {
          const std::string state = js::Str(js::Get(m, "state"));
          if (seen.empty() || seen.back() != state) seen.push_back(state);
        }
        return !seen.empty() && seen.back() == "connected";
      },
      kSlow));
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "installing",
                                            "hooking", "connected"}));
  std::string key;
  t.Task([&] {
    t.hub().AssertHeld();
    key = t.hub().machines.list[0]->key;
    // The link's connection is named after the host's last "@".
    EXPECT_EQ(t.hub().machines.list[0]->conn->host, "box");
  });
  EXPECT_TRUE(key.starts_with("d:dev_")) << key;
  // Every uplink here starts the other machine's hub on its own time:
  // only once it has one can it go without leaving a hub starting behind.
  ASSERT_TRUE(ssh.WaitRemoteUplink());

  // The link drops: it comes back without the version check.
  t.Task([&] {
    t.hub().AssertHeld();
    t.hub().machines.list[0]->proc->Kill();
  });
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return ssh.Calls().size() == 2; }, kSlow));
  ASSERT_TRUE(WaitStates(t, {"me@box connected  running"}));
  const std::vector<std::string> calls = ssh.Calls();
  EXPECT_NE(calls[0].find("kestrine: installing"), std::string::npos);
  EXPECT_TRUE(calls[1].ends_with(" me@box " + machines::Remote("")));
  ASSERT_TRUE(ssh.WaitRemoteUplink());
  EXPECT_EQ(ReplyJson(*cli.client,
                      R"({"id":2,"op":"machine_remove","host":"me@box"})"),
            R"({"replyTo":2,"result":true})");
}

TEST(MachinesTest, SshStartsWithTheLockFreeAndALinkRemovedMeanwhileIsNotMade) {
  // ssh takes as long to start as the test wants: a large hub takes a
  // while to copy, and a restarted hub starts every link at once.
  struct Start {
    task::Mutex mu;
    task::CondVar cv;
    bool open GUARDED_BY(mu) = false;
    int waiting GUARDED_BY(mu) = 0;
  } start;
  testkit::TempDir scratch;
  const std::string pid_file = scratch.Sub("pid");
  HubOptions options;
  options.start_ssh =
      [&](const ProcessOptions& o) -> Result<std::shared_ptr<SshProcess>> {
    {
      task::MutexLock l(&start.mu);
      ++start.waiting;
      // A hub that waits for it would never let it go on: at most twice
      // the test's patience.
      const auto until =
          std::chrono::steady_clock::now() + 2 * testkit::kPatience;
      while (!start.open && start.cv.WaitUntil(&start.mu, until)) {
      }
      --start.waiting;
    }
    // Stands for ssh on the link's streams, and says who it is.
    ProcessOptions sleeper = o;
    sleeper.argv = {"sh", "-c", "echo $$ > " + pid_file + "; exec sleep 60"};
    Result<std::shared_ptr<SshProcess>> started = SshProcess::Start(sleeper);
    // Started once it has said who it is: the file holds its pid, not just
    // made by the shell's redirection, which a hub ending it at once would
    // leave empty.
    testkit::WaitUntil([&] {
      return std::atoll(testkit::ReadOrMissing(pid_file).c_str()) > 0;
    });
    return started;
  };
  TestHub t({}, std::move(options));
  t.dir().Write("machines.json", R"(["box"])");
  t.Task([](Hub& hub) {
    hub.AssertHeld();
    StartMachines(hub);
  });
  ASSERT_TRUE(testkit::WaitUntil([&] {
    task::MutexLock l(&start.mu);
    return start.waiting == 1;
  }));

  // Others are served while ssh starts, and may take the machine away.
  auto cli = t.Connect();
  EXPECT_EQ(js::Str(js::Get(Ask(*cli, R"({"id":1,"op":"status"})"), "replyTo")),
            "1");
  {
    task::MutexLock l(&start.mu);
    EXPECT_EQ(start.waiting, 1) << "answered only once ssh had started";
  }
  EXPECT_EQ(ReplyJson(*cli, R"({"id":2,"op":"machine_remove","host":"box"})"),
            R"({"replyTo":2,"result":true})");
  {
    task::MutexLock l(&start.mu);
    start.open = true;
    start.cv.SignalAll();
  }
  // The ssh that started for a machine gone meanwhile is ended, and no
  // link is made over it.
  pid_t pid = 0;
  ASSERT_TRUE(testkit::WaitUntil([&] {
    pid = static_cast<pid_t>(
        std::atoll(testkit::ReadOrMissing(pid_file).c_str()));
    return pid > 0;
  }));
  EXPECT_TRUE(testkit::WaitUntil([&] { return kill(pid, 0) != 0; }));
  EXPECT_TRUE(WaitStates(t, {}));
  t.Task([&] {
    t.hub().AssertHeld();
    for (const ConnRef& c : t.hub().conns) EXPECT_FALSE(c->ssh);
  });
}

}  // namespace
}  // namespace kst::hub
