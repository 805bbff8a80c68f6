// Black-box tests of the hub daemon: the real `kst hub` in a temporary
// home, spoken to over its socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "testkit/as_root.h"
#include "testkit/background.h"
#include "testkit/full_pipe.h"
#include "testkit/other_uid_socket.h"
#include "testkit/skip.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How long a test waits for an answer that should come at once; past it,
// a hub that waits for something (a stuck log) fails the test in seconds.
constexpr milliseconds kAnswerLimit{10000};

TEST(HubDaemonTest, StartsOnceAndAnswers) {
  testkit::TempDir home;
  HubProcess hub(home.path());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  const std::string pid = std::to_string(hub.pid());
  // The socket answers from listen() on; the line follows it.
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        return HasLogLine(hub.Log(),
                          "hub listening " + hub.socket() + " pid " + pid);
      },
      milliseconds(3000)))
      << hub.Log();
  struct stat st;
  ASSERT_EQ(stat(hub.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testkit::ReadOrMissing(home.Sub("hub.lock")), pid);

  auto client = hub.Connect();
  ASSERT_NE(client, nullptr);
  client->Send(R"({"id":1,"op":"nosuch"})");
  EXPECT_EQ(client->ReadLine(), R"({"replyTo":1,"error":"unknown op nosuch"})");

  // A second hub finds the first and leaves everything as it is.
  testkit::KstOptions options;
  options.home = home.path();
  ProcessResult second = testkit::RunKst({"hub"}, options);
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_TRUE(HasLogLine(second.out, "hub already running")) << second.out;
  EXPECT_EQ(testkit::ReadOrMissing(home.Sub("hub.lock")), pid);
  client->Send(R"({"id":2,"op":"sessions"})");
  EXPECT_EQ(client->ReadLine(), R"({"replyTo":2,"result":[]})");
}

