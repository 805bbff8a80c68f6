// App sign-in: a page of the accounts server signs the user in, directly
// or through an identity provider, and hands a one-time code back to the
// menu-bar app through kestrine://signin?code=...&state=...; the code is
// exchanged together with a proof-key verifier (RFC 7636, S256) that never
// left this computer before.
#pragma once

#include <string>
#include <string_view>

#include "account/device.h"
#include "base/error.h"

namespace kst::account {

// An app sign-in in progress.
struct AppSignIn {
  std::string url = {};       // the page to open
  std::string verifier = {};  // the proof-key verifier; secret until used
  std::string state = {};     // what the callback must carry back unchanged
  std::string base = {};      // the accounts server when it started
};

// Builds the sign-in page's address at AccountsURL(): through
// /auth/<provider> when `provider` is not empty, else /app/signin, with a
// fresh verifier's challenge and a fresh state from the secure random
// source, and the counted attribution code when there is one. Sends
// nothing. Fails only when the system has no secure random bytes.
Result<AppSignIn> AppStart(std::string_view provider);

// Exchanges `code` with the verifier for the token at the sign-in's
// server. Stores nothing. Blocks up to 15 s.
Result<Token> AppFinish(const AppSignIn& sign_in, std::string_view code);

// Percent-encoding for a query component: a space becomes "+", every byte
// but ASCII letters, digits and "-_.~" becomes %XX.
std::string QueryEscape(std::string_view s);
// Percent-encoding for one path segment: every byte but ASCII letters,
// digits, "-_.~" and "$&+:=@" becomes %XX.
std::string PathEscape(std::string_view s);

}  // namespace kst::account
