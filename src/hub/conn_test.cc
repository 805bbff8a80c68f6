#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/descriptor_limit.h"
#include "base/limits.h"
#include "hub/outbox.h"
#include "hub/socket.h"
#include "hub/test_conns.h"
#include "hub/test_hub.h"
#include "hubclient/client.h"
#include "hubclient/lines.h"
#include "js/json.h"
#include "task/one_shot.h"

// How the heap in use is read: a sanitizer's allocator keeps its own
// count; otherwise the C library's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KST_HEAP_OF_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KST_HEAP_OF_SANITIZER 1
#endif
#endif
#if defined(KST_HEAP_OF_SANITIZER)
// The sanitizers' runtimes have it; GCC ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

namespace kst::hub {
namespace {

// The bytes this process has taken from the heap and not given back.
size_t HeapInUse() {
#if defined(KST_HEAP_OF_SANITIZER)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__APPLE__)
  malloc_statistics_t stats{};
  malloc_zone_statistics(nullptr, &stats);
  return stats.size_in_use;
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testkit::LineClient;

struct SocketPair {
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      std::abort();
    }
  }
  int fds[2];
};

// A stream without write deadlines (like a relay channel or ssh pipes).
class PlainStream : public hubclient::UnixStream {
 public:
  using hubclient::UnixStream::UnixStream;
};

// The outbox's end of a socket pair, with or without write deadlines.
std::shared_ptr<hubclient::Stream> WriterEnd(int fd, bool deadlines) {
  if (deadlines) return std::make_shared<SocketStream>(fd);
  return std::make_shared<PlainStream>(fd);
}

TEST(OutboxTest, WritesInOrderWhetherInlineOrQueued) {
  for (bool deadlines : {true, false}) {
    SocketPair p;
    std::shared_ptr<hubclient::Stream> w = WriterEnd(p.fds[0], deadlines);
    auto reader = LineClient::FromFd(p.fds[1]);
    task::Runtime rt;
    {
      Outbox out(w, rt);
      // Far more than a socket buffer holds, while nobody reads: every
      // push returns at once, the rest waits in the queue.
      const std::string line = std::string(100000, 'x') + "\n";
      const auto start = steady_clock::now();
      for (int i = 0; i < 50; ++i) {
        out.Push(std::to_string(i) + line);
      }
      EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(2));
      out.Close();
      out.Push("dropped\n");
      for (int i = 0; i < 50; ++i) {
        auto got = reader->ReadLine();
        ASSERT_TRUE(got.has_value()) << i;
        EXPECT_EQ(got->substr(0, got->find('x')), std::to_string(i));
      }
    }
    // Closed and drained: the stream is shut down after the last line.
    EXPECT_TRUE(reader->WaitClosed()) << deadlines;
  }
}

TEST(OutboxTest, AKeptLineLeavesBeforeWhatFollowsIt) {
  for (bool deadlines : {true, false}) {
    SCOPED_TRACE(deadlines ? "inline writes" : "queued writes");
    SocketPair p;
    std::shared_ptr<hubclient::Stream> w = WriterEnd(p.fds[0], deadlines);
    task::Runtime rt;
    {
      Outbox out(w, rt);
      EXPECT_EQ(out.PushLater("1 kept, then pushed past\n"), Pushed::kSent);
      char byte;
      EXPECT_EQ(recv(p.fds[1], &byte, 1, MSG_DONTWAIT | MSG_PEEK), -1)
          << "a kept line was written";
      auto reader = LineClient::FromFd(p.fds[1]);
      EXPECT_EQ(out.Push("2 pushed\n"), Pushed::kSent);
      EXPECT_EQ(out.PushLater("3 kept, then kept past\n"), Pushed::kSent);
      EXPECT_EQ(out.PushLater("4 kept, then flushed\n"), Pushed::kSent);
      EXPECT_EQ(out.Flush(), Pushed::kSent);
      EXPECT_EQ(out.Flush(), Pushed::kSent);  // nothing kept: nothing sent
      EXPECT_EQ(out.PushLater("5 kept, then closed\n"), Pushed::kSent);
      out.Close();
      EXPECT_EQ(out.PushLater("dropped\n"), Pushed::kDropped);
      EXPECT_EQ(out.Flush(), Pushed::kSent);
      for (const char* want :
           {"1 kept, then pushed past", "2 pushed", "3 kept, then kept past",
            "4 kept, then flushed", "5 kept, then closed"}) {
        auto got = reader->ReadLine();
        ASSERT_TRUE(got.has_value()) << want;
        EXPECT_EQ(*got, want);
      }
      EXPECT_TRUE(reader->WaitClosed());
    }
  }
}

