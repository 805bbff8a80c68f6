// Fuzz target for the account key as this side reads it: any text, and
// any JSON object made into a key's claims. A key is ok, expired or
// neither, with a reason whenever it is not ok; the claims read are those
// the key's middle part holds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/key.h"
#include "base/base64.h"
#include "js/json.h"
#include "js/value.h"
#include "testkit/fuzz_check.h"

namespace {

using kst::testkit::Check;

// A fixed moment, so that a run does not depend on the clock.
constexpr double kNow = 1.8e12;

kst::account::KeyInfo CheckKey(std::string_view text) {
  const kst::account::KeyInfo info = kst::account::ReadKey(text, kNow);
  Check(!(info.ok && info.expired));
  Check(info.ok == info.reason.empty());
  if (info.ok || info.expired) Check(!info.sub.empty() && !info.iss.empty());
  const std::optional<kst::account::Key> key =
      kst::account::AccountKeyOf(text, kNow);
  if (key) {
    Check(key->key == text);
    Check(key->info.ok || key->info.expired);
  }
  return info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckKey(text);

  kst::Result<kst::js::Value> claims = kst::js::Parse(text);
  if (!claims || !claims->IsObject()) return 0;
  const std::string key =
      "eyJhbGciOiJFUzI1NiJ9." + kst::EncodeBase64Url(text) + ".c2ln";
  const kst::account::KeyInfo info = CheckKey(key);
  const kst::js::Value& sub = kst::js::Get(*claims, "sub");
  Check(info.sub == (sub.IsString() ? sub.AsString() : ""));
  const kst::js::Value& email = kst::js::Get(*claims, "email");
  Check(info.email == (email.IsString() ? email.AsString() : ""));
  return 0;
}
