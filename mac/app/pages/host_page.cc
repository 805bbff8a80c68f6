#include "mac/app/pages/host_page.h"

#include "mac/app/pages/page_json.h"
#include "mac/platform/json_numbers.h"

namespace kst::mac {
namespace {

// Rectangles under `key`: an array of [x, y, width, height] arrays;
// entries of another length are skipped, anything else gives none.
std::vector<platform::Rect> Rects(const js::Object& payload,
                                  std::string_view key) {
  std::vector<platform::Rect> rects;
  const js::Value& list = payload.Get(key);
  if (!list.IsArray()) return rects;
  for (const js::Value& entry : list.AsArray()) {
    if (!entry.IsArray()) return {};
    std::vector<double> n;
    for (const js::Value& v : entry.AsArray()) {
      if (!v.IsNumber()) return {};
      n.push_back(v.AsNumber());
    }
    if (n.size() == 4) rects.push_back({n[0], n[1], n[2], n[3]});
  }
  return rects;
}

}  // namespace

HostPage::HostPage(Deps deps) : deps_(std::move(deps)) {}

DragWebView& HostPage::MakeWebView(platform::WebViewConfig config) {
  std::shared_ptr<platform::WebView> view =
      deps_.make_view ? deps_.make_view(std::move(config))
                      : platform::WebView::Make(std::move(config));
  std::weak_ptr<HostPage*> alive = alive_;
  view->AddMessageHandler("host", [alive](const js::Value& body) {
    if (auto self = alive.lock()) (*self)->Receive(body);
  });
  std::weak_ptr<platform::WebView> weak_view = view;
  view->on_finish = [alive, weak_view] {
    auto self = alive.lock();
    auto v = weak_view.lock();
    // Only the page's current view counts.
    if (self && v && (*self)->web_ && &(*self)->web_->view() == v.get()) {
      (*self)->Finished();
    }
  };
  view->on_navigate = [alive](const std::optional<std::string>& url) {
    auto self = alive.lock();
    return !self || (*self)->Navigate(url);
  };
  web_ = std::make_unique<DragWebView>(std::move(view));
  ready_ = false;
  queued_.clear();
  return *web_;
}

void HostPage::DropWebView() {
  if (web_) web_->view().RemoveMessageHandler("host");
  web_.reset();
  ready_ = false;
  queued_.clear();
}

std::optional<HostPage::Action> HostPage::ActionFor(const std::string& name) {
  if (!deps_.actions) return std::nullopt;
  const Actions& table = deps_.actions();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

void HostPage::Emit(const js::Object& message) { Run(EventScript(message)); }

void HostPage::Run(const std::string& script) {
  if (!web_) return;
  if (!ready_) {
    queued_.push_back(script);
    return;
  }
  web_->view().Evaluate(script);
}

void HostPage::Finished() {
  ready_ = true;
  std::vector<std::string> queued = std::move(queued_);
  queued_.clear();
  for (const std::string& script : queued) web_->view().Evaluate(script);
}

bool HostPage::Navigate(const std::optional<std::string>& url) {
  if (!url) return true;
  const size_t colon = url->find(':');
  const std::string scheme =
      colon == std::string::npos ? "" : url->substr(0, colon);
  if (scheme == "http" || scheme == "https") {
    if (deps_.open_in_browser) deps_.open_in_browser(*url);
    return false;
  }
  return true;
}

std::string HostPage::ReplyScript(int64_t id, const Result<js::Value>& result) {
  const std::string n = std::to_string(id);
  if (result) {
    // A value the writer refuses reaches the page as null; the wrapper
    // stays, or the page's ".v" would throw and the request never end.
    const js::Value& v = *result;
    const bool plain = !v.IsUndefined() && Encodable(v);
    return "hostReply(" + n + ", null, " +
           JsonOrNull(js::NewObject("v", plain ? v : js::Value(js::null))) +
           ".v)";
  }
  js::Object error = js::NewObject("message", result.error().message());
  if (std::optional<std::string> code = HubCode(result.error())) {
    error.Set("code", *code);
  }
  return "hostReply(" + n + ", " + JsonOrNull(error) + ", null)";
}

std::string HostPage::EventScript(const js::Value& message) {
  return "window.hostEvent && hostEvent(" + JsonOrNull(message) + ")";
}

void HostPage::Receive(const js::Value& body) {
  if (!body.IsObject()) return;
  const js::Object& request = body.AsObject();
  const std::optional<int64_t> id = platform::Integer(request.Get("id"));
  const js::Value& op_value = request.Get("op");
  if (!id || !op_value.IsString()) return;
  const std::string op = op_value.AsString();
  const js::Value& p = request.Get("payload");
  const js::Object payload = p.IsObject() ? p.AsObject() : js::NewObject();

  std::weak_ptr<HostPage*> alive = alive_;
  Reply reply = [alive, id = *id](Result<js::Value> result) {
    if (auto self = alive.lock()) (*self)->Run(ReplyScript(id, result));
  };
  if (op == "app:drag_regions") {
    if (web_) {
      web_->drag = Rects(payload, "drag");
      web_->skip = Rects(payload, "skip");
    }
    reply(js::Value(true));
  } else if (op.starts_with("app:")) {
    std::optional<Action> action = ActionFor(op.substr(4));
    if (!action) {
      reply(Fail("no app action " + op));
      return;
    }
    (*action)(payload, std::move(reply));
  } else if (deps_.request) {
    deps_.request(op, payload, std::move(reply));
  } else {
    reply(Fail("Kestrine\u2019s hub isn\u2019t running"));
  }
}

}  // namespace kst::mac
