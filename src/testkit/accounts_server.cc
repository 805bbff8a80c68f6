#include "testkit/accounts_server.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cmath>

#include "base/base64.h"
#include "js/json.h"

namespace kst::testkit {
namespace {

// The bearer token of a request; empty when there is none.
std::string Bearer(const HttpRequest& r) {
  const std::string auth = r.Header("Authorization");
  return auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
}

}  // namespace

double NowSeconds() {
  using namespace std::chrono;
  return std::floor(
      duration<double>(system_clock::now().time_since_epoch()).count());
}

AccountsServer::AccountsServer() : secret_(32, '\0') {
  RAND_bytes(reinterpret_cast<unsigned char*>(secret_.data()),
             static_cast<int>(secret_.size()));
  http_.Route("POST", "/v1/key/refresh", [this](const HttpRequest& r) {
    const std::string key = Bearer(r);
    bool revoked;
    {
      std::lock_guard lock(mu_);
      revoked = revoked_.contains(key);
    }
    if (revoked) {
      return HttpReply::Error(401, "key_revoked", "this key was revoked");
    }
    if (!Signed(key)) {
      return HttpReply::Error(401, "invalid_key", "not a key of this server");
    }
    const size_t dot = key.find('.');
    const js::Value claims = js::Parse(DecodeBase64Url(key.substr(
        dot + 1, key.rfind('.') - dot - 1)).value_or("")).value_or(js::Value());
    KeyClaims next;
    next.sub = js::Get(claims, "sub").AsString();
    next.email = js::Get(claims, "email").AsString();
    next.exp = NowSeconds() + 30 * 86400;
    return HttpReply::Json(200, js::NewObject("key", MintKey(next)));
  });
  http_.Route("POST", "/v1/key/revoke", [this](const HttpRequest& r) {
    const std::string key = Bearer(r);
    if (!Signed(key)) {
      return HttpReply::Error(401, "invalid_key", "not a key of this server");
    }
    Revoke(key);
    return HttpReply::Json(200, js::NewObject("ok", true));
  });
  HttpReply accepted;
  accepted.status = 204;
  http_.Route("POST", "/v1/events", accepted);
}

std::string AccountsServer::Sign(std::string_view data) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
       &len);
  return EncodeBase64Url(
      std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string AccountsServer::MintKey(const KeyClaims& claims) {
  js::Object payload = js::NewObject(
      "iss", claims.iss.empty() ? url() : claims.iss, "sub", claims.sub,
      "email", claims.email, "iat",
      claims.iat == 0 ? NowSeconds() : claims.iat);
  if (claims.exp) payload.Set("exp", *claims.exp);
  const std::string signed_part =
      EncodeBase64Url(R"({"alg":"HS256","typ":"JWT"})") + "." +
      EncodeBase64Url(js::Stringify(payload));
  return signed_part + "." + Sign(signed_part);
}

bool AccountsServer::Signed(const std::string& key) const {
  const size_t last = key.rfind('.');
  if (last == std::string::npos) return false;
  return Sign(std::string_view(key).substr(0, last)) == key.substr(last + 1);
}

void AccountsServer::Revoke(const std::string& key) {
  std::lock_guard lock(mu_);
  revoked_.insert(key);
}

}  // namespace kst::testkit