TEST(OutboxTest, AWriteErrorClosesIt) {
  SocketPair p;
  auto w = std::make_shared<SocketStream>(p.fds[0]);
  close(p.fds[1]);
  task::Runtime rt;
  Outbox out(w, rt);
  out.Push("nobody reads this\n");
  EXPECT_TRUE(out.Closed());
}

// Answers with a big text, so that a client that never reads fills its
// socket quickly.
OpTable BigOps() {
  return {
      {"big", [](Hub&, const ConnRef&, const js::Object&) -> Result<js::Value> {
         return js::Value(std::string(1 << 18, 'b'));
       }}};
}

// heavy: keeps the hub busy 5 ms, as a big answer does, counts itself in
// `answered`, and answers 16 KiB, so that a client that never reads fills
// its socket soon.
OpTable HeavyOps(std::atomic<int>* answered) {
  return {{"heavy",
           [answered](Hub&, const ConnRef&,
                      const js::Object&) -> Result<js::Value> {
             const auto until = steady_clock::now() + milliseconds(5);
             while (steady_clock::now() < until) {
             }
             ++*answered;
             return js::Value(std::string(16 << 10, 'h'));
           }}};
}

TEST(ConnTest, AClientThatNeverReadsStallsNobody) {
  // One client sends requests back to back and reads none of the answers:
  // they keep the hub busy for 3 s at least. Meanwhile others come, each
  // on a connection of its own as `kst status` does, and each is answered
  // within a few of the first one's requests (milliseconds), while those
  // still go on, not once they are all done. The bound is far above what
  // a loaded machine adds, and far below the flood's length.
  constexpr int kFlood = 600;  // 9.4 MiB of answers: within the output bound
  constexpr milliseconds kBound(1000);
  std::atomic<int> answered = 0;
  TestHub t(HeavyOps(&answered));
  auto stuck = t.Connect();
  std::string flood;
  for (int i = 1; i <= kFlood; ++i) {
    flood += R"({"id":)" + std::to_string(i) + R"(,"op":"heavy"})" + "\n";
  }
  stuck->SendRaw(flood);
  ASSERT_TRUE(testkit::WaitUntil([&] { return answered >= 20; }));
  for (int i = 1; i <= 5; ++i) {
    auto other = t.Connect();
    const int asked_at = answered;
    const auto start = steady_clock::now();
    other->Send(R"({"id":)" + std::to_string(i) + R"(,"op":"status"})");
    const std::optional<std::string> reply =
        other->ReadLine(std::chrono::seconds(60));
    const auto took =
        std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->starts_with(R"({"replyTo":)" + std::to_string(i) +
                                   R"(,"result":{"pid":)"))
        << *reply;
    EXPECT_LT(took, kBound)
        << "answered after " << took.count() << " ms and "
        << answered - asked_at << " of the stuck client's requests";
  }
  EXPECT_LT(answered.load(), kFlood) << "the flood ended before the probes";
  // Once the stuck client reads, everything queued for it arrives in order.
  for (int i = 1; i <= kFlood; ++i) {
    js::Value reply = stuck->ReadValue(std::chrono::seconds(60));
    ASSERT_EQ(js::Get(reply, "replyTo"), js::Value(i));
  }
}

