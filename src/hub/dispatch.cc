// What the hub does with each message it reads: an answer to a command it
// sent, or a request to run through the op table and answer.
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "hub/error_reply.h"
#include "hub/hub.h"
#include "task/failure.h"

namespace kst::hub {
namespace {

// The only ops a linked hub may send once it is a peer.
const std::set<std::string, std::less<>>& PeerOps() {
  static const std::set<std::string, std::less<>> ops = {
      "peer_sessions", "peer_cmd", "share_saved"};
  return ops;
}

bool IsAllowedFromLink(const Conn& c, std::string_view op, const js::Value& m)
    REQUIRES(hub_state) {
  if (c.role == "peer") return PeerOps().contains(op);
  const js::Value& role = js::Get(m, "role");
  return op == "hello" && role.IsString() && role.AsString() == "peer";
}

// Settles a pending command with the answer `m`, when `m` answers one that
// `c` may answer. False when `m` is to be treated as a request.
bool TakeAnswer(CommandState& commands, const ConnRef& c, const js::Value& m)
    REQUIRES(hub_state) {
  const js::Value& reply_to = js::Get(m, "replyTo");
  if (!js::Truthy(reply_to)) return false;
  const std::string id = js::Str(reply_to);
  const Question* q = commands.pending.Find(id);
  if (q == nullptr) return false;
  const ConnRef& to = q->conn;
  // Over links, only the connection the command went to may answer it.
  if (to != c && !(to->peer_key.empty() && c->peer_key.empty())) {
    return false;
  }
  const js::Value& error = js::Get(m, "error");
  commands.pending.End(id, js::Truthy(error)
                               ? Result<js::Value>(Fail(js::Str(error)))
                               : Result<js::Value>(js::Get(m, "result")));
  return true;
}

// The reply to the request `id`: its result, or the error reply.
js::Value AnswerTo(const js::Value& id, Result<js::Value> result) {
  if (!result) return ErrorReply(id, result.error());
  return js::NewObject("replyTo", id, "result", std::move(*result));
}

}  // namespace

void Hub::OnMessage(const ConnRef& c, const js::Value& m) {
  last_message = Now();
  if (TakeAnswer(commands, c, m)) return;

  ++c->answering;
  const std::string op = js::Str(js::Get(m, "op"));
  const js::Value id = js::Get(m, "id");
  if (!c->peer_key.empty() && !IsAllowedFromLink(*c, op, m)) {
    Reply(*c, ErrorReply(id, Error(op + " isn't open to linked machines")));
    return;
  }
  auto handler = ops_.find(op);
  if (handler == ops_.end()) {
    Reply(*c, ErrorReply(id, Error("unknown op " + op)));
    return;
  }
  // Handlers always get an object, even for a message that is none.
  js::Object request = m.IsObject() ? m.AsObject() : js::NewObject();
  // Every handler sees the clipboard target under its one name.
  const js::Value& session = request.Get("session");
  if (session.IsString() && session.AsString() == "clipboard-hosted") {
    request.Set("session", "clipboard");
  }
  if (const auto* awaiting = std::get_if<AwaitingHandler>(&handler->second)) {
    // Answered in this task when it never waits, else once it has ended.
    auto in_this_task = std::make_shared<bool>(true);
    Call(*awaiting, c, std::move(request),
         [this, c, id, in_this_task](Result<js::Value> result) {
           AssertHeld();
           Reply(*c, AnswerTo(id, std::move(result)), *in_this_task);
         });
    *in_this_task = false;
    return;
  }
  Reply(*c, AnswerTo(id, Call(std::get<Handler>(handler->second), c, request)));
}

Result<js::Value> Hub::Call(const Handler& h, const ConnRef& c,
                            const js::Object& m) {
  std::string failure;
  try {
    return h(*this, c, m);
  } catch (...) {
    failure = task::FailureText(std::current_exception());
  }
  // Blocking calls take the lock back before a failure goes on up, so the
  // lock is held here.
  Log("hub error", js::Str(m.Get("op")), failure);
  return Fail(std::move(failure));
}

void Hub::Call(const AwaitingHandler& h, const ConnRef& c, js::Object m,
               std::move_only_function<void(Result<js::Value>)> reply) {
  const std::string op = js::Str(m.Get("op"));
  std::optional<task::Co<Result<js::Value>>> co;
  try {
    co.emplace(h(*this, c, std::move(m)));
  } catch (...) {
    const std::string failure = task::FailureText(std::current_exception());
    Log("hub error", op, failure);
    reply(Fail(failure));
    return;
  }
  rt.Start(std::move(*co),
           [this, op, reply = std::move(reply)](
               std::expected<Result<js::Value>, std::exception_ptr> r) mutable {
             AssertHeld();
             if (r) {
               reply(std::move(*r));
               return;
             }
             const std::string failure = task::FailureText(r.error());
             Log("hub error", op, failure);
             reply(Fail(failure));
           });
}

}  // namespace kst::hub
