/*
 * Runs a real Client against an in-process fake hub on a Unix socket and checks both directions of
 * the line protocol: the JSON lines the client writes, and what it makes of the lines that come
 * back. Each test calls Connect first, then either lets a handler answer requests or plays the hub
 * by hand through peer_. Waiting for lines to arrive at the peer is what orders the steps: a test
 * closes or replies only once the requests concerned are known to have been written. State filled
 * from callbacks is kept under a mutex, since replies are delivered on another thread.
 */
#include "hubclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/coded.h"
#include "js/json.h"
#include "task/mutex.h"
#include "testkit/line_server.h"
#include "testkit/testkit.h"

namespace kst::hubclient {
namespace {

using std::chrono::seconds;

// Members are destroyed in reverse order: the client goes first, then the server, and the
// directory holding the socket last. Keep that order when adding fields.
class ClientTest : public ::testing::Test {
 protected:
  // A client connected to a fake hub that runs `handler` on each line.
  void Connect(testkit::LineServer::Handler handler = nullptr) {
    // The server has to exist before Dial, which needs its socket to be there. With no handler
    // nothing is answered, and the test sends replies itself through peer_.
    server_ = std::make_unique<testkit::LineServer>(dir_.Sub("hub.sock"),
                                                    std::move(handler));
    auto stream = Dial(server_->path());
    // The ASSERT macros return without a value, so this helper has to stay void.
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    client_ = Client::New(std::move(*stream));
    peer_ = server_->WaitPeer(0);
    ASSERT_NE(peer_, nullptr);
  }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::LineServer> server_;
  std::unique_ptr<Client> client_;
  testkit::LinePeer* peer_ = nullptr;
};

// Ids count up from 1 in the order requests are started, whether by Start or Request. The line
// given to Send takes none, so the request after it is 3, not 4.
TEST_F(ClientTest, RequestLinesCarryIdsInOrder) {
  Connect();
  Reply first = client_->Start("status");
  // The trailing "b" has no value and leaves no field in the line.
  Reply second = client_->Start("x", js::NewObject("a", 1, "b"));
  client_->Send(js::NewObject("type", "note"));
  // Request blocks until it is answered, and nobody answers here, so it needs its own thread. Its
  // arguments show the field rules: an undefined value is left out, null is written, and a
  // repeated key keeps its first place but takes the last value, so "ids" stands before "session"
  // with "kst_2".
  std::thread third([&] {
    (void)client_->Request("take", "ids", js::Array{"kst_1"}, "wait",
                           js::undefined, "session", nullptr, "ids", "kst_2");
  });
  const std::vector<std::string> want = {
      R"({"id":1,"op":"status"})",
      R"({"id":2,"op":"x","a":1})",
      R"({"type":"note"})",
      R"({"id":3,"op":"take","ids":"kst_2","session":null})",
  };
  // All four lines must be in before the hub closes, because a request made after that would write
  // nothing.
  EXPECT_EQ(peer_->WaitLines(4), want);
  peer_->CloseWrite();  // lets the third request end
  third.join();
}

TEST_F(ClientTest, ReplyForms) {
  // The fake hub answers the request whose op is the row number with that
  // row's reply, its id written where ID stands.
  struct Row {
    std::string reply;
    std::string result;  // JSON of the result, "undefined", or "" for error
    std::string message = "", code = "", data = "";  // error; data as JSON
  };
  // An empty or zero error counts as no error, and a missing result reads as undefined. Data
  // reaches the caller only alongside a code, and a code of 0 counts as none, so that row loses
  // its data too. Other values are turned into text: code 7 becomes "7" and an object error
  // "[object Object]".
  const std::vector<Row> rows = {
      {R"({"replyTo":ID,"result":{"k":[1,"a"]}})", R"({"k":[1,"a"]})"},
      {R"({"replyTo":ID,"error":"","result":5})", "5"},
      {R"({"replyTo":ID,"error":0,"result":"r"})", R"("r")"},
      {R"({"replyTo":ID})", "undefined"},
      {R"({"replyTo":ID,"error":"boom"})", "", "boom", "", "undefined"},
      {R"({"replyTo":ID,"error":"boom","data":{"x":1}})", "", "boom", "",
       "undefined"},
      {R"({"replyTo":ID,"error":"no","code":0,"data":{"x":1}})", "", "no", "",
       "undefined"},
      {R"({"replyTo":ID,"error":"signed out","code":"signed_out"})", "",
       "signed out", "signed_out", "undefined"},
      {R"({"replyTo":ID,"error":"gone","code":"key_revoked","data":{"at":3}})",
       "", "gone", "key_revoked", R"({"at":3})"},
      {R"({"replyTo":ID,"error":{"a":1},"code":7})", "", "[object Object]", "7",
       "undefined"},
  };
  Connect([&](testkit::LinePeer& peer, const std::string& line) {
    js::Object request = *js::ParseObject(line);
    std::string reply = rows[std::stoul(js::Str(request.Get("op")))].reply;
    // Ids start at 1 and rows at 0, so row 3 is asked with id 4 and its reply goes out as
    // {"replyTo":4}.
    reply.replace(reply.find("ID"), 2, js::Str(request.Get("id")));
    peer.Send(reply);
  });
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    Result<js::Value> got = client_->Request(std::to_string(i));
    if (!row.result.empty()) {
      ASSERT_TRUE(got.has_value())
          << row.reply << ": " << got.error().message();
      EXPECT_EQ(got->IsUndefined() ? "undefined" : js::Stringify(*got),
                row.result)
          << row.reply;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << row.reply;
    EXPECT_EQ(got.error().message(), row.message) << row.reply;
    // An error sent by the hub carries a Coded detail even when its code is empty; the error for a
    // closed connection carries none.
    const Coded* detail = CodeOf(got.error());
    ASSERT_NE(detail, nullptr) << row.reply;
    EXPECT_EQ(detail->code, row.code) << row.reply;
    EXPECT_EQ(detail->data ? js::Stringify(*detail->data) : "undefined",
              row.data)
        << row.reply;
  }
}

TEST_F(ClientTest, PushesAndStrayReplies) {
  std::atomic<int> round = 0;
  Connect([&](testkit::LinePeer& peer, const std::string& line) {
    const js::Value id = js::ParseObject(line)->Get("id");
    if (++round == 1) {
      peer.Send(R"({"type":"early"})");  // before any callback: dropped
    } else {
      // The request being answered here has id 2, so "2", 2.0 and 2e0 would each end it early if
      // ids were compared loosely. Id 1 was answered in the first round and is no longer waiting.
      for (const char* stray : {
               R"({"replyTo":999,"type":"unknown id"})",
               R"({"replyTo":"2","type":"string id"})",
               // The same number written otherwise names no request.
               R"({"replyTo":2.0,"result":"as 2.0"})",
               R"({"replyTo":2e0,"result":"as 2e0"})",
               R"({"replyTo":null,"type":"null id"})",
               R"({"replyTo":1,"result":"answered twice"})",
               R"([1,2])",
               R"(7)",
               R"({"type":"pending","session":"s_1"})",
           }) {
        peer.Send(stray);
      }
    }
    // The true reply goes last on the same connection, so once Request returns, the lines before
    // it have been read and the pushes can be compared without a further wait.
    peer.SendValue(js::NewObject("replyTo", id, "result", round.load()));
  });
  ASSERT_EQ(js::Stringify(*client_->Request("a")), "1");

  struct Pushes {
    task::Mutex mu;
    std::vector<std::string> texts GUARDED_BY(mu);
  } pushes;
  client_->SetOnEvent([&](const js::Value& v) {
    task::MutexLock lock(&pushes.mu);
    pushes.texts.push_back(js::Stringify(v));
  });
  ASSERT_EQ(js::Stringify(*client_->Request("b")), "2");
  task::MutexLock lock(&pushes.mu);
  // Only lines without a replyTo count as pushes, whatever JSON they hold, and they arrive in
  // order. A replyTo that matches no request is dropped, even beside a "type".
  EXPECT_EQ(pushes.texts,
            (std::vector<std::string>{
                "[1,2]", "7", R"({"type":"pending","session":"s_1"})"}));
}

TEST_F(ClientTest, HubClosingFailsEveryWaiter) {
  Connect();
  std::vector<std::thread> waiters;
  // Sized up front so that each thread writes its own slot without a lock; the joins come before
  // the slots are read.
  std::vector<std::string> errors(3);
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      Result<js::Value> r = client_->Request("wait");
      errors[i] = r ? "answered" : r.error().message();
    });
  }
  // Makes sure all three requests are waiting when the hub closes, rather than one starting late
  // and failing without having written its line.
  ASSERT_EQ(peer_->WaitLines(3).size(), 3u);
  EXPECT_FALSE(client_->Closed());
  peer_->CloseWrite();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(errors, std::vector<std::string>(3, "hub connection closed"));
  EXPECT_EQ(client_->Done().wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(client_->Closed());

  // A later request fails at once and writes nothing.
  Result<js::Value> late = client_->Request("status");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "hub connection closed");
  EXPECT_EQ(CodeOf(late.error()), nullptr);
  client_->Close();
  ASSERT_TRUE(peer_->WaitEnd());
  // Still three lines after the client's end of input, so the late request wrote nothing.
  EXPECT_EQ(peer_->WaitLines(0).size(), 3u);
}

