/*
 * Tests the WebSocket client against a scripted server in the same process. A test gives the
 * server a handler that plays the peer's side of a connection, dials it, and compares what
 * ReadText, WriteText, Close or the dial itself returns. Table tests put the row number in the
 * request path, from which the handler picks its script. What a handler records is compared after
 * server.Wait(), once the client side is done. ConnTest runs its cases over plain TCP and over
 * TLS; the others choose the transport themselves.
 */
#include "ws/conn.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "task/mutex.h"
#include "testkit/ws_server.h"
#include "ws/handshake.h"

namespace kst::ws {
namespace {

using namespace std::chrono_literals;

using testkit::Frame;
using testkit::Pki;
using testkit::ServerFrame;
using testkit::TestPki;
using Peer = testkit::WsPeer;
using Server = testkit::WsServer;

// Without this root the server's certificate would not verify; on plain connections it has no
// effect on the outcome.
DialOptions TrustTestCa() { return {.extra_roots_pem = TestPki().ca_pem}; }

// Runs `f` on a thread and fails the test if it has not returned by the
// deadline, instead of hanging the run.
template <class F>
auto WithDeadline(std::chrono::seconds limit, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  std::thread(std::move(task)).detach();
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no result within " << limit.count() << " s";
    // The detached thread still uses the caller's locals by reference, so the test cannot just
    // return and destroy them; the whole run is ended instead.
    std::abort();
  }
  return result.get();
}

// The parameter picks the transport: true serves and dials over TLS, false over plain TCP.
class ConnTest : public testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  Result<std::unique_ptr<Conn>> DialTo(const Server& s,
                                       std::string_view path = "/") {
    return DialHeader(s.Url(path), {}, 5s, TrustTestCa());
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, ConnTest, testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "Tls" : "Plain";
                         });

// ---- Tests ------------------------------------------------------------

using Request = Server::Request;

// The row number a test put in the request path ("/3" -> 3).
size_t RowOf(const Request& req) { return std::stoul(req.path.substr(1)); }

// Sends texts with sizes on both sides of each change of length form and has them echoed, so that
// both the writer's and the reader's header code meet every form. Then checks that Close sends an
// empty masked close frame and ends the stream.
TEST_P(ConnTest, LengthFormsBothWays) {
  struct Row {
    size_t size;
    int length_bytes;  // extended length field: none, 16 or 64 bits
  };
  const Row rows[] = {{125, 0}, {126, 2}, {65535, 2}, {65536, 8}};
  // The handler fills these three without a lock, so the test must not look at them before
  // server.Wait().
  std::vector<Frame> got;
  std::optional<Frame> close_frame;
  bool eof = false;
  Server server(tls(), [&](Peer& peer, const Request& req) {
    peer.Upgrade(req.head);
    for (size_t i = 0; i < std::size(rows); ++i) {
      auto f = peer.ReadFrame();
      // On a failed read the handler just leaves; the client's next read or the count of frames
      // below then fails the test.
      if (!f) return;
      got.push_back(*f);
      peer.Send(ServerFrame(1, f->payload));
    }
    // The four texts have been read by now, so the next frame must be the one from Close, with the
    // end of the stream right behind it.
    close_frame = peer.ReadFrame();
    eof = peer.AtEof();
  });

  auto conn = DialTo(server);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  for (size_t i = 0; i < std::size(rows); ++i) {
    // Each row has a letter of its own ('a', 'b', 'c', 'd'), so an echo that belongs to another
    // row shows up in the content too.
    std::string text(rows[i].size, static_cast<char>('a' + i));
    ASSERT_TRUE((*conn)->WriteText(text).has_value());
    auto back = (*conn)->ReadText();
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, text) << "size " << rows[i].size;
  }
  EXPECT_TRUE((*conn)->Close().has_value());
  server.Wait();

  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].size);
    EXPECT_TRUE(got[i].fin);
    EXPECT_EQ(got[i].opcode, 1);
    EXPECT_TRUE(got[i].masked);
    // The form is checked as well as the payload: 125 must use no extended length, 65535 the
    // 16-bit field and 65536 the 64-bit one.
    EXPECT_EQ(got[i].length_bytes, rows[i].length_bytes);
    EXPECT_EQ(got[i].payload, std::string(rows[i].size, 'a' + i));
  }
  ASSERT_TRUE(close_frame.has_value());
  EXPECT_EQ(close_frame->opcode, 8);
  EXPECT_TRUE(close_frame->masked);
  EXPECT_EQ(close_frame->payload, "");
  EXPECT_TRUE(eof);
}

