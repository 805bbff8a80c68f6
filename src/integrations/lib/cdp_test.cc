#include "integrations/lib/cdp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "js/json.h"
#include "testkit/chromium.h"
#include "testkit/http_server.h"
#include "testkit/testkit.h"
#include "testkit/ws_server.h"

namespace kst::integrations::lib {
namespace {

using namespace std::chrono_literals;
using testkit::ServerFrame;
using testkit::WsPeer;
using testkit::WsServer;

std::string Text(const Result<std::string>& r) {
  return r ? *r : "error: " + r.error().message();
}

// A debugger endpoint that answers by method name:
//   empty: a reply with no result; result: {"x": 1}; echo: the params;
//   fail: an error with a message and details; bare: an error with
//   neither; strid: a reply whose id is a JSON string; never: no reply
//   until the next request, which first gets the late one; eval: the
//   params' expression, taken as the JSON text of the whole result; raw:
//   the params' line sent as it is, as the only reply.
// Every request is preceded by an event, as a real endpoint sends them.
class FakeDebugger {
 public:
  FakeDebugger()
      : server_(false, [this](WsPeer& peer, const WsServer::Request& req) {
          peer.Upgrade(req.head);
          Serve(peer);
        }) {}

  std::string Url() const { return server_.Url("/devtools/page/1"); }
  std::vector<js::Value> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Makes the server end the connection once `n` requests have come.
  void CloseAfter(int n) { close_after_ = n; }

 private:
  void Serve(WsPeer& peer) {
    std::string late;
    while (std::optional<std::string> m = peer.ReadMessage()) {
      js::Value req = js::Parse(*m).value();
      int count;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        count = static_cast<int>(requests_.size());
      }
      const js::Value id = js::Get(req, "id");
      const std::string method = js::Get(req, "method").AsString();
      js::Object reply = js::NewObject("id", id);
      if (method == "result") {
        reply.Set("result", js::NewObject("x", 1));
      } else if (method == "echo") {
        reply.Set("result", js::Get(req, "params"));
      } else if (method == "fail") {
        reply.Set("error",
                  js::NewObject("code", -32000, "message", "nope", "data",
                                js::NewObject("details", "deeper")));
      } else if (method == "bare") {
        reply.Set("error", js::NewObject("code", 1));
      } else if (method == "strid") {
        reply = js::NewObject("id", js::Str(id), "result", true);
      } else if (method == "Runtime.evaluate") {
        reply.Set(
            "result",
            js::Parse(js::Get(req, "params", "expression").AsString()).value());
      }
      peer.Send(ServerFrame(1, R"({"method":"Page.frameNavigated",)"
                               R"("params":{"id":1}})"));
      if (!late.empty()) peer.Send(ServerFrame(1, std::exchange(late, "")));
      if (method == "never") {
        late = js::Stringify(js::NewObject("id", id, "result", "late"));
      } else if (method == "raw") {
        peer.Send(ServerFrame(1, js::Get(req, "params", "line").AsString()));
      } else if (method != "hang") {
        peer.Send(ServerFrame(1, js::Stringify(reply)));
      }
      if (count == close_after_) {
        peer.Send(testkit::CloseFrame(1000, "bye"));
        peer.Drain();
        return;
      }
    }
  }

