#include "account/app_signin.h"

#include <openssl/rand.h>

#include <chrono>

#include "account/client.h"
#include "base/base64.h"
#include "base/percent.h"
#include "base/sha256.h"
#include "ref/events.h"

namespace kst::account {
namespace {

// URL-safe base64 without padding of `n` secure random bytes.
Result<std::string> RandomText(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()),
                 static_cast<int>(n)) != 1) {
    return Fail("no secure random bytes for the sign-in");
  }
  return EncodeBase64Url(bytes);
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  return PercentEncode(s, "-_.~", {.space_as_plus = true});
}

std::string PathEscape(std::string_view s) {
  return PercentEncode(s, "-_.~$&+:=@");
}

Result<AppSignIn> AppStart(std::string_view provider) {
  const std::string base = AccountsURL();
  Result<std::string> verifier = RandomText(32);
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  Result<std::string> state = RandomText(16);
  if (!state) return std::unexpected(std::move(state.error()));
  const std::string challenge = EncodeBase64Url(Sha256(*verifier));
  std::string ref;
  if (std::string code = ref::CountedCode(); !code.empty()) {
    ref = "&ref=" + QueryEscape(code);
  }
  std::string url;
  if (!provider.empty()) {
    url = base + "/auth/" + PathEscape(provider) + "?next=" +
          QueryEscape("/app/done?challenge=" + challenge + "&state=" + *state) +
          ref;
  } else {
    url =
        base + "/app/signin?challenge=" + challenge + "&state=" + *state + ref;
  }
  return AppSignIn{.url = std::move(url),
                   .verifier = std::move(*verifier),
                   .state = std::move(*state),
                   .base = base};
}

Result<Token> AppFinish(const AppSignIn& sign_in, std::string_view code) {
  Result<js::Value> answer =
      Call("POST", sign_in.base + "/v1/app/token", "",
           js::NewObject("code", code, "verifier", sign_in.verifier),
           std::chrono::seconds(15));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return Token::FromValue(*answer);
}

}  // namespace kst::account