// A message in three fragments must come out whole although a ping and an unasked pong lie between
// them, and the binary message after it must stay separate. The ping must be answered with its own
// payload.
TEST_P(ConnTest, FragmentsJoinAroundPings) {
  const char mask[4] = {'\x12', '\x34', '\x56', '\x78'};
  std::optional<Frame> pong;
  Server server(tls(), [&](Peer& peer, const Request& req) {
    // The first frames ride in the same write as the handshake answer.
    peer.Upgrade(req.head, ServerFrame(1, "Hel", false) +
                               ServerFrame(9, "are you there?"));
    // This fragment is masked and lands at offset 3 of the message, behind "Hel". It reads as "lo,
    // " only if the key is applied from the start of the fragment and not of the message.
    peer.Send(ServerFrame(0, "lo, ", false, std::nullopt, mask) +
              ServerFrame(10, "unasked") + ServerFrame(0, "world") +
              ServerFrame(2, std::string("\0\xff bin", 6)));
    pong = peer.ReadFrame();
    peer.Drain();
  });

  auto conn = DialTo(server);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ((*conn)->ReadText().value_or("<error>"), "Hello, world");
  // The length is given because the payload begins with a zero byte, at which a plain C string
  // would end. It also shows that bytes that are not valid UTF-8 come through unchanged.
  EXPECT_EQ((*conn)->ReadText().value_or("<error>"),
            std::string("\0\xff bin", 6));
  // Destroying the Conn ends the connection without a close frame. It has to come before
  // server.Wait(), as the handler is still reading from this connection.
  conn->reset();
  server.Wait();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_TRUE(pong->masked);
  EXPECT_EQ(pong->payload, "are you there?");
}

