/*
 * Runs the life of the onboarding window: opening it with the setup page, following it while it is
 * open and tearing it down when it closes. A non-null window_ is what counts as open. Show hooks
 * the window's callbacks to WillClose and Track before it stores the window there. Close only asks
 * the window to close; the teardown runs in WillClose, from the window's own callback. Callbacks
 * and queued tasks hold a weak copy of alive_, so they do nothing once the object is destroyed.
 * Each deps_ function is tested before it is called, so any may be left empty.
 */
#include "mac/app/pages/setup_window.h"

#include <cstdlib>
#include <filesystem>

#include "mac/app/pages/module_panel.h"
#include "mac/app/pages/module_scheme.h"
#include "mac/app/pages/setup.h"
#include "mac/app/shell/hub.h"
#include "mac/app/shell/log.h"
#include "mac/platform/bundle.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/workspace.h"

namespace kst::mac {

SetupWindow& SetupWindow::Shared() {
  static SetupWindow* shared = [] {
    Deps d;
    d.page.request = [](const std::string& op, const js::Object& params,
                        Hub::Completion done) {
      Hub::Shared().Request(op, params, std::move(done));
    };
    d.page.open_in_browser = platform::OpenURL;
    // The spelled-out return type keeps this a reference to the panel's own map; a plain lambda
    // would return a copy.
    d.page.actions = []() -> const Actions& {
      return ModulePanel::Shared().actions;
    };
    d.make_window = platform::TitledWindow::Make;
    d.root = Root;
    d.set_policy = platform::SetActivationPolicy;
    d.activate = platform::ActivateSelf;
    d.track = SetupTarget::Track;
    d.forget = SetupTarget::Forget;
    d.badge = Setup::Badge;
    d.clear_resume = [] { Setup::ResumeAt().reset(); };
    d.log = [](std::string_view line) { Log(line); };
    d.on_main = [](std::function<void()> task) {
      platform::OnMain(std::move(task));
    };
    return new SetupWindow(std::move(d));  // lives as long as the app
  }();
  return *shared;
}

// The base is built before deps_, so it copies deps.page while deps is still whole; the move comes
// after.
SetupWindow::SetupWindow(Deps deps)
    : HostPage(deps.page), deps_(std::move(deps)) {}

std::optional<std::string> SetupWindow::Root() {
  // A variable that is set but empty still wins: getenv then gives a non-null pointer, and the
  // root is an empty string, not nullopt.
  if (const char* dir = std::getenv("KESTRINE_MODULE_DIR"))
    return std::string(dir);
  const std::string resources = platform::ResourcePath();
  if (resources.empty()) return std::nullopt;
  const std::string folder = resources + "/module";
  // With an error code the file test answers false on a failed lookup instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(folder + "/setup.html", ec))
    return std::nullopt;
  return folder;
}

void SetupWindow::Show() {
  // Policy, tracking and badge were dealt with when the window opened, so they are not repeated
  // here.
  if (window_) {
    if (deps_.activate) deps_.activate();
    window_->MakeKeyAndOrderFront();
    return;
  }
  // A window closed a moment ago may still be held here if its queued release has not run, or if
  // there is no on_main to queue one.
  closed_.reset();
  std::unique_ptr<platform::TitledWindow> window =
      deps_.make_window ? deps_.make_window({
                              .name = "setup",
                              .title = "Get started with Kestrine",
                              .content = kSize,
                              .closable = true,
                              .resizable = false,
                              .miniaturizable = false,
                              .full_size_content = true,
                              .movable_by_background = true,
                              .dark = true,
                              .background = platform::Rgb255(10, 11, 11),
                          })
                        : nullptr;
  // Leaving before the policy change means that a failed open does not turn the app into a regular
  // one.
  if (!window) return;
  std::weak_ptr<SetupWindow*> alive = alive_;
  window->on_will_close = [alive] {
    if (auto self = alive.lock()) (*self)->WillClose();
  };
  auto track = [alive] {
    if (auto self = alive.lock()) (*self)->Track();
  };
  window->on_move = track;
  window->on_resize = track;
  window->on_screen_change = track;

  const std::optional<std::string> root =
      deps_.root ? deps_.root() : std::nullopt;
  platform::WebViewConfig config{.name = "setup", .schemes = {}};
  // Without a root no scheme is registered and nothing is loaded, but the window still opens,
  // empty.
  if (root) {
    config.schemes[std::string(ModuleScheme::kScheme)] =
        std::make_shared<ModuleScheme>(*root);
  }
  DragWebView& web = MakeWebView(std::move(config));
  window->SetContent(web.shared_view());
  if (root) {
    web.view().LoadUrl(std::string(kPage));
  } else if (deps_.log) {
    deps_.log("setup.html missing from the app bundle");
  }
  window->Center();
  // Stored before Track is called below, since Track reports no window while window_ is null.
  window_ = std::move(window);
  // Without this reset, Control held for the last page would compare equal and the new page would
  // never hear of it.
  mods_ = Mods{};
  if (deps_.set_policy) deps_.set_policy(platform::ActivationPolicy::kRegular);
  if (deps_.activate) deps_.activate();
  window_->MakeKeyAndOrderFront();
  Track();
  if (deps_.badge) deps_.badge();
}

void SetupWindow::Close() {
  if (window_) window_->Close();
}

void SetupWindow::WillClose() {
  // The page goes first: from here web() is null, so a modifier change still waiting on the main
  // queue is dropped.
  DropWebView();
  // The window is closing from inside its own call: it is kept until that
  // call is over, never let go under it, and then let go with its page, so
  // that a closed page stops running (its timers, its requests).
  closed_ = std::move(window_);
  if (deps_.on_main) {
    std::weak_ptr<SetupWindow*> alive = alive_;
    deps_.on_main([alive] {
      if (auto self = alive.lock()) (*self)->closed_.reset();
    });
  }
  if (deps_.clear_resume) deps_.clear_resume();
  if (deps_.forget) deps_.forget();
  if (deps_.badge) deps_.badge();
  if (deps_.set_policy)
    deps_.set_policy(platform::ActivationPolicy::kAccessory);
}

void SetupWindow::Track() {
  if (!deps_.track) return;
  // A move reported before Show has stored the window, or after WillClose has moved it away, lands
  // here.
  if (!window_) {
    deps_.track(std::nullopt);
    return;
  }
  deps_.track(SetupTarget::Window{window_->Number(), window_->Frame()});
}

void SetupWindow::Modifiers(ModifierFlags flags) {
  // Only this value is worked out on the calling thread; mods_ and the page are touched in the
  // queued task. Control with Command gives ctrl alone, so pressing Command while Control is held
  // compares equal and sends nothing.
  const Mods now{(flags & kControl) != 0, (flags & kOption) != 0,
                 (flags & kShift) != 0};
  std::weak_ptr<SetupWindow*> alive = alive_;
  auto apply = [alive, now] {
    auto self = alive.lock();
    if (!self) return;
    SetupWindow& w = **self;
    // A change while the page is closed is dropped; the next window
    // starts from nothing held.
    if (!w.web() || now == w.mods_) return;
    w.mods_ = now;
    w.Emit(js::NewObject("type", "mods", "ctrl", now.ctrl, "alt", now.alt,
                         "shift", now.shift));
  };
  if (deps_.on_main) {
    deps_.on_main(std::move(apply));
  } else {
    apply();
  }
}

std::optional<HostPage::Action> SetupWindow::ActionFor(
    const std::string& name) {
  if (name == "setup_close") {
    return [this](const js::Object&, Reply reply) {
      // Answered before closing, because the close drops the web view that the reply has to reach.
      reply(js::Value(true));
      Close();
    };
  }
  return HostPage::ActionFor(name);
}

}  // namespace kst::mac