TEST_F(ClientTest, AReplyHandedToACallbackComesOnTheReader) {
  Connect();
  struct Got {
    task::Mutex mu;
    std::vector<std::string> outcomes GUARDED_BY(mu);
    std::vector<std::thread::id> threads GUARDED_BY(mu);
  };
  // Each copy of the callback shares ownership, so the record lives as long as any callback that
  // might still write to it.
  auto got = std::make_shared<Got>();
  const auto record = [got](Result<js::Value> r) {
    task::MutexLock lock(&got->mu);
    got->outcomes.push_back(r ? js::Stringify(*r) : r.error().message());
    if (!r) {
      EXPECT_NE(r.error().Find<ConnectionClosed>(), nullptr);
    }
    got->threads.push_back(std::this_thread::get_id());
  };
  const auto outcomes = [got] {
    task::MutexLock lock(&got->mu);
    return got->outcomes;
  };
  client_->Start("first", js::NewObject("a", 1), record);
  client_->Start("second", nullptr, record);
  ASSERT_EQ(peer_->WaitLines(2),
            (std::vector<std::string>{R"({"id":1,"op":"first","a":1})",
                                      R"({"id":2,"op":"second"})"}));
  EXPECT_TRUE(outcomes().empty());
  peer_->Send(R"({"replyTo":1,"result":{"ok":true}})");
  ASSERT_TRUE(testkit::WaitUntil([&] { return outcomes().size() == 1; }));
  // The connection's end answers the one still waiting; one started
  // after it is answered at once, on the caller's thread.
  peer_->CloseWrite();
  // Waiting for Done puts the next Start after the connection's end, so that it takes the path
  // answered on the caller's thread.
  ASSERT_EQ(client_->Done().wait_for(seconds(10)), std::future_status::ready);
  client_->Start("late", nullptr, record);
  EXPECT_EQ(outcomes(),
            (std::vector<std::string>{R"({"ok":true})", "hub connection closed",
                                      "hub connection closed"}));
  // The outcomes helper takes this same lock, so it is called before the lock is held here. The
  // indexes follow the order of answers: 0 the reply, 1 the connection's end, 2 the late start.
  task::MutexLock lock(&got->mu);
  EXPECT_NE(got->threads[0], std::this_thread::get_id());
  EXPECT_NE(got->threads[1], std::this_thread::get_id());
  EXPECT_EQ(got->threads[2], std::this_thread::get_id());
  EXPECT_EQ(peer_->WaitLines(0).size(), 2u);
}

