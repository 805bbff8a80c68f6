#include "hubclient/connect.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "base/subprocess.h"
#include "paths/accounts.h"
#include "paths/paths.h"
#include "testkit/as_root.h"
#include "testkit/line_server.h"
#include "testkit/other_uid_socket.h"
#include "testkit/skip.h"
#include "testkit/testkit.h"

namespace kst::hubclient {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// A socket file that nobody listens on, as a dead hub leaves behind.
void LeaveStaleSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

// A listener at `path` that accepts nothing, as a hub out of descriptors
// is; its queue holds `backlog` + 1 connections. Closed by the caller.
int ListenWithoutAccepting(const std::string& path, int backlog) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(fd, backlog), 0);
  return fd;
}

// Not a test of its own but a helper process (the suite HelperProcess,
// which CTest never lists): the body of the fake `kst hub` that the spawn
// tests start through a script. It reports how it was started, answers
// every request, and ends when its first client has gone.
TEST(HelperProcess, FakeHub) {
  const char* socket = std::getenv("KST_FAKE_HUB_SOCKET");
  if (socket == nullptr) return;  // run by hand: there is no hub to be
  char byte;
  std::printf("pid %d\n", getpid());
  if (getsid(0) == getpid()) std::printf("session leader\n");
  if (read(0, &byte, 1) == 0) std::printf("stdin empty\n");
  std::fflush(stdout);
  testkit::LineServer server(socket, testkit::Replier([](const js::Object&) {
                               return js::NewObject("result", "fake hub");
                             }));
  if (testkit::LinePeer* peer = server.WaitPeer(0, seconds(20))) {
    peer->WaitEnd(seconds(20));
  }
}

class ConnectTest : public ::testing::Test {
 protected:
  // A kst stand-in that logs its arguments, then runs the fake hub.
  std::string FakeKst() {
    const std::string path =
        home_.Write("fake-kst",
                    "#!/bin/sh\necho \"args: $*\"\n"
                    "KST_FAKE_HUB_SOCKET='" +
                        paths::Socket() + "' exec '" + paths::Self() +
                        "' --gtest_filter=HelperProcess.FakeHub\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  testkit::TempDir home_;
  testkit::ScopedEnv env_{"KESTRINE_HOME", home_.path()};
};

TEST_F(ConnectTest, NoHubWithoutSpawnGivesTheDialError) {
  Result<std::unique_ptr<Stream>> got = Connect(false, "/nonexistent/kst");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "dial unix " + home_.Sub("hub.sock") +
                                       ": connect: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(home_.Sub("hub.log")));
}

TEST_F(ConnectTest, ListeningHubIsUsedAsItIs) {
  testkit::LineServer hub(paths::Socket(),
                          testkit::Replier([](const js::Object& request) {
                            return js::NewObject("result", request.Get("op"));
                          }));
  Result<std::unique_ptr<Client>> client = Open(true, "/nonexistent/kst");
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ(js::Str(*(*client)->Request("status")), "status");
  EXPECT_FALSE(std::filesystem::exists(home_.Sub("hub.log")));
}

TEST_F(ConnectTest, StaleSocketStartsTheHub) {
  LeaveStaleSocket(paths::Socket());
  const std::string program = FakeKst();
  const auto start = steady_clock::now();
  Result<std::unique_ptr<Client>> client = Open(true, program);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_LT(steady_clock::now() - start, kSpawnWait);
  EXPECT_EQ(js::Str(*(*client)->Request("status")), "fake hub");

  const std::string log = ReadFile(paths::HubLog()).value_or("");
  EXPECT_NE(log.find("args: hub\n"), std::string::npos) << log;
  EXPECT_NE(log.find("session leader\n"), std::string::npos) << log;
  EXPECT_NE(log.find("stdin empty\n"), std::string::npos) << log;
  const mode_t mask = umask(0);
  umask(mask);
  struct stat info{};
  ASSERT_EQ(stat(paths::HubLog().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);

  // Closing our side ends the fake hub; make sure of it either way.
  const pid_t hub = std::atoi(log.substr(log.find("pid ") + 4).c_str());
  (*client)->Close();
  EXPECT_EQ((*client)->Done().wait_for(seconds(20)), std::future_status::ready);
  if (hub > 0 && !testkit::WaitUntil([&] { return kill(hub, 0) != 0; })) {
    kill(hub, SIGKILL);
  }
}

TEST_F(ConnectTest, HubThatNeverComesUp) {
  const auto start = steady_clock::now();
  Result<std::unique_ptr<Stream>> got = Connect(true, home_.Sub("missing-kst"));
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "could not start the kestrine hub (see ~/.kestrine/hub.log)");
  EXPECT_GE(took, kSpawnWait);
  EXPECT_LT(took, kSpawnWait + seconds(5));
  EXPECT_TRUE(std::filesystem::exists(home_.Sub("hub.log")));
}

TEST_F(ConnectTest, AHubThatAcceptsNothingIsNotWaitedOnForEver) {
  // Its queue full, a dial gives up after kDialWait, and no second hub is
  // started, which would find the first and leave.
  const int listener = ListenWithoutAccepting(paths::Socket(), 0);
  Result<std::unique_ptr<UnixStream>> queued = Dial(paths::Socket());
  ASSERT_TRUE(queued.has_value()) << queued.error().message();
  const auto start = steady_clock::now();
  Result<std::unique_ptr<Client>> got = Open(true, FakeKst());
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), kNotAnswering);
  EXPECT_GE(took, kDialWait - std::chrono::milliseconds(10));
  EXPECT_LT(took, kDialWait + seconds(20));
  EXPECT_FALSE(std::filesystem::exists(home_.Sub("hub.log")));

