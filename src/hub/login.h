// The one sign-in in progress, held by the hub (hub state, hub lock).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "js/value.h"
#include "task/one_shot.h"

namespace kst::hub {

// A sign-in: by device code (the user confirms a code in the browser) or
// through the app.
struct Login {
  std::string state;  // "pending", "done" or "error"
  std::string user_code;         // device code only
  std::string verification_url;  // device code only
  std::string err;               // the failure's text once it failed
  bool app = false;              // an app sign-in
  // Device code only: fired to stop the sign-in's wait.
  std::shared_ptr<task::OneShot> cancel;
};

// Hub state of the sign-in ops.
struct AccountState {
  std::optional<Login> login;
};

// {state: "none"} without a sign-in; else {state, userCode and
// verificationUrl (device code only), error (null when none)}.
js::Object PublicLogin(const std::optional<Login>& login);

}  // namespace kst::hub
