/*
 * Stores a sign-in key through Adopt, and signs out by asking the key's issuer to revoke it, then
 * dropping it locally whatever the answer.
 */
#include "account/signout.h"

#include <chrono>

#include "account/client.h"

namespace kst::account {

Result<KeyInfo> AdoptLogin(std::string_view key) { return Adopt(key, ""); }

js::Object SignedOut::ToObject() const {
  return js::NewObject("email", email, "revoked", revoked);
}

bool Revoke(const Key& key) {
  // Trailing slashes go, so that the path appended below follows exactly one.
  std::string base = key.info.iss;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return Call("POST", base + "/v1/key/revoke", key.key, js::Value(),
              std::chrono::seconds(4))
      .has_value();
}

std::optional<SignedOut> SignOut() {
  std::optional<Key> key = AccountKey(NowMs());
  if (!key) return std::nullopt;
  SignedOut out{.email = key->info.email, .revoked = Revoke(*key)};
  DropKeyIf(key->key);
  return out;
}

}  // namespace kst::account