TEST(HubDaemonTest, AHomeOfAnotherUserOrOneOthersMayWriteIsRefused) {
  // Another user is an id without an account, which a plain user's run as
  // root of a user namespace maps from its subordinate range; not the
  // kernel's overflow id (nobody), which that namespace leaves unmapped and
  // so counts as root's.
  KST_AS_ROOT();
  constexpr uid_t kOther = 48202;
  struct Case {
    std::string name;
    mode_t mode;
    bool give_away;
    bool through_home;  // ~/.kestrine rather than KESTRINE_HOME
    // The refusal, <home> for the folder, <another X> for the remedy of
    // another home outside X (testkit::WithAnotherHome).
    std::string want;
    // The home in a folder of this mode, <parent> in `want`; 0: none.
    mode_t parent = 0;
    bool parent_given_away = false;
  };
  const Case cases[] = {
      {"another user's", 0700, true, false,
       "the kestrine home <home> belongs to uid 48202, not to you: "
       "refusing to use it; <another <home>>"},
      {"another user's, open to all", 0777, true, false,
       "the kestrine home <home> belongs to uid 48202, not to you: "
       "refusing to use it; <another <home>>"},
      {"another user's ~/.kestrine", 0755, true, true,
       "the kestrine home <home> belongs to uid 48202, not to you: "
       "refusing to use it; <another <home>>"},
      {"ours, shared and writable by all", 01777, false, false,
       "every user may write to the kestrine home <home> (mode 1777): "
       "refusing to use it; run chmod o-w <home>, or <another <home>>"},
      {"ours, in a folder others may write", 0700, false, false,
       "every user may write to <parent> (mode 0777) and so replace the "
       "kestrine home <home> inside it: refusing to use it; run chmod o-w "
       "<parent>, or <another <parent>>",
       0777},
      {"ours, in another user's shared folder", 0700, false, false,
       "the kestrine home <home> lies inside <parent>, which belongs to "
       "uid 48202: refusing to use it; <another <parent>>",
       01777, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const std::string parent = c.parent != 0 ? tmp.Sub("parent") : tmp.path();
    const std::string home = parent + (c.through_home ? "/.kestrine" : "/home");
    if (c.parent != 0) {
      ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    }
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chmod(home.c_str(), c.mode), 0);
    if (c.give_away) {
      ASSERT_EQ(chown(home.c_str(), kOther, kOther), 0);
    }
    if (c.parent != 0) {
      ASSERT_EQ(chmod(parent.c_str(), c.parent), 0);
    }
    if (c.parent_given_away) {
      ASSERT_EQ(chown(parent.c_str(), kOther, kOther), 0);
    }
    std::string want = c.want;
    for (size_t at; (at = want.find("<home>")) != std::string::npos;) {
      want.replace(at, 6, home);
    }
    for (size_t at; (at = want.find("<parent>")) != std::string::npos;) {
      want.replace(at, 8, parent);
    }
    want = testkit::WithAnotherHome(want);
    testkit::KstOptions options;
    if (c.through_home) {
      options.env = {{"KESTRINE_HOME", std::nullopt}, {"HOME", parent}};
    } else {
      options.home = home;
    }
    // A command neither dials nor starts a hub there; the hub refuses to
    // start there.
    ProcessResult status = testkit::RunKst({"status"}, options);
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_EQ(status.err, "kst: " + want + "\n");
    ProcessResult hub = testkit::RunKst({"hub"}, options);
    EXPECT_EQ(hub.exit_code, 1);
    EXPECT_TRUE(HasLogLine(hub.out, "hub error " + want)) << hub.out;
    EXPECT_TRUE(fs::is_empty(home)) << "something was made in " << home;
    struct stat st;
    ASSERT_EQ(stat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

// A hub that starts asks what answers at its socket whether it is a hub
// already running only when that listener is its user's own: another
// user's, reached through a link planted at hub.sock, hears nothing, and
// the hub listens in its place. As a plain user the test runs as root of
// a user namespace, where an id of the user's subordinate range stands for
// the other user.
TEST(HubDaemonTest, AStartingHubSaysNothingToAnotherUsersListener) {
  KST_AS_ROOT();
  constexpr uid_t kOther = 48202;
  testkit::TempDir home, theirs;
  ASSERT_EQ(chown(theirs.path().c_str(), kOther, kOther), 0);
  ASSERT_EQ(chmod(theirs.path().c_str(), 0755), 0);
  testkit::OtherUidListener listener(theirs.Sub("hub.sock"), kOther, kOther);
  ASSERT_EQ(listener.error(), "");
  ASSERT_EQ(
      symlink(theirs.Sub("hub.sock").c_str(), home.Sub("hub.sock").c_str()), 0);
  HubProcess hub(home.path());
  // The link answers at once: the hub is there once it says so.
  const std::string listening =
      "hub listening " + hub.socket() + " pid " + std::to_string(hub.pid());
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return HasLogLine(hub.Log(), listening); }, testkit::kPatience))
      << hub.Log();
  const testkit::OtherUidListener::Heard heard = listener.WaitEnded(1);
  EXPECT_EQ(heard.accepted, 1);
  EXPECT_EQ(heard.ended, 1);
  EXPECT_EQ(heard.bytes, 0) << "the other user's listener heard the hub";
  struct stat st;
  ASSERT_EQ(lstat(hub.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  auto client = hub.Connect();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(js::Get(Ask(*client, R"({"id":1,"op":"status"})"), "pid"),
            js::Value(static_cast<double>(hub.pid())));
}

TEST(HubDaemonTest, SigtermRemovesSocketAndLock) {
  for (int signal : {SIGTERM, SIGINT}) {
    testkit::TempDir home;
    HubProcess hub(home.path());
    ASSERT_TRUE(hub.WaitListening()) << hub.Log();
    auto client = hub.Connect();
    hub.Signal(signal);
    EXPECT_EQ(hub.WaitExit(), 0) << signal;
    EXPECT_FALSE(fs::exists(hub.socket()));
    EXPECT_FALSE(fs::exists(home.Sub("hub.lock")));
    EXPECT_TRUE(client->WaitClosed());
  }
}

TEST(HubDaemonTest, ShutdownAnswersThenEnds) {
  testkit::TempDir home;
  HubProcess hub(home.path());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  auto client = hub.Connect();
  const auto asked = steady_clock::now();
  client->Send(R"({"id":1,"op":"shutdown"})");
  EXPECT_EQ(client->ReadLine(), R"({"replyTo":1,"result":true})");
  EXPECT_EQ(hub.WaitExit(), 0);
  EXPECT_GE(steady_clock::now() - asked, milliseconds(50));
  EXPECT_FALSE(fs::exists(home.Sub("hub.lock")));
  // Only a signal removes the socket file; the next hub replaces it.
  EXPECT_TRUE(fs::exists(hub.socket()));
  EXPECT_TRUE(client->WaitClosed());
}

// A log that cannot keep up (hub.log on a disk that stalls; here a pipe
// nobody reads) holds up no client. The exit writes what waits once the
// log takes it again, and ends the process all the same when it never
// does.
TEST(HubDaemonTest, AStuckLogHoldsUpNoClient) {
  for (const bool comes_back : {true, false}) {
    SCOPED_TRACE(comes_back ? "the log comes back" : "the log never does");
    testkit::TempDir home;
    testkit::FullPipe log(home.Sub("hub.log"));
    HubProcess hub(home.path());
    // (Never hub.Log() here: reading the pipe would wait for the hub's end.)
    ASSERT_TRUE(hub.WaitListening());
    auto desktop = hub.Connect();
    auto other = hub.Connect();
    ASSERT_TRUE(desktop && other);
    // A hello is logged under the hub lock.
    desktop->Send(R"({"id":1,"op":"hello","role":"desktop"})");
    ASSERT_FALSE(desktop->ReadUntil("replyTo", js::Value(1), kAnswerLimit)
                     .IsUndefined());
    other->Send(R"({"id":2,"op":"status"})");
    EXPECT_FALSE(
        other->ReadUntil("replyTo", js::Value(2), kAnswerLimit).IsUndefined());
    other->Send(R"({"id":3,"op":"shutdown"})");
    EXPECT_EQ(other->ReadLine(kAnswerLimit), R"({"replyTo":3,"result":true})");
    if (comes_back) {
      // The exit has done the rest (its lock file is gone) and waits for
      // the log.
      ASSERT_TRUE(testkit::WaitUntil(
          [&] { return !fs::exists(home.Sub("hub.lock")); }));
      const std::string text = log.ReadToEnd(testkit::kPatience);
      EXPECT_NE(text.find(" hub listening " + hub.socket()), std::string::npos)
          << text;
      EXPECT_NE(text.find(" mac app connected d"), std::string::npos) << text;
    }
    EXPECT_EQ(hub.WaitExit(), 0);
  }
}

// The hub starts with its soft limit on descriptors raised to the hard
// one, whatever soft limit it was given.
TEST(HubDaemonTest, TheDescriptorLimitIsRaisedToTheHardOne) {
  testkit::TempDir home;
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(64, saved.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  HubProcess hub(home.path());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  rlimit got;
  ASSERT_EQ(prlimit(hub.pid(), RLIMIT_NOFILE, nullptr, &got), 0);
  EXPECT_EQ(got.rlim_cur, saved.rlim_max);
  EXPECT_EQ(got.rlim_max, saved.rlim_max);
}

// What the hub runs (ssh, tailscale, git, ...) starts with the soft limit
// the hub was given, not the one it raised for itself: select() fails on a
// descriptor numbered 1024 or more.
TEST(HubDaemonTest, ItsChildrenGetTheDescriptorLimitItStartedWith) {
  testkit::TempDir home, tools;
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 1024) {
    KST_SKIP("the hard limit of open files is " +
             std::to_string(saved.rlim_max) +
             ": the hub cannot raise its own past the 1024 its children keep");
  }
  const std::string seen = tools.Sub("limit");
  chmod(tools
            .Write("tailscale", "#!/bin/sh\nulimit -Sn > '" + seen +
                                    ".tmp' && mv '" + seen + ".tmp' '" + seen +
                                    "'\necho '{}'\n")
            .c_str(),
        0755);
  rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  HubProcess hub(home.path(), {{"KESTRINE_TAILSCALE", tools.Sub("tailscale")}});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  auto c = hub.Connect();
  Ask(*c, R"({"id":1,"op":"machines"})");
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return testkit::ReadOrMissing(seen) != "<missing>";
  })) << hub.Log();
  EXPECT_EQ(testkit::ReadOrMissing(seen), "1024\n");
  rlimit hubs;
  ASSERT_EQ(prlimit(hub.pid(), RLIMIT_NOFILE, nullptr, &hubs), 0);
  EXPECT_EQ(hubs.rlim_cur, saved.rlim_max);
}

