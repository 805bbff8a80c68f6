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
//   POST /v1/device       {client, ref?} -> a new device code {user_code,
//                         verification_url, verification_url_complete,
//                         device_code, interval, expires_in}
//   POST /v1/device/token {device_code} -> 400 "authorization_pending"
//                         until the test confirms (then {key, user}) or
//                         denies ("access_denied") the code; an unknown
//                         code gets 400 "expired_token"
//   POST /v1/app/token    {code, verifier} -> {key, user} for a code the
//                         test issued (AppCode) whose challenge is the
//                         verifier's; else 400 "invalid_grant"
//   POST /v1/web-link     bearer: a usable key of this server, {to} ->
//                         {url}: <url>/link/<n>?to=<to>
//   GET  /v1/me           bearer: a usable key of this server -> {id,
//                         email, name, provider} of its account
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/http_server.h"

namespace kst::testkit {

struct KeyClaims {
  std::string sub = "acct_1";
  std::string email = "dev@example.com";
  double iat = 0;  // seconds since the Unix epoch; 0: now
  std::optional<double> exp = std::nullopt;  // seconds; none: never expires
  // The issuer named in the key; this server's address when empty.
  std::string iss = {};
};

// Who signs in: the key's claims and what the server knows of the user.
struct SignInUser {
  KeyClaims claims = {};
  std::string name = "Dev Person";
  std::string provider = "github";
};

// A device-code sign-in that was started here.
struct StartedDevice {
  std::string user_code;
  std::string device_code;
  std::string client;
  std::string ref;  // empty when the request carried none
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

  // What later device starts answer for `interval` and `expires_in`.
  void SetDeviceTiming(double interval, double expires_in);
  // The device-code sign-ins started so far, in order.
  std::vector<StartedDevice> Devices();
  // The next poll of `user_code` gets a key for `user` (minted then) and
  // the user's name, e-mail and provider; false for an unknown code.
  bool Confirm(const std::string& user_code, const SignInUser& user = {});
  // The next poll of `user_code` is told "access_denied".
  bool Deny(const std::string& user_code);
  // A one-time code for the app sign-in whose page carried `challenge`,
  // signing `user` in.
  std::string AppCode(const std::string& challenge,
                      const SignInUser& user = {});
  // What /v1/me says of the account `sub` besides its e-mail.
  void SetProfile(const std::string& sub, const std::string& name,
                  const std::string& provider);

 private:
  struct Pending {
    StartedDevice started;
    enum class State {
      kWaiting,
      kConfirmed,
      kDenied,
      kHandedOver
    } state = State::kWaiting;
    SignInUser user;
  };

  std::string Sign(std::string_view data) const;
  // The claims of a key this server signed that is not revoked and not
  // expired; null otherwise.
  js::Object Usable(const std::string& key);
  // {key, user} for `user`, with a key minted now.
  js::Object TokenFor(const SignInUser& user);

  std::string secret_;
  task::Mutex mu_;
  std::set<std::string> revoked_ GUARDED_BY(mu_);
  double interval_ GUARDED_BY(mu_) = 1;
  double expires_in_ GUARDED_BY(mu_) = 900;
  std::vector<Pending> devices_ GUARDED_BY(mu_);
  std::map<std::string, std::pair<std::string, SignInUser>> app_codes_
      GUARDED_BY(mu_);
  std::map<std::string, std::pair<std::string, std::string>> profiles_
      GUARDED_BY(mu_);
  int counter_ GUARDED_BY(mu_) = 0;
  HttpServer http_;  // last: its threads call back into the members above
};

// Now in seconds since the Unix epoch.
double NowSeconds();

}  // namespace kst::testkit
