/*
 * Builds a script-object view of a sign-in, leaving out its expiry and cancel handle.
 */
#include "hub/account/login.h"

namespace kst::hub {

js::Object PublicLogin(const Login* login) REQUIRES(hub_state) {
  if (login == nullptr) return js::NewObject("state", "none");
  js::Object o = js::NewObject("state", login->state);
  // For an app sign-in both keys are absent, not empty.
  if (!login->app) {
    o.Set("userCode", login->user_code);
    o.Set("verificationUrl", login->verification_url);
  }
  o.Set("error",
        login->err.empty() ? js::Value(js::null) : js::Value(login->err));
  return o;
}

}  // namespace kst::hub
