/*
 * Sends JSON requests over a Transport and matches the replies to them by id, with events arriving
 * on the same stream. Number files a reply in pending_ and writes the message; the reader thread,
 * running Read, takes the entry out and calls it. Whoever removes an entry under mu_ owns its
 * reply, so an answer, a failed write, a timeout and the end of the connection cannot settle one
 * request twice. When the transport's Read fails, the requests left are failed first, then the
 * ended hook runs, and then WaitClosed is released.
 */
#include "devtools/client.h"

#include <future>
#include <utility>
#include <vector>

#include "js/json.h"
#include "js/request_ids.h"

namespace kst::devtools {

Result<std::unique_ptr<Client>> Client::Dial(std::string_view url,
                                             std::string_view origin,
                                             std::chrono::milliseconds timeout,
                                             bool jsonrpc, std::string what) {
  Result<std::unique_ptr<ws::Conn>> conn = ws::Dial(url, origin, timeout);
  if (!conn) {
    // The cause stays out of the text: it is the user's hint, and the
    // address it names says nothing they can act on.
    const bool timed_out =
        conn.error().message().find("timeout") != std::string::npos;
    return Fail(what + (timed_out ? " connect timed out" : " socket error"));
  }
  Options options;
  options.jsonrpc = jsonrpc;
  // Copied, not moved: the failure text below still needs it.
  options.what = what;
  Result<std::unique_ptr<Client>> client =
      Open(OverWebSocket(std::move(*conn)), std::move(options));
  if (!client) return Fail(what + " socket error");
  return client;
}

Result<std::unique_ptr<Client>> Client::Open(
    std::unique_ptr<Transport> transport, Options options) {
  std::unique_ptr<Client> c(
      new Client(std::move(transport), std::move(options)));
  // The thread holds a bare pointer, which stays good because the destructor waits for the reader.
  // Events may be delivered before Open has returned.
  if (Status started = c->reader_.Spawn([raw = c.get()] { raw->Read(); });
      !started) {
    return Fail(std::move(started).error());
  }
  return c;
}

// Close comes first, since ending the transport is what lets the reader leave its loop. Not to be
// run from a callback on the reader thread, which would then wait for itself.
Client::~Client() {
  Close();
  reader_.Wait();
}

// Only closes the transport; closed_ is set later by the reader, so Closed may still be false
// right after this.
void Client::Close() { transport_->Close(); }

bool Client::Closed() {
  task::MutexLock lock(&mu_);
  return closed_.has_value();
}

// Waits for told_, which is set after the ended hook, so a call from inside that hook can only run
// out its limit. The deadline is fixed once, so early wakeups do not lengthen the wait.
bool Client::WaitClosed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  task::MutexLock lock(&mu_);
  while (!told_) {
    if (!ended_.WaitUntil(&mu_, deadline)) return told_;
  }
  return true;
}

// Finds and erases in one locked step, so only one of several callers gets the reply; the others
// get an empty Waiting, which Answer ignores.
Client::Waiting Client::Take(const js::RequestKey& key) {
  task::MutexLock lock(&mu_);
  auto it = pending_.find(key);
  if (it == pending_.end()) return {};
  Waiting waiting = std::move(it->second);
  pending_.erase(it);
  return waiting;
}

// Call with mu_ free: a reply may send another request, which takes the lock.
void Client::Answer(Waiting waiting, Result<js::Value> outcome) {
  if (waiting.reply_) waiting.reply_(std::move(outcome));
}

// Returns the key the request waits under, or an empty key when it was refused or could not be
// written and so needs no waiting for.
js::RequestKey Client::Number(std::string_view method, const js::Value& params,
                              Reply reply, std::string_view session) {
  js::Value id;
  js::RequestKey key;
  std::optional<std::string> closed;
  {
    task::MutexLock lock(&mu_);
    closed = closed_;
    // Tested under the same lock that adds the entry. Read sets closed_ and empties pending_ in
    // one locked step too, so a request is either refused here or failed by that sweep, never left
    // behind.
    if (!closed) {
      js::RequestIds::Issued issued = ids_.Next();
      id = std::move(issued.id);
      key = std::move(issued.key);
      // Kept even without a reply to hand it to: a request that never
      // comes back still has its place until the end, and the reader needs
      // no second table to tell it from an unknown id.
      pending_[key] = Waiting(std::move(reply));
    }
  }
  // The reply was moved from only when the connection was open, so it is still whole here.
  if (closed) {
    Answer(Waiting(std::move(reply)), Fail(std::move(*closed)));
    return {};
  }
  const js::Value p = params.IsUndefined() || params.IsNull()
                          ? js::Value(js::NewObject())
                          : params;
  js::Object request =
      options_.jsonrpc
          ? js::NewObject("jsonrpc", "2.0", "id", std::move(id), "method",
                          method, "params", p)
          : js::NewObject("id", std::move(id), "method", method, "params", p);
  if (!session.empty()) request.Set("sessionId", session);
  // The entry is already in pending_, since the reply can reach the reader before Write returns.
  if (Status sent = transport_->Write(js::Stringify(request)); !sent) {
    // Not found: the reader's end already answered it.
    Answer(Take(key), Fail(std::move(sent).error()));
    return {};
  }
  return key;
}