// Covers the ways a read can end from the peer's side: a close frame with or without a code and
// reason, also in the middle of a message, and a stream that stops between or inside frames.
TEST_P(ConnTest, PeerCloseAndEndOfStream) {
  struct Row {
    std::string sent;  // what the server sends after the handshake
    std::string want;  // ReadText's error text
    int code;          // CloseError's code; 0: not a close
    std::string reason;
    std::string echo;  // payload of the close frame sent back
  };
  // Codes are big-endian: 0f a1 is 15 * 256 + 161 = 4001. A one-byte close payload has no full
  // code, so 1005 is reported while that one byte is still echoed. The "bye" literal is split
  // because a hex escape would swallow the 'b' and the 'e' as further digits. "cut short" is
  // stopped after 5 bytes: the 2-byte header and 3 of its 9 payload bytes.
  const Row rows[] = {
      {ServerFrame(8,
                   "\x03\xe8"
                   "bye"),
       "websocket closed", 1000, "bye", "\x03\xe8"},
      {ServerFrame(8, ""), "websocket closed", 1005, "", ""},
      {ServerFrame(8, "\x0f"), "websocket closed", 1005, "", "\x0f"},
      {ServerFrame(8, "\x0f\xa1"), "websocket closed", 4001, "", "\x0f\xa1"},
      {ServerFrame(1, "part", false) + ServerFrame(8, "\x03\xe9"),
       "websocket closed", 1001, "", "\x03\xe9"},
      {"", "EOF", 0, "", ""},
      {ServerFrame(1, "cut short").substr(0, 5), "unexpected EOF", 0, "", ""},
      {ServerFrame(1, "", true, 300), "unexpected EOF", 0, "", ""},
      // The largest frame announced, a few bytes of it sent: room is made
      // as the bytes come, so the end of input is met without setting
      // 256 MiB aside first.
      {ServerFrame(2, "", true, kMaxMessage) + "abc", "unexpected EOF", 0, "",
       ""},
      {ServerFrame(9, "", true, kMaxMessage) + "abc", "unexpected EOF", 0, "",
       ""},
  };
  task::Mutex mu;
  // Each handler stores into the slot of its own row, so the order in which the connections finish
  // does not matter. A slot left empty means that no frame came back.
  std::vector<std::optional<Frame>> echoes(std::size(rows));
  Server server(tls(), [&](Peer& peer, const Request& req) {
    size_t row = RowOf(req);
    peer.Upgrade(req.head, rows[row].sent);
    if (rows[row].code == 0) return;  // ends the stream
    auto echo = peer.ReadFrame();
    task::MutexLock lock(&mu);
    echoes[row] = echo;
  });

  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    auto conn = DialTo(server, fmt::format("/{}", i));
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto msg = (*conn)->ReadText();
    ASSERT_FALSE(msg.has_value());
    EXPECT_EQ(msg.error().message(), rows[i].want);
    // Only a close frame from the peer counts as closed; a stream that merely ends must not,
    // whether the text is "EOF" or "unexpected EOF".
    EXPECT_EQ(IsClosed(msg.error()), rows[i].code != 0);
    if (rows[i].code != 0) {
      // IsClosed alone would also accept the bare marker, so the test looks for the CloseError
      // itself to reach the code and reason.
      const CloseError* ce = msg.error().Find<CloseError>();
      ASSERT_NE(ce, nullptr);
      EXPECT_EQ(ce->code, rows[i].code);
      EXPECT_EQ(ce->reason, rows[i].reason);
    }
  }
  server.Wait();
  for (size_t i = 0; i < std::size(rows); ++i) {
    if (rows[i].code == 0) continue;
    SCOPED_TRACE(i);
    ASSERT_TRUE(echoes[i].has_value());
    EXPECT_EQ(echoes[i]->opcode, 8);
    EXPECT_EQ(echoes[i]->payload, rows[i].echo);
  }
  // The bare ErrClosed carries no code or reason but still counts as closed. The test goes by the
  // detail, so an error with just the text "EOF" does not.
  EXPECT_TRUE(IsClosed(ErrClosed()));
  EXPECT_EQ(ErrClosed().message(), "websocket closed");
  EXPECT_FALSE(IsClosed(Error("EOF")));
}