  WsServer server_;
  std::atomic<int> close_after_ = 0;
  std::mutex mu_;
  std::vector<js::Value> requests_;
};

TEST(SessionTest, RepliesInBothDialects) {
  for (const bool jsonrpc : {false, true}) {
    SCOPED_TRACE(jsonrpc ? "json-rpc" : "cdp");
    const std::string what = jsonrpc ? "vm service" : "cdp";
    FakeDebugger debugger;
    auto s = Session::Dial(debugger.Url(), "", 5s, jsonrpc, what);
    ASSERT_TRUE(s) << s.error().message();
    struct Case {
      std::string method;
      js::Value params;
      std::string want;
    };
    const Case cases[] = {
        {"empty", js::Value(), "{}"},
        {"result", js::Value(), R"({"x":1})"},
        {"echo", js::NewObject("a", js::Array{1, "b"}), R"({"a":[1,"b"]})"},
        {"echo", js::null, "{}"},
        {"fail", js::Value(), jsonrpc ? "error: deeper" : "error: nope"},
        {"bare", js::Value(), "error: " + what + " error"},
        {"strid", js::Value(), "true"},
        {"never", js::Value(), "error: never timed out"},
        // The late reply to "never" comes first and is dropped.
        {"result", js::Value(), R"({"x":1})"},
    };
    for (const auto& c : cases) {
      const auto limit = c.method == "never" ? 300ms : 5s;
      EXPECT_EQ(Text((*s)->Call(c.method, c.params, limit)), c.want)
          << c.method;
    }
    // What went out: numbered from 1, in the dialect's shape.
    const std::vector<js::Value> sent = debugger.Requests();
    ASSERT_EQ(sent.size(), std::size(cases));
    EXPECT_EQ(js::Stringify(sent[0]),
              jsonrpc ? R"({"jsonrpc":"2.0","id":"1","method":"empty",)"
                        R"("params":{}})"
                      : R"({"id":1,"method":"empty","params":{}})");
    EXPECT_EQ(js::Stringify(js::Get(sent.back(), "id")),
              jsonrpc ? R"("9")" : "9");
  }
}

// A reply answers a call when its id reads, as written, as the call's
// number (quotes aside); a number that only equals it does not.
TEST(SessionTest, RepliesAreMatchedByTheIdAsWritten) {
  struct Case {
    std::string line;  // the reply to call 1
    bool answers;
  };
  const Case cases[] = {
      {R"({"id":1,"result":"ok"})", true},
      {R"({ "id" : 1 , "result":"ok"})", true},
      {R"({"id":"1","result":"ok"})", true},
      {R"({"nested":{"id":2,"s":"}"},"id":1,"result":"ok"})", true},
      {R"({"id":1.0,"result":"ok"})", false},
      {R"({"id":1e0,"result":"ok"})", false},
      {R"({"result":"ok","id":10e-1})", false},
      {R"({"id":"1.0","result":"ok"})", false},
      {R"({"id":2,"result":"ok","nested":{"id":1}})", false},
  };
  for (const bool jsonrpc : {false, true}) {
    for (const Case& c : cases) {
      FakeDebugger debugger;
      auto s = Session::Dial(debugger.Url(), "", 5s, jsonrpc, "cdp");
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(Text((*s)->Call("raw", js::NewObject("line", c.line),
                                c.answers ? 5s : 300ms)),
                c.answers ? R"("ok")" : "error: raw timed out")
          << c.line << (jsonrpc ? " (json-rpc)" : " (cdp)");
    }
  }
}

TEST(SessionTest, ConnectionLossFailsEveryCaller) {
  FakeDebugger debugger;
  debugger.CloseAfter(2);
  auto s = Session::Dial(debugger.Url(), "", 5s, false, "cdp");
  ASSERT_TRUE(s) << s.error().message();
  Session* session = s->get();
  // Two callers wait on replies that never come; the second request makes
  // the server close the socket.
  auto first = std::async(std::launch::async,
                          [&] { return session->Call("hang", {}, 20s); });
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return debugger.Requests().size() == 1; }));
  auto second = std::async(std::launch::async,
                           [&] { return session->Call("hang", {}, 20s); });
  EXPECT_EQ(Text(first.get()), "error: cdp socket closed");
  EXPECT_EQ(Text(second.get()), "error: cdp socket closed");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Text(session->Call("result", {}, 20s)), "error: cdp socket closed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Closing from this side does the same, and a session is closed twice
  // harmlessly.
  FakeDebugger other;
  auto t = Session::Dial(other.Url(), "", 5s, true, "vm service");
  ASSERT_TRUE(t);
  auto waiting = std::async(std::launch::async,
                            [&] { return (*t)->Call("hang", {}, 20s); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return other.Requests().size() == 1; }));
  (*t)->Close();
  EXPECT_EQ(Text(waiting.get()), "error: vm service socket closed");
  (*t)->Close();
}

TEST(SessionTest, WaitClosedSeesEitherEndLeave) {
  // The far end leaves after answering.
  FakeDebugger leaving;
  leaving.CloseAfter(1);
  auto s = Session::Dial(leaving.Url(), "", 5s, false, "cdp");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(Text((*s)->Call("result", {}, 20s)), R"({"x":1})");
  EXPECT_TRUE((*s)->WaitClosed(20s));

  // One that stays: the wait gives up at its limit, and ends once this
  // side closes.
  FakeDebugger staying;
  auto t = Session::Dial(staying.Url(), "", 5s, false, "cdp");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(Text((*t)->Call("result", {}, 20s)), R"({"x":1})");
  EXPECT_FALSE((*t)->WaitClosed(50ms));
  (*t)->Close();
  EXPECT_TRUE((*t)->WaitClosed(20s));
}

