/*
 * Builds the JSON objects that describe the account, signed in or signed out. GetMe fetches the
 * profile and folds a transport error, a bad status and a bad body into one null object;
 * SignedInInfo lays that profile over the key's claims, so a null one still gives a complete
 * answer.
 */
#include "account/info.h"

#include <chrono>

#include "http/client.h"
#include "js/json.h"

namespace kst::account {

js::Array Lifetimes() { return {"1d", "7d", "30d", "never"}; }

js::Object GetMe(std::string_view base, std::string_view key) {
  http::Request request;
  request.url = std::string(base) + "/v1/me";
  request.headers = {{"Accept", "application/json"}};
  request.bearer = std::string(key);
  request.timeout = std::chrono::seconds(5);
  // A few names and an address.
  request.max_body = 256 * 1024;
  Result<http::Response> response = http::Send(request);
  // The transport result is tested first, as the status can be read only when there is a response.
  if (!response || response->status < 200 || response->status > 299) {
    return nullptr;
  }
  Result<js::Value> me = js::Parse(response->body);
  return me && me->IsObject() ? me->AsObject() : nullptr;
}

js::Object SignedInInfo(const KeyInfo& claims, const js::Object& me) {
  js::Object info =
      js::NewObject("signedIn", true, "account", true, "email", claims.email,
                    "name", "", "provider", "", "lifetimes", Lifetimes(),
                    "defaultLifetime", kDefaultLifetime);
  if (me) {
    const js::Value& name = me.Get("name");
    const js::Value& provider = me.Get("provider");
    const js::Value& email = me.Get("email");
    info.Set("name", name.IsString() ? name : js::Value(""));
    info.Set("provider", provider.IsString() ? provider : js::Value(""));
    // Set only for a non-empty string, so that a profile without an e-mail keeps the claims' one.
    if (email.IsString() && !email.AsString().empty()) info.Set("email", email);
  }
  return info;
}

js::Object SignedOutInfo(const std::optional<Key>& key, js::Value login) {
  // With no stored key, `expired` is false and the e-mail is empty.
  return js::NewObject("signedIn", false, "expired", key && key->info.expired,
                       "email", key ? key->info.email : std::string(),
                       "lifetimes", Lifetimes(), "defaultLifetime",
                       kDefaultLifetime, "login", std::move(login));
}

}  // namespace kst::account
