#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/coded.h"
#include "hub/socket.h"
#include "hub/test_hub.h"
#include "js/json.h"

namespace kst::hub {
namespace {

using std::chrono::milliseconds;
using testkit::LineClient;

// Ops for the tests: echo answers the request itself, nothing answers
// undefined, fail answers a coded error, boom throws, later is an op not
// built yet.
OpTable TestOps() {
  return {
      {"echo",
       [](Hub&, const ConnRef&, const js::Object& m) -> Result<js::Value> {
         return m;
       }},
      {"nothing",
       [](Hub&, const ConnRef&, const js::Object&) -> Result<js::Value> {
         return {};
       }},
      {"fail",
       [](Hub&, const ConnRef&, const js::Object& m) -> Result<js::Value> {
         return Fail(
             CodedError("it failed", js::Str(m.Get("code")), m.Get("data")));
       }},
      {"boom",
       [](Hub&, const ConnRef&, const js::Object&) -> Result<js::Value> {
         throw std::runtime_error("handler fault");
       }},
      {"later", NotAvailable("later")},
  };
}

// A line the hub answers with silence is followed by a request whose
// answer must then be the next line.
constexpr std::string_view kProbe = R"({"id":"probe","op":"nothing"})";
constexpr std::string_view kProbeReply = R"({"replyTo":"probe"})";

TEST(DispatchTest, RepliesToEachKindOfLine) {
  TestHub t(TestOps());
  auto client = t.Connect();
  const std::string deep_ok =
      std::string(js::kMaxDepth, '[') + std::string(js::kMaxDepth, ']');
  const std::string too_deep =
      std::string(js::kMaxDepth + 1, '[') + std::string(js::kMaxDepth + 1, ']');
  // An id as deep as the reader takes inside the message, echoed back.
  const std::string deep_id =
      std::string(js::kMaxDepth - 1, '[') + std::string(js::kMaxDepth - 1, ']');
  const std::string long_line =
      R"({"id":9,"op":"nosuch","pad":")" + std::string(8 << 20, 'x') + R"("})";
  struct Case {
    std::string line;
    std::string want;  // empty: no answer at all
  };
  const Case cases[] = {
      {R"({"id":1,"op":"nosuch"})",
       R"({"replyTo":1,"error":"unknown op nosuch"})"},
      {R"({"op":"nosuch"})", R"({"error":"unknown op nosuch"})"},
      {R"({"id":{"a":[1]},"op":"nosuch"})",
       R"({"replyTo":{"a":[1]},"error":"unknown op nosuch"})"},
      {R"({"id":2,"op":"nothing"})", R"({"replyTo":2})"},
      {R"({"id":3,"op":"sessions"})", R"({"replyTo":3,"result":[]})"},
      {R"({"id":4,"op":"ensure","pid":0})", R"({"replyTo":4,"result":null})"},
      {R"({"id":5,"op":"later"})",
       R"({"replyTo":5,"error":"later is not available yet"})"},
      {R"({"id":6,"op":"fail","code":"signed_out","data":{"k":1}})",
       R"({"replyTo":6,"error":"it failed","code":"signed_out","data":{"k":1}})"},
      {R"({"id":7,"op":"fail","code":"NETWORK","data":0})",
       R"({"replyTo":7,"error":"it failed"})"},
      // Every handler sees the clipboard under its one name, in place.
      {R"({"id":8,"op":"echo","session":"clipboard-hosted","x":1})",
       R"({"replyTo":8,"result":{"id":8,"op":"echo","session":"clipboard","x":1}})"},
      // Not an object: the op "undefined".
      {"[1,2]", R"({"error":"unknown op undefined"})"},
      {"42", R"({"error":"unknown op undefined"})"},
      {R"("text")", R"({"error":"unknown op undefined"})"},
      {deep_ok, R"({"error":"unknown op undefined"})"},
      {R"({"id":)" + deep_id + R"(,"op":"nosuch"})",
       R"({"replyTo":)" + deep_id + R"(,"error":"unknown op nosuch"})"},
      {long_line, R"({"replyTo":9,"error":"unknown op nosuch"})"},
      // Not JSON: silence.
      {"{oops", ""},
      {"", ""},
      {too_deep, ""},
      // An answer to a command that was never sent is a request.
      {R"({"replyTo":"c9","result":1})", R"({"error":"unknown op undefined"})"},
  };
  for (const Case& c : cases) {
    client->Send(c.line);
    const std::string what = c.line.substr(0, 60);
    if (c.want.empty()) {
      client->Send(kProbe);
      EXPECT_EQ(client->ReadLine(), kProbeReply) << what;
    } else {
      EXPECT_EQ(client->ReadLine(), c.want) << what;
    }
  }
  // A last piece without a line feed is dropped when the input ends.
  client->SendRaw(R"({"id":10,"op":"nosuch"})");
  client->CloseWrite();
  EXPECT_EQ(client->ReadLine(), std::nullopt);
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_TRUE(t.log().Lines("hub error").empty()) << t.log().Text();
}

TEST(DispatchTest, AHandlerFaultIsAnErrorReply) {
  TestHub t(TestOps());
  auto client = t.Connect();
  client->Send(R"({"id":1,"op":"boom"})");
  EXPECT_EQ(client->ReadLine(), R"({"replyTo":1,"error":"handler fault"})");
  const auto lines = t.log().Lines("hub error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" hub error boom handler fault")) << lines[0];
  // The hub goes on serving.
  client->Send(R"({"id":2,"op":"nothing"})");
  EXPECT_EQ(client->ReadLine(), R"({"replyTo":2})");
}

TEST(DispatchTest, ABlockedRequestLetsTheNextOneStart) {
  // The two lines come in writes of their own, or in one, so that the
  // second is read ahead while the first one's task runs.
  for (bool one_write : {false, true}) {
    SCOPED_TRACE(one_write ? "one write" : "two writes");
    task::Future release;
    OpTable ops = TestOps();
    ops["hold"] = [release](Hub& hub, const ConnRef&,
                            const js::Object&) -> Result<js::Value> {
      hub.AssertHeld();
      return hub.rt.Wait(release);
    };
    TestHub t(std::move(ops));
    auto client = t.Connect();
    if (one_write) {
      client->SendRaw(
          "{\"id\":1,\"op\":\"hold\"}\n{\"id\":2,\"op\":\"nothing\"}\n");
    } else {
      client->Send(R"({"id":1,"op":"hold"})");
      client->Send(R"({"id":2,"op":"nothing"})");
    }
    EXPECT_EQ(client->ReadLine(), R"({"replyTo":2})");
    release.Settle(js::Value("done"));
    EXPECT_EQ(client->ReadLine(), R"({"replyTo":1,"result":"done"})");
    // The connection reads on, from whichever thread now reads it.
    client->Send(R"({"id":3,"op":"nothing"})");
    EXPECT_EQ(client->ReadLine(), R"({"replyTo":3})");
  }
}

// A connection of the test hub made over a socketpair, with a peer key.
std::unique_ptr<LineClient> LinkedConnection(TestHub& t,
                                             const std::string& peer_key,
                                             ConnRef* conn) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::abort();
  }
  t.Task([&] {
    t.hub().AssertHeld();
    *conn =
        t.hub().OnConnection(std::make_shared<SocketStream>(fds[0]), peer_key);
  });
  return LineClient::FromFd(fds[1]);
}

TEST(DispatchTest, LinkedConnectionsSendOnlyWhatTheyMay) {
  TestHub t(TestOps());
  ConnRef link;
  auto client = LinkedConnection(t, "l:mini", &link);
  client->Send(R"({"id":1,"op":"status"})");
  EXPECT_EQ(client->ReadLine(),
            R"({"replyTo":1,"error":"status isn't open to linked machines"})");
  client->Send(R"({"id":2,"op":"hello","role":"browser"})");
  EXPECT_EQ(client->ReadLine(),
            R"({"replyTo":2,"error":"hello isn't open to linked machines"})");
  // A hello as a peer passes the gate; its first tab list follows.
  client->Send(R"({"id":3,"op":"hello","role":"peer"})");
  EXPECT_EQ(client->ReadLine(), R"({"replyTo":3,"result":{"linked":true}})");
  EXPECT_EQ(client->ReadLine(), R"({"type":"tabs","tabs":[]})");

  client->Send(R"({"id":4,"op":"peer_sessions"})");
  EXPECT_EQ(client->ReadLine(), R"({"replyTo":4,"result":true})");
  client->Send(R"({"id":5,"op":"hello","role":"peer"})");
  EXPECT_EQ(client->ReadLine(),
            R"({"replyTo":5,"error":"hello isn't open to linked machines"})");
  client->Send(R"({"op":"nosuch"})");
  EXPECT_EQ(client->ReadLine(),
            R"({"error":"nosuch isn't open to linked machines"})");

  // A local connection may send a peer's op without any hello (and its
  // handler refuses it).
  auto local = t.Connect();
  local->Send(R"({"id":6,"op":"peer_cmd"})");
  EXPECT_EQ(local->ReadLine(),
            R"({"replyTo":6,"error":"peer_cmd is for linked hubs"})");
}

TEST(DispatchTest, AnswersSettlePendingCommands) {
  TestHub t(TestOps());
  ConnRef peer_a, peer_b;
  auto a = LinkedConnection(t, "d:a", &peer_a);
  auto b = LinkedConnection(t, "d:b", &peer_b);
  auto local1 = t.Connect();
  auto local2 = t.Connect();
  local1->Send(kProbe);
  local2->Send(kProbe);
  ASSERT_EQ(local1->ReadLine(), kProbeReply);
  ASSERT_EQ(local2->ReadLine(), kProbeReply);

  // Pending commands c1 and c2 on local1, c3 and c4 on peer a.
  task::Future f[5];
  t.Task([&] {
    t.hub().AssertHeld();
    ConnRef l1 = t.hub().conns[2];
    ConnRef to[5] = {nullptr, l1, l1, peer_a, peer_a};
    for (int i = 1; i <= 4; ++i) {
      auto [id, asked] = t.hub().commands.pending.Ask(
          t.hub(), to[i], std::chrono::hours(1), Fail("not answered"));
      ASSERT_EQ(id, "c" + std::to_string(i));
      f[i] = asked;
    }
  });

  struct Case {
    LineClient* from;
    std::string line;
    std::string want_reply;  // empty: taken as the answer
  };
  const std::string as_request = R"({"error":"unknown op undefined"})";
  const Case cases[] = {
      // Between local connections, any one may answer.
      {local2.get(), R"({"replyTo":"c1","result":{"ok":1}})", ""},
      // Answered once; a second answer is a request.
      {local2.get(), R"({"replyTo":"c1","result":2})", as_request},
      {local1.get(), R"({"replyTo":"c2","error":"no tab"})", ""},
      // Over links, only the connection the command went to.
      {b.get(), R"({"replyTo":"c3","result":3})",
       R"({"error":"undefined isn't open to linked machines"})"},
      {local1.get(), R"({"replyTo":"c3","result":3})", as_request},
      {a.get(), R"({"replyTo":"c3"})", ""},
  };
  for (const Case& c : cases) {
    c.from->Send(c.line);
    c.from->Send(kProbe);
    if (!c.want_reply.empty()) {
      EXPECT_EQ(c.from->ReadLine(), c.want_reply);
    }
    if (c.from == a.get() || c.from == b.get()) {
      // The probe is refused on links; its refusal is the next line.
      EXPECT_EQ(
          c.from->ReadLine(),
          R"({"replyTo":"probe","error":"nothing isn't open to linked machines"})");
    } else {
      EXPECT_EQ(c.from->ReadLine(), kProbeReply) << c.line;
    }
  }
  t.Task([&] {
    t.hub().AssertHeld();
    EXPECT_EQ(js::Stringify(*t.hub().rt.Wait(f[1])), R"({"ok":1})");
    Result<js::Value> no_tab = t.hub().rt.Wait(f[2]);
    ASSERT_FALSE(no_tab.has_value());
    EXPECT_EQ(no_tab.error().message(), "no tab");
    EXPECT_EQ(CodeOf(no_tab.error()), nullptr);
    EXPECT_TRUE(t.hub().rt.Wait(f[3])->IsUndefined());
    EXPECT_FALSE(f[4].Settled());
    EXPECT_EQ(t.hub().commands.pending.size(), 1u);
  });
}

}  // namespace
}  // namespace kst::hub
