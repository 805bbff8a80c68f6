// One-time signed-in links to the user's account page.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kst::account {

// A one-time link that opens `path` on the account site signed in to this
// account, as the key's issuer makes it. `path` must be "/account" or
// "/account?" and a query of ASCII letters, digits and "=&%_.~-", else the
// error "not an account page: <path>" (code "bad_request"). Not signed in:
// "Sign in to Kestrine first" (code "signed_out"); an expired key is
// refreshed first, and one that cannot be: "Sign in to Kestrine again"
// (code "signed_out"). Blocks up to 8 s (plus a refresh).
Result<std::string> WebLink(std::string_view path);

// Whether `address` has the scheme and host (port included) of the
// built-in accounts server, of AccountsURL(), or of the stored account
// key's issuer (an expired key counts).
bool AccountsHost(std::string_view address);

}  // namespace kst::account
