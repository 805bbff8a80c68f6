// A stand-in for the accounts server on 127.0.0.1: it mints account keys
// as the real one does (signed tokens naming it as issuer), refreshes and
// revokes them, and records attribution events. Tests script failures,
// delays and the server's error answers ("slow_down", "key_revoked") on
// its HttpServer: a queued or routed reply takes the place of the built-in
// one.
//
// Built-in routes:
//   POST /v1/key/refresh  bearer: a key of this server that is not revoked
//                         -> {key}: a new key for the same account, valid
//                         30 days; else 401 "invalid_key"
//   POST /v1/key/revoke   bearer: a key of this server -> {ok: true}
//   POST /v1/events       -> 204
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "testkit/http_server.h"

namespace kst::testkit {

struct KeyClaims {
  std::string sub = "acct_1";
  std::string email = "dev@example.com";
  double iat = 0;             // seconds since the Unix epoch; 0: now
  std::optional<double> exp = std::nullopt;  // seconds; none: never expires
  // The issuer named in the key; this server's address when empty.
  std::string iss = {};
};

class AccountsServer {
 public:
  AccountsServer();
  AccountsServer(const AccountsServer&) = delete;
  AccountsServer& operator=(const AccountsServer&) = delete;

  // "http://127.0.0.1:<port>": what KESTRINE_ACCOUNTS_URL is set to.
  const std::string& url() const { return http_.url(); }
  HttpServer& http() { return http_; }

  // A key signed by this server.
  std::string MintKey(const KeyClaims& claims);
  // Whether `key` carries this server's signature.
  bool Signed(const std::string& key) const;
  // Answers later refreshes of `key` with 401 "key_revoked".
  void Revoke(const std::string& key);

 private:
  std::string Sign(std::string_view data) const;

  std::string secret_;
  std::mutex mu_;
  std::set<std::string> revoked_;
  HttpServer http_;  // last: its threads call back into the members above
};

// Now in seconds since the Unix epoch.
double NowSeconds();

}  // namespace kst::testkit
