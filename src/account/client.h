// The one client of the accounts server, the outside service that signs
// users in and issues the account key. Every request carries the user
// agent "kestrine-cli" (the hub's too).
//
// Its errors are coded errors (base/coded.h) with the HTTP status of the
// answer: the server's own code ("key_revoked", "slow_down", ...),
// "NETWORK" when no answer came, "HTTP_<status>" when the server gave no
// code, or one the client sets itself ("signed_out", "bad_request",
// "expired", "cancelled", "access_denied"). Their data is the server's
// error object, all its members, when there was one.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "js/value.h"

namespace kst::account {

// KESTRINE_ACCOUNTS_URL when set and not empty, else the built-in address;
// every trailing "/" removed. Read afresh on each call.
std::string AccountsURL();

// One JSON request to the accounts server: `body` (undefined: none) as
// compact JSON, `key` (empty: none) as the bearer, the whole exchange
// bounded by `timeout`. Gives the success body parsed, or undefined when
// it is not JSON. Fails with "can't reach <scheme>://<host> (<NetCode>)"
// and code "NETWORK" when no answer came, else with the server's error
// (its message, or "<path>: HTTP <status>"). Blocks on the network.
Result<js::Value> Call(std::string_view method, const std::string& url,
                       const std::string& key, const js::Value& body,
                       std::chrono::milliseconds timeout);

// The network cause of an error of the HTTP layer: "ECONNREFUSED",
// "ECONNRESET", "ENOTFOUND", else "".
std::string Cause(const Error& e);

// "TimeoutError" when the exchange outlived its bound, else Cause(e) when
// not empty, else "TypeError".
std::string NetCode(const Error& e);

}  // namespace kst::account
