// The account key on this computer: the bearer credential the accounts
// server issues at sign-in, kept in Home/account-key and shared by every
// kst process without locks; each reads the file whenever it needs the
// key.
//
// A key is a signed token of three dot-separated URL-safe base64 parts;
// the middle one is a JSON object of claims: iss (the issuing server's
// base address), sub (the account), email, iat and exp (seconds since the
// Unix epoch; exp left out for a key that does not expire). The server
// checks the signature; this side reads the claims, and takes a key only
// from the accounts server in use (AccountsURL), so a key planted in the
// file cannot send the user's credential elsewhere.
//
// Times are milliseconds since the Unix epoch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kst::account {

// What a key says of itself as of a time.
struct KeyInfo {
  // Well-formed, issued by the accounts server in use, not expired.
  bool ok = false;
  // Well-formed and issued by the accounts server in use, but expired.
  bool expired = false;
  std::string reason;  // why the key is not ok
  std::string sub;     // the account's identifier
  std::string email;
  std::string iss;  // the issuer's base address
  double iat = 0;   // when it was issued, seconds since the Unix epoch
  std::optional<double> exp;  // when it expires, seconds; none: never
};

// The signed-in account's key.
struct Key {
  std::string key;  // the key text
  KeyInfo info;
};

// The claims of `text` as of `at_ms`.
KeyInfo ReadKey(std::string_view text, double at_ms);

// The stored key text, trimmed; "" (no key) when the file is missing or
// unreadable.
std::string LoadKey();
// Stores `text`, trimmed, and a line feed as the whole key file, mode
// 0600, replacing it atomically; makes the home directory (0700) first.
Status SaveKey(std::string_view text);
// Deletes the key file; a missing file is no error.
Status DropKey();
// Deletes the key file only while it holds `text`; a key stored meanwhile
// by another process stays. True when `text` was deleted.
bool DropKeyIf(std::string_view text);

// AccountKeyOf(LoadKey(), at_ms).
std::optional<Key> AccountKey(double at_ms);
// None for the empty text, or a key that is neither ok nor expired, or
// names no issuer. An expired key is still the account key (so that it can
// be refreshed): callers that need a usable one test info.ok.
std::optional<Key> AccountKeyOf(std::string_view text, double at_ms);

// Checks a key the server sent and stores it. Fails, storing nothing,
// with "the server sent a key this version of kst can't use (<reason>)"
// when it is not ok, or "the server sent a key for a different account"
// when `expected_sub` is not empty and the key names another; fails with
// the write's error when the key cannot be stored.
Result<KeyInfo> Adopt(std::string_view text, std::string_view expected_sub);

// Now, in milliseconds since the Unix epoch.
double NowMs();

}  // namespace kst::account