// Writers on many threads and a reader at the same time: every frame
// arrives whole, and on TLS reading and writing do not disturb each other.
TEST_P(ConnTest, ConcurrentWritersAndReader) {
  // Six writers send 40 messages each, so the server expects, and the reader must get back, 240
  // frames.
  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  std::atomic<int> bad_frames = 0;
  Server server(tls(), [&](Peer& peer, const Request& req) {
    peer.Upgrade(req.head);
    for (int i = 0; i < kThreads * kEach; ++i) {
      auto f = peer.ReadFrame();
      if (!f) return;
      // A writer repeats a single letter through its message. A second letter in one payload
      // therefore means that two frames were mixed or a mask was applied wrongly.
      if (f->payload.empty() ||
          f->payload.find_first_not_of(f->payload[0]) != std::string::npos) {
        ++bad_frames;
      }
      peer.Send(ServerFrame(1, f->payload));
    }
    peer.Drain();
  });
  auto conn = DialTo(server);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  Conn& c = **conn;

  // The reader runs while the writers are busy, so echoes are taken off the connection as they
  // come. Without it the echoes could fill the buffers, and both sides would end up blocked in
  // writes.
  auto reader = std::async(std::launch::async, [&] {
    std::vector<int> per_writer(kThreads);
    for (int i = 0; i < kThreads * kEach; ++i) {
      auto msg = c.ReadText();
      // The empty vector cannot equal the expected six counts, so a failed read fails the test at
      // the comparison below.
      if (!msg) return std::vector<int>{};
      // The first letter names the writer: 'A' is writer 0 and 'F' is writer 5. Indexing it is
      // valid because the messages sent are at least one byte long.
      ++per_writer[(*msg)[0] - 'A'];
    }
    return per_writer;
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Sizes are spread over 1 to 100000 and are the same on each run. Writer 0 starts with 1
        // and 7920 and reaches 71272 at i = 9, so all three length forms are mixed on the
        // connection.
        size_t size = 1 + (i * 7919 + t * 104729) % 100000;
        EXPECT_TRUE(c.WriteText(std::string(size, 'A' + t)).has_value());
      }
    });
  }
  // The writers are joined before Close, so the close frame cannot overtake a message still
  // waiting for its turn.
  for (auto& w : writers) w.join();
  auto per_writer = WithDeadline(30s, [&] { return reader.get(); });
  // The total alone could hide one writer's message counted for another, so the counts are
  // compared for each writer.
  EXPECT_EQ(per_writer, std::vector<int>(kThreads, kEach));
  EXPECT_TRUE(c.Close().has_value());
  server.Wait();
  EXPECT_EQ(bad_frames, 0);
}

// Close on one thread must end a ReadText on another, although the peer sends nothing. Later calls
// must all fail with the same use-of-closed text.
TEST_P(ConnTest, CloseWakesWaitingReader) {
  std::optional<Frame> close_frame;
  Server server(tls(), [&](Peer& peer, const Request& req) {
    peer.Upgrade(req.head);
    // Nothing else is written on this connection before Close, so the first frame to arrive must
    // be the close frame.
    close_frame = peer.ReadFrame();
    peer.Drain();
  });
  auto conn = DialTo(server);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  Conn& c = **conn;
  auto reader = std::async(std::launch::async, [&] { return c.ReadText(); });
  // The reader may not have entered ReadText yet when this runs. The expected error is the same
  // whether the close comes before the read or during it.
  EXPECT_TRUE(c.Close().has_value());
  auto msg = WithDeadline(10s, [&] { return reader.get(); });
  ASSERT_FALSE(msg.has_value());
  EXPECT_EQ(msg.error().message(), kUseOfClosed);
  EXPECT_EQ(c.Close().error().message(), kUseOfClosed);
  EXPECT_EQ(c.WriteText("late").error().message(), kUseOfClosed);
  server.Wait();
  ASSERT_TRUE(close_frame.has_value());
  EXPECT_EQ(close_frame->opcode, 8);
}