TEST(HubDaemonTest, RunningOutOfDescriptorsIsOutlived) {
  // A hub with few descriptors meets more clients than it can hold: it
  // must keep serving once they leave, not end. It raises its own soft
  // limit as it starts, so the limit is lowered, hard one included, once
  // it listens.
#if defined(KST_SANITIZED)
  KST_SKIP_UNDER_SANITIZERS(
      "a sanitizer's runtime opens files of /proc as each thread starts, "
      "and finds no descriptor left for them");
#endif
  testkit::TempDir home;
  auto hub = std::make_unique<HubProcess>(home.path());
  ASSERT_TRUE(hub->WaitListening()) << hub->Log();
  const rlimit low{48, 48};
  ASSERT_EQ(prlimit(hub->pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<std::unique_ptr<testkit::LineClient>> crowd;
  for (int i = 0; i < 80; ++i) {
    auto c = hub->Connect();
    if (c) crowd.push_back(std::move(c));
  }
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return hub->Log().find(" hub error accept") != std::string::npos;
  })) << hub->Log();
  crowd.clear();

  std::unique_ptr<testkit::LineClient> late;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        late = hub->Connect();
        if (!late) return false;
        late->Send(R"({"id":1,"op":"nosuch"})");
        return late->ReadLine(std::chrono::seconds(2)) ==
               std::optional<std::string>(
                   R"({"replyTo":1,"error":"unknown op nosuch"})");
      },
      std::chrono::seconds(20)))
      << hub->Log();
  EXPECT_FALSE(hub->WaitExit(std::chrono::milliseconds(0)).has_value());
}

