// The hub's sign-in state: the one sign-in in progress and the cached
// account answer (hub state, hub lock).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "account/app_signin.h"
#include "hub/hub_lock.h"
#include "js/value.h"
#include "task/one_shot.h"

namespace kst::hub {

// A sign-in: by device code (the user confirms a code in the browser) or
// through the app (the menu-bar app receives the callback).
struct Login {
  // "pending", "done" or "error".
  std::string state GUARDED_BY(hub_state);
  // Device code only.
  std::string user_code GUARDED_BY(hub_state);
  std::string verification_url GUARDED_BY(hub_state);
  // The failure's text once it failed.
  std::string err GUARDED_BY(hub_state);
  // App sign-in: the sign-in in progress; none for a device code.
  std::optional<account::AppSignIn> app GUARDED_BY(hub_state);
  // When a pending sign-in lapses, milliseconds since the Unix epoch.
  double expires_at GUARDED_BY(hub_state) = 0;
  // Device code only: fired to stop the poll. Not hub state: set when the
  // record is made and never replaced, so the poll's thread may hold it.
  std::shared_ptr<task::OneShot> cancel;
};

// The answer of the account op for one key, reused for a minute.
struct AccountCache {
  std::string key;  // the key text it was made for
  double at = 0;    // when, milliseconds since the Unix epoch
  js::Object value;
};

// Hub state of the sign-in and account ops.
struct AccountState {
  // The sign-in in progress (or finished, until the next one); null when
  // none. A record is replaced, never reused, so a poll knows by identity
  // whether its sign-in is still the current one.
  std::shared_ptr<Login> login;
  std::optional<AccountCache> cache;
};

// {state: "none"} without a sign-in; else {state, userCode and
// verificationUrl (device code only), error (null when none)}.
js::Object PublicLogin(const Login* login) REQUIRES(hub_state);

}  // namespace kst::hub