// Checks the request head as the server receives it: the request line, the caller's headers, the
// Origin and the fixed upgrade headers with a well-formed key.
TEST(Dial, SendsTheUpgradeRequest) {
  struct Row {
    std::string path;  // appended to the server's URL
    Headers headers;
    std::string origin;
    std::vector<std::string> want_lines;
  };
  // An empty path must be sent as "/", a query must be kept, and a name with two values must give
  // two lines.
  const std::vector<Row> rows = {
      {"", {}, "", {"GET / HTTP/1.1"}},
      {"/devtools/page/1?a=b",
       {},
       "http://127.0.0.1",
       {"GET /devtools/page/1?a=b HTTP/1.1", "Origin: http://127.0.0.1"}},
      {"/relay",
       {{"Authorization", {"Bearer t0k"}}, {"X-Many", {"one", "two"}}},
       "",
       {"GET /relay HTTP/1.1", "Authorization: Bearer t0k", "X-Many: one",
        "X-Many: two"}},
  };
  task::Mutex mu;
  std::vector<std::string> heads;
  Server server(false, [&](Peer& peer, const Request& req) {
    {
      task::MutexLock lock(&mu);
      // The heads arrive in row order because the head is stored before the upgrade is sent, and a
      // dial returns only after reading that answer. The comparison by index below relies on this.
      heads.push_back(req.head);
    }
    peer.Upgrade(req.head);
    peer.Drain();
  });
  for (const Row& row : rows) {
    std::string url =
        fmt::format("ws://127.0.0.1:{}{}", server.port(), row.path);
    // Dial takes an origin but no other headers, and DialHeader the reverse, so a row can set one
    // of the two and not both.
    auto conn = row.origin.empty() ? DialHeader(url, row.headers, 5s)
                                   : Dial(url, row.origin, 5s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
  }
  server.Wait();
  ASSERT_EQ(heads.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& head = heads[i];
    SCOPED_TRACE(head);
    // The request line must open the head, while the search below accepts the other lines in any
    // order.
    EXPECT_TRUE(head.starts_with(rows[i].want_lines[0] + "\r\n"));
    for (const std::string& line : rows[i].want_lines) {
      EXPECT_NE(head.find(line + "\r\n"), std::string::npos) << line;
    }
    for (const char* line : {"Upgrade: websocket", "Connection: Upgrade",
                             "Sec-WebSocket-Version: 13"}) {
      // The line ends on both sides make the match cover a whole header line and not a part of a
      // longer one.
      EXPECT_NE(head.find(fmt::format("\r\n{}\r\n", line)), std::string::npos)
          << line;
    }
    EXPECT_EQ(Peer::Header(head, "Host"),
              fmt::format("127.0.0.1:{}", server.port()));
    std::string key = Peer::Header(head, "Sec-WebSocket-Key");
    EXPECT_EQ(key.size(), 24u);  // 16 bytes in base64
    // In base64 the first 15 of the 16 bytes fill 20 characters; the last byte takes two more and
    // two padding signs, which makes 24.
    EXPECT_TRUE(key.ends_with("=="));
    // The header must be missing altogether when no origin is given, not sent with an empty value.
    EXPECT_EQ(head.find("Origin:") != std::string::npos,
              !rows[i].origin.empty());
  }
}

// Feeds the client complete and broken handshake answers and checks that it takes a right one and
// names what is wrong with the others.
TEST(Dial, HandshakeAnswers) {
  struct Row {
    std::string answer;  // the server's whole reply; the accept value is
                         // put in place of {accept}
    std::string want;    // Dial's error text; empty: success
  };
  // A right accept value does not help without status 101, nor 101 without the right value; header
  // names match in any case, and extra blanks before the value are skipped. For the length limit,
  // "HTTP/1.1 200 " is 13 bytes and the line end 2, so kMaxResponseHead - 15 letters fill the
  // limit exactly and one more letter passes it.
  const Row rows[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nsec-websocket-accept:  "
       "{accept}\r\n\r\n",
       ""},
      {"HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
       "websocket handshake refused (200)"},
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: "
       "d3Jvbmc=\r\n\r\n",
       "websocket handshake refused (101)"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
       "websocket handshake refused (101)"},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n",
       "malformed HTTP response \"SSH-2.0-OpenSSH_9.2\""},
      {"HTTP/1.1 10x Nope\r\n\r\n", "malformed HTTP status code \"10x\""},
      {"HTTP/1.1 101 Switching Protocols\r\nno colon\r\n\r\n",
       "malformed MIME header line: no colon"},
      {"HTTP/1.1 101 Switching", "unexpected EOF"},
      {"", "unexpected EOF"},
      // A header line over several reads, and a head past its 1 MiB.
      {"HTTP/1.1 101 Switching Protocols\r\nX-Long: " +
           std::string(10000, 'a') +
           "\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
       ""},
      {"HTTP/1.1 101 Switching Protocols\r\nX-Long: " +
           std::string(1 << 20, 'a') + "\r\n\r\n",
       "websocket handshake response too long"},
      // A first line as long as the head may be, its line end included,
      // and one a byte longer.
      {"HTTP/1.1 200 " + std::string(kMaxResponseHead - 15, 'a') + "\r\n\r\n",
       "websocket handshake refused (200)"},
      {"HTTP/1.1 200 " + std::string(kMaxResponseHead - 14, 'a') + "\r\n\r\n",
       "websocket handshake response too long"},
  };
  Server server(false, [&](Peer& peer, const Request& req) {
    std::string answer = rows[RowOf(req)].answer;
    // The right value depends on the key of this very request, so it is worked out here; the 8
    // replaced characters are the length of "{accept}". Rows without the placeholder are sent as
    // they stand.
    if (size_t at = answer.find("{accept}"); at != std::string::npos) {
      answer.replace(at, 8,
                     AcceptFor(Peer::Header(req.head, "Sec-WebSocket-Key")));
    }
    // The handler returns after this, which ends the stream. Answers without a complete head
    // therefore give "unexpected EOF" and do not run into the time limit.
    peer.Send(answer);
  });
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].answer.substr(0, 80));
    auto conn = Dial(server.Url(fmt::format("/{}", i)), "", 5s);
    if (rows[i].want.empty()) {
      EXPECT_TRUE(conn.has_value()) << conn.error().message();
    } else {
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().message(), rows[i].want);
    }
  }
}

