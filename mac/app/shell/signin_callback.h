// The end of an app sign-in: the browser opens
// kestrine://signin?code=...&state=..., the system hands the URL to the
// app, and the app hands code and state to the hub (op login_finish),
// which finishes the sign-in it started. The user hears how it went in a
// toast; a success brings the setup window forward, or else opens the
// drawer on its settings tab. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "js/value.h"
#include "mac/app/shell/hub.h"

namespace kst::mac {

struct SignInLink {
  std::string code;   // "" when the URL has none
  std::string state;  // "" when the URL has none
};

// The code and state of `url` when its scheme is exactly "kestrine" and
// its host exactly "signin": the first query item of each name, percent
// escapes decoded ("" for a missing item or one without a value). None
// for any other URL.
std::optional<SignInLink> ParseSignInLink(std::string_view url);

class SignInCallback {
 public:
  struct Deps {
    std::function<void(const std::string& op, const js::Object& params,
                       Hub::Completion done)>
        request;
    std::function<void(const js::Object& spec)> toast;
    std::function<void(std::string_view)> log;
    // The setup window: whether it is open and visible, and bringing it
    // forward. Either may be empty while there is none.
    std::function<bool()> setup_visible;
    std::function<void()> setup_show;
    // Opens the drawer with a message; may be empty.
    std::function<void(const js::Object&)> drawer_show;
  };

  // The app's own, through the shared hub link and overlay. Its windows
  // are set by whoever owns them.
  static SignInCallback& Shared();

  explicit SignInCallback(Deps deps);

  // The URLs the system opened the app with: one login_finish per sign-in
  // link, in order, sent as they stand (the hub judges empty values);
  // every other URL is passed over without a trace.
  void Open(const std::vector<std::string>& urls);

  Deps& deps() { return deps_; }

 private:
  Deps deps_;
};

}  // namespace kst::mac
