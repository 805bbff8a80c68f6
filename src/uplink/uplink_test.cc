#include "uplink/uplink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hubclient/lines.h"
#include "hubclient/stream.h"
#include "js/json.h"
#include "testkit/line_client.h"
#include "testkit/line_server.h"
#include "testkit/testkit.h"

namespace kst::uplink {
namespace {

TEST(UplinkTest, Older) {
  struct Row {
    std::string a, b;
    bool older;
  };
  const Row rows[] = {
      {"1.2.0", "1.2", false},        // a missing part counts as 0
      {"1.2.3-beta", "1.2.3", true},  // so does one that is no number
      {"", "0.1", true},
      {"2", "1.9.9", false},
      {"1.2", "1.10", true},
      {"1.10", "1.2", false},
      {"0.2.15", "0.2.15", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Older(r.a, r.b), r.older) << r.a << " < " << r.b;
  }
}

TEST(UplinkTest, StripDropsTypeAndCommandId) {
  const js::Value push =
      *js::Parse(R"({"type":"cmd","cmdId":"c4","cmd":"pick","session":"s_1"})");
  EXPECT_EQ(js::Stringify(js::Value(Strip(push))),
            R"({"cmd":"pick","session":"s_1"})");
  EXPECT_FALSE(Strip(js::Value(3)));
}

TEST(UplinkTest, AnUpstreamThatPredatesLinksIsRefused) {
  // The hello names this machine's device, made in this home.
  testkit::TempDir home;
  testkit::ScopedEnv env("KESTRINE_HOME", home.path());
  for (const std::string reply : {"{}", R"({"linked":false})"}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto upstream = testkit::LineClient::FromFd(fds[1]);
    Status ran;
    std::thread link([&] {
      ran = uplink::Run(std::make_shared<hubclient::UnixStream>(fds[0]), "box");
    });
    const js::Value hello = upstream->ReadValue();
    EXPECT_EQ(js::Get(hello, "op"), "hello");
    EXPECT_EQ(js::Get(hello, "role"), "peer");
    EXPECT_EQ(js::Get(hello, "host"), "box");
    EXPECT_TRUE(js::Str(js::Get(hello, "device")).starts_with("dev_"));
    upstream->Send(R"({"replyTo":1,"result":)" + reply + "}");
    link.join();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(),
              "the upstream kestrine hub predates links");
    // The stream was closed: the upstream reads its end.
    EXPECT_TRUE(upstream->WaitClosed());
  }
}

TEST(UplinkTest, AnUpstreamLineWithoutEndEndsTheLinkWithItsReason) {
  testkit::TempDir home;
  testkit::ScopedEnv env("KESTRINE_HOME", home.path());
  testkit::LineServer local(
      home.Sub("hub.sock"), testkit::Replier([](const js::Object&) {
        return js::NewObject("result", js::NewObject("sessions", js::Array{}));
      }));
  // A bound of its own, as the shared one would take 64 MiB to pass.
  constexpr size_t kBound = 4096;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto upstream = testkit::LineClient::FromFd(fds[1]);
  Status ran;
  std::thread link([&] {
    ran = uplink::RunBounded(std::make_shared<hubclient::UnixStream>(fds[0]),
                             "box", kBound);
  });
  EXPECT_EQ(js::Get(upstream->ReadValue(), "op"), "hello");
  upstream->Send(R"({"replyTo":1,"result":{"linked":true}})");
  testkit::LinePeer* down = local.WaitPeer(0);
  ASSERT_NE(down, nullptr);
  ASSERT_EQ(down->WaitLines(1).size(), 1u);

  // One byte past the bound, and no line feed.
  upstream->SendRaw(std::string(kBound + 1, 'x'));
  // The link ends: the local hub's connection goes too. Only then does
  // this stand-in hub close its side, as a real one does: closed earlier,
  // the link would connect again to a peer that never closes.
  ASSERT_TRUE(down->WaitEnd());
  down->CloseWrite();
  link.join();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(),
            "the upstream kestrine hub sent a line longer than 4096 bytes");
  EXPECT_TRUE(upstream->WaitClosed());
}