// Dials that must fail before any handshake: a bad scheme, a malformed host, a port nobody listens
// on, and headers that may not be sent.
TEST(Dial, Failures) {
  Server server(false, [](Peer&, const Request&) {});
  // A port that was listening a moment ago and no longer is.
  int closed_port = [] {
    // This server is destroyed when the lambda returns, which frees the port that the system had
    // given it.
    Server gone(false, [](Peer&, const Request&) {});
    return gone.port();
  }();
  struct Row {
    std::string url;
    Headers headers;
    std::string want;  // a part of the error text
  };
  // The header rows use a live server, so their errors come from the header check and not from a
  // failed connection. A line break inside a value would otherwise add a header line of its own to
  // the request.
  const Row rows[] = {
      {"ftp://127.0.0.1/", {}, "unsupported websocket scheme \"ftp\""},
      {"ws://[::1/", {}, "parse \"ws://[::1/\": missing ']' in host"},
      {fmt::format("ws://127.0.0.1:{}/", closed_port),
       {},
       fmt::format("dial tcp 127.0.0.1:{}: connect: Connection refused",
                   closed_port)},
      {server.Url(),
       {{"X-Evil", {"a\r\nHost: elsewhere"}}},
       "invalid value for websocket header X-Evil"},
      {server.Url(),
       {{"Bad:Name", {"v"}}},
       "invalid websocket header name \"Bad:Name\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    auto conn = DialHeader(row.url, row.headers, 5s);
    ASSERT_FALSE(conn.has_value());
    EXPECT_NE(conn.error().message().find(row.want), std::string::npos)
        << conn.error().message();
  }
}

// A server that takes the connection and never answers: the handshake
// fails at its limit with a text holding "timeout", over TCP and TLS.
TEST(Dial, TimeLimit) {
  // The server speaks plain TCP for both schemes. With "ws" the wait is for the handshake answer,
  // with "wss" for the server's part of the TLS handshake, which never comes.
  Server server(false, [](Peer& peer, const Request&) { peer.Drain(); });
  for (std::string scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    auto start = Clock::now();
    auto conn = DialHeader(
        fmt::format("{}://127.0.0.1:{}/", scheme, server.port()), {}, 300ms);
    auto took = Clock::now() - start;
    ASSERT_FALSE(conn.has_value());
    EXPECT_NE(conn.error().message().find("timeout"), std::string::npos)
        << conn.error().message();
    // The lower bound, a little under the 300 ms limit, shows that the dial waited and did not
    // fail at once. The upper one is wide, so that a slow machine does not fail the test.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 10s);
  }
}

// A TLS dial must succeed only when the chain ends in a root that was passed in and the
// certificate names the dialled host.
TEST(Tls, CertificateChecks) {
  struct Row {
    std::string host;   // as dialled
    std::string roots;  // extra roots trusted
    std::string want;   // a part of the error text; empty: success
  };
  const Pki& pki = TestPki();
  // The system's roots alone, or the root of another authority, must not do. Extra roots without a
  // certificate in them are an error of their own and are not passed over.
  const Row rows[] = {
      {"127.0.0.1", pki.ca_pem, ""},
      {"127.0.0.1", "", "tls: failed to verify certificate: "},
      {"127.0.0.1", pki.other_ca_pem, "tls: failed to verify certificate: "},
      // The certificate names the address only, not the name.
      {"localhost", pki.ca_pem,
       "tls: failed to verify certificate: hostname mismatch"},
      {"127.0.0.1", "not a certificate",
       "tls: no certificate in the extra roots"},
  };
  // A chroot made by debootstrap has no /etc/hosts, and there not even
  // "localhost" resolves: the row that dials it is left out, and says so.
  addrinfo* found = nullptr;
  const bool localhost =
      getaddrinfo("localhost", nullptr, nullptr, &found) == 0;
  // The pointer stays null when the lookup fails, and a list is there to be freed only after a
  // success.
  if (found != nullptr) freeaddrinfo(found);
  std::atomic<int> served = 0;
  Server server(true, [&](Peer& peer, const Request& req) {
    // Counts the connections that get as far as an upgrade request.
    ++served;
    peer.Upgrade(req.head);
    peer.Drain();
  });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host + " / " + row.want);
    if (row.host == "localhost" && !localhost) {
      std::printf("left out: localhost does not resolve here\n");
      continue;
    }
    auto conn = DialHeader(fmt::format("wss://{}:{}/", row.host, server.port()),
                           {}, 5s, DialOptions{.extra_roots_pem = row.roots});
    if (row.want.empty()) {
      EXPECT_TRUE(conn.has_value()) << conn.error().message();
    } else {
      ASSERT_FALSE(conn.has_value());
      EXPECT_NE(conn.error().message().find(row.want), std::string::npos)
          << conn.error().message();
    }
  }
  server.Wait();
  // Just the first row may get through. A higher count would mean that a client sent its request
  // to a server whose certificate it had refused.
  EXPECT_EQ(served, 1);
}

