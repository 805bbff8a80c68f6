// The real `kst native`, driven as a browser drives it: frames on its
// standard streams, a fake hub on the socket in a temporary home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/subprocess.h"
#include "js/json.h"
#include "native/frame.h"
#include "native/host.h"
#include "testkit/line_server.h"
#include "testkit/native_browser.h"
#include "testkit/testkit.h"

namespace kst::native {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// The browser's end of one `kst native`.
using Browser = testkit::NativeBrowser;

// The exit status the host must end with.
bool ExitedZero(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// A hub socket that the test accepts on by hand, to break connections at
// chosen moments.
class RawListener {
 public:
  explicit RawListener(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    unlink(path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 8) != 0) {
      ADD_FAILURE() << "listen " << path << ": " << std::strerror(errno);
    }
  }
  ~RawListener() { Stop(); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  // A connection accepted within a few seconds, else -1. The caller closes
  // it.
  int Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 15000) != 1) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // Stops listening; the socket file stays for the next listener to take.
  void Stop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class NativeTest : public ::testing::Test {
 protected:
  NativeTest() {
    // A hub.log that cannot be opened keeps the host from starting a real
    // hub in place of the fake one whenever nobody listens.
    std::filesystem::create_directory(home_.Sub("hub.log"));
  }

  std::string Socket() const { return home_.Sub("hub.sock"); }

  testkit::TempDir home_;
};

TEST_F(NativeTest, RelaysBothWaysAndHoldsMessagesWhileTheHubIsDown) {
  Browser browser(home_.path());
  // Nobody listens yet: these wait for the hub, in order.
  browser.Send(R"({"id":1,"op":"hello","role":"browser"})");
  browser.Send(R"({"id":2,"op":"tabs"})");

  auto hub = std::make_unique<testkit::LineServer>(Socket());
  EXPECT_EQ(browser.Next(), kHubUp);
  testkit::LinePeer* peer = hub->WaitPeer(0);
  ASSERT_NE(peer, nullptr);
  browser.Send(R"({"id":3,"op":"pick"})");
  EXPECT_EQ(peer->WaitLines(3),
            (Lines{R"({"id":1,"op":"hello","role":"browser"})",
                   R"({"id":2,"op":"tabs"})", R"({"id":3,"op":"pick"})"}));

  // The hub's lines come back re-serialised compactly, key order kept;
  // lines that are not JSON are dropped.
  peer->Send(R"({ "replyTo": 1, "result": {"z": 1, "a": [1, 2.50]} })");
  peer->Send("not json");
  peer->Send(R"({"type":"sessions","list":[]})");
  EXPECT_EQ(browser.Next(), R"({"replyTo":1,"result":{"z":1,"a":[1,2.5]}})");
  EXPECT_EQ(browser.Next(), R"({"type":"sessions","list":[]})");

  // The hub dies; what the browser sends meanwhile reaches the next hub
  // first, in order.
  hub.reset();
  EXPECT_EQ(browser.Next(), kHubDown);
  browser.Send(R"({"id":4})");
  browser.Send(R"({"id":5})");
  hub = std::make_unique<testkit::LineServer>(Socket());
  EXPECT_EQ(browser.Next(), kHubUp);
  peer = hub->WaitPeer(0);
  ASSERT_NE(peer, nullptr);
  browser.Send(R"({"id":6})");
  EXPECT_EQ(peer->WaitLines(3),
            (Lines{R"({"id":4})", R"({"id":5})", R"({"id":6})"}));

  // The browser going away half-closes the hub's line and ends the host.
  browser.CloseInput();
  EXPECT_TRUE(ExitedZero(browser.Exit()));
  EXPECT_TRUE(peer->WaitEnd());
  EXPECT_EQ(browser.Err(), "");
}

TEST_F(NativeTest, HubThatDropsTheLineIsRedialedAfterAPause) {
  testkit::LineServer hub(Socket());
  Browser browser(home_.path());
  browser.Send(R"({"id":1})");  // possibly before the host has dialed
  EXPECT_EQ(browser.Next(), kHubUp);
  testkit::LinePeer* first = hub.WaitPeer(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->WaitLines(1), Lines{R"({"id":1})"});

  first->CloseWrite();
  EXPECT_EQ(browser.Next(), kHubDown);
  const auto down = steady_clock::now();
  EXPECT_EQ(browser.Next(), kHubUp);
  EXPECT_GE(steady_clock::now() - down, milliseconds(400));
  testkit::LinePeer* second = hub.WaitPeer(1);
  ASSERT_NE(second, nullptr);

  // An empty frame is an empty line for the hub to drop.
  browser.Send("");
  browser.Send(R"({"id":2})");
  EXPECT_EQ(second->WaitLines(2), (Lines{"", R"({"id":2})"}));
  browser.CloseInput();
  EXPECT_TRUE(ExitedZero(browser.Exit()));
}

TEST_F(NativeTest, FrameThatSpansLinesReachesTheHubAsOneLine) {
  testkit::LineServer hub(Socket());
  Browser browser(home_.path());
  EXPECT_EQ(browser.Next(), kHubUp);
  testkit::LinePeer* peer = hub.WaitPeer(0);
  ASSERT_NE(peer, nullptr);
  // Line feeds between tokens: the message goes as one compact line. A
  // frame that is no JSON text and holds a line feed cannot be one line
  // the hub reads, so it is not sent; frames without one go as they came.
  browser.Send(
      "{\n  \"id\": 1,\r\n  \"op\": \"pick\",\n  \"data\": {\"b\": 1, \"a\": "
      "[1,\n2]}\n}");
  browser.Send("{\"id\":2}\n{\"id\":3,\"op\":\"shutdown\"}");
  browser.Send("{\"id\":4}\n");
  browser.Send(R"({ "id" : 5 })");
  EXPECT_EQ(peer->WaitLines(3),
            (Lines{R"({"id":1,"op":"pick","data":{"b":1,"a":[1,2]}})",
                   R"({"id":4})", R"({ "id" : 5 })"}));
  browser.CloseInput();
  EXPECT_TRUE(ExitedZero(browser.Exit()));
}

TEST_F(NativeTest, AMessageTooLargeForTheBrowserIsWithheldAndAnswered) {
  // A hub.log to write to this time; the fake hub listens before the host
  // starts, so the host never starts a real one.
  std::filesystem::remove(home_.Sub("hub.log"));
  testkit::LineServer hub(Socket());
  Browser browser(home_.path());
  EXPECT_EQ(browser.Next(), kHubUp);
  testkit::LinePeer* peer = hub.WaitPeer(0);
  ASSERT_NE(peer, nullptr);
  const std::string huge(3 << 20, 'a');
  // A command the hub waits for (an open from a linked machine), a reply
  // the browser waits for, a push nobody waits for, and a message exactly
  // at the bound.
  const std::string cmd =
      R"({"type":"cmd","cmdId":"c7","cmd":"open","url":")" + huge + R"("})";
  const std::string reply = R"({"replyTo":4,"result":")" + huge + R"("})";
  const std::string push = R"({"type":"sessions","list":")" + huge + R"("})";
  const std::string at_bound =
      R"({"type":"x","p":")" + std::string(kMaxToBrowser - 19, 'b') + R"("})";
  ASSERT_EQ(at_bound.size(), kMaxToBrowser);
  for (const std::string* line : {&cmd, &reply, &push, &at_bound}) {
    peer->Send(*line);
  }
  auto why = [](const std::string& line) {
    return "a message of " + std::to_string(line.size()) +
           " bytes is more than the browser takes (1048576 bytes)";
  };
  EXPECT_EQ(browser.Next(), R"({"replyTo":4,"error":")" + why(reply) + R"("})");
  EXPECT_EQ(browser.Next(), at_bound);
  EXPECT_EQ(peer->WaitLines(1),
            Lines{R"({"replyTo":"c7","error":")" + why(cmd) + R"("})"});
  browser.Send(R"({"id":1})");
  EXPECT_EQ(peer->WaitLines(2).back(), R"({"id":1})");

  const std::string log = ReadFile(home_.Sub("hub.log")).value_or("");
  for (const std::string& told :
       {R"(native: not sent to the browser: command "c7" "open": )" + why(cmd),
        "native: not sent to the browser: reply to 4: " + why(reply),
        R"(native: not sent to the browser: push "sessions": )" + why(push)}) {
    EXPECT_NE(log.find(told + "\n"), std::string::npos) << told << "\n" << log;
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  browser.CloseInput();
  EXPECT_TRUE(ExitedZero(browser.Exit()));
  EXPECT_EQ(browser.Err(), "");
}

TEST_F(NativeTest, HowTheBrowsersInputEnds) {
  auto header = [](uint32_t n) {
    return Frame(std::string(n, ' ')).substr(0, 4);
  };
  struct Case {
    std::string name;
    bool hub_up;        // a hub listens
    std::string bytes;  // sent after hub_up (or at once without a hub)
    bool close;         // the browser then closes its end
    Lines want;         // what the hub got
  };
  const Case cases[] = {
      {"closed between frames",
       true,
       Frame(R"({"id":1})"),
       true,
       {R"({"id":1})"}},
      {"closed inside a header",
       true,
       Frame(R"({"id":1})") + "\x07\x00",
       true,
       {R"({"id":1})"}},
      {"closed inside a body", true, header(10) + "{\"id\"", true, {}},
      // A corrupt header ends the host at once, with no wait for a body
      // it would never make room for.
      {"header over 64 MiB", true, header(kMaxFrame + 1), false, {}},
      {"largest header", true, std::string(4, '\xff') + "{}", false, {}},
      {"closed while the hub is down", false, Frame(R"({"id":1})"), true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testkit::LineServer> hub;
    if (c.hub_up) hub.emplace(Socket());
    Browser browser(home_.path());
    if (c.hub_up) {
      EXPECT_EQ(browser.Next(), kHubUp);
    } else {
      // What is timed is the host's end, not its start on a loaded machine.
      ASSERT_TRUE(browser.WaitLooking(seconds(60)));
    }
    browser.SendRaw(c.bytes);
    if (c.close) browser.CloseInput();
    // At once, even while the host is busy looking for a hub.
    EXPECT_TRUE(ExitedZero(browser.Exit(seconds(3))));
    EXPECT_EQ(browser.Next(seconds(1)), std::nullopt);
    EXPECT_EQ(browser.Err(), "");
    if (c.hub_up) {
      testkit::LinePeer* peer = hub->WaitPeer(0);
      ASSERT_NE(peer, nullptr);
      EXPECT_TRUE(peer->WaitEnd());
      EXPECT_EQ(peer->WaitLines(c.want.size()), c.want);
    }
  }
}

TEST_F(NativeTest, MessageWrittenToADeadHubGoesToTheNext) {
  RawListener dying(Socket());
  Browser browser(home_.path());
  const int conn = dying.Accept();
  ASSERT_GE(conn, 0);
  EXPECT_EQ(browser.Next(), kHubUp);

  // The hub stops reading but keeps its line open: the host learns of the
  // loss only when a write fails.
  dying.Stop();
  testkit::LineServer next(Socket());
  shutdown(conn, SHUT_RD);
  browser.Send(R"({"id":1})");
  browser.Send(R"({"id":2})");
  EXPECT_EQ(browser.Next(), kHubDown);
  EXPECT_EQ(browser.Next(), kHubUp);
  testkit::LinePeer* peer = next.WaitPeer(0);
  ASSERT_NE(peer, nullptr);
  browser.Send(R"({"id":3})");
  EXPECT_EQ(peer->WaitLines(3),
            (Lines{R"({"id":1})", R"({"id":2})", R"({"id":3})"}));
  close(conn);
  browser.CloseInput();
  EXPECT_TRUE(ExitedZero(browser.Exit()));
}

TEST_F(NativeTest, QueueCutOffByADyingHubGoesToTheNext) {
  Browser browser(home_.path());
  // Larger than a socket buffer: its write is still going on when the hub
  // dies.
  const std::string big = "\"" + std::string(4 << 20, 'x') + "\"";
  browser.Send(big);
  browser.Send(R"({"id":2})");

  RawListener dying(Socket());
  const int conn = dying.Accept();
  ASSERT_GE(conn, 0);
  dying.Stop();
  testkit::LineServer next(Socket());
  close(conn);

  // The hub that died never counted as up.
  EXPECT_EQ(browser.Next(), kHubUp);
  testkit::LinePeer* peer = next.WaitPeer(0);
  ASSERT_NE(peer, nullptr);
  const Lines got = peer->WaitLines(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), big.size());
  EXPECT_TRUE(got[0] == big);
  EXPECT_EQ(got[1], R"({"id":2})");
  browser.CloseInput();
  EXPECT_TRUE(ExitedZero(browser.Exit()));
}

// The id of the hub that holds the lock file of `home`; 0 when none does.
long long HubPid(const testkit::TempDir& home) {
  Result<std::string> text = ReadFile(home.Sub("hub.lock"));
  return text && !text->empty() ? std::stoll(*text) : 0;
}

// Whether process `pid` has ended (a zombie left for an init that may not
// reap counts as ended).
bool Ended(long long pid) {
  if (kill(static_cast<pid_t>(pid), 0) != 0) return true;
  Result<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && stat->substr(paren + 2, 1) == "Z";
}

std::string PickFrame(int id, std::string_view name) {
  return js::Stringify(
      js::NewObject("id", id, "op", "pick", "data",
                    js::NewObject("tag", "button", "name", name, "selector",
                                  "#" + std::string(name), "url",
                                  "http://localhost:3000/", "title", "Shop")));
}

// In a home kst may not use no hub can run, and the extension would only
// look disconnected: its first frame says why, and nothing is made there.
// (That it is said once, not at every attempt, is HubLinkTest's.)
TEST(NativeRefusedHomeTest, TheExtensionIsToldWhy) {
  testkit::TempDir tmp;
  const std::string open = tmp.Sub("open");
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const std::string home = open + "/kestrine";
  Browser browser(home);
  browser.Send(R"({"id":1,"op":"hello","role":"browser"})");
  EXPECT_EQ(browser.Next(),
            js::Stringify(js::NewObject(
                "type", "hub_down", "error",
                "every user may write to " + open +
                    " (mode 0777) and so replace the kestrine home " + home +
                    " inside it: refusing to use it; run chmod o-w " + open +
                    ", or use another home outside " + open +
                    ": KESTRINE_HOME=<a folder only you may write> in your "
                    "login profile, where your agents see it too, and kst "
                    "install with it for the browser")));
  browser.CloseInput();
  EXPECT_TRUE(ExitedZero(browser.Exit()));
  EXPECT_EQ(browser.Err(), "");
  EXPECT_FALSE(std::filesystem::exists(home));
}

TEST(NativeRealHubTest, OutlivesItsHub) {
  testkit::TempDir home;
  const std::string clipboard = home.Sub("clipboard.txt");
  const std::string shots = home.Sub("shots");
  Browser browser(home.path(), {{"KESTRINE_CLIPBOARD_FILE", clipboard}});
  auto clip = [&] {
    Result<std::string> text = ReadFile(clipboard);
    return text ? *text : "(none)";
  };

  // Nobody listens: the host starts the hub.
  ASSERT_EQ(browser.Next(), kHubUp);
  browser.Send(R"({"id":1,"op":"hello","role":"browser"})");
  browser.Send(PickFrame(2, "first"));
  EXPECT_TRUE(js::Get(browser.Reply(1), "result").IsObject());
  // With no agent session the pick goes to the clipboard.
  const js::Value picked = browser.Reply(2);
  EXPECT_EQ(js::Get(picked, "result", "id"), js::Value("kst_1"))
      << js::Stringify(picked);
  EXPECT_EQ(js::Get(picked, "result", "label"), js::Value("Clipboard"));
  EXPECT_EQ(clip(), "[element #1](" + shots + "/kst_1.md)");

  const long long first = HubPid(home);
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(static_cast<pid_t>(first), SIGTERM), 0);
  ASSERT_TRUE(browser.Until(kHubDown));
  EXPECT_TRUE(testkit::WaitUntil([&] { return Ended(first); }));

  // Sent while the hub is down: they wait, and reach the hub the host
  // starts next in their order.
  browser.Send(R"({"id":3,"op":"hello","role":"browser"})");
  browser.Send(PickFrame(4, "second"));
  browser.Send(PickFrame(5, "third"));
  ASSERT_TRUE(browser.Until(kHubUp));
  const long long second = HubPid(home);
  EXPECT_NE(second, first);
  EXPECT_TRUE(js::Get(browser.Reply(3), "result").IsObject());
  // A new hub numbers its picks afresh.
  EXPECT_EQ(js::Get(browser.Reply(4), "result", "id"), js::Value("kst_1"));
  const js::Value third = browser.Reply(5);
  EXPECT_EQ(js::Get(third, "result", "id"), js::Value("kst_2"));
  // The new hub starts a clipboard stack of its own, and the next pick
  // grows it while the clipboard still holds its text.
  EXPECT_EQ(js::Get(third, "result", "label"), js::Value("Clipboard (2)"))
      << js::Stringify(third);
  EXPECT_EQ(clip(), "[element #1](" + shots + "/kst_1.md)\n[element #2](" +
                        shots + "/kst_2.md)");

  browser.CloseInput();
  EXPECT_TRUE(ExitedZero(browser.Exit()));
  if (second > 0) {
    kill(static_cast<pid_t>(second), SIGTERM);
    EXPECT_TRUE(testkit::WaitUntil([&] { return Ended(second); }));
  }
}

}  // namespace
}  // namespace kst::native
