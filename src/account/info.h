// The account information that the extension, the app's drawer and the app
// show.
#pragma once

#include "js/value.h"

namespace kst::account {

// Signed in: {signedIn: true, account: true, email, name, provider,
// lifetimes, defaultLifetime}; otherwise {signedIn: false, expired, email,
// lifetimes, defaultLifetime, login}, where `login` is `pending_login` (the
// public state of a pending sign-in, or null). `fresh` skips any cached
// answer. May block on the accounts server: call it with the hub lock given
// up.
js::Object AccountInfo(bool fresh, const js::Value& pending_login);

// The share-link lifetimes offered, and the default one.
js::Array Lifetimes();
inline constexpr const char* kDefaultLifetime = "7d";

}  // namespace kst::account