TEST(HubDaemonTest, AHubThatAcceptsNothingIsReportedNotWaitedOn) {
  // Out of descriptors, the hub accepts nothing: its socket still queues
  // a command's connection, and `kst status` says the hub does not answer,
  // and where to look, instead of waiting for ever.
#if defined(KST_SANITIZED)
  KST_SKIP_UNDER_SANITIZERS(
      "a sanitizer's runtime opens files of /proc as each thread starts, "
      "and finds no descriptor left for them");
#endif
  testkit::TempDir home;
  HubProcess hub(home.path());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  const rlimit none{3, 3};
  ASSERT_EQ(prlimit(hub.pid(), RLIMIT_NOFILE, &none, nullptr), 0);
  testkit::KstOptions options;
  options.home = home.path();
  options.timeout = std::chrono::seconds(120);
  const auto start = steady_clock::now();
  const ProcessResult status = testkit::RunKst({"status"}, options);
  const auto took = steady_clock::now() - start;
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(status.err,
            "kst: the kestrine hub is not answering (see "
            "~/.kestrine/hub.log)\n");
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_FALSE(hub.WaitExit(milliseconds(0)).has_value());
}

TEST(HubDaemonTest, ALineTooLargeForTheMemoryEndsItsConnectionNotTheHub) {
  // Under an address-space limit with room for a long line but not for
  // its value (ten million elements), the line's request is answered with
  // the reason, its connection ends with one log line, and the hub serves
  // on.
#if defined(KST_SANITIZED) || !defined(__linux__)
  KST_SKIP_UNDER_SANITIZERS(
      "needs Linux, and a sanitizer's shadow memory does not fit under an "
      "address-space limit");
#else
  constexpr rlim_t kMiB = rlim_t{1} << 20;
  testkit::TempDir home;
  HubProcess hub(home.path());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  std::ifstream statm("/proc/" + std::to_string(hub.pid()) + "/statm");
  rlim_t pages = 0;
  statm >> pages;
  ASSERT_GT(pages, 0u);
  const rlim_t room =
      pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 256 * kMiB;
  const rlimit limit{room, room};
  ASSERT_EQ(prlimit(hub.pid(), RLIMIT_AS, &limit, nullptr), 0);

  // {"id":1,"op":"status","x":[0,0,...,0]}
  std::string line = R"({"id":1,"op":"status","x":[)";
  const size_t start = line.size();
  line.resize(start + 20 * kMiB + 1, ',');
  for (size_t i = start; i < line.size(); i += 2) line[i] = '0';
  line += "]}";
  auto greedy = hub.Connect();
  ASSERT_NE(greedy, nullptr);
  greedy->Send(line);
  const std::string size = std::to_string(line.size());
  EXPECT_EQ(greedy->ReadLine(std::chrono::seconds(60)),
            R"({"replyTo":1,"error":"the hub ran out of memory reading a )"
            R"(request of )" +
                size + R"( bytes"})")
      << hub.Log();
  EXPECT_TRUE(greedy->WaitClosed(std::chrono::seconds(60))) << hub.Log();
  // Its number depends on how often the hub was dialled as it started.
  const std::string closed =
      " client closed: out of memory reading a line of " + size + " bytes\n";
  // The log is written apart from the answers: the line may land later.
  EXPECT_TRUE(testkit::WaitUntil(
      [&] { return hub.Log().find(closed) != std::string::npos; }));
  const std::string log = hub.Log();
  int closed_lines = 0;
  for (size_t at = log.find(closed); at != std::string::npos;
       at = log.find(closed, at + 1)) {
    ++closed_lines;
  }
  EXPECT_EQ(closed_lines, 1) << log;

  auto other = hub.Connect();
  ASSERT_NE(other, nullptr);
  other->Send(R"({"id":1,"op":"nosuch"})");
  EXPECT_EQ(other->ReadLine(), R"({"replyTo":1,"error":"unknown op nosuch"})")
      << hub.Log();
  EXPECT_FALSE(hub.WaitExit(milliseconds(0)).has_value());
