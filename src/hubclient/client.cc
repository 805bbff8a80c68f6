/*
 * Pairs each request on a connection with its reply and hands pushes to the event callback, both
 * from one reader thread. Starting a request registers its callback under a new id and then writes
 * the line; the reader later takes the callback out and runs it. When the stream ends, the reader
 * fails what still waits, and later requests fail at once. `mu_` guards the shared state and is
 * released before callbacks run, while `wmu_` keeps written lines whole.
 */
#include "hubclient/client.h"

#include <unordered_map>

#include "base/coded.h"
#include "hubclient/lines.h"
#include "js/json.h"

namespace kst::hubclient {
namespace {

Result<js::Value> ClosedError() {
  return Fail(Error(std::string(kConnectionClosed),
                    std::make_shared<const ConnectionClosed>()));
}

// The outcome a reply message stands for. An error reply always carries a
// coded detail (its code empty when the reply had none), which tells a hub
// error from a broken connection.
Result<js::Value> ReplyOutcome(const js::Value& message) {
  const js::Value& error = js::Get(message, "error");
  if (!js::Truthy(error)) return js::Get(message, "result");
  const js::Value& code = js::Get(message, "code");
  if (!js::Truthy(code)) return Fail(CodedError(js::Str(error), ""));
  return Fail(
      CodedError(js::Str(error), js::Str(code), js::Get(message, "data")));
}

}  // namespace

std::optional<Result<js::Value>> Reply::WaitFor(
    std::chrono::milliseconds limit) const {
  if (future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future_.get();
}

std::unique_ptr<Client> Client::New(std::unique_ptr<Stream> stream,
                                    size_t max_line) {
  std::unique_ptr<Client> client(new Client(std::move(stream), max_line));
  // Started only once the object is complete, since the reader uses its members at once; the raw
  // pointer holds because the destructor joins the thread.
  client->reader_ = std::thread([c = client.get()] { c->ReadLoop(); });
  return client;
}

Client::Client(std::unique_ptr<Stream> stream, size_t max_line)
    : conn_(std::move(stream)),
      max_line_(max_line),
      done_(done_promise_.get_future().share()) {}

Client::~Client() {
  conn_->Shutdown();
  if (reader_.joinable()) reader_.join();
}

void Client::SetOnEvent(EventHandler handler) {
  task::MutexLock lock(&mu_);
  on_event_ = std::move(handler);
}

bool Client::Closed() const {
  task::MutexLock lock(&mu_);
  return closed_;
}

bool Client::Heard() const {
  task::MutexLock lock(&mu_);
  return heard_;
}

void Client::Send(const js::Value& message) {
  const std::string line = js::StringifyLine(message);
  task::MutexLock lock(&wmu_);
  (void)conn_->Write(line);
}

Reply Client::Start(std::string_view op, const js::Object& fields) {
  auto slot = std::make_shared<std::promise<Result<js::Value>>>();
  Reply reply(slot->get_future().share());
  Start(op, fields,
        [slot](Result<js::Value> r) { slot->set_value(std::move(r)); });
  return reply;
}

void Client::Start(std::string_view op, const js::Object& fields,
                   OnReply on_reply) {
  js::Value id;
  bool closed;
  {
    // ReadLoop sets `closed_` and empties `pending_` under this same lock, so a request is either
    // failed there or refused here, never left waiting. It is registered before it is sent, so
    // that a quick reply finds it.
    task::MutexLock lock(&mu_);
    closed = closed_;
    if (!closed) {
      js::RequestIds::Issued issued = ids_.Next();
      id = std::move(issued.id);
      pending_.emplace(std::move(issued.key), std::move(on_reply));
    }
  }
  if (closed) {
    on_reply(ClosedError());
    return;
  }
  js::Object request = js::NewObject("id", std::move(id), "op", op);
  for (const std::string& key : fields.Keys())
    request.Set(key, fields.Get(key));
  Send(request);
}

void Client::SetServedCheck(ServedCheck check) {
  task::MutexLock lock(&mu_);
  check_ = check;
}

Result<js::Value> Client::Await(const Reply& reply) {
  std::optional<ServedCheck> check;
  {
    task::MutexLock lock(&mu_);
    // With the default times a silent hub fails the request after about 10 s: 3 s for its own
    // reply, then 7 s for the probe.
    if (!heard_) check = check_;
  }
  if (!check) return reply.Wait();
  if (std::optional<Result<js::Value>> got = reply.WaitFor(check->first_wait)) {
    return *std::move(got);
  }
  {
    task::MutexLock lock(&mu_);
    if (heard_) check.reset();
  }
  if (check) {
    const Reply probe = Start("sessions");
    if (!probe.WaitFor(check->check_wait)) {
      // The reply may have come just as the probe ran out of time; it wins over the error.
      if (std::optional<Result<js::Value>> got =
              reply.WaitFor(std::chrono::milliseconds(0))) {
        return *std::move(got);
      }
      return Fail(std::string(kNotAnswering));
    }
  }
  return reply.Wait();
}

void Client::Close() { conn_->Close(); }

void Client::ReadLoop() {
  end_ = Lines(
      *conn_,
      [this](std::string_view line, const js::Value& message) {
        Dispatch(line, message);
      },
      kLinesBuffer, max_line_);
  std::unordered_map<js::RequestKey, OnReply> failed;
  {
    task::MutexLock lock(&mu_);
    closed_ = true;
    failed.swap(pending_);
  }
  // Run without the lock, as a callback may call Start, which takes `mu_`, sees `closed_` and
  // fails at once.
  for (auto& [id, on_reply] : failed) on_reply(ClosedError());
  // Fired last, so that whoever waited for it can read `end_` without a lock.
  done_promise_.set_value();
}

void Client::Dispatch(std::string_view line, const js::Value& message) {
  {
    task::MutexLock lock(&mu_);
    heard_ = true;
  }
  const js::Value& reply_to = js::Get(message, "replyTo");
  if (reply_to.IsUndefined()) {
    EventHandler handler;
    {
      task::MutexLock lock(&mu_);
      // Copied, so that SetOnEvent can replace the handler while this one runs.
      handler = on_event_;
    }
    if (handler) handler(message);
    return;
  }
  // A reply naming no request (a string, null, an id none waits under)
  // is dropped: it is not a push either.
  const std::optional<js::RequestKey> key =
      js::ReplyKey(line, "replyTo", kIdForm);
  if (!key) return;
  OnReply on_reply;
  {
    task::MutexLock lock(&mu_);
    auto waiting = pending_.find(*key);
    if (waiting == pending_.end()) return;
    // Taken out under the lock, so a second reply with the same id finds nothing and the callback
    // runs once.
    on_reply = std::move(waiting->second);
    pending_.erase(waiting);
  }
  on_reply(ReplyOutcome(message));
}

}  // namespace kst::hubclient