TEST(ConnTest, ARequestSentJustBeforeAHalfCloseIsAnswered) {
  // A client may send its request and end its output at once: the answer
  // still comes, however late, and then the end of the connection.
  TestHub t;
  TestConn browser = ConnectAs(t, "browser");
  const std::string me = std::to_string(getpid());
  struct Row {
    std::string name;
    std::string request;
    bool asks_browser;  // answered once the browser has answered
    std::string want;
  };
  const Row rows[] = {
      {"answered at once", R"({"id":1,"op":"tabs"})", false,
       R"({"replyTo":1,"result":[]})"},
      {"answered by a handler that blocks", R"({"id":2,"op":"inspect"})", false,
       R"({"replyTo":2,"result":{"hit":null}})"},
      {"answered after the browser",
       R"({"id":3,"op":"open","url":"http://x.test/","pid":)" + me + "}", true,
       R"({"replyTo":3,"result":{"tabId":5}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto client = t.Connect();
    client->Send(row.request);
    client->CloseWrite();
    if (row.asks_browser) {
      const js::Value cmd = browser.client->ReadUntil("cmd", js::Value("open"));
      // The client's end has been seen before the browser answers.
      ASSERT_TRUE(testkit::WaitUntil([&] {
        size_t open = 0;
        t.Task([&] {
          t.hub().AssertHeld();
          open = t.hub().conns.size();
        });
        return open == 1;
      }));
      browser.client->Send(R"({"replyTo":)" +
                           js::Stringify(js::Get(cmd, "cmdId")) +
                           R"(,"result":{"tabId":5}})");
    }
    EXPECT_EQ(client->ReadLine(), row.want);
    EXPECT_TRUE(client->WaitClosed());
  }
}

TEST(ConnTest, AClientThatDoesNotReadIsClosedPastTheOutputLimit) {
  struct Row {
    std::string name;
    bool pushes;      // the hub pushes to it, or answers its requests
    bool half_close;  // it ends its input and waits without reading
    size_t limit;
  };
  const Row rows[] = {
      {"replies, never read", false, false, 1 << 20},
      {"pushes, never read", true, false, 1 << 20},
      {"replies, input ended, never read", false, true, 1 << 20},
      // Each push alone is bigger than the bound: it gets in, the next
      // one does not.
      {"pushes bigger than the bound", true, false, 1 << 16},
  };
  const std::string big(1 << 18, 'b');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HubOptions options;
    options.output_limit = row.limit;
    TestHub t(BigOps(), std::move(options));
    TestConn stuck = ConnectConn(t);
    TestConn other = ConnectConn(t);
    // 10 MiB for a client that reads none of it.
    for (int i = 1; i <= 40; ++i) {
      if (row.pushes) {
        t.Task([&] {
          t.hub().AssertHeld();
          t.hub().Send(*stuck.conn, js::Value(big));
        });
      } else {
        stuck.client->Send(R"({"id":)" + std::to_string(i) + R"(,"op":"big"})");
      }
    }
    if (row.half_close) stuck.client->CloseWrite();
    const std::string closed = "connection " + std::to_string(stuck.conn->seq) +
                               " client closed: its unread output passed " +
                               std::to_string(row.limit) + " bytes";
    ASSERT_TRUE(testkit::WaitUntil([&] {
      bool gone = false;
      t.Task([&] {
        t.hub().AssertHeld();
        gone = stuck.conn->gone;
      });
      return gone && !t.log().Lines(closed).empty();
    })) << t.log().Text();
    EXPECT_EQ(t.log().Lines(closed).size(), 1u) << t.log().Text();
    // What had left before the close can still be read, then the end; the
    // rest was dropped rather than kept for a reader that may never come.
    int lines = 0;
    while (stuck.client->ReadLine()) ++lines;
    EXPECT_LT(lines, 40);
    // The others are served as before.
    other.client->Send(R"({"id":1,"op":"sessions"})");
    EXPECT_EQ(other.client->ReadLine(), R"({"replyTo":1,"result":[]})");
  }
}

