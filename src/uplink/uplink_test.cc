#include "uplink/uplink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "js/json.h"
#include "hubclient/stream.h"
#include "testkit/line_client.h"
#include "testkit/testkit.h"

namespace kst::uplink {
namespace {

TEST(UplinkTest, Older) {
  struct Row {
    std::string a, b;
    bool older;
  };
  const Row rows[] = {
      {"1.2.0", "1.2", false},       // a missing part counts as 0
      {"1.2.3-beta", "1.2.3", true}, // so does one that is no number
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
  const js::Value push = *js::Parse(
      R"({"type":"cmd","cmdId":"c4","cmd":"pick","session":"s_1"})");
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

}  // namespace
}  // namespace kst::uplink
