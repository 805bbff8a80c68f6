/*
 * Signs account keys with an HMAC secret held by the instance and answers the routes that issue,
 * renew, revoke and use them. A sign-in is either a device entry, which Confirm or Deny settles,
 * or an app code that AppCode creates with its user already attached; the matching token route
 * then turns that user into a key through TokenFor and MintKey. Revocation is kept in a set beside
 * the signature, so a key's text alone does not tell whether it still works. Handlers run on the
 * HTTP server's threads and share this state with the test's own calls under mu_.
 */
#include "testkit/accounts_server.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/base64.h"
#include "base/sha256.h"
#include "js/json.h"

namespace kst::testkit {
namespace {

// The claims of a token, read without checking it.
js::Value ClaimsOf(const std::string& key) {
  // In "h.p.s" the dots are at 1 and 3, so the payload starts at 2 and is 3 - 1 - 1 = 1 character
  // long. A key with fewer than two dots has no claims.
  const size_t dot = key.find('.');
  const size_t last = key.rfind('.');
  if (dot == std::string::npos || last == dot) return js::Value();
  return js::Parse(
             DecodeBase64Url(key.substr(dot + 1, last - dot - 1)).value_or(""))
      .value_or(js::Value());
}

// A member that is not a string reads as empty, so the handlers need no type checks of their own.
std::string BodyString(const HttpRequest& r, std::string_view member) {
  const js::Value v = js::Get(js::Parse(r.body).value_or(js::Value()), member);
  return v.IsString() ? v.AsString() : std::string();
}

}  // namespace

double NowSeconds() {
  using namespace std::chrono;
  // Whole seconds, so times taken from here carry no fraction into a key.
  return std::floor(
      duration<double>(system_clock::now().time_since_epoch()).count());
}

AccountsServer::AccountsServer() : secret_(32, '\0') {
  RAND_bytes(reinterpret_cast<unsigned char*>(secret_.data()),
             static_cast<int>(secret_.size()));
  http_.Route("POST", "/v1/key/refresh", [this](const HttpRequest& r) {
    const std::string key = r.Bearer();
    bool revoked;
    {
      // Looked up before the signature because a revoked key is still correctly signed; this order
      // gives it its own error code.
      task::MutexLock lock(&mu_);
      revoked = revoked_.contains(key);
    }
    if (revoked) {
      return HttpReply::Error(401, "key_revoked", "this key was revoked");
    }
    // Expiry is not looked at, so an expired key can still be refreshed.
    if (!Signed(key)) {
      return HttpReply::Error(401, "invalid_key", "not a key of this server");
    }
    const js::Value claims = ClaimsOf(key);
    // Only the account is carried over. iat stays 0 and iss empty, which MintKey fills with the
    // current time and this server's address, whatever issuer the old key named.
    KeyClaims next;
    next.sub = js::Get(claims, "sub").AsString();
    next.email = js::Get(claims, "email").AsString();
    next.exp = NowSeconds() + 30 * 86400;
    return HttpReply::Json(200, js::NewObject("key", MintKey(next)));
  });
  http_.Route("POST", "/v1/key/revoke", [this](const HttpRequest& r) {
    const std::string key = r.Bearer();
    // Only the signature counts here, so revoking a key a second time succeeds as well.
    if (!Signed(key)) {
      return HttpReply::Error(401, "invalid_key", "not a key of this server");
    }
    Revoke(key);
    return HttpReply::Json(200, js::NewObject("ok", true));
  });
  HttpReply accepted;
  accepted.status = 204;
  http_.Route("POST", "/v1/events", accepted);

  http_.Route("POST", "/v1/device", [this](const HttpRequest& r) {
    task::MutexLock lock(&mu_);
    // The counter is shared with app codes and web links, so numbers are not reused but may skip.
    // If a device start comes first, it gets "WXYZ-1001" and "device-code-1".
    ++counter_;
    Pending p;
    p.started.user_code = "WXYZ-" + std::to_string(1000 + counter_);
    p.started.device_code = "device-code-" + std::to_string(counter_);
    p.started.client = BodyString(r, "client");
    p.started.ref = BodyString(r, "ref");
    devices_.push_back(p);
    return HttpReply::Json(
        200, js::NewObject("user_code", p.started.user_code, "verification_url",
                           url() + "/device", "verification_url_complete",
                           url() + "/device?code=" + p.started.user_code,
                           "device_code", p.started.device_code, "interval",
                           interval_, "expires_in", expires_in_));
  });
  http_.Route("POST", "/v1/device/token", [this](const HttpRequest& r) {
    const std::string code = BodyString(r, "device_code");
    SignInUser user;
    {
      // The state is checked and moved to kHandedOver under one lock, so of two simultaneous polls
      // for a confirmed code, one gets the key and the other "expired_token".
      task::MutexLock lock(&mu_);
      auto it = std::find_if(
          devices_.begin(), devices_.end(),
          [&](const Pending& p) { return p.started.device_code == code; });
      if (it == devices_.end() || it->state == Pending::State::kHandedOver) {
        return HttpReply::Error(400, "expired_token", "no such device code");
      }
      if (it->state == Pending::State::kWaiting) {
        return HttpReply::Error(400, "authorization_pending",
                                "waiting for the user");
      }
      if (it->state == Pending::State::kDenied) {
        return HttpReply::Error(400, "access_denied", "the user said no");
      }
      user = it->user;
      it->state = Pending::State::kHandedOver;  // a key is handed over once
    }
    return HttpReply::Json(200, TokenFor(user));
  });
  http_.Route("POST", "/v1/app/token", [this](const HttpRequest& r) {
    const std::string code = BodyString(r, "code");
    const std::string verifier = BodyString(r, "verifier");
    // AppCode stored the challenge, not the verifier, so the verifier is hashed into the same form
    // before comparing.
    const std::string challenge = EncodeBase64Url(Sha256(verifier));
    SignInUser user;
    {
      task::MutexLock lock(&mu_);
      auto it = app_codes_.find(code);
      // A wrong verifier leaves the code in place; only a successful exchange erases it, after
      // which it is unknown.
      if (it == app_codes_.end() || it->second.first != challenge) {
        return HttpReply::Error(400, "invalid_grant",
                                "that code or verifier is not valid");
      }
      user = it->second.second;
      app_codes_.erase(it);
    }
    return HttpReply::Json(200, TokenFor(user));
  });
  http_.Route("POST", "/v1/web-link", [this](const HttpRequest& r) {
    // Usable takes mu_ itself, so it is called before the lock below.
    if (!Usable(r.Bearer())) {
      return HttpReply::Error(401, "invalid_key", "not a usable key");
    }
    std::string n;
    {
      task::MutexLock lock(&mu_);
      n = std::to_string(++counter_);
    }
    return HttpReply::Json(
        200, js::NewObject(
                 "url", url() + "/link/" + n + "?to=" + BodyString(r, "to")));
  });
  http_.Route("GET", "/v1/me", [this](const HttpRequest& r) {
    const js::Object claims = Usable(r.Bearer());
    if (!claims)
      return HttpReply::Error(401, "invalid_key", "not a usable key");
    const std::string sub = js::Str(claims.Get("sub"));
    // Stands for accounts without a SetProfile entry. The e-mail in the answer comes from the
    // key's claims instead.
    std::pair<std::string, std::string> profile = {"Dev Person", "github"};
    {
      task::MutexLock lock(&mu_);
      if (auto it = profiles_.find(sub); it != profiles_.end()) {
        profile = it->second;
      }
    }
    return HttpReply::Json(
        200, js::NewObject("id", sub, "email", claims.Get("email"), "name",
                           profile.first, "provider", profile.second));
  });
}

js::Object AccountsServer::Usable(const std::string& key) {
  if (!Signed(key)) return nullptr;
  {
    task::MutexLock lock(&mu_);
    if (revoked_.contains(key)) return nullptr;
  }
  const js::Value claims = ClaimsOf(key);
  const js::Value& exp = js::Get(claims, "exp");
  // A key whose exp equals the current second is already expired; one without a numeric exp does
  // not expire.
  if (exp.IsNumber() && exp.AsNumber() <= NowSeconds()) return nullptr;
  return js::Obj(claims);
}

// The e-mail is taken from the claims, so the answer and the key name the same one.
js::Object AccountsServer::TokenFor(const SignInUser& user) {
  return js::NewObject(
      "key", MintKey(user.claims), "user",
      js::NewObject("name", user.name, "email", user.claims.email, "provider",
                    user.provider));
}

void AccountsServer::SetDeviceTiming(double interval, double expires_in) {
  // Both values are only reported to the client: the token route measures neither polling pace nor
  // age.
  task::MutexLock lock(&mu_);
  interval_ = interval;
  expires_in_ = expires_in;
}

std::vector<StartedDevice> AccountsServer::Devices() {
  task::MutexLock lock(&mu_);
  std::vector<StartedDevice> out;
  for (const Pending& p : devices_) out.push_back(p.started);
  return out;
}

bool AccountsServer::Confirm(const std::string& user_code,
                             const SignInUser& user) {
  // Finds the entry by the code shown to the user, whereas the client polls with the device code.
  // State and user change under one lock, so a poll cannot see a confirmed entry without its user.
  task::MutexLock lock(&mu_);
  for (Pending& p : devices_) {
    if (p.started.user_code != user_code) continue;
    p.state = Pending::State::kConfirmed;
    p.user = user;
    return true;
  }
  return false;
}

bool AccountsServer::Deny(const std::string& user_code) {
  task::MutexLock lock(&mu_);
  for (Pending& p : devices_) {
    if (p.started.user_code != user_code) continue;
    p.state = Pending::State::kDenied;
    return true;
  }
  return false;
}

std::string AccountsServer::AppCode(const std::string& challenge,
                                    const SignInUser& user) {
  task::MutexLock lock(&mu_);
  const std::string code = "app-code-" + std::to_string(++counter_);
  app_codes_[code] = {challenge, user};
  return code;
}

void AccountsServer::SetProfile(const std::string& sub, const std::string& name,
                                const std::string& provider) {
  task::MutexLock lock(&mu_);
  profiles_[sub] = {name, provider};
}

std::string AccountsServer::Sign(std::string_view data) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
       &len);
  // The MAC is raw bytes that may include zeros, so its length is passed explicitly.
  return EncodeBase64Url(
      std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string AccountsServer::MintKey(const KeyClaims& claims) {
  // An empty iss and a zero iat mean "fill in", so neither can be put into a key literally. exp is
  // left out altogether when unset.
  js::Object payload =
      js::NewObject("iss", claims.iss.empty() ? url() : claims.iss, "sub",
                    claims.sub, "email", claims.email, "iat",
                    claims.iat == 0 ? NowSeconds() : claims.iat);
  if (claims.exp) payload.Set("exp", *claims.exp);
  const std::string signed_part =
      EncodeBase64Url(R"({"alg":"HS256","typ":"JWT"})") + "." +
      EncodeBase64Url(js::Stringify(payload));
  // The signature covers the encoded text including the dot between its parts, the same characters
  // Signed hashes again.
  return signed_part + "." + Sign(signed_part);
}

// Splits at the last dot: for "h.p.s" it signs "h.p" and compares the result with "s". Expiry and
// revocation are left to the callers. No lock is needed, as secret_ does not change after
// construction.
bool AccountsServer::Signed(const std::string& key) const {
  const size_t last = key.rfind('.');
  if (last == std::string::npos) return false;
  return Sign(std::string_view(key).substr(0, last)) == key.substr(last + 1);
}

void AccountsServer::Revoke(const std::string& key) {
  task::MutexLock lock(&mu_);
  // Matches the exact key text, so keys obtained earlier by refreshing this one keep working.
  revoked_.insert(key);
}

}  // namespace kst::testkit