// A caller whose peer's messages have a smaller use dials with a bound of
// its own, held as kMaxMessage is: a message past it is refused whole,
// from the header that takes it past.
TEST(ReadText, ABoundTheCallerDialsWith) {
  struct Row {
    std::string name;
    std::vector<std::pair<bool, size_t>> frames;  // fin, length
    bool taken;
  };
  // The bound is 100. In two frames 60 + 40 just fits, while 60 + 41 = 101 is refused although
  // each frame alone is well below it.
  const std::vector<Row> rows = {
      {"at the bound", {{true, 100}}, true},
      {"one past it", {{true, 101}}, false},
      {"past it in two frames", {{false, 60}, {true, 41}}, false},
      {"at it in two frames, a ping between not counted",
       {{false, 60}, {true, 40}},
       true},
  };
  Server server(false, [&](Peer& peer, const Request& req) {
    peer.Upgrade(req.head);
    const Row& row = rows[RowOf(req)];
    for (size_t i = 0; i < row.frames.size(); ++i) {
      const auto [fin, length] = row.frames[i];
      // The first frame opens a text message (opcode 1) and the later ones continue it (opcode 0).
      // A failed send means the client is gone, so the handler stops.
      if (!peer.Send(
              ServerFrame(i == 0 ? 1 : 0, std::string(length, 'z'), fin))) {
        return;
      }
      // The ping goes between the two frames of the row that is taken. If its 50 bytes were
      // counted, the message would come to 150 and be refused.
      if (row.taken && !fin &&
          !peer.Send(ServerFrame(9, std::string(50, 'p')))) {
        return;
      }
    }
    peer.Drain();
  });
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    DialOptions bounded;
    bounded.max_message = 100;
    auto conn = Dial(server.Url(fmt::format("/{}", i)), "", 5s, bounded);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto msg = (*conn)->ReadText();
    if (rows[i].taken) {
      ASSERT_TRUE(msg.has_value()) << msg.error().message();
      EXPECT_EQ(*msg, std::string(100, 'z'));
    } else {
      ASSERT_FALSE(msg.has_value());
      EXPECT_EQ(msg.error().message(), "websocket message too large");
      // Callers can tell this failure by its detail without comparing the text.
      EXPECT_NE(msg.error().Find<TooLargeDetail>(), nullptr);
    }
  }
}