#endif
}

TEST(HubDaemonTest, EightAtOnceLeaveOneListening) {
  testkit::TempDir home;
  std::vector<std::unique_ptr<HubProcess>> hubs;
  for (int i = 0; i < 8; ++i) {
    hubs.push_back(std::make_unique<HubProcess>(home.path()));
  }
  // The losers end on their own at once; the winner listens.
  auto ended = [&] {
    int n = 0;
    for (auto& hub : hubs) n += hub->WaitExit(milliseconds(0)).has_value();
    return n;
  };
  EXPECT_TRUE(testkit::WaitUntil([&] { return ended() >= 7; }));
  HubProcess* running = nullptr;
  for (auto& hub : hubs) {
    if (std::optional<int> code = hub->WaitExit(milliseconds(0))) {
      EXPECT_EQ(*code, 0);
    } else {
      EXPECT_EQ(running, nullptr) << "two hubs run";
      running = hub.get();
    }
  }
  ASSERT_NE(running, nullptr);
  EXPECT_TRUE(running->WaitListening());
  const std::string log = running->Log();
  EXPECT_EQ(CountLogLines(log, "hub already running"), 7) << log;
  EXPECT_EQ(testkit::ReadOrMissing(home.Sub("hub.lock")),
            std::to_string(running->pid()));
  auto client = running->Connect();
  ASSERT_NE(client, nullptr);
  client->Send(R"({"id":1,"op":"sessions"})");
  EXPECT_EQ(client->ReadLine(), R"({"replyTo":1,"result":[]})");
}

TEST(HubDaemonTest, ASocketThatAcceptsButNeverAnswersIsNoHub) {
  // What a hub killed a moment ago leaves for some milliseconds: a socket
  // that takes connections into its backlog and never answers.
  testkit::TempDir home;
  const std::string socket_path = home.Sub("hub.sock");
  const int mute = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(mute, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
  ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(mute, 16), 0);

  HubProcess hub(home.path());
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        return HasLogLine(hub.Log(), "hub listening " + hub.socket() + " pid " +
                                         std::to_string(hub.pid()));
      },
      std::chrono::seconds(30)))
      << hub.Log();
  EXPECT_EQ(CountLogLines(hub.Log(), "hub already running"), 0) << hub.Log();
  auto client = hub.Connect();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(js::Get(Ask(*client, R"({"id":1,"op":"status"})"), "pid"),
            js::Value(static_cast<double>(hub.pid())));
  close(mute);
}

// The state letter of process `pid` as /proc shows it (its main thread's);
// 0 when it has gone.
char ProcessState(pid_t pid) {
  const std::string stat =
      ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size()
             ? '\0'
             : stat[paren + 2];
}

