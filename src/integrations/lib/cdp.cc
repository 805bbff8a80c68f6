#include "integrations/lib/cdp.h"

#include <fmt/format.h>

#include <algorithm>

#include "integrations/lib/http.h"
#include "js/json.h"

namespace kst::integrations::lib {
namespace {

// Scanners over JSON text that is known to parse: each returns the offset
// just past what it skips.
size_t SkipBlank(std::string_view t, size_t i) {
  while (i < t.size() &&
         (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) {
    ++i;
  }
  return i;
}

size_t SkipString(std::string_view t, size_t i) {
  for (++i; i < t.size() && t[i] != '"'; ++i) {
    if (t[i] == '\\') ++i;
  }
  return std::min(i + 1, t.size());
}

size_t SkipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = SkipString(t, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) break;
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' &&
         t[i] != ' ' && t[i] != '\t' && t[i] != '\n' && t[i] != '\r') {
    ++i;
  }
  return i;
}

// The text of the top-level member `name` of the JSON object `text`, as it
// stands on the wire (the last one when the name repeats, as parsing takes
// the last value); empty when there is none.
std::string_view RawMember(std::string_view text, std::string_view name) {
  std::string_view found;
  size_t i = SkipBlank(text, 0);
  if (i >= text.size() || text[i] != '{') return found;
  i = SkipBlank(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const size_t key_end = SkipString(text, i);
    Result<js::Value> key = js::Parse(text.substr(i, key_end - i));
    i = SkipBlank(text, key_end);
    if (i >= text.size() || text[i] != ':') break;
    const size_t start = SkipBlank(text, i + 1);
    i = SkipValue(text, start);
    if (key && key->IsString() && key->AsString() == name) {
      found = text.substr(start, i - start);
    }
    i = SkipBlank(text, i);
    if (i >= text.size() || text[i] != ',') break;
    i = SkipBlank(text, i + 1);
  }
  return found;
}

}  // namespace

Result<std::unique_ptr<Session>> Session::Dial(
    std::string_view url, std::string_view origin,
    std::chrono::milliseconds timeout, bool jsonrpc, std::string what) {
  Result<std::unique_ptr<ws::Conn>> conn = ws::Dial(url, origin, timeout);
  if (!conn) {
    // The cause stays out of the text: it is the user's hint, and the
    // address it names says nothing they can act on.
    const bool timed_out =
        conn.error().message().find("timeout") != std::string::npos;
    return Fail(what + (timed_out ? " connect timed out" : " socket error"));
  }
  std::unique_ptr<Session> s(
      new Session(std::move(*conn), jsonrpc, std::move(what)));
  if (Status started = s->reader_.Spawn([raw = s.get()] { raw->Read(); });
      !started) {
    return Fail(s->what_ + " socket error");
  }
  return s;
}

Session::~Session() {
  Close();
  reader_.Wait();
}

void Session::Close() {
  {
    std::lock_guard lock(mu_);
    if (close_sent_) return;
    close_sent_ = true;
  }
  (void)conn_->Close();
}

bool Session::WaitClosed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, limit, [this] { return closed_.has_value(); });
}

Result<std::string> Session::Call(std::string_view method,
                                  const js::Value& params,
                                  std::chrono::milliseconds timeout) {
  int64_t id;
  std::string key;
  auto box = std::make_shared<Box>();
  std::future<std::optional<Reply>> answer = box->get_future();
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(*closed_);
    id = ++seq_;
    key = std::to_string(id);
    pending_[key] = box;
  }
  const js::Value p = params.IsUndefined() || params.IsNull()
                          ? js::Value(js::NewObject())
                          : params;
  const js::Object request =
      jsonrpc_ ? js::NewObject("jsonrpc", "2.0", "id", key, "method", method,
                               "params", p)
               : js::NewObject("id", id, "method", method, "params", p);
  if (Status sent = conn_->WriteText(js::Stringify(request)); !sent) {
    std::lock_guard lock(mu_);
    pending_.erase(key);
    return Fail(std::move(sent).error());
  }
  if (answer.wait_for(timeout) != std::future_status::ready) {
    std::lock_guard lock(mu_);
    pending_.erase(key);
    return Fail(std::string(method) + " timed out");
  }
  std::optional<Reply> reply = answer.get();
  if (!reply) return Fail(what_ + " socket closed");
  if (reply->has_error) {
    if (reply->error_text.empty()) return Fail(what_ + " error");
    return Fail(std::move(reply->error_text));
  }
  return std::move(reply->result);
}

void Session::Read() {
  while (true) {
    Result<std::string> message = conn_->ReadText();
    if (!message) break;
    Result<js::Value> v = js::Parse(*message);
    if (!v || !v->IsObject()) continue;
    const js::Value& id = v->AsObject().Get("id");
    if (id.IsUndefined() || id.IsNull()) continue;  // an event
    // The id is matched as it stands on the wire, not as the number it
    // reads as: a reply to 1.0 is no reply to 1.
    std::string key(RawMember(*message, "id"));
    const size_t first = key.find_first_not_of('"');
    key = first == std::string::npos
              ? std::string()
              : key.substr(first, key.find_last_not_of('"') - first + 1);
    Reply reply;
    const js::Value& error = v->AsObject().Get("error");
    if (!error.IsUndefined() && !error.IsNull()) {
      reply.has_error = true;
      const js::Value& details = js::Get(error, "data", "details");
      if (jsonrpc_ && details.IsString() && !details.AsString().empty()) {
        reply.error_text = details.AsString();
      } else if (js::Get(error, "message").IsString()) {
        reply.error_text = js::Get(error, "message").AsString();
      }
    } else {
      const js::Value& result = v->AsObject().Get("result");
      reply.result = result.IsUndefined() ? "{}" : js::Stringify(result);
    }
    std::shared_ptr<Box> box;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(key);
      if (it == pending_.end()) continue;  // its caller gave up
      box = std::move(it->second);
      pending_.erase(it);
    }
    box->set_value(std::move(reply));
  }
  std::unordered_map<std::string, std::shared_ptr<Box>> waiting;
  {
    std::lock_guard lock(mu_);
    closed_ = what_ + " socket closed";
    waiting.swap(pending_);
  }
  ended_.notify_all();
  for (auto& [key, box] : waiting) box->set_value(std::nullopt);
}

Result<std::string> Evaluate(Session& session, std::string_view expression,
                             std::chrono::milliseconds timeout,
                             bool include_command_line_api) {
  Result<std::string> raw = session.Call(
      "Runtime.evaluate",
      js::NewObject("expression", expression, "returnByValue", true,
                    "awaitPromise", true, "includeCommandLineAPI",
                    include_command_line_api),
      timeout);
  if (!raw) return raw;
  Result<js::Value> v = js::Parse(*raw);
  if (!v || !v->IsObject()) return std::string("null");
  const js::Value& details = js::Get(*v, "exceptionDetails");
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
  const js::Value& value = js::Get(*v, "result", "value");
  if (value.IsUndefined()) return std::string("null");
  return js::Stringify(value);
}

std::vector<DebugTarget> ListTargets(int port,
                                     std::chrono::milliseconds timeout) {
  std::vector<DebugTarget> targets;
  if (!GetJSON(fmt::format("http://127.0.0.1:{}/json/list", port), timeout,
               targets)) {
    return {};
  }
  return targets;
}

}  // namespace kst::integrations::lib
