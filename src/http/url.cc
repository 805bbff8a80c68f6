#include "http/url.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "base/ascii.h"

namespace kst::http {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = AsciiLower(c);
  return s;
}

struct UrlHandleFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed address; empty when the address has none.
std::string Part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) {
    return {};
  }
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  auto invalid = [&] { return Failf("invalid address {}", text); };
  std::unique_ptr<CURLU, UrlHandleFree> u(curl_url());
  if (!u) return invalid();
  const std::string owned(text);
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) {
    return invalid();
  }
  Url url;
  url.scheme = Lower(Part(u.get(), CURLUPART_SCHEME));
  if (url.scheme != "http" && url.scheme != "https") return invalid();
  const std::string hostname = Part(u.get(), CURLUPART_HOST);
  if (hostname.empty()) return invalid();
  url.hostname = Lower(hostname);
  const std::string port = Part(u.get(), CURLUPART_PORT);
  url.host = port.empty() ? hostname : hostname + ":" + port;
  url.port = port.empty() ? (url.scheme == "https" ? 443 : 80)
                          : std::atoi(port.c_str());
  url.path = Part(u.get(), CURLUPART_PATH);
  if (url.path.empty()) url.path = "/";
  url.query = Part(u.get(), CURLUPART_QUERY);
  return url;
}

std::optional<std::string> AddressPath(std::string_view text) {
  std::unique_ptr<CURLU, UrlHandleFree> u(curl_url());
  if (!u) return std::nullopt;
  const std::string owned(text);
  // Browsers show spaces in addresses where they were typed; curl refuses
  // control characters all the same.
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* path = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) !=
          CURLUE_OK ||
      path == nullptr) {
    return std::string();
  }
  std::string out(path);
  curl_free(path);
  return out;
}

std::string Origin(const Url& url) {
  const int builtin = url.scheme == "https" ? 443 : 80;
  std::string origin = url.scheme + "://" + url.hostname;
  if (url.port != builtin) origin += ":" + std::to_string(url.port);
  return origin;
}

}  // namespace kst::http