// Frames and messages above 2^28 bytes are refused from their header: the
// server sends the header alone and waits, so a reader that went on to the
// payload would wait for it (until the server gives up) and fail otherwise.
TEST(ReadText, SizeLimits) {
  // Half of the limit, 2^27 bytes: two such frames fill a message exactly, and one byte more in
  // the second passes the bound.
  constexpr uint64_t kHalf = kMaxMessage / 2;
  struct Sent {
    int opcode;
    bool fin;
    uint64_t length;
    bool with_payload;
  };
  struct Row {
    std::string name;
    std::vector<Sent> frames;
    std::string want;  // error text; empty: a message of kMaxMessage bytes
  };
  // The limit itself is accepted and one byte more is refused, for a single frame, a control frame
  // and a message in two frames. A length of 2^63 must be refused as well and not wrap round when
  // sizes are added up.
  const std::vector<Row> rows = {
      {"frame over the limit",
       {{1, true, kMaxMessage + 1, false}},
       "websocket message too large"},
      {"64-bit length with the top bit set",
       {{2, true, uint64_t{1} << 63, false}},
       "websocket message too large"},
      {"control frame over the limit",
       {{9, true, kMaxMessage + 1, false}},
       "websocket message too large"},
      {"frame at the limit", {{1, true, kMaxMessage, true}}, ""},
      {"message over the limit in two frames",
       {{1, false, kHalf, true}, {0, true, kHalf + 1, false}},
       "websocket message too large"},
      {"message at the limit in two frames, a ping between",
       {{1, false, kHalf, true}, {9, true, 4, true}, {0, true, kHalf, true}},
       ""},
  };
  Server server(false, [&](Peer& peer, const Request& req) {
    peer.Upgrade(req.head);
    const std::string chunk(1 << 20, 'z');
    for (const Sent& f : rows[RowOf(req)].frames) {
      // The empty payload with a given length sends a header that announces f.length bytes and
      // nothing behind it.
      if (!peer.Send(ServerFrame(f.opcode, "", f.fin, f.length))) return;
      // The payload follows in pieces of at most 1 MiB, so the server never holds the whole 256
      // MiB. Without a payload the loop does not run.
      for (uint64_t left = f.with_payload ? f.length : 0; left > 0;) {
        size_t n = std::min<uint64_t>(left, chunk.size());
        if (!peer.Send(std::string_view(chunk).substr(0, n))) return;
        left -= n;
      }
    }
    // Keeps the connection open after a bare header. If the stream ended here, a reader that went
    // on to the payload would meet the end of input instead of waiting.
    peer.Drain();
  });
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    auto conn = Dial(server.Url(fmt::format("/{}", i)), "", 5s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto msg = (*conn)->ReadText();
    if (rows[i].want.empty()) {
      ASSERT_TRUE(msg.has_value()) << msg.error().message();
      // The ping's four bytes are also 'z', so it is the size that shows they were kept out of the
      // message.
      EXPECT_EQ(msg->size(), kMaxMessage);
      EXPECT_EQ(msg->find_first_not_of('z'), std::string::npos);
    } else {
      ASSERT_FALSE(msg.has_value());
      EXPECT_EQ(msg.error().message(), rows[i].want);
    }
  }
}

}  // namespace
}  // namespace kst::ws