TEST(ConnTest, AConnectionThatSendsALineLongerThanTheBoundIsClosed) {
  // The hub takes the bound every reader of lines shares.
  EXPECT_EQ(HubOptions().max_line, kMaxLine);
  struct Row {
    std::string name;
    std::string peer_key;  // empty: a local client on the hub's socket
  };
  const Row rows[] = {
      {"a local client", ""},
      {"a linked machine", "l:box"},
  };
  constexpr size_t kBound = 1 << 20;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HubOptions options;
    options.max_line = kBound;
    TestHub t({}, std::move(options));
    TestConn other = ConnectConn(t);
    TestConn flood =
        row.peer_key.empty() ? ConnectConn(t) : LinkConn(t, row.peer_key);
    // A line that ends just within the bound is taken.
    flood.client->Send(R"({"id":1,"op":"sessions","pad":")" +
                       std::string(kBound - 40, 'p') + R"("})");
    if (row.peer_key.empty()) {
      EXPECT_EQ(flood.client->ReadLine(), R"({"replyTo":1,"result":[]})");
    } else {
      EXPECT_EQ(
          flood.client->ReadLine(),
          R"({"replyTo":1,"error":"sessions isn't open to linked machines"})");
    }
    // Then three times the bound with no line feed: the hub stops reading
    // it and closes the connection.
    std::thread send(
        [&] { flood.client->SendRaw(std::string(3 * kBound, 'x')); });
    EXPECT_TRUE(flood.client->WaitClosed());
    send.join();
    const std::string closed = "connection " + std::to_string(flood.conn->seq) +
                               " client closed: it sent a line longer than " +
                               std::to_string(kBound) + " bytes";
    ASSERT_TRUE(testkit::WaitUntil([&] {
      bool gone = false;
      t.Task([&] {
        t.hub().AssertHeld();
        gone = flood.conn->gone;
      });
      return gone;
    }));
    EXPECT_EQ(t.log().Lines(closed).size(), 1u) << t.log().Text();
    EXPECT_EQ(t.log().Lines("closed").size(), 1u) << t.log().Text();
    // The others are served as before.
    other.client->Send(R"({"id":2,"op":"sessions"})");
    EXPECT_EQ(other.client->ReadLine(), R"({"replyTo":2,"result":[]})");
  }
}

TEST(ConnTest, AnIdleConnectionHoldsNoThread) {
  // Connections waiting for their next request wait in the runtime's
  // poller, all together: a thousand of them cost a few threads, a new
  // client is answered meanwhile, and each is served again when it asks
  // again (one that sent half a line too, once it sends the rest).
  (void)RaiseDescriptorLimit();
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // Two descriptors a connection (both ends are in this process).
  const int conns =
      static_cast<int>(std::min<rlim_t>(1000, (files.rlim_cur - 200) / 2));
  ASSERT_GE(conns, 200) << "too few descriptors to show it";
  TestHub t;
  const int before = testkit::ThreadCount();
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < conns; ++i) {
    clients.push_back(t.Connect());
    clients.back()->Send(R"({"id":1,"op":"sessions"})");
    ASSERT_EQ(clients.back()->ReadLine(), R"({"replyTo":1,"result":[]})");
  }
  clients[0]->SendRaw(R"({"id":2,"op":"sess)");
  EXPECT_LE(testkit::ThreadCount() - before, kRunners + 16);

  auto fresh = t.Connect();
  fresh->Send(R"({"id":1,"op":"status"})");
  const std::optional<std::string> status = fresh->ReadLine();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->starts_with(R"({"replyTo":1,"result":{"pid":)"))
      << *status;

  clients[0]->SendRaw("ions\"}\n");
  for (int i = 1; i < conns; ++i)
    clients[i]->Send(R"({"id":2,"op":"sessions"})");
  for (int i = 0; i < conns; ++i) {
    ASSERT_EQ(clients[i]->ReadLine(), R"({"replyTo":2,"result":[]})") << i;
  }
  EXPECT_LE(testkit::ThreadCount() - before, kRunners + 16);
}

// A client that always has another request ready: a thread writes
// `sessions` requests back to back for as long as it lives, another reads
// the answers, so its socket never runs dry on the hub's side.
class Flooder {
 public:
  explicit Flooder(const std::string& socket) {
    auto stream = hubclient::Dial(socket);
    if (!stream) std::abort();
    fd_ = dup((*stream)->fd());
    writer_ = std::thread([this] {
      std::string chunk;
      for (int i = 0; i < 2000; ++i)
        chunk += R"({"id":1,"op":"sessions"})"
                 "\n";
      while (!stop_) {
        if (send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
      }
    });
    reader_ = std::thread([this] {
      std::vector<char> sink(1 << 16);
      while (read(fd_, sink.data(), sink.size()) > 0) answered_ = true;
    });
  }
  // Whether an answer has come.
  bool Answered() const { return answered_; }
  ~Flooder() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    writer_.join();
    reader_.join();
    close(fd_);
  }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> answered_ = false;
  std::thread writer_, reader_;
};