TEST(HubDaemonTest, AStartWhileAKilledHubEndsBringsUpAHub) {
  // A hub killed while it writes a big screenshot takes some milliseconds
  // to go once its main thread has ended: its other threads, its socket
  // and its lock live on meanwhile. A hub started right then comes up.
  std::string png(size_t{6} << 20, '\0');
  for (size_t i = 0; i < png.size(); ++i) png[i] = static_cast<char>(i * 131);
  const std::string pick =
      R"({"id":1,"op":"pick","data":{"tag":"img"},"png":")" +
      EncodeBase64(png) + R"("})";
  for (int trial = 0; trial < 5; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    testkit::TempDir home;
    auto killed = std::make_unique<HubProcess>(home.path());
    ASSERT_TRUE(killed->WaitListening()) << killed->Log();
    auto client = killed->Connect();
    ASSERT_NE(client, nullptr);
    client->Send(pick);
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          std::error_code ec;
          return !fs::is_empty(home.Sub("shots"), ec) && !ec;
        },
        std::chrono::seconds(60)))
        << killed->Log();
    const pid_t old = killed->pid();
    killed->Signal(SIGKILL);
    ASSERT_TRUE(testkit::WaitUntil([&] {
      const char state = ProcessState(old);
      return state == 'Z' || state == 'X' || state == '\0';
    }));
    HubProcess next(home.path());
    const std::string listening =
        "hub listening " + next.socket() + " pid " + std::to_string(next.pid());
    EXPECT_TRUE(
        testkit::WaitUntil([&] { return HasLogLine(next.Log(), listening); },
                           std::chrono::seconds(30)))
        << next.Log();
    EXPECT_FALSE(next.WaitExit(milliseconds(0)).has_value()) << next.Log();
  }
}

TEST(HubDaemonTest, TakesOverWhatADeadHubLeft) {
  testkit::TempDir home;
  // A hub killed without clean-up: a lock naming a process that has ended
  // (with a line feed), its socket file and its pick snapshots.
  Subprocess gone = testkit::StartBash("exit 0");
  const std::string dead = std::to_string(gone.pid());
  gone.Wait();
  home.Write("hub.lock", dead + "\n");
  home.Write("hub.sock", "");
  home.Write("snapshots/picks/kst_1.html", "<html>");
  HubProcess hub(home.path());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  EXPECT_EQ(testkit::ReadOrMissing(home.Sub("hub.lock")),
            std::to_string(hub.pid()));
  EXPECT_FALSE(fs::exists(home.Sub("snapshots/picks")));
}

TEST(HubDaemonTest, StartUpFollowsNoLinkAndClearsWhatDeadWritersLeft) {
  testkit::TempDir home, elsewhere;
  ASSERT_EQ(chmod(home.path().c_str(), 0755), 0);
  // A `snapshots` link to another folder that has a `picks` of its own.
  const std::string theirs = elsewhere.Write("picks/keep.html", "theirs");
  fs::create_directory_symlink(elsewhere.path(), home.Sub("snapshots"));
  // Temporary files of a writer that died, and of one that lives (us).
  Subprocess gone = testkit::StartBash("exit 0");
  const std::string dead = std::to_string(gone.pid());
  gone.Wait();
  const std::string dead_files[] = {
      home.Write("saves.json." + dead + ".0.tmp", "half"),
      home.Write("shots/kst_1.png." + dead + ".1.tmp", "half"),
  };
  const std::string live =
      home.Write("saves.json." + std::to_string(getpid()) + ".0.tmp", "mine");
  HubProcess hub(home.path());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  EXPECT_EQ(testkit::ReadOrMissing(theirs), "theirs");
  for (const std::string& f : dead_files) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(live));
  struct stat st;
  ASSERT_EQ(stat(home.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(HubDaemonTest, ALockNamingALiveHubIsKept) {
  testkit::TempDir home;
  // Another hub that holds no kernel lock but runs as "... hub".
  Subprocess other = testkit::StartBash("exec -a 'kst hub' sleep 60");
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return testkit::ReadOrMissing("/proc/" + std::to_string(other.pid()) +
                                  "/cmdline")
        .starts_with("kst hub");
  }));
  home.Write("hub.lock", std::to_string(other.pid()));
  testkit::KstOptions options;
  options.home = home.path();
  ProcessResult r = testkit::RunKst({"hub"}, options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(HasLogLine(r.out, "hub already running")) << r.out;
  EXPECT_EQ(testkit::ReadOrMissing(home.Sub("hub.lock")),
            std::to_string(other.pid()));
  EXPECT_FALSE(fs::exists(home.Sub("hub.sock")));
}

TEST(HubDaemonTest, ALockThatCannotBeMadeIsAnError) {
  testkit::TempDir tmp;
  // The home lies under a regular file: nothing can be created in it.
  tmp.Write("file", "");
  testkit::KstOptions options;
  options.home = tmp.Sub("file/home");
  ProcessResult r = testkit::RunKst({"hub"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(" hub error mkdir " + tmp.Sub("file/home") +
                       ": Not a directory"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("hub already running"), std::string::npos);
}

}  // namespace
}  // namespace kst::e2e
