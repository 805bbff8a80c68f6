// Taking a key received at sign-in, and signing out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account/key.h"
#include "base/error.h"
#include "js/value.h"

namespace kst::account {

// Stores a key received at sign-in when it reads ok (for any account): it
// replaces whatever key was stored. Gives its claims, or Adopt's error
// (nothing stored).
Result<KeyInfo> AdoptLogin(std::string_view key);

// The outcome of a sign-out.
struct SignedOut {
  std::string email;     // the e-mail address in the signed-out key
  bool revoked = false;  // the server confirmed the revocation

  // {email, revoked}
  js::Object ToObject() const;
};

// Revokes `key` at its issuer; true when the server confirmed it. Blocks
// up to 4 s.
bool Revoke(const Key& key);

// Revokes the stored account key (best effort) and deletes it here, also
// when the server could not be reached or refused; a different key that
// another process stored meanwhile stays. None when no account key is
// stored. Blocks up to 4 s.
std::optional<SignedOut> SignOut();

}  // namespace kst::account
