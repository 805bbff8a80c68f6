#include "mac/platform/headless/web/devtools.h"

#include <future>
#include <utility>

#include "js/json.h"

namespace kst::mac::headless {

Result<std::unique_ptr<DevTools>> DevTools::Dial(
    const std::string& url, std::chrono::milliseconds limit, Events events) {
  Result<std::unique_ptr<ws::Conn>> conn = ws::Dial(url, "", limit);
  if (!conn) return Fail("devtools: " + conn.error().message());
  std::unique_ptr<DevTools> d(
      new DevTools(std::move(*conn), std::move(events)));
  d->reader_ = std::thread([raw = d.get()] { raw->Read(); });
  return d;
}

DevTools::~DevTools() {
  bool close = false;
  {
    std::lock_guard lock(mu_);
    close = !std::exchange(close_sent_, true);
  }
  if (close) (void)conn_->Close();
  if (reader_.joinable()) reader_.join();
}

bool DevTools::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void DevTools::Send(std::string_view method, js::Value params,
                    std::string_view session, Reply reply) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      if (reply) reply(Fail("devtools connection closed"));
      return;
    }
    id = ++seq_;
    // A command's reply names it by number only; its method goes into the
    // error text so that a caller sees which one failed.
    if (reply) {
      pending_[id] = [method = std::string(method),
                      reply = std::move(reply)](Result<js::Value> r) {
        if (!r && r.error().message() != "devtools connection closed") {
          reply(Fail(method + ": " + r.error().message()));
        } else {
          reply(std::move(r));
        }
      };
    }
  }
  js::Object message =
      js::NewObject("id", id, "method", method, "params",
                    params.IsObject() ? params : js::Value(js::NewObject()));
  if (!session.empty()) message.Set("sessionId", session);
  if (Status sent = conn_->WriteText(js::Stringify(message)); !sent) {
    Reply lost;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(id);
      if (it != pending_.end()) {
        lost = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (lost) lost(Fail("devtools connection closed"));
  }
}

Result<js::Value> DevTools::Call(std::string_view method, js::Value params,
                                 std::string_view session,
                                 std::chrono::milliseconds limit) {
  auto box = std::make_shared<std::promise<Result<js::Value>>>();
  std::future<Result<js::Value>> answer = box->get_future();
  Send(method, std::move(params), session,
       [box](Result<js::Value> r) { box->set_value(std::move(r)); });
  if (answer.wait_for(limit) != std::future_status::ready) {
    return Fail(std::string(method) + " timed out");
  }
  return answer.get();
}

void DevTools::Read() {
  while (true) {
    Result<std::string> text = conn_->ReadText();
    if (!text) break;
    Result<js::Value> v = js::Parse(*text);
    if (!v || !v->IsObject()) continue;
    const js::Object& m = v->AsObject();
    const js::Value& id = m.Get("id");
    if (id.IsNumber()) {
      Reply reply;
      {
        std::lock_guard lock(mu_);
        auto it = pending_.find(static_cast<int64_t>(id.AsNumber()));
        if (it == pending_.end()) continue;  // sent without a reply
        reply = std::move(it->second);
        pending_.erase(it);
      }
      const js::Value& error = m.Get("error");
      if (error.IsObject()) {
        const js::Value& message = error.AsObject().Get("message");
        reply(Fail(message.IsString() ? message.AsString() : "error"));
      } else {
        const js::Value& result = m.Get("result");
        reply(result.IsObject() ? result : js::Value(js::NewObject()));
      }
      continue;
    }
    const js::Value& method = m.Get("method");
    if (!method.IsString() || !events_) continue;
    const js::Value& session = m.Get("sessionId");
    events_(method.AsString(), m.Get("params"),
            session.IsString() ? session.AsString() : std::string());
  }
  std::unordered_map<int64_t, Reply> waiting;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiting.swap(pending_);
  }
  for (auto& [id, reply] : waiting) reply(Fail("devtools connection closed"));
  if (events_) events_("", js::Value(), "");
}

}  // namespace kst::mac::headless
