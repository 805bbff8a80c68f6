// Black-box tests of who talks to whom over hub.sock: kst talks only to a
// hub of its own user, and a hub answers only its own user and root, as
// made-up users and inside user namespaces that map them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/subprocess.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "paths/accounts.h"
#include "testkit/as_root.h"
#include "testkit/line_client.h"
#include "testkit/made_up_accounts.h"
#include "testkit/other_uid_socket.h"
#include "testkit/skip.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

namespace fs = std::filesystem;
using testkit::MadeUpAccounts;

constexpr uid_t kSocketAnn = 48201, kSocketBob = 48202;

// A folder `path` of `uid`'s that every user may enter.
void MakeSocketFolder(const std::string& path, uid_t uid, mode_t mode) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(chown(path.c_str(), uid, uid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

int CountIn(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

// ann's kst talks to ann's hub, also from inside a user namespace that
// maps her to root or to herself; bob's listener, put where ann's hub
// socket is, hears nothing from her, in the namespace too (where he shows
// as the overflow uid), and ann is told what to do.
TEST(HubOwnerE2E, KstTalksOnlyToAHubOfItsOwnUser) {
  KST_AS_ROOT();
  const MadeUpAccounts accounts(
      {{"kstann", kSocketAnn, kSocketAnn, ""},
       {"kstbob", kSocketBob, kSocketBob, ""}},
      {{"kstann", kSocketAnn, {}}, {"kstbob", kSocketBob, {}}});
  if (!accounts.Unavailable().empty()) KST_SKIP(accounts.Unavailable());
  const std::optional<std::string> unshare = FindProgram("unshare");
  const std::optional<std::string> bwrap = FindProgram("bwrap");
  ASSERT_TRUE(unshare) << "unshare (util-linux) is not installed";
  ASSERT_TRUE(bwrap)
      << "bubblewrap is not installed (scripts/deps.sh installs it)";
  const std::string overflow =
      ReadFile("/proc/sys/kernel/overflowuid").value_or("65534\n");
  struct Sandbox {
    std::string name;
    std::vector<std::string> words;  // what runs a program inside it
    std::string ann;                 // ann's uid inside
    std::string bob;                 // bob as a refusal names him inside
  };
  const std::string ann = std::to_string(kSocketAnn);
  const std::string bob = std::to_string(kSocketBob);
  const std::string unmapped = overflow.substr(0, overflow.find('\n'));
  // The made-up database is the machine's with the test's users added:
  // the overflow uid has the machine's name for it.
  const std::string unmapped_named =
      paths::NameAndUid(static_cast<uid_t>(std::stoul(unmapped)));
  const Sandbox sandboxes[] = {
      {"no namespace", {}, ann, "kstbob (uid " + bob + ")"},
      {"unshare mapping ann to root",
       {*unshare, "--user", "--map-root-user", "--"},
       "0",
       unmapped_named},
      {"bubblewrap",
       {*bwrap, "--dev-bind", "/", "/", "--unshare-user", "--"},
       ann,
       unmapped_named},
  };
  testkit::TempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  MakeSocketFolder(tmp.Sub("ann"), kSocketAnn, 0700);
  MakeSocketFolder(tmp.Sub("bob"), kSocketBob, 0755);
  const std::string home = tmp.Sub("ann/.kestrine");
  const std::string socket = home + "/hub.sock";
  testkit::KstOptions options;
  options.env = {{"KESTRINE_HOME", std::nullopt}, {"HOME", tmp.Sub("ann")}};

  // ann's own hub, started outside.
  const ProcessResult started =
      accounts.Run("kstann", {accounts.Kst(), "status"}, options);
  ASSERT_EQ(started.exit_code, 0) << started.err;
  for (const Sandbox& box : sandboxes) {
    SCOPED_TRACE(box.name);
    std::vector<std::string> words = box.words;
    words.insert(words.end(), {accounts.Kst(), "status"});
    const ProcessResult status = accounts.Run("kstann", words, options);
    // Where the kernel makes no user namespace there is nothing to test.
    if (!box.words.empty() && status.exit_code != 0 &&
        status.err.find("kestrine") == std::string::npos) {
      KST_SKIP(box.name + " makes no user namespace here: " + status.err);
    }
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.err, "");
    EXPECT_TRUE(status.out.starts_with("hub pid ")) << status.out;
  }
  const ProcessResult stop =
      accounts.Run("kstann", {accounts.Kst(), "stop"}, options);
  ASSERT_EQ(stop.exit_code, 0) << stop.err;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return testkit::LineClient::Dial(socket) == nullptr; }));
  unlink(socket.c_str());

  // bob's listener, reached through a link where ann's socket was.
  testkit::OtherUidListener listener(tmp.Sub("bob/hub.sock"), kSocketBob,
                                     kSocketBob);
  ASSERT_EQ(listener.error(), "");
  ASSERT_EQ(symlink(tmp.Sub("bob/hub.sock").c_str(), socket.c_str()), 0);
  int runs = 0;
  for (const Sandbox& box : sandboxes) {
    SCOPED_TRACE(box.name);
    std::vector<std::string> words = box.words;
    words.insert(words.end(), {accounts.Kst(), "status"});
    const ProcessResult status = accounts.Run("kstann", words, options);
    ++runs;
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_EQ(status.out, "");
    EXPECT_EQ(status.err, "kst: the kestrine hub socket " + socket +
                              " is served by process " +
                              std::to_string(listener.pid()) + " of " +
                              box.bob + ", not by you (uid " + box.ann +
                              "): refusing to use it. Remove it (rm " + socket +
                              ") and run the command again\n");
    const testkit::OtherUidListener::Heard heard = listener.WaitEnded(runs);
    EXPECT_EQ(heard.ended, runs);
    EXPECT_EQ(heard.bytes, 0) << "bob heard ann's kst";
  }
}