// The local hub, a fake that reports the version 1.2 to an uplink of
// 1.10, and the upstream over a socketpair: what passes between them.
TEST(UplinkTest, AnOlderLocalHubStopsOnceAndMessagesPassBothWays) {
  testkit::TempDir home;
  testkit::ScopedEnv env("KESTRINE_HOME", home.path());
  SetVersion("1.10");
  const testkit::LineServer::Handler answer =
      testkit::Replier([](const js::Object& request) {
        const std::string op = js::Str(request.Get("op"));
        if (op == "hello") {
          return js::NewObject("result", js::NewObject("sessions", js::Array{},
                                                       "version", "1.2"));
        }
        if (op == "pick") {
          return js::NewObject("result", js::NewObject("id", "kst_1"));
        }
        return js::NewObject("result", true);
      });
  // A hub asked to shut down answers, then goes.
  testkit::LineServer local(home.Sub("hub.sock"), [&](testkit::LinePeer& peer,
                                                      const std::string& line) {
    answer(peer, line);
    if (js::Get(*js::Parse(line), "op") == "shutdown") peer.CloseWrite();
  });
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto upstream = testkit::LineClient::FromFd(fds[1]);
  Status ran;
  std::thread link([&] {
    ran = uplink::Run(std::make_shared<hubclient::UnixStream>(fds[0]), "box");
  });
  EXPECT_EQ(js::Get(upstream->ReadValue(), "op"), "hello");
  upstream->Send(R"({"replyTo":1,"result":{"linked":true}})");

  // Asked to stop once; the next hub, still older, is kept.
  testkit::LinePeer* second = local.WaitPeer(1);
  ASSERT_NE(second, nullptr);
  const std::vector<std::string> first_lines = local.WaitPeer(0)->WaitLines(2);
  ASSERT_EQ(first_lines.size(), 2u);
  EXPECT_EQ(
      first_lines[0],
      R"({"id":1,"op":"hello","role":"browser","uplink":true,"tabs":[]})");
  EXPECT_EQ(first_lines[1], R"({"id":2,"op":"shutdown"})");
  EXPECT_EQ(
      second->WaitLines(1).at(0),
      R"({"id":1,"op":"hello","role":"browser","uplink":true,"tabs":[]})");

  // Whether the kept hub has been sent a line containing `text`.
  const auto sent_down = [&](const std::string& text) {
    return testkit::WaitUntil([&] {
      for (const std::string& line :
           second->WaitLines(0, std::chrono::milliseconds(0))) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  };
  // Once the uplink holds that connection (its hello answered), the tabs
  // from upstream reach it.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    upstream->Send(R"({"type":"tabs","tabs":[{"tabId":3}]})");
    return testkit::WaitUntil(
        [&] {
          return second->WaitLines(0, std::chrono::milliseconds(0)).size() > 1;
        },
        std::chrono::milliseconds(100));
  }));
  EXPECT_TRUE(sent_down(R"("op":"tabs_update","tabs":[{"tabId":3}]})"));
  upstream->Send(R"({"type":"tabs"})");
  EXPECT_TRUE(sent_down(R"("op":"tabs_update","tabs":[]})"));

  // Commands from upstream: pick and narration go down, others are refused.
  upstream->Send(R"({"type":"cmd","cmdId":"c1","cmd":"open","url":"x"})");
  EXPECT_EQ(js::Stringify(upstream->ReadUntil("replyTo", "c1")),
            R"({"replyTo":"c1","error":"unknown command open"})");
  upstream->Send(
      R"({"type":"cmd","cmdId":"c2","cmd":"pick","session":"s_1","data":{}})");
  EXPECT_EQ(js::Stringify(upstream->ReadUntil("replyTo", "c2")),
            R"({"replyTo":"c2","result":{"id":"kst_1"}})");
  EXPECT_TRUE(
      sent_down(R"("op":"pick","cmd":"pick","session":"s_1","data":{}})"));

  // The local hub's pushes go up; its browser command gets upstream's
  // answer.
  second->Send(R"({"type":"sessions","sessions":[{"id":"s_1"}]})");
  EXPECT_EQ(js::Stringify(upstream->ReadUntil("op", "peer_sessions")),
            R"({"id":2,"op":"peer_sessions","sessions":[{"id":"s_1"}]})");
  second->Send(
      R"({"type":"cmd","cmdId":"c9","cmd":"open","url":"u","session":"s_1"})");
  EXPECT_EQ(
      js::Stringify(upstream->ReadUntil("op", "peer_cmd")),
      R"({"id":3,"op":"peer_cmd","cmd":"open","url":"u","session":"s_1"})");
  upstream->Send(
      R"({"replyTo":3,"error":"browser extension is not connected"})");
  EXPECT_TRUE(sent_down(
      R"({"replyTo":"c9","error":"browser extension is not connected"})"));

  // The upstream's end ends the run and the local connection, which the
  // hub then closes as it does for any client that is done.
  upstream.reset();
  EXPECT_TRUE(second->WaitEnd());
  second->CloseWrite();
  link.join();
  EXPECT_TRUE(ran);
  SetVersion("");
}

