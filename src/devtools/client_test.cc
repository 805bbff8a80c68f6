#include "devtools/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/message_splitter.h"
#include "js/json.h"
#include "task/mutex.h"
#include "testkit/http_server.h"
#include "testkit/testkit.h"
#include "testkit/ws_server.h"

namespace kst::devtools {
namespace {

using namespace std::chrono_literals;
using testkit::ServerFrame;
using testkit::WsPeer;
using testkit::WsServer;

std::string Text(const Result<js::Value>& r) {
  return r ? js::Stringify(*r) : "error: " + r.error().message();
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
    task::MutexLock lock(&mu_);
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
        task::MutexLock lock(&mu_);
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
  task::Mutex mu_;
  std::vector<js::Value> requests_ GUARDED_BY(mu_);
};

TEST(ClientTest, RepliesInBothDialects) {
  for (const bool jsonrpc : {false, true}) {
    SCOPED_TRACE(jsonrpc ? "json-rpc" : "cdp");
    const std::string what = jsonrpc ? "vm service" : "cdp";
    FakeDebugger debugger;
    auto s = Client::Dial(debugger.Url(), "", 5s, jsonrpc, what);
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
TEST(ClientTest, RepliesAreMatchedByTheIdAsWritten) {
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
      auto s = Client::Dial(debugger.Url(), "", 5s, jsonrpc, "cdp");
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(Text((*s)->Call("raw", js::NewObject("line", c.line),
                                c.answers ? 5s : 300ms)),
                c.answers ? R"("ok")" : "error: raw timed out")
          << c.line << (jsonrpc ? " (json-rpc)" : " (cdp)");
    }
  }
}

TEST(ClientTest, ConnectionLossFailsEveryCaller) {
  FakeDebugger debugger;
  debugger.CloseAfter(2);
  auto s = Client::Dial(debugger.Url(), "", 5s, false, "cdp");
  ASSERT_TRUE(s) << s.error().message();
  Client* session = s->get();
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
  auto t = Client::Dial(other.Url(), "", 5s, true, "vm service");
  ASSERT_TRUE(t);
  auto waiting = std::async(std::launch::async,
                            [&] { return (*t)->Call("hang", {}, 20s); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return other.Requests().size() == 1; }));
  (*t)->Close();
  EXPECT_EQ(Text(waiting.get()), "error: vm service socket closed");
  (*t)->Close();
}

TEST(ClientTest, WaitClosedSeesEitherEndLeave) {
  // The far end leaves after answering.
  FakeDebugger leaving;
  leaving.CloseAfter(1);
  auto s = Client::Dial(leaving.Url(), "", 5s, false, "cdp");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(Text((*s)->Call("result", {}, 20s)), R"({"x":1})");
  EXPECT_TRUE((*s)->WaitClosed(20s));

  // One that stays: the wait gives up at its limit, and ends once this
  // side closes.
  FakeDebugger staying;
  auto t = Client::Dial(staying.Url(), "", 5s, false, "cdp");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(Text((*t)->Call("result", {}, 20s)), R"({"x":1})");
  EXPECT_FALSE((*t)->WaitClosed(50ms));
  (*t)->Close();
  EXPECT_TRUE((*t)->WaitClosed(20s));
}

TEST(ClientTest, DialFailures) {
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
    auto s = Client::Dial(c.url, "", c.timeout, false, c.what);
    ASSERT_FALSE(s) << c.url;
    EXPECT_EQ(s.error().message(), c.want) << c.url;
  }
  close(quiet);
}

TEST(ClientTest, EvaluateReadsValuesAndExceptions) {
  FakeDebugger debugger;
  auto s = Client::Dial(debugger.Url(), "", 5s, false, "cdp");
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
    EXPECT_EQ(Text(EvaluateValue(**s, c.result, 5s, false)), c.want)
        << c.result;
  }
  const js::Value sent = debugger.Requests().back();
  EXPECT_EQ(js::Stringify(js::Get(sent, "params")),
            R"({"expression":"{\"exceptionDetails\":{}}",)"
            R"("returnByValue":true,"awaitPromise":true,)"
            R"("includeCommandLineAPI":false})");
}

// The far end of a browser's pipe: NUL-terminated messages on a socket.
class FakePipeBrowser {
 public:
  FakePipeBrowser() {
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    ours_ = pair[0];
    theirs_ = pair[1];
  }
  ~FakePipeBrowser() { close(theirs_); }
  // Hands our end over to a transport.
  int Take() { return std::exchange(ours_, -1); }

