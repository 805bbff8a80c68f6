/*
 * Asks the issuer of the stored key for a signed-in link to an account page, and tells whether an
 * address belongs to a known accounts server. A link request passes three gates in turn: the path
 * check, a stored key, and a refresh if that key is not usable.
 */
#include "account/web_link.h"

#include <chrono>
#include <optional>

#include "account/client.h"
#include "account/key.h"
#include "account/refresh.h"
#include "base/coded.h"
#include "base/servers.h"
#include "http/url.h"

namespace kst::account {
namespace {

// The prefix ends in the question mark, so "/accounts" fails, while "/account?" with nothing after
// it passes.
bool AccountPage(std::string_view path) {
  if (path == "/account") return true;
  constexpr std::string_view kPrefix = "/account?";
  if (!path.starts_with(kPrefix)) return false;
  for (unsigned char c : path.substr(kPrefix.size())) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') ||
                         std::string_view("=&%_.~-").find(
                             static_cast<char>(c)) != std::string_view::npos;
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

Result<std::string> WebLink(std::string_view path) {
  if (!AccountPage(path)) {
    return Fail(
        CodedError("not an account page: " + std::string(path), "bad_request"));
  }
  std::optional<Key> key = AccountKey(NowMs());
  if (!key) return Fail(CodedError("Sign in to Kestrine first", "signed_out"));
  if (!key->info.ok) {
    // The refresh's own result is not looked at; the key is read again and has to be ok.
    RefreshKey(/*force=*/true, NowMs());
    key = AccountKey(NowMs());
    if (!key || !key->info.ok) {
      return Fail(CodedError("Sign in to Kestrine again", "signed_out"));
    }
  }
  std::string base = key->info.iss;
  while (!base.empty() && base.back() == '/') base.pop_back();
  Result<js::Value> answer =
      Call("POST", base + "/v1/web-link", key->key, js::NewObject("to", path),
           std::chrono::seconds(8));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const js::Value& url = js::Get(*answer, "url");
  return url.IsString() ? url.AsString() : std::string();
}

bool AccountsHost(std::string_view address) {
  Result<http::Url> target = http::ParseUrl(address);
  if (!target) return false;
  // The third entry stays empty when no key is stored, and the loop skips empty ones.
  std::string candidates[3] = {std::string(kAccountsServer), AccountsURL(), {}};
  if (std::optional<Key> key = AccountKey(NowMs())) {
    candidates[2] = key->info.iss;
  }
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    Result<http::Url> known = http::ParseUrl(candidate);
    // Scheme, host and port must all match the same candidate; the path plays no part.
    if (known && known->scheme == target->scheme &&
        known->hostname == target->hostname && known->port == target->port) {
      return true;
    }
  }
  return false;
}

}  // namespace kst::account