TEST_F(ClientTest, CloseHalfClosesAndStillReads) {
  Connect();
  Reply reply = client_->Start("slow");
  ASSERT_EQ(peer_->WaitLines(1).size(), 1u);
  client_->Close();
  ASSERT_TRUE(peer_->WaitEnd());  // the hub reads end of input
  // Close ends only the client's writing side; the client counts as closed once the hub has ended
  // its side as well.
  EXPECT_FALSE(client_->Closed());
  peer_->Send(R"({"replyTo":1,"result":"late but delivered"})");
  Result<js::Value> got = reply.Wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->AsString(), "late but delivered");
  peer_->CloseWrite();
  EXPECT_EQ(client_->Done().wait_for(seconds(10)), std::future_status::ready);
}

TEST_F(ClientTest, DestroyingEndsWaitersWithoutTheHub) {
  Connect();
  Reply reply = client_->Start("never answered");
  ASSERT_EQ(peer_->WaitLines(1).size(), 1u);
  // An empty optional means the time ran out with no outcome yet, which differs from an outcome
  // that is an error.
  EXPECT_FALSE(reply.WaitFor(std::chrono::milliseconds(20)).has_value());
  // The peer never closes its side, so only the client's destruction can end the wait. The Reply
  // stays usable after its client is gone.
  client_.reset();
  std::optional<Result<js::Value>> got = reply.WaitFor(seconds(10));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error().message(), "hub connection closed");
}