  // The next message that came, none once the client has gone.
  std::optional<std::string> Next() {
    for (;;) {
      Result<std::optional<std::string_view>> m = messages_.Next();
      if (!m) return std::nullopt;
      if (*m) return std::string(**m);
      const ssize_t n = read(theirs_, chunk_, sizeof chunk_);
      if (n <= 0) return std::nullopt;
      messages_.Feed({chunk_, static_cast<size_t>(n)});
    }
  }
  // Writes `bytes` as they are (a message needs its own NUL).
  void Write(const std::string& bytes) {
    ASSERT_EQ(write(theirs_, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  void Leave() { shutdown(theirs_, SHUT_RDWR); }

 private:
  int ours_ = -1, theirs_ = -1;
  char chunk_[4096];
  MessageSplitter messages_{{.delimiter = '\0'}};
};

// Over the pipe: requests in flat sessions go out NUL-terminated, replies
// come back to their requests however the bytes are cut, and events reach
// the events callback with their session, in order, between replies.
TEST(ClientTest, ThePipeCarriesRequestsRepliesAndSessionEvents) {
  FakePipeBrowser browser;
  task::Mutex mu;
  std::vector<std::string> events;
  bool ended = false;
  Client::Options options;
  options.what = "chromium";
  options.events = [&](const std::string& method, const js::Value& params,
                       const std::string& session) {
    task::MutexLock lock(&mu);
    events.push_back(method + " " + js::Stringify(params) + " " + session);
  };
  options.ended = [&] {
    task::MutexLock lock(&mu);
    ended = true;
  };
  auto client = *Client::Open(OverPipe(browser.Take()), std::move(options));
  auto answer = std::async(std::launch::async, [&] {
    return client->Call("Runtime.evaluate", js::NewObject("expression", "1"),
                        20s, "S1");
  });
  std::optional<std::string> sent = browser.Next();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, R"({"id":1,"method":"Runtime.evaluate",)"
                   R"("params":{"expression":"1"},"sessionId":"S1"})");
  // An event, then the reply cut in two, then another event with the
  // next reply in the same write.
  browser.Write(std::string(R"({"method":"Page.loadEventFired",)") +
                R"("params":{"t":1},"sessionId":"S1"})" + '\0' +
                R"({"id":1,"result":{"res)");
  browser.Write(std::string(R"(ult":{"value":1}},"sessionId":"S1"})") + '\0');
  EXPECT_EQ(Text(answer.get()), R"({"result":{"value":1}})");

  std::promise<Result<js::Value>> second;
  client->Send("Browser.getVersion", js::Value(),
               [&](Result<js::Value> r) { second.set_value(std::move(r)); });
  ASSERT_EQ(browser.Next(),
            R"({"id":2,"method":"Browser.getVersion","params":{}})");
  browser.Write(
      std::string(R"({"method":"Target.targetCreated","params":{}})") + '\0' +
      R"({"id":2,"error":{"code":-1,"message":"no"}})" + '\0');
  EXPECT_EQ(Text(second.get_future().get()), "error: no");
  {
    task::MutexLock lock(&mu);
    EXPECT_EQ(events,
              (std::vector<std::string>{R"(Page.loadEventFired {"t":1} S1)",
                                        "Target.targetCreated {} "}));
    EXPECT_FALSE(ended);
  }

  // The browser goes: a waiting request fails, the end is told once,
  // after it, and a later request fails at once.
  auto waiting = std::async(std::launch::async,
                            [&] { return client->Call("hang", {}, 20s); });
  ASSERT_TRUE(browser.Next());
  browser.Leave();
  EXPECT_EQ(Text(waiting.get()), "error: chromium socket closed");
  EXPECT_TRUE(client->WaitClosed(20s));
  {
    task::MutexLock lock(&mu);
    EXPECT_TRUE(ended);
  }
  EXPECT_EQ(Text(client->Call("more", {}, 20s)),
            "error: chromium socket closed");
}

// Callbacks may send: a reply that sends again, an event that does, and a
// closed client's answer all run with the lock free (held, each would
// wait on itself for good).
TEST(ClientTest, CallbacksRunWithoutTheLock) {
  FakePipeBrowser browser;
  Client* raw = nullptr;
  std::promise<Result<js::Value>> from_event;
  Client::Options options;
  options.events = [&](const std::string&, const js::Value&,
                       const std::string&) {
    raw->Send("fromEvent", js::Value(),
              [&](Result<js::Value> r) { from_event.set_value(std::move(r)); });
  };
  auto client = *Client::Open(OverPipe(browser.Take()), std::move(options));
  raw = client.get();
  std::promise<Result<js::Value>> chained;
  client->Send("first", js::Value(), [&](Result<js::Value> r) {
    ASSERT_TRUE(r);
    raw->Send("second", js::Value(),
              [&](Result<js::Value> s) { chained.set_value(std::move(s)); });
  });
  ASSERT_EQ(js::Get(js::Parse(*browser.Next()).value(), "method").AsString(),
            "first");
  browser.Write(std::string(R"({"id":1,"result":{}})") + '\0');
  ASSERT_EQ(js::Get(js::Parse(*browser.Next()).value(), "method").AsString(),
            "second");
  browser.Write(std::string(R"({"method":"Some.event"})") + '\0');
  ASSERT_EQ(js::Get(js::Parse(*browser.Next()).value(), "method").AsString(),
            "fromEvent");
  browser.Write(std::string(R"({"id":2,"result":{"n":2}})") + '\0' +
                R"({"id":3,"result":{"n":3}})" + '\0');
  EXPECT_EQ(Text(chained.get_future().get()), R"({"n":2})");
  EXPECT_EQ(Text(from_event.get_future().get()), R"({"n":3})");

  client->Close();
  ASSERT_TRUE(client->WaitClosed(20s));
  bool answered = false;
  client->Send("late", js::Value(), [&](Result<js::Value> r) {
    EXPECT_TRUE(raw->Closed());  // takes the lock
    EXPECT_EQ(Text(r), "error: cdp socket closed");
    answered = true;
  });
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace kst::devtools
