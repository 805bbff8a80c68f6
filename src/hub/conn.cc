// The life of a connection: its start, its reader, what is sent to it and
// its clean-up.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "hub/commands.h"
#include "hub/error_reply.h"
#include "hub/hub.h"
#include "hub/machines/links.h"
#include "hub/sessions/choices.h"
#include "hub/sessions/routing.h"
#include "hub/socket.h"
#include "hubclient/lines.h"
#include "hubclient/stream.h"
#include "js/json.h"
#include "js/raw_json.h"

namespace kst::hub {

// Where a connection's lines come from. A socket is read without waiting,
// and waits in the runtime's poller between reads, holding no thread;
// other streams (a relay channel) are read as they can be, a blocking
// read on a thread of their own.
class Hub::Source : public hubclient::Reader {
 public:
  explicit Source(hubclient::Stream& stream)
      : stream_(stream), socket_(dynamic_cast<SocketStream*>(&stream)) {}

  Result<size_t> Read(std::span<char> buffer) override {
    if (!Polled()) return stream_.Read(buffer);
    if (std::exchange(drained_, false)) {
      // The last read took less than it had room for: the socket had
      // nothing more then, and a read now would most likely find nothing
      // either. The poller is asked at once instead; it says so at once
      // too when something has come since.
      static const auto nothing_yet =
          std::make_shared<const hubclient::WouldBlock>();
      return std::unexpected(Error("nothing yet", nothing_yet));
    }
    Result<size_t> n = socket_->ReadNow(buffer);
    drained_ = n && *n > 0 && *n < buffer.size();
    return n;
  }
  bool Polled() const { return socket_ != nullptr && !blocking_; }
  int fd() const { return socket_->fd(); }
  // The poller could not take it: it is read as other streams are.
  void ReadBlocking() { blocking_ = true; }

 private:
  hubclient::Stream& stream_;
  SocketStream* const socket_;
  bool blocking_ = false;
  bool drained_ = false;
};

// What a connection's reader carries from one thread to the next; one
// thread at a time. Counted, so that the hub's end waits for them all.
struct Hub::Reading {
  Reading(Hub& hub, ConnRef conn)
      : counted(hub),
        c(std::move(conn)),
        source(*c->sock),
        lines(source, kConnReadBuffer, hub.options_.max_line) {}