TEST(ConnTest, ClientsSendingBackToBackLeaveTimersAndOthersOnTime) {
  // Twice as many such clients as there are runners: each connection
  // handles a few lines, then queues again behind the work and the
  // connections that wait, so a time-out still fires on time and a new
  // client is answered at once.
  constexpr int kFlooders = 2 * kRunners;
  // What the time-out sets outlives the hub, which may fire it as the test
  // ends early.
  std::atomic<bool> fired = false;
  steady_clock::time_point fired_at;
  TestHub t;
  std::vector<std::unique_ptr<Flooder>> flood;
  for (int i = 0; i < kFlooders; ++i) {
    flood.push_back(std::make_unique<Flooder>(t.socket()));
  }
  // Every flooder is being answered: none keeps a runner to itself. (Told
  // by the flooders, not by a task, which would wait for a runner too.)
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        return std::ranges::all_of(flood,
                                   [](const auto& f) { return f->Answered(); });
      },
      testkit::kSoon))
      << "a flooder got no answer: the others kept every runner";
  std::this_thread::sleep_for(milliseconds(200));  // the flood under way

  constexpr milliseconds kTimeOut(500);
  const auto armed = steady_clock::now();
  t.hub().rt.After(kTimeOut, [&] {
    fired_at = steady_clock::now();
    fired = true;
  });
  auto fresh = t.Connect();
  const auto asked = steady_clock::now();
  fresh->Send(R"({"id":1,"op":"status"})");
  const std::optional<std::string> status = fresh->ReadLine(milliseconds(5000));
  const auto answered = steady_clock::now();
  ASSERT_TRUE(status.has_value()) << "a new client's status got no answer";
  EXPECT_TRUE(status->starts_with(R"({"replyTo":1,"result":{"pid":)"))
      << *status;
  EXPECT_LT(answered - asked, milliseconds(1000));
  ASSERT_TRUE(testkit::WaitUntil([&] { return fired.load(); },
                                 kTimeOut + milliseconds(5000)))
      << "the time-out did not fire";
  EXPECT_LT(fired_at - armed, kTimeOut + milliseconds(1000));
  flood.clear();
}

TEST(ConnTest,
     ASocketsLinesGoSixteenATurnAndItsNextTurnTakesItsPlaceInTheInputLane) {
  // One runner's place is left for the connection, the others held. A
  // client sends 48 lines at once, the first of which starts three tasks.
  // The connection handles 16 lines in a turn and then queues again in
  // the input lane, which takes turns with the tasks' lane: each task runs
  // between two of its turns, and so sees a multiple of 16 lines handled.
  // A longer turn would handle every line before the first task; a next
  // turn queued in the tasks' lane would wait behind all three.
  constexpr int kTurn = 16;
  constexpr int kLines = 3 * kTurn;
  int handled = 0;        // hub state
  std::vector<int> seen;  // hub state: what each task saw
  OpTable ops = {
      {"note",
       [&](Hub& hub, const ConnRef&, const js::Object&) -> Result<js::Value> {
         hub.AssertHeld();
         if (handled++ == 0) {
           for (int i = 0; i < 3; ++i) {
             hub.rt.Later([&] {
               hub.AssertHeld();
               seen.push_back(handled);
             });
           }
         }
         return js::Value(handled);
       }}};
  // What holds the other places waits for `release`, which outlives the
  // hub, and is let go however the test ends, before the hub's end waits
  // for it.
  task::OneShot release;
  std::atomic<int> holding = 0;
  TestHub t(ops);
  struct ReleaseAtEnd {
    task::OneShot& release;
    ~ReleaseAtEnd() { release.Fire(); }
  } release_at_end{release};
  auto client = t.Connect();
  // Answered once: the connection waits in the poller from here on.
  client->Send(R"({"id":0,"op":"note"})");
  ASSERT_EQ(client->ReadLine(testkit::kSoon), R"({"replyTo":0,"result":1})");
  for (int i = 0; i < kRunners - 1; ++i) {
    t.hub().rt.Post(task::Runtime::Lane::kTasks, [&] {
      ++holding;
      release.Wait();
    });
  }
  ASSERT_TRUE(testkit::WaitUntil([&] { return holding == kRunners - 1; },
                                 testkit::kSoon));
  t.Task([&](Hub& hub) {
    hub.AssertHeld();
    handled = 0;
    seen.clear();
  });

  std::string lines;
  for (int i = 1; i <= kLines; ++i) {
    lines += R"({"id":)" + std::to_string(i) + R"(,"op":"note"})" + "\n";
  }
  client->SendRaw(lines);
  for (int i = 1; i <= kLines; ++i) {
    ASSERT_EQ(client->ReadLine(testkit::kSoon),
              R"({"replyTo":)" + std::to_string(i) + R"(,"result":)" +
                  std::to_string(i) + "}");
  }
  std::vector<int> got;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        t.Task([&](Hub& hub) {
          hub.AssertHeld();
          got = seen;
        });
        return got.size() == 3;
      },
      testkit::kSoon))
      << "the tasks did not all run";
  for (int n : got) EXPECT_EQ(n % kTurn, 0) << testing::PrintToString(got);
  EXPECT_LT(got[0], kLines) << "a turn handled every line before any task";
  EXPECT_GT(got[1], got[0])
      << "the connection's next turn waited behind every task";
}

