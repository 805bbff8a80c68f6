// The onboarding window, "Get started with Kestrine": an ordinary titled
// window showing the setup page (setup.html, served over kestrine-setup://
// from the page root) with the page bridge. While it is open the app is a
// regular app (Dock icon, app switcher); when it closes the app goes back
// to being a menu-bar accessory. It tells the pointer test where it is,
// passes the held Control, Option and Shift keys to its page, and answers
// one page action of its own, setup_close; every other action is the
// drawer's. Main thread, except Modifiers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mac/app/pages/host_page.h"
#include "mac/app/pages/setup_target.h"
#include "mac/app/picking/hotkeys.h"
#include "mac/platform/titled_window.h"

namespace kst::mac {

class SetupWindow : public HostPage {
 public:
  static constexpr platform::Size kSize{1100, 720};
  static constexpr std::string_view kPage = "kestrine-setup://app/setup.html";

  // The modifiers last sent to the page.
  struct Mods {
    bool ctrl = false, alt = false, shift = false;
    bool operator==(const Mods&) const = default;
  };

  // What the window works with besides the bridge's own. The shared one
  // takes the app's services; tests give their own.
  struct Deps {
    HostPage::Deps page;
    std::function<std::unique_ptr<platform::TitledWindow>(
        platform::WindowStyle)>
        make_window;
    // The folder served as the page root; none when there is none.
    std::function<std::optional<std::string>()> root;
    std::function<void(platform::ActivationPolicy)> set_policy;
    std::function<void()> activate;  // the app, ignoring other apps
    // The pointer test's record of the window.
    std::function<void(std::optional<SetupTarget::Window>)> track;
    std::function<void()> forget;
    // Onboarding: the menu-bar dot, and the screen to resume forgotten.
    std::function<void()> badge;
    std::function<void()> clear_resume;
    std::function<void(std::string_view)> log;
    std::function<void(std::function<void()>)> on_main;
  };

  // The app's own, made on first use.
  static SetupWindow& Shared();

  explicit SetupWindow(Deps deps);

  // Opens the window with the page, or brings an open one to the front
  // without reloading it.
  void Show();
  // Closes an open window; its close steps follow from the window's
  // notification. Nothing when there is none.
  void Close();

  // The open window; null while closed.
  platform::TitledWindow* window() { return window_.get(); }
  // Whether the window exists and is on screen.
  bool visible() const { return window_ && window_->Visible(); }
  // Whether it is the key window.
  bool key() const { return window_ && window_->IsKey(); }
  const Mods& mods() const { return mods_; }

  // The held modifiers (an event tap's flags): Control, Option and Shift
  // reach the page when they changed; Command and the rest are not
  // reported. Any thread: hops to the main queue.
  void Modifiers(ModifierFlags flags);

  // setup_close here, every other name the drawer's.
  std::optional<Action> ActionFor(const std::string& name) override;

  // The page root of this process: KESTRINE_MODULE_DIR whatever it holds,
  // else the folder of the bundle's module/setup.html when it is there.
  static std::optional<std::string> Root();

 private:
  void WillClose();
  void Track();

  Deps deps_;
  std::unique_ptr<platform::TitledWindow> window_;
  std::unique_ptr<platform::TitledWindow> closed_;  // the last one closed
  Mods mods_;
  // Outlives the hops to the main queue that hold a weak copy.
  std::shared_ptr<SetupWindow*> alive_ = std::make_shared<SetupWindow*>(this);
};

}  // namespace kst::mac