// Commands waiting for answers, both ways, hold no thread of the uplink
// each, and one link keeps at most kMaxWaitingCommands of them waiting:
// past it a command is answered at once with the reason. The local hub
// is a fake that answers hello alone; the upstream answers nothing.
TEST(UplinkTest, CommandsWaitingForAnswersHoldNoThreadAndAreBounded) {
  testkit::TempDir home;
  testkit::ScopedEnv env("KESTRINE_HOME", home.path());
  testkit::LineServer local(home.Sub("hub.sock"), [](testkit::LinePeer& peer,
                                                     const std::string& line) {
    const js::Value request = *js::Parse(line);
    if (js::Get(request, "op") != js::Value("hello")) return;
    peer.SendValue(
        js::Value(js::NewObject("replyTo", js::Get(request, "id"), "result",
                                js::NewObject("sessions", js::Array{}))));
  });
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto upstream = testkit::LineClient::FromFd(fds[1]);
  Status ran;
  std::thread link([&] {
    ran = uplink::Run(std::make_shared<hubclient::UnixStream>(fds[0]), "box");
  });
  testkit::LinePeer* down = nullptr;
  // The upstream's end ends the run and the local connection, which the
  // hub then closes as it does for any client that is done; so too when
  // the test stops half-way.
  const auto end_link = [&] {
    if (!link.joinable()) return;
    upstream.reset();
    if (down != nullptr) {
      EXPECT_TRUE(down->WaitEnd(testkit::kSoon));
      down->CloseWrite();
    }
    link.join();
  };
  struct AtEnd {
    const std::function<void()> fn;
    ~AtEnd() { fn(); }
  } at_end{end_link};
  EXPECT_EQ(js::Get(upstream->ReadValue(), "op"), "hello");
  upstream->Send(R"({"replyTo":1,"result":{"linked":true}})");
  down = local.WaitPeer(0);
  ASSERT_NE(down, nullptr);
  // Lines the local hub got that hold `text`.
  const auto down_with = [&](const std::string& text) {
    std::vector<js::Value> out;
    for (const std::string& line :
         down->WaitLines(0, std::chrono::milliseconds(0))) {
      if (line.find(text) != std::string::npos) out.push_back(*js::Parse(line));
    }
    return out;
  };
  // Held once the tabs from upstream reach the local hub.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    upstream->Send(R"({"type":"tabs","tabs":[]})");
    return testkit::WaitUntil([&] { return !down_with("tabs_update").empty(); },
                              std::chrono::milliseconds(100));
  }));

  const std::string refusal =
      "this link has 64 commands waiting for answers already; try again once "
      "they are answered";
  // The answers upstream gets, by cmdId, up to that of a command `last`
  // that the uplink answers at once, unknown to it: the commands sent
  // before it have all been handled by then, in order.
  const auto answers_up_to = [&](const std::string& last) {
    upstream->Send(R"({"type":"cmd","cmdId":")" + last + R"(","cmd":"open"})");
    std::map<std::string, js::Value> got;
    for (;;) {
      const js::Value v = upstream->ReadValue(testkit::kSoon);
      if (v.IsUndefined()) {
        ADD_FAILURE() << "no answer to " << last;
        break;
      }
      const std::string to = js::Str(js::Get(v, "replyTo"));
      if (to == last) break;
      if (!to.empty()) got[to] = v;
    }
    return got;
  };

  const int before = testkit::ThreadCount();
  constexpr int kSent = 500;
  for (int i = 0; i < kSent; ++i) {
    upstream->Send(R"({"type":"cmd","cmdId":"u)" + std::to_string(i) +
                   R"(","cmd":"pick","session":"clipboard","data":{}})");
  }
  // The first 64 go down and wait; the rest are refused at once.
  std::map<std::string, js::Value> refused = answers_up_to("end");
  ASSERT_EQ(refused.size(), size_t{kSent - kMaxWaitingCommands});
  for (const auto& [id, answer] : refused) {
    EXPECT_GE(std::stoi(id.substr(1)), kMaxWaitingCommands) << id;
    EXPECT_EQ(js::Get(answer, "error"), js::Value(refusal));
  }
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        return down_with(R"("op":"pick")").size() ==
               size_t{kMaxWaitingCommands};
      },
      testkit::kSoon));
  EXPECT_LE(testkit::ThreadCount() - before, 4);

  // An answer gives its place back: it goes up, and the next pick goes
  // down rather than being refused.
  const js::Value first = down_with(R"("op":"pick")").front();
  down->SendValue(
      js::Value(js::NewObject("replyTo", js::Get(first, "id"), "result",
                              js::NewObject("id", "kst_1"))));
  EXPECT_EQ(js::Stringify(upstream->ReadUntil("replyTo", "u0")),
            R"({"replyTo":"u0","result":{"id":"kst_1"}})");
  upstream->Send(
      R"({"type":"cmd","cmdId":"next","cmd":"pick","session":"clipboard"})");
  EXPECT_FALSE(answers_up_to("end2").contains("next"))
      << "an answer gave no place back";
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        return down_with(R"("op":"pick")").size() ==
               size_t{kMaxWaitingCommands} + 1;
      },
      testkit::kSoon));

  // The same the other way: the local hub's commands to the browser
  // upstream, which answers none. Once the last, refused like the rest
  // past the first 64, is answered, and once the local hub's sessions,
  // sent after it, go up, all of them have been handled.
  for (int i = 0; i <= kSent; ++i) {
    down->Send(R"({"type":"cmd","cmdId":"d)" + std::to_string(i) +
               R"(","cmd":"snapshot","tabId":5})");
  }
  down->Send(R"({"type":"sessions","sessions":[]})");
  size_t asked = 0;
  for (;;) {
    const js::Value v = upstream->ReadValue(testkit::kSoon);
    if (v.IsUndefined()) {
      ADD_FAILURE() << "the local hub's sessions did not go up";
      break;
    }
    const js::Value op = js::Get(v, "op");
    if (op == js::Value("peer_sessions")) break;
    if (op == js::Value("peer_cmd")) ++asked;
  }
  EXPECT_EQ(asked, size_t{kMaxWaitingCommands});
  const std::string last = "d" + std::to_string(kSent);
  EXPECT_TRUE(testkit::WaitUntil(
      [&] { return !down_with(R"("replyTo":")" + last + '"').empty(); },
      testkit::kSoon))
      << "no answer to " << last;
  EXPECT_EQ(down_with("\"error\":\"" + refusal).size(),
            size_t{kSent + 1 - kMaxWaitingCommands});
  EXPECT_LE(testkit::ThreadCount() - before, 4);

  // The upstream's end answers what still waits for it with the link's
  // end, before the run ends.
  end_link();
  EXPECT_EQ(down_with(R"("error":"hub connection closed")").size(),
            size_t{kMaxWaitingCommands});
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kst::uplink