TEST_F(ClientTest, ACheckedRequestWaitsAsLongAsTheHubIsSeenServing) {
  // The hub answers its check at once but the first request only when the
  // test says: the request waits past both limits and gets its answer.
  Connect([](testkit::LinePeer& peer, const std::string& line) {
    Result<js::Object> request = js::ParseObject(line);
    if (request && js::Str(request->Get("op")) == "sessions") {
      peer.Send(R"({"replyTo":)" + js::Str(request->Get("id")) +
                R"(,"result":[]})");
    }
  });
  const ServedCheck quick{.first_wait = std::chrono::milliseconds(50),
                          .check_wait = std::chrono::milliseconds(200)};
  client_->SetServedCheck(quick);
  // The promise lets the test look for the answer with a time limit while Request blocks on the
  // other thread.
  std::promise<Result<js::Value>> took;
  std::thread asking([&] { took.set_value(client_->Request("take")); });
  std::future<Result<js::Value>> answer = took.get_future();
  // The check is an ordinary request that takes the next id, which is why the later "take" below
  // is number 3.
  EXPECT_EQ(peer_->WaitLines(2),
            (std::vector<std::string>{R"({"id":1,"op":"take"})",
                                      R"({"id":2,"op":"sessions"})"}));
  // Waits 50 + 2 * 200 = 450 ms, well past the 250 ms that the two limits add up to.
  EXPECT_EQ(answer.wait_for(quick.first_wait + quick.check_wait * 2),
            std::future_status::timeout);
  peer_->Send(R"({"replyTo":1,"result":"taken"})");
  asking.join();
  Result<js::Value> got = answer.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(js::Str(*got), "taken");

  // Once the hub has been heard, no check is sent.
  std::promise<Result<js::Value>> took_later;
  std::thread asking_later(
      [&] { took_later.set_value(client_->Request("take")); });
  std::future<Result<js::Value>> later = took_later.get_future();
  EXPECT_EQ(later.wait_for(quick.first_wait + quick.check_wait * 2),
            std::future_status::timeout);
  peer_->Send(R"({"replyTo":3,"result":1})");
  asking_later.join();
  EXPECT_TRUE(later.get().has_value());
  // Asks for a fourth line that must not come: waiting for only three would return at once and
  // could miss a late check.
  EXPECT_EQ(peer_->WaitLines(4, std::chrono::milliseconds(200)).size(), 3u);
}

TEST_F(ClientTest, ManyThreadsShareOneClient) {
  Connect(testkit::Replier([](const js::Object& request) {
    return js::NewObject("result", request.Get("n"));
  }));
  constexpr int kThreads = 8, kEach = 200;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Unique across threads, for example 2 * 200 + 5 = 405 for t = 2 and i = 5, so an answer
        // handed to the wrong caller shows up as a different number.
        const double n = t * kEach + i;
        Result<js::Value> r =
            client_->Request("echo", "n", n, "pad", std::string(100 + i, 'p'));
        if (!r || r->AsNumber() != n) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  const std::vector<std::string> lines = peer_->WaitLines(kThreads * kEach);
  std::set<double> ids;
  for (const std::string& line : lines) {
    Result<js::Object> request = js::ParseObject(line);
    ASSERT_TRUE(request.has_value()) << line;
    ids.insert(request->Get("id").AsNumber());
  }
  // With 1600 distinct ids, the lowest 1 and the highest 1600, no id was skipped or used twice.
  EXPECT_EQ(ids.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), kThreads * kEach);
}

}  // namespace
}  // namespace kst::hubclient
