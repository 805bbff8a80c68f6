// Black-box tests of machines linked over ssh: the real `kst hub` in a
// temporary home, an `ssh` of our own that runs the remote command line
// under a second home on this machine (so the real `kst uplink` links the
// second home's hub to the first), and the real `kst status`, `kst
// connect` and `kst disconnect`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "testkit/fake_ssh.h"
#include "testkit/line_client.h"
#include "testkit/loopback_port.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

using testkit::LineClient;
// Upper bound for the waits that hang on an ssh link coming up or a detection finishing. The polls
// end once their condition holds, so the minute is spent in full just when a test is failing.
constexpr auto kSlow = std::chrono::seconds(60);

// Runs kst in `home` as a command of no agent session, with a minute to
// finish: linking a machine waits on its ssh.
ProcessResult KstWithinAMinute(const std::string& home,
                               std::vector<std::string> args) {
  testkit::KstOptions options;
  options.home = home;
  options.env = {{"KESTRINE_SESSION_PID", "none"}};
  options.timeout = std::chrono::seconds(60);
  return testkit::RunKst(std::move(args), options);
}

// The hub's status reply, polled until `ready` holds for it.
js::Value StatusWhen(LineClient& c,
                     const std::function<bool(const js::Value&)>& ready) {
  js::Value status;
  // The outcome of the wait is dropped: after a timeout the caller gets the last reply, ready or
  // not, so whoever depends on the state must check it again.
  testkit::WaitUntil(
      [&] {
        status = Ask(c, R"({"id":1,"op":"status"})");
        return ready(status);
      },
      kSlow);
  return status;
}

// Gives a default value when no machine is listed, so a poll can run before one shows up. It
// returns by value because callers also pass a temporary reply, which is gone once the call is
// over.
js::Value FirstMachine(const js::Value& status) {
  const js::Array& list = js::Arr(js::Get(status, "machines"));
  return list.empty() ? js::Value() : list[0];
}

// Ends what the other machine runs, whatever the test did.
struct StopsTheFarHub {
  testkit::FakeSsh& ssh;
  ~StopsTheFarHub() { ssh.StopRemoteHub(); }
};