TEST(SessionTest, DialFailures) {
  // A listener that never answers the handshake.
  const int quiet = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(quiet, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(quiet, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(quiet, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string quiet_url =
      "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  testkit::HttpServer refuses_upgrade;  // answers 404 to everything

  // Only the quiet listener waits out its time-out; the others fail at
  // once, whatever the limit, so theirs leaves a loaded machine its time.
  struct Case {
    std::string url;
    std::string what;
    std::chrono::milliseconds timeout;
    std::string want;
  };
  const Case cases[] = {
      {quiet_url, "cdp", 300ms, "cdp connect timed out"},
      {refuses_upgrade.url() + "/devtools", "cdp", 20s, "cdp socket error"},
      {testkit::RefusingUrl(), "vm service", 20s, "vm service socket error"},
      {"ftp://127.0.0.1/", "cdp", 20s, "cdp socket error"},
  };
  for (const auto& c : cases) {
    auto s = Session::Dial(c.url, "", c.timeout, false, c.what);
    ASSERT_FALSE(s) << c.url;
    EXPECT_EQ(s.error().message(), c.want) << c.url;
  }
  close(quiet);
}

TEST(SessionTest, EvaluateReadsValuesAndExceptions) {
  FakeDebugger debugger;
  auto s = Session::Dial(debugger.Url(), "", 5s, false, "cdp");
  ASSERT_TRUE(s);
  struct Case {
    std::string result;  // the whole result the endpoint answers
    std::string want;
  };
  const Case cases[] = {
      {R"({"result":{"type":"number","value":2}})", "2"},
      {R"({"result":{"type":"undefined"}})", "null"},
      {R"({"result":{"value":{"a":[1]}}})", R"({"a":[1]})"},
      {R"("not an object")", "null"},
      {R"({"exceptionDetails":{"text":"Uncaught","exception":
          {"description":"Error: boom\n    at <anonymous>:1:7"}}})",
       "error: Error: boom\n    at <anonymous>:1:7"},
      {R"({"exceptionDetails":{"text":"Uncaught","exception":{}}})",
       "error: Uncaught"},
      {R"({"exceptionDetails":{}})", "error: evaluate threw"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(Evaluate(**s, c.result, 5s, false)), c.want) << c.result;
  }
  const js::Value sent = debugger.Requests().back();
  EXPECT_EQ(js::Stringify(js::Get(sent, "params")),
            R"({"expression":"{\"exceptionDetails\":{}}",)"
            R"("returnByValue":true,"awaitPromise":true,)"
            R"("includeCommandLineAPI":false})");
}

TEST(ListTargetsTest, FakePort) {
  testkit::HttpServer port;
  port.Route("GET", "/json/list",
             testkit::HttpReply::Json(
                 200, js::Parse(R"([{"id":"A","type":"page","title":"",
                     "url":"http://127.0.0.1:3000/","extra":1,
                     "webSocketDebuggerUrl":"ws://127.0.0.1/devtools/page/A"}])")
                          .value()));
  const std::vector<DebugTarget> targets = ListTargets(port.port(), 2000ms);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(js::Stringify(bridge::Encode(targets[0])),
            R"({"id":"A","type":"page","url":"http://127.0.0.1:3000/",)"
            R"("webSocketDebuggerUrl":"ws://127.0.0.1/devtools/page/A"})");

  port.Route("GET", "/json/list", testkit::HttpReply::Json(500, js::Array{}));
  EXPECT_TRUE(ListTargets(port.port(), 2000ms).empty());
  port.Route("GET", "/json/list",
             testkit::HttpReply::Json(200, js::NewObject("id", "A")));
  EXPECT_TRUE(ListTargets(port.port(), 2000ms).empty());

  const std::string refusing = testkit::RefusingUrl();
  const int closed_port = std::stoi(refusing.substr(refusing.rfind(':') + 1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ListTargets(closed_port, 300ms).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The real thing: a headless Chromium's page, listed on its port and
// evaluated in over its WebSocket.
TEST(ChromiumTest, ListsAndEvaluates) {
  if (testkit::HeadlessChromium::Program().empty()) {
    GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
  }
  testkit::TempDir site;
  const std::string page =
      site.Write("page.html", "<title>Kestrine test page</title><p>hello</p>");
  std::string why;
  auto browser = testkit::HeadlessChromium::Start("file://" + page, &why);
  ASSERT_TRUE(browser) << why;

  std::vector<DebugTarget> targets;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        targets = ListTargets(browser->port(), 2000ms);
        for (const DebugTarget& t : targets) {
          if (t.type == "page" && t.title == "Kestrine test page") return true;
        }
        return false;
      },
      30s));
  const DebugTarget* target = nullptr;
  for (const DebugTarget& t : targets) {
    if (t.type == "page" && t.title == "Kestrine test page") target = &t;
  }
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->url, "file://" + page);
  ASSERT_FALSE(target->web_socket_debugger_url.empty());

  auto s = Session::Dial(target->web_socket_debugger_url, "", 5s, false, "cdp");
  ASSERT_TRUE(s) << s.error().message();
  struct Case {
    std::string expression;
    std::string want;
  };
  const Case cases[] = {
      {"document.querySelector('p').textContent", R"("hello")"},
      {"Promise.resolve({a: [1, 2]})", R"({"a":[1,2]})"},
      {"undefined", "null"},
      {"throw new Error('boom')", "error: Error: boom"},
  };
  for (const auto& c : cases) {
    const std::string got = Text(Evaluate(**s, c.expression, 10s, false));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.expression;
  }
  EXPECT_EQ(Text((*s)->Call("No.such", {}, 10s)).substr(0, 7), "error: ");
}

}  // namespace
}  // namespace kst::integrations::lib
