// A page the app hosts (the drawer, the setup window) and the message
// bridge between its script and the app:
//   page to app: {id, op, payload} posted to the script message handler
//     "host";
//   app to page: hostReply(id, error, value) answering a request, and
//     hostEvent(message) for events, both run as scripts in the page.
// An op beginning "app:" is answered by the app's action table; any other
// op goes to the hub unchanged and its result or error comes back as the
// reply. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "js/value.h"
#include "mac/app/pages/drag_web_view.h"
#include "mac/app/shell/hub.h"
#include "mac/platform/web_view.h"

namespace kst::mac {

class HostPage {
 public:
  // An action's answer: success with a value (undefined: none) or a
  // failure, whose text the page sees.
  using Reply = std::function<void(Result<js::Value>)>;
  // An app action: the request's payload, and the reply it calls exactly
  // once, at once or later, on the main queue.
  using Action = std::function<void(const js::Object& payload, Reply reply)>;
  using Actions = std::map<std::string, Action, std::less<>>;

  struct Deps {
    // The hub link's Request.
    std::function<void(const std::string& op, const js::Object& params,
                       Hub::Completion done)>
        request;
    // Opens a web link in the user's default browser.
    std::function<void(const std::string& url)> open_in_browser;
    // Makes the platform's web view; WebView::Make unless a test gives its
    // own.
    std::function<std::shared_ptr<platform::WebView>(platform::WebViewConfig)>
        make_view;
    // The app's one action table.
    std::function<const Actions&()> actions;
  };

  explicit HostPage(Deps deps);
  virtual ~HostPage() = default;
  HostPage(const HostPage&) = delete;
  HostPage& operator=(const HostPage&) = delete;

  // Makes the page's web view with "host" as its message handler, keeps
  // it (not ready: scripts wait) and returns it for the caller to size
  // and load.
  DragWebView& MakeWebView(platform::WebViewConfig config);
  // Lets go of the web view: its handler removed, waiting scripts dropped.
  void DropWebView();
  // The action of the name (the op without "app:"); none when there is
  // none. The base looks in the app's table.
  virtual std::optional<Action> ActionFor(const std::string& name);
  // An event into the page, now or once it has loaded; lost without a
  // web view.
  void Emit(const js::Object& message);
  // Runs a script in the page now, keeps it until the page has loaded, or
  // drops it when there is no web view.
  void Run(const std::string& script);

  // The bridge's scripts.
  static std::string ReplyScript(int64_t id, const Result<js::Value>& result);
  static std::string EventScript(const js::Value& message);

  // The request entry point: a posted body. Malformed ones (not an
  // object, `id` not an integer, `op` not a string) get no reply.
  void Receive(const js::Value& body);

  DragWebView* web() { return web_.get(); }
  bool ready() const { return ready_; }

 protected:
  const Deps& deps() const { return deps_; }

 private:
  void Finished();
  bool Navigate(const std::optional<std::string>& url);

  Deps deps_;
  std::unique_ptr<DragWebView> web_;
  bool ready_ = false;
  std::vector<std::string> queued_;
  // Outlives every reply that holds a weak copy: they find it gone.
  std::shared_ptr<HostPage*> alive_ = std::make_shared<HostPage*>(this);
};

}  // namespace kst::mac
