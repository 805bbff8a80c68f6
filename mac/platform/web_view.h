// Web views that show the app's own pages (the drawer, the setup window),
// the script messages those pages post to the app, and the handlers that
// answer a page's loads of a private URL scheme. Main thread only, unless
// a function says otherwise.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "js/value.h"
#include "mac/platform/geometry.h"

namespace kst::mac::platform {

// The URL errors a scheme task can end with.
enum class UrlError { kFileDoesNotExist, kCannotParseResponse };

// One load of a private scheme's URL by a page. The handler answers it
// once: a response, then the data, then Finish; or Fail.
class SchemeTask {
 public:
  virtual ~SchemeTask() = default;
  // The request's URL; none when the request has none.
  virtual std::optional<std::string> Url() const = 0;
  // Hands over the response for the request's URL; false when the system
  // cannot build one from these (nothing is sent then).
  virtual bool Respond(
      int status, const std::string& http_version,
      const std::vector<std::pair<std::string, std::string>>& headers) = 0;
  virtual void Data(std::string bytes) = 0;
  virtual void Finish() = 0;
  virtual void Fail(UrlError error) = 0;
};

// Answers the loads of one URL scheme.
class SchemeHandler {
 public:
  virtual ~SchemeHandler() = default;
  virtual void Start(SchemeTask& task) = 0;
  virtual void Stop(SchemeTask& task) = 0;
};

// A mouse event in a web view's window, as the view sees it.
struct ViewMouse {
  // Only the left button's press, drags and release reach the view's own
  // handling.
  enum class Kind { kDown, kDragged, kUp };
  Kind kind = Kind::kDown;
  // In the view, measured from its top left (y grows downwards).
  Point in_view;
  // The pointer in AppKit's global coordinates (bottom-left origin).
  Point on_screen;
};

// What a web view is made with: a name for the harness ("drawer",
// "setup"), and the handlers of private schemes, registered before the
// view exists.
struct WebViewConfig {
  std::string name;
  std::map<std::string, std::shared_ptr<SchemeHandler>> schemes;
};

class WebView {
 public:
  // A transparent view (the page's own background shows through) that
  // renders at the display's rate where the system allows it. Zero frame;
  // its window places and sizes it.
  static std::shared_ptr<WebView> Make(WebViewConfig config);

  virtual ~WebView() = default;

  // The page's script message handler `name`: what the page posts to it
  // (window.webkit.messageHandlers.<name>.postMessage) arrives as its JSON
  // value. Adding a name that is there replaces its handler.
  virtual void AddMessageHandler(
      const std::string& name,
      std::function<void(const js::Value& body)> handler) = 0;
  virtual void RemoveMessageHandler(const std::string& name) = 0;

  // Loads a file (with read access to `read_access`, a folder) or a URL.
  virtual void LoadFile(const std::string& file,
                        const std::string& read_access) = 0;
  virtual void LoadUrl(const std::string& url) = 0;
  // Runs a script in the page's main frame; its result and errors are
  // dropped.
  virtual void Evaluate(const std::string& script) = 0;

  // The view's size in points.
  virtual Size BoundsSize() const = 0;
  // The window that holds the view: none until it is put in one.
  virtual std::optional<Rect> WindowFrame() const = 0;  // AppKit coordinates
  virtual void SetWindowFrame(Rect frame) = 0;
  // The window's next left-button drag or release, waiting for it; none
  // when the event stream ends.
  virtual std::optional<ViewMouse> NextMouse() = 0;
  // Lets the system move the window with the pointer, from this press.
  virtual void DragWindow(const ViewMouse& down) = 0;

  // Called when a navigation finished.
  std::function<void()> on_finish;
  // Whether a navigation to the URL (none: a request without one) may go
  // ahead in the view; none set allows all.
  std::function<bool(const std::optional<std::string>& url)> on_navigate;
  // A left press in the view: true when it was handled, false to pass it
  // to the page.
  std::function<bool(const ViewMouse& down)> on_mouse_down;
};

}  // namespace kst::mac::platform