  // First, so that it goes last: the hub may end as soon as the count is
  // down.
  struct Counted {
    explicit Counted(Hub& hub) : hub(hub) {
      task::MutexLock l(&hub.readers_mu_);
      ++hub.readers_;
    }
    ~Counted() {
      task::MutexLock l(&hub.readers_mu_);
      if (--hub.readers_ == 0) hub.readers_ended_.SignalAll();
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    Hub& hub;
  } counted;
  const ConnRef c;
  Source source;
  hubclient::LineReader lines;
};

ConnRef Hub::OnConnection(std::shared_ptr<hubclient::Stream> stream,
                          std::string peer_key) {
  ++conn_counter;
  auto c = std::make_shared<Conn>(conn_counter, std::move(stream), rt,
                                  options_.output_limit);
  c->last_active = Now();
  c->peer_key = std::move(peer_key);
  conns.push_back(c);
  Status started = ReadOn(std::make_shared<Reading>(*this, c));
  if (!started) {
    Log("hub error", started.error().message());
    c->sock->Shutdown();
    rt.Later([this, c] {
      AssertHeld();
      Cleanup(c);
    });
  }
  return c;
}

Status Hub::ReadOn(const std::shared_ptr<Reading>& r) {
  // A socket's reading is short work for the runtime's runners; a stream
  // that blocks in its reads takes a thread of its own.
  if (r->source.Polled()) {
    rt.Post(task::Runtime::Lane::kInput, [this, r] { ReadLines(r); });
    return {};
  }
  return rt.pool().Submit([this, r] { ReadLines(r); });
}

namespace {

// A message read, as the task that handles it sees it.
struct Incoming {
  const ConnRef& c;
  const js::Value& m;
};

}  // namespace

void Hub::ReadLines(const std::shared_ptr<Reading>& r) {
  const ConnRef c = r->c;
  bool too_long = false;
  // For want of memory: whether a whole line was read, its length, and
  // the id of the request it holds.
  bool out_of_memory = false;
  size_t lost_bytes = 0;
  std::optional<js::Value> lost_id;
  for (int turn = 0;; ++turn) {
    if (turn == kLinesPerTurn && r->source.Polled()) {
      // Its turn is over: it goes on once what waited meanwhile has had
      // the runners, with what it read ahead.
      rt.Post(task::Runtime::Lane::kInput, [this, r] { ReadLines(r); });
      return;
    }
    Result<std::optional<hubclient::Line>> line = r->lines.Next();
    if (!line && line.error().Find<hubclient::WouldBlock>() != nullptr) {
      // Nothing more for now: the connection waits in the poller, holding
      // no thread, and holds no read buffer either.
      r->lines.ReleaseBuffer();
      Status watched =
          rt.WhenReadable(r->source.fd(), [this, r] { ReadLines(r); });
      if (watched) return;
      // The poller cannot take it: it is read as a stream that cannot be
      // polled, on a thread of its own, never on a runner's.
      Log("hub error", watched.error().message());
      r->source.ReadBlocking();
      Status moved = ReadOn(r);
      if (moved) return;
      Log("hub error", moved.error().message());
      break;
    }
    if (!line) {
      too_long = line.error().Find<MessageTooLong>() != nullptr;
      if (line.error().Find<OutOfMemory>() != nullptr) {
        out_of_memory = true;
        lost_bytes = r->lines.Unparsed().size();
        if (lost_bytes > 0) lost_id = IdOf(r->lines.Unparsed());
      }
      break;
    }
    if (!*line) break;
    // The line's task runs here, and the next line is read only once it
    // has ended or first blocked, so one connection's messages start in
    // order; a task that never blocks costs no thread switch. RunHere
    // returns only once the task has ended, so the task may refer to the
    // message where it lies: a task of two words is kept without an
    // allocation.
    const Incoming in{.c = c, .m = (*line)->message};
    const bool go_on = rt.RunHere(
        [this, &in] {
          AssertHeld();
          OnMessage(in.c, in.m);
        },
        [this, &r] {
          // The task blocks: reading goes on elsewhere, with what was read
          // ahead, and this thread stays with the task.
          Status moved = ReadOn(r);
          if (!moved) {
            // Reading goes on here once the task has ended.
            Log("hub error", moved.error().message());
          }
          return moved.has_value();
        });
    // The message is let go, and then its answer leaves (see Reply).
    line->reset();
    if (c->out.Flush() == Pushed::kOverLimit) {
      rt.Later([this, c] {
        AssertHeld();
        LogPushed(*c, Pushed::kOverLimit);
      });
    }
    if (!go_on) return;
  }
  // Nothing follows the clean-up: if it blocks, this thread waits with it.
  rt.RunHere(
      [&] {
        AssertHeld();
        if (too_long) {
          // Once, and at once: what the other end sends is no longer
          // read, and it must not wait for output it will never get.
          Log("connection", c->seq, c->role,
              "closed: it sent a line longer than", options_.max_line, "bytes");
          c->sock->Shutdown();
        }
        if (out_of_memory) {
          // Once. A whole line is a request whose sender waits: it hears
          // why, before the connection ends (after the answers still on
          // their way).
          if (lost_bytes > 0) {
            Log("connection", c->seq, c->role,
                "closed: out of memory reading a line of", lost_bytes, "bytes");
            ++c->answering;
            Reply(*c,
                  ErrorReply(lost_id.value_or(js::Value()),
                             Error(fmt::format("the hub ran out of memory "
                                               "reading a request of {} bytes",
                                               lost_bytes))),
                  false);
          } else {
            Log("connection", c->seq, c->role,
                "closed: out of memory reading a line");
          }
        }
        Cleanup(c);
      },
      [] { return false; });
}

js::Value Hub::IdOf(std::string_view line) {
  // Only the id's own text is read: the value around it did not fit.
  const std::string_view raw = js::RawMember(line, "id");
  if (raw.empty()) return js::Value();
  Result<js::Value> id = js::Parse(raw);
  return id ? std::move(*id) : js::Value();
}

namespace {

// The line of `v`, which is let go first: a value handed over (an answer
// built for the call) is freed before the line is written, not after.
std::string TakeLine(js::Value& v) {
  std::string line = js::StringifyLine(v);
  v = js::Value();
  return line;
}

}  // namespace

void Hub::Send(Conn& c, js::Value v) {
  if (c.gone) return;
  LogPushed(c, c.out.Push(TakeLine(v)));
}

void Hub::Reply(Conn& c, js::Value v, bool kept) {
  std::string line = TakeLine(v);
  LogPushed(
      c, kept ? c.out.PushLater(std::move(line)) : c.out.Push(std::move(line)));
  if (--c.answering == 0 && c.gone) c.out.Close();
}

void Hub::LogPushed(const Conn& c, Pushed pushed) {
  if (pushed == Pushed::kOverLimit) {
    // Once: the closed outbox drops every later push without a word.
    Log("connection", c.seq, c.role, "closed: its unread output passed",
        options_.output_limit, "bytes");
  }
}

void Hub::Cleanup(const ConnRef& c) {
  auto it = std::ranges::find(conns, c);
  if (it == conns.end()) return;
  conns.erase(it);
  c->gone = true;
  // Answers still being made go out first (see Reply).
  if (c->answering == 0) c->out.Close();
  if (c->role == "peer") {
    PeerGone(*this, c);
  } else if (c->role == "browser") {
    Log("browser disconnected", c->id);
    TellDesktops(*this);
    SyncPeerTabs(*this);
  } else if (c->role == "desktop") {
    Log("mac app disconnected", c->id);
    EndChoicesOf(*this, c);
  }
  // Nothing can answer what was asked of it any more.
  if (c->role != "peer") EndCommandsOf(*this, c, Error(LinkDown(*c)));
}

}  // namespace kst::hub
