#include "account/info.h"

namespace kst::account {

js::Array Lifetimes() { return {"1d", "7d", "30d", "never"}; }

js::Object AccountInfo(bool, const js::Value& pending_login) {
  // The account key is not read yet, so this machine counts as signed out
  // with no key at all (neither expired nor naming an e-mail).
  return js::NewObject("signedIn", false, "expired", false, "email", "",
                       "lifetimes", Lifetimes(), "defaultLifetime",
                       kDefaultLifetime, "login", pending_login);
}

}  // namespace kst::account