TEST(ConnTest, ClientsThatDoNotReadTheirAnswersHoldNoThread) {
  // Each asks for an answer bigger than its socket holds and reads none of
  // it: what is left waits in the poller for room, not on a writer thread
  // of its own. Others are answered meanwhile, and each gets its whole
  // answer once it reads.
  (void)RaiseDescriptorLimit();
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // Under the sanitizers each quarter-megabyte answer costs the hub a
  // good part of a second: fewer show it there just as well, the bound
  // below being a small part of them.
#if defined(KST_SANITIZED)
  constexpr rlim_t kWanted = 200;
#else
  constexpr rlim_t kWanted = 600;
#endif
  const int conns =
      static_cast<int>(std::min<rlim_t>(kWanted, (files.rlim_cur - 200) / 2));
  ASSERT_GE(conns, 200) << "too few descriptors to show it";
  std::atomic<int> asked = 0;
  OpTable ops = {
      {"big",
       [&asked](Hub&, const ConnRef&, const js::Object&) -> Result<js::Value> {
         ++asked;
         return js::Value(std::string(1 << 18, 'b'));
       }}};
  TestHub t(std::move(ops));
  auto warm = t.Connect();
  warm->Send(R"({"id":1,"op":"sessions"})");
  ASSERT_TRUE(warm->ReadLine().has_value());
  const int before = testkit::ThreadCount();
  std::vector<std::unique_ptr<LineClient>> stuck;
  for (int i = 0; i < conns; ++i) {
    stuck.push_back(t.Connect());
    stuck.back()->Send(R"({"id":1,"op":"big"})");
  }
  ASSERT_TRUE(testkit::WaitUntil([&] { return asked == conns; }))
      << asked << " of " << conns << " asked";
  EXPECT_LE(testkit::ThreadCount() - before, kRunners + 16);

  auto fresh = t.Connect();
  fresh->Send(R"({"id":1,"op":"status"})");
  const std::optional<std::string> status = fresh->ReadLine();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->starts_with(R"({"replyTo":1,"result":{"pid":)"))
      << *status;
  EXPECT_LE(testkit::ThreadCount() - before, kRunners + 16);

  const std::string want =
      R"({"replyTo":1,"result":")" + std::string(1 << 18, 'b') + R"("})";
  for (int i = 0; i < conns; ++i) {
    ASSERT_EQ(stuck[i]->ReadLine(), want) << i;
  }
}