void Client::Send(std::string_view method, const js::Value& params, Reply reply,
                  std::string_view session) {
  (void)Number(method, params, std::move(reply), session);
}

// Blocks the calling thread. From a callback on the reader thread it could not see its reply, as
// that thread is the one that reads it.
Result<js::Value> Client::Call(std::string_view method, const js::Value& params,
                               std::chrono::milliseconds timeout,
                               std::string_view session) {
  // Shared with the callback, which may still run after a timeout has ended this call.
  auto box = std::make_shared<std::promise<Result<js::Value>>>();
  std::future<Result<js::Value>> answer = box->get_future();
  const js::RequestKey key = Number(
      method, params,
      [box](Result<js::Value> r) { box->set_value(std::move(r)); }, session);
  if (!key.empty() && answer.wait_for(timeout) != std::future_status::ready) {
    // A reply racing this lands in the box and goes with it; one still
    // waiting is dropped here, with the lock free.
    (void)Take(key);
    return Fail(std::string(method) + " timed out");
  }
  return answer.get();
}

void Client::Read() {
  while (true) {
    Result<std::string> message = transport_->Read();
    if (!message) break;
    Result<js::Value> v = js::Parse(*message);
    // A message that is not a JSON object is skipped; only a failed transport read ends the loop.
    if (!v || !v->IsObject()) continue;
    const js::Object& m = v->AsObject();
    const js::Value& id = m.Get("id");
    if (id.IsUndefined() || id.IsNull()) {
      const js::Value& method = m.Get("method");
      if (!options_.events || !method.IsString()) continue;
      const js::Value& session = m.Get("sessionId");
      // Runs on the reader thread, so a slow handler holds up every reply behind it.
      options_.events(method.AsString(), m.Get("params"),
                      session.IsString() ? session.AsString() : std::string());
      continue;
    }
    // None waiting: its caller gave up, or wants no reply; or the id names
    // no request as written (1.0 for 1).
    const std::optional<js::RequestKey> key =
        js::ReplyKey(*message, "id", id_form_);
    if (!key) continue;
    Waiting waiting = Take(*key);
    if (!waiting.reply_) continue;
    const js::Value& error = m.Get("error");
    if (!error.IsUndefined() && !error.IsNull()) {
      std::string text;
      const js::Value& details = js::Get(error, "data", "details");
      // With jsonrpc set, an error with message "Failed" and data.details "No such node" gives "No
      // such node"; without jsonrpc it gives "Failed".
      if (options_.jsonrpc && details.IsString() &&
          !details.AsString().empty()) {
        text = details.AsString();
      } else if (js::Get(error, "message").IsString()) {
        text = js::Get(error, "message").AsString();
      }
      Answer(std::move(waiting),
             Fail(text.empty() ? options_.what + " error" : text));
    } else {
      const js::Value& result = m.Get("result");
      // A reply with no result counts as success and yields an empty object.
      Answer(std::move(waiting),
             result.IsUndefined() ? js::Value(js::NewObject()) : result);
    }
  }
  std::unordered_map<js::RequestKey, Waiting> waiting;
  {
    task::MutexLock lock(&mu_);
    closed_ = options_.what + " socket closed";
    waiting.swap(pending_);
  }
  for (auto& [key, reply] : waiting) {
    Answer(std::move(reply), Fail(options_.what + " socket closed"));
  }
  if (options_.ended) options_.ended();
  // Only now: whoever waits for the end finds it told whole.
  {
    task::MutexLock lock(&mu_);
    told_ = true;
  }
  // A woken waiter may destroy the client at once; ended_ still outlasts this call, because the
  // destructor waits for this thread.
  ended_.SignalAll();
}

// Unwraps an evaluation reply: {"result": {"value": 3}} gives 3. A thrown exception becomes a
// failure, its description preferred to the shorter text.
Result<js::Value> EvaluatedValue(const js::Value& result) {
  if (!result.IsObject()) return js::Value(nullptr);
  const js::Value& details = js::Get(result, "exceptionDetails");
  if (!details.IsUndefined() && !details.IsNull()) {
    const js::Value& description = js::Get(details, "exception", "description");
    if (description.IsString() && !description.AsString().empty()) {
      return Fail(description.AsString());
    }
    const js::Value& text = js::Get(details, "text");
    if (text.IsString() && !text.AsString().empty()) {
      return Fail(text.AsString());
    }
    return Fail("evaluate threw");
  }
  const js::Value& value = js::Get(result, "result", "value");
  // An expression that yields undefined carries no value, and is given as null.
  if (value.IsUndefined()) return js::Value(nullptr);
  return value;
}

Result<js::Value> EvaluateValue(Client& client, std::string_view expression,
                                std::chrono::milliseconds timeout,
                                bool include_command_line_api,
                                std::string_view session) {
  // The value comes back as JSON instead of a handle, and a promise is awaited first, so `timeout`
  // covers its settling too.
  Result<js::Value> result =
      client.Call("Runtime.evaluate",
                  js::NewObject("expression", expression, "returnByValue", true,
                                "awaitPromise", true, "includeCommandLineAPI",
                                include_command_line_api),
                  timeout, session);
  if (!result) return result;
  return EvaluatedValue(*result);
}

}  // namespace kst::devtools