// A hub answers connections of its own user and of root, and closes one
// of any other user unread, saying so once in its log: as ann's hub
// (root's client answered, ann's too, bob's not) and as root's (ann's
// not). The socket is opened to all, as an ACL or a link might. As a plain
// user the test runs as root of a user namespace, where ann and bob are
// ids of the user's subordinate range.
TEST(HubOwnerE2E, AHubAnswersOnlyItsOwnUserAndRoot) {
  KST_AS_ROOT();
  const testkit::AnotherUsersProcess other =
      testkit::FindAnotherUsersProcess(kSocketAnn);
  if (!other.unavailable.empty()) KST_SKIP(other.unavailable);
  struct Case {
    std::string name;
    bool as_ann;  // the hub's user: ann, else root
    uid_t client;
    bool answered;
  };
  const Case cases[] = {
      {"ann's hub, ann's client", true, kSocketAnn, true},
      {"ann's hub, another user's client", true, kSocketBob, false},
      {"root's hub, ann's client", false, kSocketAnn, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    const std::string home = tmp.Sub("home");
    MakeSocketFolder(home, c.as_ann ? kSocketAnn : 0, 0700);
    HubProcess hub(home, other.env,
                   c.as_ann ? other.as_user : std::vector<std::string>{});
    ASSERT_TRUE(hub.WaitListening()) << hub.Log();
    ASSERT_EQ(chmod(home.c_str(), 0711), 0);
    ASSERT_EQ(chmod(hub.socket().c_str(), 0666), 0);

    // Root is answered by either.
    auto root = hub.Connect();
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(
        js::Get(Ask(*root, R"({"id":1,"op":"status"})"), "pid").IsNumber());

    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::optional<std::string> reply = testkit::AskAsUid(
          hub.socket(), c.client, c.client, R"({"id":1,"op":"status"})",
          std::chrono::seconds(c.answered ? 60 : 5));
      ASSERT_TRUE(reply.has_value()) << "could not connect";
      if (c.answered) {
        EXPECT_NE(reply->find(R"("replyTo":1)"), std::string::npos) << *reply;
      } else {
        EXPECT_EQ(*reply, "") << "another user was answered";
      }
    }
    const std::string refused =
        "hub refused a connection of another user: uid " +
        std::to_string(c.client) + " process ";
    // Written apart from the hub's answers: it may land a moment later.
    if (!c.answered) {
      EXPECT_TRUE(
          testkit::WaitUntil([&] { return CountIn(hub.Log(), refused) > 0; }));
    }
    EXPECT_EQ(CountIn(hub.Log(), refused), c.answered ? 0 : 1) << hub.Log();
  }
}

}  // namespace
}  // namespace kst::e2e