TEST(ConnTest, AnIdleConnectionHoldsNoReadBuffer) {
  // Each connection has sent a request and read its answer, then waits:
  // its reader let go of its read buffer as it went to wait, so an idle
  // connection costs the hub a small part of what the buffer would.
  constexpr int kConns = 200;
  TestHub t;
  std::vector<std::unique_ptr<hubclient::UnixStream>> clients;
  clients.reserve(kConns);
  auto ask = [&] {
    auto stream = hubclient::Dial(t.socket());
    if (!stream) std::abort();
    const std::string request = R"({"id":1,"op":"sessions"})"
                                "\n";
    ASSERT_TRUE((*stream)->Write(request));
    std::string answer;
    char ch = 0;
    while (ch != '\n') {
      Result<size_t> n = (*stream)->Read({&ch, 1});
      ASSERT_TRUE(n.has_value() && *n == 1);
      answer += ch;
    }
    ASSERT_EQ(answer, R"({"replyTo":1,"result":[]})"
                      "\n");
    clients.push_back(std::move(*stream));
  };
  // What the first connection makes once (runner threads, tables) is
  // made before the count.
  for (int i = 0; i < 20; ++i) ask();
  const size_t before = HeapInUse();
  for (int i = 0; i < kConns; ++i) ask();
  size_t each = 0;
  const bool small = testkit::WaitUntil(
      [&] {
        each = (HeapInUse() - std::min(HeapInUse(), before)) / kConns;
        return each < kConnReadBuffer / 4;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(small) << "an idle connection costs the hub " << each
                     << " bytes; its read buffer is " << kConnReadBuffer;
}

TEST(ConnTest, CleanupByRole) {
  TestHub t;
  auto desktop = t.Connect();
  auto browser = t.Connect();
  auto client = t.Connect();
  for (auto* c : {desktop.get(), browser.get(), client.get()}) {
    c->Send(R"({"op":"sessions"})");
    ASSERT_TRUE(c->ReadLine().has_value());
  }
  ConnRef gone;
  t.Task([&] {
    t.hub().AssertHeld();
    ASSERT_EQ(t.hub().conns.size(), 3u);
    t.hub().conns[0]->role = "desktop";
    t.hub().conns[0]->id = "d1";
    t.hub().conns[1]->role = "browser";
    t.hub().conns[1]->id = "b2";
    gone = t.hub().conns[1];
  });
  browser.reset();
  // The desktop hears that no browser is left.
  EXPECT_EQ(desktop->ReadLine(), R"({"type":"browsers","count":0})");
  client.reset();
  EXPECT_TRUE(testkit::WaitUntil([&] {
    bool done = false;
    t.Task([&] {
      t.hub().AssertHeld();
      done = t.hub().conns.size() == 1;
    });
    return done;
  }));
  desktop.reset();
  EXPECT_TRUE(testkit::WaitUntil(
      [&] { return !t.log().Lines("mac app disconnected d1").empty(); }));
  EXPECT_EQ(t.log().Lines("browser disconnected b2").size(), 1u);
  t.Task([&] {
    t.hub().AssertHeld();
    EXPECT_TRUE(t.hub().conns.empty());
    EXPECT_TRUE(gone->gone);
    // A send to an ended connection, and a second clean-up, do nothing.
    t.hub().Send(*gone, js::NewObject("type", "late"));
    t.hub().Cleanup(gone);
  });
  EXPECT_TRUE(t.log().Lines("hub error").empty()) << t.log().Text();
}

TEST(ConnTest, ConnectionsAreNumberedFromOne) {
  TestHub t;
  auto a = t.Connect();
  auto b = t.Connect();
  for (auto* c : {a.get(), b.get()}) {
    c->Send(R"({"op":"sessions"})");
    ASSERT_TRUE(c->ReadLine().has_value());
  }
  t.Task([&] {
    t.hub().AssertHeld();
    ASSERT_EQ(t.hub().conns.size(), 2u);
    EXPECT_EQ(t.hub().conns[0]->seq, 1);
    EXPECT_EQ(t.hub().conns[1]->seq, 2);
    EXPECT_EQ(t.hub().conns[0]->role, "client");
    EXPECT_GT(t.hub().conns[0]->last_active, 0);
  });
}

TEST(ConnTest, ClosingTheHubFailsPendingRequests) {
  task::Future release;
  std::atomic<int> held = 0;
  OpTable ops = {
      {"hold",
       [&](Hub& hub, const ConnRef&, const js::Object&) -> Result<js::Value> {
         hub.AssertHeld();
         ++held;
         return hub.rt.Wait(release);
       }}};
  auto t = std::make_unique<TestHub>(std::move(ops));
  auto stream = hubclient::Dial(t->socket());
  ASSERT_TRUE(stream.has_value());
  auto client = hubclient::Client::New(std::move(*stream));
  hubclient::Reply first = client->Start("hold");
  hubclient::Reply second = client->Start("hold");
  ASSERT_TRUE(testkit::WaitUntil([&] { return held == 2; }));
  std::thread closer([&] { t->Close(); });
  for (auto* reply : {&first, &second}) {
    auto got = reply->WaitFor(std::chrono::seconds(10));
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().message(), "hub connection closed");
  }
  release.Settle(js::Value(true));
  closer.join();
}

}  // namespace
}  // namespace kst::hub
