// The life of a connection: its start, its reader, what is sent to it and
// its clean-up.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "hub/commands.h"
#include "hub/hub.h"
#include "hub/machines/links.h"
#include "hub/sessions/choices.h"
#include "hub/sessions/routing.h"
#include "hubclient/lines.h"
#include "js/json.h"

namespace kst::hub {

// What a connection's reader carries from one thread to the next.
struct Hub::Reading {
  Reading(ConnRef conn, size_t max_line)
      : c(std::move(conn)), lines(*c->sock, kConnReadBuffer, max_line) {}
  const ConnRef c;
  hubclient::LineReader lines;
};

ConnRef Hub::OnConnection(std::shared_ptr<hubclient::Stream> stream,
                          std::string peer_key) {
  ++conn_counter;
  auto c = std::make_shared<Conn>(conn_counter, std::move(stream), rt.pool(),
                                  options_.output_limit);
  c->last_active = Now();
  c->peer_key = std::move(peer_key);
  conns.push_back(c);
  Status started =
      rt.pool().Submit([this, r = std::make_shared<Reading>(
                                  c, options_.max_line)] { ReadLines(r); });
  if (!started) {
    Log("hub error", started.error().message());
    c->sock->Shutdown();
    rt.Later([this, c] {
      rt.AssertHeld();
      Cleanup(c);
    });
  }
  return c;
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
  for (;;) {
    Result<std::optional<hubclient::Line>> line = r->lines.Next();
    if (!line) {
      too_long = line.error().Find<MessageTooLong>() != nullptr;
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
          rt.AssertHeld();
          OnMessage(in.c, in.m);
        },
        [this, &r] {
          // The task blocks: reading goes on elsewhere, with what was read
          // ahead, and this thread stays with the task.
          Status moved = rt.pool().Submit([this, r] { ReadLines(r); });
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
        rt.AssertHeld();
        LogPushed(*c, Pushed::kOverLimit);
      });
    }
    if (!go_on) return;
  }
  // Nothing follows the clean-up: if it blocks, this thread waits with it.
  rt.RunHere(
      [this, c, too_long] {
        rt.AssertHeld();
        if (too_long) {
          // Once, and at once: what the other end sends is no longer
          // read, and it must not wait for output it will never get.
          Log("connection", c->seq, c->role,
              "closed: it sent a line longer than", options_.max_line, "bytes");
          c->sock->Shutdown();
        }
        Cleanup(c);
      },
      [] { return false; });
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