  // With room in its queue, a request on the connection fails once the
  // hub has shown no sign of reading it.
  queued->reset();
  close(listener);
  unlink(paths::Socket().c_str());
  const int roomy = ListenWithoutAccepting(paths::Socket(), 8);
  Result<std::unique_ptr<Client>> client = Open(true, FakeKst());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  (*client)->SetServedCheck({.first_wait = std::chrono::milliseconds(50),
                             .check_wait = std::chrono::milliseconds(200)});
  Result<js::Value> status = (*client)->Request("status");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), kNotAnswering);
  close(roomy);
}

TEST_F(ConnectTest, HubLogThatIsALinkIsNotFollowed) {
  // A link planted at hub.log must not get the hub's output appended to
  // the file it names: no hub is started through it.
  const std::string target = home_.Write("elsewhere", "kept\n");
  ASSERT_EQ(symlink(target.c_str(), paths::HubLog().c_str()), 0);
  Result<std::unique_ptr<Stream>> got = Connect(true, FakeKst());
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(ReadFile(target).value_or(""), "kept\n");
  if (got) {  // the fake hub ends once its client has gone
    (*got)->Close();
  }
}

TEST_F(ConnectTest, SandboxRefusalStartsNothing) {
  KST_AS_ROOT();  // to look as another user
  // A socket that another user may not write to refuses with EACCES.
  LeaveStaleSocket(paths::Socket());
  // The home is the sandboxed user's own, so only the socket, which
  // stays root's, refuses it. The user has no account: any id but the
  // kernel's overflow one (nobody), which a plain user's run as root
  // leaves unmapped.
  constexpr uid_t kSandboxed = 48201;
  chmod(home_.path().c_str(), 0755);
  ASSERT_EQ(chown(home_.path().c_str(), kSandboxed, kSandboxed), 0);
  chmod(paths::Socket().c_str(), 0755);
  const std::string program = FakeKst();
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(kSandboxed) != 0 || setuid(kSandboxed) != 0) _exit(2);
    Result<std::unique_ptr<Stream>> got = Connect(true, program);
    const std::string want =
        "can't reach the kestrine hub (EACCES): this command runs in a sandbox "
        "that blocks local sockets. Run it outside the sandbox (ask for "
        "escalated permissions).";
    if (got) _exit(3);
    std::fprintf(stderr, "%s\n", got.error().message().c_str());
    _exit(got.error().message() == want ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(home_.Sub("hub.log")));
}