// The far session is registered with the far hub directly, so whatever the near hub and its
// commands say about it must have come over the link.
TEST(MachinesE2E, ALinkedMachineShowsItsSessionsUntilDisconnected) {
  testkit::FakeSsh ssh;
  // Declared after ssh and before the near hub: locals are destroyed in reverse, so the far hub is
  // stopped once the near one is gone and while the reference to ssh still holds.
  StopsTheFarHub far_guard{ssh};
  testkit::TempDir home;
  // Has to be written before the hub starts: no connect command is run before the link is
  // expected, so the hub must take the machine from this list.
  home.Write("machines.json", R"(["box"])");
  HubProcess hub(home.path(), {{"KESTRINE_SSH", ssh.program()}});
  ASSERT_TRUE(hub.WaitListening());
  auto c = hub.Connect();
  ASSERT_EQ(js::Get(FirstMachine(StatusWhen(*c,
                                            [](const js::Value& s) {
                                              return js::Get(FirstMachine(s),
                                                             "state") ==
                                                     "connected";
                                            })),
                    "state"),
            "connected")
      << hub.Log();

  // An agent on the other machine: its session shows here.
  testkit::TempDir work;
  std::filesystem::create_directories(work.Sub("app"));
  Subprocess agent = FakeAgent(work.Sub("app"));
  // The far hub runs on this same computer, so the pid is valid there too. It also names the
  // session: pid 4321 is s_4321 on the far hub and box/s_4321 here.
  const std::string pid = std::to_string(agent.pid());
  // The uplink starts the other machine's hub once its link is up.
  std::unique_ptr<LineClient> far;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        // Dialing gives null for as long as the socket doesn't answer, so it is tried again until
        // the far hub is up.
        far = LineClient::Dial(ssh.remote_home() + "/hub.sock");
        return far != nullptr;
      },
      kSlow));
  Ask(*far, R"({"id":1,"op":"ensure","pid":)" + pid + "}");
  // The session reaches the near hub some time after the far one has replied, so the count is
  // awaited before kst status is run once and its text compared.
  StatusWhen(*c, [](const js::Value& s) {
    return js::Get(FirstMachine(s), "sessions") == js::Value(1);
  });

  ProcessResult status = KstWithinAMinute(home.path(), {"status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.out.find("\n  machine box: connected · 1 session(s)\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("\n  box/s_" + pid + "  claude · app (box)"),
            std::string::npos)
      << status.out;

  // The machine is already linked, so connect succeeds without the "connecting over ssh" line that
  // a new link prints on stderr.
  ProcessResult connect = KstWithinAMinute(home.path(), {"connect", "box"});
  EXPECT_EQ(connect.exit_code, 0) << connect.err;
  EXPECT_EQ(connect.err, "");
  EXPECT_EQ(connect.out,
            "kst: connected box: 1 session(s) of its agents pick from this "
            "browser (kst status lists them)\n");

  ProcessResult disconnect =
      KstWithinAMinute(home.path(), {"disconnect", "box"});
  EXPECT_EQ(disconnect.exit_code, 0);
  EXPECT_EQ(disconnect.out + disconnect.err, "");
  status = KstWithinAMinute(home.path(), {"status"});
  EXPECT_EQ(status.out.find("machine"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("box/s_"), std::string::npos) << status.out;
  // The machine must leave the saved list as well, since a hub starting in this home would link it
  // again from there.
  EXPECT_EQ(*ReadFile(home.Sub("machines.json")), "[]");

  // Disconnecting twice is not a silent success: the second call finds no such machine and exits
  // with 1.
  disconnect = KstWithinAMinute(home.path(), {"disconnect", "box"});
  EXPECT_EQ(disconnect.exit_code, 1);
  EXPECT_EQ(disconnect.err,
            "kst: box isn't connected (kst status lists the machines)\n");
  KstWithinAMinute(home.path(), {"stop"});
}

TEST(MachinesE2E, ALoginSshRefusesIsAnErrorOfKindLogin) {
  testkit::FakeSsh ssh;
  // 255 is the status ssh uses for its own failures. The first line is a mere warning, so the kind
  // of error has to be found from the line after it.
  ssh.Fail({"Warning: Permanently added 'box' to the list of known hosts.",
            "me@box: Permission denied (publickey,password)."},
           255);
  testkit::TempDir home;
  HubProcess hub(home.path(), {{"KESTRINE_SSH", ssh.program()}});
  ASSERT_TRUE(hub.WaitListening());

  // The blanks around the host must be trimmed: the messages, the status reply and the saved list
  // below all have plain me@box.
  ProcessResult connect =
      KstWithinAMinute(home.path(), {"connect", " me@box "});
  EXPECT_EQ(connect.exit_code, 1);
  EXPECT_EQ(connect.out, "");
  EXPECT_EQ(connect.err,
            "kst: connecting over ssh…\n"
            "kst: ssh needs a password or a key it doesn't have for me@box: "
            "run `ssh me@box` once in Terminal\n"
            "  then: kst connect me@box\n");

  // A machine whose login failed stays listed with its error, and the command to run is a field of
  // its own besides being quoted in the message.
  auto c = hub.Connect();
  EXPECT_EQ(
      js::Stringify(FirstMachine(Ask(*c, R"({"id":1,"op":"status"})"))),
      R"({"host":"me@box","state":"error","kind":"login","message":"ssh needs a password or a key it doesn't have for me@box: run `ssh me@box` once in Terminal","command":"ssh me@box"})");
  ProcessResult status = KstWithinAMinute(home.path(), {"status"});
  EXPECT_NE(status.out.find("\n  machine me@box: ssh needs a password or a "
                            "key it doesn't have for me@box: run `ssh "
                            "me@box` once in Terminal\n"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(*ReadFile(home.Sub("machines.json")), R"(["me@box"])");
  KstWithinAMinute(home.path(), {"stop"});
}

// The expected order is true, null, false for online, and ssh config before Tailscale among
// equals: up, alpha, jump, down, zed. The config names down first, so file order would fail.
TEST(MachinesE2E, MachinesListsTheCandidatesThatAnsweredFirst) {
  testkit::FakeSsh ssh;
  testkit::TempDir user, tools, home;
  testkit::LoopbackPort up(true), down(false);
  user.Write(".ssh/config", "Host down jump up\n");
  ssh.Resolves("up",
               "hostname 127.0.0.1\nport " + std::to_string(up.port()) + "\n");
  ssh.Resolves(
      "down", "hostname 127.0.0.1\nport " + std::to_string(down.port()) + "\n");
  // A host behind a proxy jump can't be judged by connecting to its address from here, so its
  // online is expected to be null, not false.
  ssh.Resolves("jump", "hostname 10.1.1.1\nproxyjump bastion\n");
  // Stands in for the tailscale program, so it must be executable. From its peers,
  // alpha.tail.ts.net. is to be offered as alpha, and the iOS phone left out although it is
  // online.
  chmod(
      tools
          .Write(
              "tailscale",
              "#!/bin/sh\ncat <<'E'\n"
              R"({"Peer":{"1":{"DNSName":"zed.tail.ts.net.","OS":"linux","Online":false},)"
              R"("2":{"DNSName":"alpha.tail.ts.net.","OS":"macOS","Online":true},)"
              R"("3":{"DNSName":"phone.tail.ts.net.","OS":"iOS","Online":true}}})"
              "\nE\n")
          .c_str(),
      0755);
  // HOME leads the hub to the config written above instead of the one of whoever runs the test.
  HubProcess hub(home.path(), {{"KESTRINE_SSH", ssh.program()},
                               {"KESTRINE_TAILSCALE", tools.Sub("tailscale")},
                               {"HOME", user.path()}});
  ASSERT_TRUE(hub.WaitListening());
  auto c = hub.Connect();
  // The first request doesn't wait for the detection: found is null until there is a result, which
  // is then an array.
  EXPECT_EQ(js::Stringify(Ask(*c, R"({"id":1,"op":"machines"})")),
            R"({"machines":[],"found":null})");
  js::Value info;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        info = Ask(*c, R"({"id":2,"op":"machines"})");
        return js::Get(info, "found").IsArray();
      },
      kSlow));
  EXPECT_EQ(js::Stringify(js::Get(info, "found")),
            R"([{"name":"up","from":"ssh config","online":true},)"
            R"({"name":"alpha","from":"Tailscale","online":true},)"
            R"({"name":"jump","from":"ssh config","online":null},)"
            R"({"name":"down","from":"ssh config","online":false},)"
            R"({"name":"zed","from":"Tailscale","online":false}])");
  KstWithinAMinute(home.path(), {"stop"});
}

TEST(MachinesE2E, AConfigurationIncludingADeviceOrAFifoIsReadAroundThem) {
  // Read whole, /dev/zero would grow the hub without end and a FIFO would
  // hold its detection for ever: both are skipped, named in the hub log,
  // and the hosts beside them are offered.
  testkit::FakeSsh ssh;
  testkit::TempDir user, home;
  // Both includes come before Host box, so box is offered only if reading goes on past them. The
  // relative fifo is looked up in .ssh, as the logged path shows.
  user.Write(".ssh/config", "Include /dev/zero\nInclude fifo\nHost box\n");
  ASSERT_EQ(mkfifo(user.Sub(".ssh/fifo").c_str(), 0600), 0);
  ssh.Resolves("box", "hostname 10.1.1.1\nproxyjump bastion\n");
  // No file has this name, so an installed tailscale can't add its peers to the expected list.
  HubProcess hub(home.path(), {{"KESTRINE_SSH", ssh.program()},
                               {"KESTRINE_TAILSCALE", user.Sub("no-tailscale")},
                               {"HOME", user.path()}});
  ASSERT_TRUE(hub.WaitListening());
  auto c = hub.Connect();
  js::Value info;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        info = Ask(*c, R"({"id":1,"op":"machines"})");
        return js::Get(info, "found").IsArray();
      },
      kSlow))
      << hub.Log();
  EXPECT_EQ(js::Stringify(js::Get(info, "found")),
            R"([{"name":"box","from":"ssh config","online":null}])");
  EXPECT_TRUE(
      hub.WaitLogLine("ssh config: skipped /dev/zero: not a regular file"))
      << hub.Log();
  EXPECT_TRUE(hub.WaitLogLine("ssh config: skipped " + user.Sub(".ssh/fifo") +
                              ": not a regular file"))
      << hub.Log();
  KstWithinAMinute(home.path(), {"stop"});
}

}  // namespace
}  // namespace kst::e2e
