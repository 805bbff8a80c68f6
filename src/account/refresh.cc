/*
 * Renews the stored key at its issuer and reports the outcome. RefreshKey reads the key, asks the
 * server without holding any lock, and then checks that the file still has the same key before it
 * acts on the answer. ShareKey builds on it to turn an expired key into a usable one.
 */
#include "account/refresh.h"

#include <chrono>

#include "account/client.h"
#include "base/coded.h"

namespace kst::account {

js::Object Refresh::ToObject() const {
  js::Object o = js::NewObject("refreshed", refreshed);
  if (signed_out) o.Set("signedOut", true);
  if (!error.empty()) o.Set("error", error);
  if (!code.empty()) o.Set("code", code);
  return o;
}

bool RefreshDue(double now_ms, const KeyInfo& info) {
  if (!info.exp) return false;
  constexpr double kWeek = 604'800'000;
  constexpr double kDay = 86'400'000;
  // An expired key gives a negative remainder and so is due too. A key 1 h old is due with 6 days
  // left but not with 8; one 25 h old is due even with 20.
  if (*info.exp * 1000 - now_ms < kWeek) return true;
  return now_ms - info.iat * 1000 > kDay;
}

std::optional<Refresh> RefreshKey(bool force, double now_ms) {
  std::optional<Key> key = AccountKey(now_ms);
  if (!key) return std::nullopt;
  if (!force && !RefreshDue(now_ms, key->info)) return Refresh{};

  std::string base = key->info.iss;
  while (!base.empty() && base.back() == '/') base.pop_back();
  Result<js::Value> answer = Call("POST", base + "/v1/key/refresh", key->key,
                                  js::Value(), std::chrono::seconds(15));
  if (!answer) {
    const Coded* coded = CodeOf(answer.error());
    Refresh out;
    out.error = answer.error().message();
    if (coded != nullptr) out.code = coded->code;
    if (coded != nullptr && coded->code == "key_revoked" &&
        DropKeyIf(key->key)) {
      out.signed_out = true;
    }
    return out;
  }
  // Tested before Adopt, which replaces whatever key is stored.
  if (LoadKey() != key->key) {
    // Another process stored or deleted a key meanwhile: it wins.
    return Refresh{};
  }
  const js::Value& received = js::Get(*answer, "key");
  Result<KeyInfo> adopted = Adopt(
      received.IsString() ? received.AsString() : std::string(), key->info.sub);
  if (!adopted) {
    Refresh out;
    out.error = adopted.error().message();
    return out;
  }
  Refresh out;
  out.refreshed = true;
  return out;
}

std::string ShareKey() {
  std::string text = LoadKey();
  if (text.empty()) return {};
  const double now = NowMs();
  KeyInfo info = ReadKey(text, now);
  // An account key that is not ok can only be expired.
  if (AccountKeyOf(text, now) && !info.ok) {
    std::optional<Refresh> r = RefreshKey(/*force=*/true, now);
    if (r && r->refreshed) {
      // The outcome does not carry the new key, so it is read back from the file.
      text = LoadKey();
      info = ReadKey(text, now);
    }
  }
  return info.ok ? text : std::string();
}

}  // namespace kst::account