// Whether a client of `uid` (and its own group) may open the hub at the
// socket, tried without and with spawning, in a child process that takes
// that uid: what each attempt failed with, a line each; "opened" for one
// that did not fail, which sends the listener a request.
std::string OpenAs(uid_t uid, const std::string& program) {
  return testkit::SaidInChild([&]() -> std::string {
    if (uid != 0 &&
        (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
      return "could not become uid " + std::to_string(uid);
    }
    std::string said;
    for (const bool spawn : {false, true}) {
      Result<std::unique_ptr<Client>> client = Open(spawn, program);
      if (client) {
        // Sent and not waited for: a listener that never answers would
        // keep a request waiting for the hub's served check.
        (void)(*client)->Start("status");
        said += "opened\n";
      } else {
        said += client.error().message() + "\n";
        if (client.error().Find<paths::HomeRefused>() == nullptr) {
          said += "(not a refusal)\n";
        }
      }
    }
    return said;
  });
}

// A listener at hub.sock that runs as anyone but the client's own user
// hears nothing from it, whether another user's or root's, and nothing is
// started in its place. It is reached through a link planted there, so
// the home itself passes its check. As a plain user the test runs as root
// of a user namespace, where an id of the user's subordinate range stands
// for the other user (the kernel's overflow id, nobody, stays unmapped
// there).
TEST_F(ConnectTest, AHubSocketOfAnotherUserHearsNothing) {
  KST_AS_ROOT();
  constexpr uid_t kOther = 48202;
  struct Case {
    std::string name;
    uid_t listener;
    uid_t client;
  };
  const Case cases[] = {
      {"another user's listener, root's client", kOther, 0},
      {"root's listener, another user's client", 0, kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir home, theirs;
    testkit::ScopedEnv env("KESTRINE_HOME", home.path());
    ASSERT_EQ(chown(home.path().c_str(), c.client, c.client), 0);
    ASSERT_EQ(chown(theirs.path().c_str(), c.listener, c.listener), 0);
    ASSERT_EQ(chmod(theirs.path().c_str(), 0755), 0);
    testkit::OtherUidListener listener(theirs.Sub("hub.sock"), c.listener,
                                       c.listener);
    ASSERT_EQ(listener.error(), "");
    ASSERT_EQ(symlink(theirs.Sub("hub.sock").c_str(), paths::Socket().c_str()),
              0);
    const std::string refusal =
        "the kestrine hub socket " + paths::Socket() +
        " is served by process " + std::to_string(listener.pid()) + " of " +
        paths::NameAndUid(c.listener) + ", not by you (uid " +
        std::to_string(c.client) + "): refusing to use it. Remove it (rm " +
        paths::Socket() + ") and run the command again\n";
    EXPECT_EQ(OpenAs(c.client, FakeKst()), refusal + refusal);
    const testkit::OtherUidListener::Heard heard = listener.WaitEnded(2);
    EXPECT_EQ(heard.accepted, 2);
    EXPECT_EQ(heard.ended, 2);
    EXPECT_EQ(heard.bytes, 0);
    // Nothing was started in its place.
    EXPECT_FALSE(std::filesystem::exists(home.Sub("hub.log")));
  }
}

// DialHub's rule, for each answer the kernel may give about a listener:
// only one of the client's own uid is talked to; root's, another user's
// and one whose credentials cannot be read are refused, each named as
// well as it can be.
TEST(HubListenerTest, OnlyTheClientsOwnUidIsTalkedTo) {
  const std::string path = "/h/hub.sock";
  struct Case {
    std::string name;
    Result<PeerCred> peer;
    uid_t me;
    std::string who;  // in the refusal; empty: talked to
  };
  const Result<PeerCred> unreadable =
      std::unexpected(SystemFailure("peer credentials", EINVAL));
  const Case cases[] = {
      {"the user's own", PeerCred{.uid = 1000, .pid = 42}, 1000, ""},
      {"the user's own, of another pid namespace", PeerCred{.uid = 1000}, 1000,
       ""},
      {"root's own", PeerCred{.uid = 0, .pid = 42}, 0, ""},
      {"root's, to a user", PeerCred{.uid = 0, .pid = 42}, 1000,
       "process 42 of root (uid 0)"},
      {"another user's", PeerCred{.uid = 48197, .pid = 42}, 1000,
       "process 42 of uid 48197"},
      {"another user's, of another pid namespace", PeerCred{.uid = 48197}, 1000,
       "uid 48197"},
      {"an unmapped owner's, to root of a user namespace",
       PeerCred{.uid = 65534, .pid = 42}, 0,
       "process 42 of " + paths::NameAndUid(65534)},
      {"one whose credentials cannot be read", unreadable, 1000,
       "a process kst cannot tell (peer credentials: Invalid argument)"},
      {"one whose credentials cannot be read, to root", unreadable, 0,
       "a process kst cannot tell (peer credentials: Invalid argument)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status ours = HubListenerIsOurs(path, c.peer, c.me);
    if (c.who.empty()) {
      EXPECT_TRUE(ours) << ours.error().message();
      continue;
    }
    ASSERT_FALSE(ours);
    EXPECT_EQ(ours.error().message(),
              "the kestrine hub socket /h/hub.sock is served by " + c.who +
                  ", not by you (uid " + std::to_string(c.me) +
                  "): refusing to use it. Remove it (rm /h/hub.sock) and run "
                  "the command again");
    EXPECT_NE(ours.error().Find<paths::HomeRefused>(), nullptr);
  }
}

}  // namespace
}  // namespace kst::hubclient
