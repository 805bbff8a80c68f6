// The account information that the extension, the app's drawer and the app
// show, built from the stored key's claims and the accounts server's
// profile.
#pragma once

#include <optional>
#include <string_view>

#include "account/key.h"
#include "js/value.h"

namespace kst::account {

// The share-link lifetimes offered, and the default one.
js::Array Lifetimes();
inline constexpr const char* kDefaultLifetime = "7d";

// GET <base>/v1/me with `key` as bearer (no user agent), bounded 5 s: the
// answer's object, or null on any failure, a status outside 200-299, or a
// body that is not a JSON object. Blocks on the network.
js::Object GetMe(std::string_view base, std::string_view key);

// {signedIn: true, account: true, email, name, provider, lifetimes,
// defaultLifetime} for a usable key: the claims' e-mail, then what `me`
// (may be null) says: its name and provider when they are strings, its
// e-mail when it is a non-empty string.
js::Object SignedInInfo(const KeyInfo& claims, const js::Object& me);

// {signedIn: false, expired, email, lifetimes, defaultLifetime, login}:
// `expired` when `key` (the stored account key, if any) has expired, its
// e-mail, and `login` as given (the pending sign-in's public state, or
// null).
js::Object SignedOutInfo(const std::optional<Key>& key, js::Value login);

}  // namespace kst::account
