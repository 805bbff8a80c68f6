#include "http/url.h"

#include <cstdlib>
#include <memory>

#include "base/ascii.h"
#include "http/curl_lib.h"

namespace kst::http {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = AsciiLower(c);
  return s;
}

struct UrlHandleFree {
  const CurlApi* api;
  void operator()(CURLU* u) const { api->url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleFree>;

// One part of a parsed address; empty when the address has none.
std::string Part(const CurlApi& curl, CURLU* u, CURLUPart part,
                 unsigned flags = 0) {
  char* text = nullptr;
  if (curl.url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) {
    return {};
  }
  std::string out(text);
  curl.free(text);
  return out;
}

// The host part of an address as the parser reads it; empty when none.
std::string HostOf(const CurlApi& curl, const std::string& text) {
  UrlHandle u(curl.url(), UrlHandleFree{&curl});
  if (!u ||
      curl.url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return {};
  }
  return Part(curl, u.get(), CURLUPART_HOST);
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  auto invalid = [&] { return Failf("invalid address {}", text); };
  Result<const CurlApi*> loaded = Curl();
  if (!loaded) return std::unexpected(std::move(loaded).error());
  const CurlApi& curl = **loaded;
  // The parser reads a C string: past a NUL it would read only a prefix.
  if (text.find('\0') != std::string_view::npos) return invalid();
  UrlHandle u(curl.url(), UrlHandleFree{&curl});
  if (!u) return invalid();
  const std::string owned(text);
  if (curl.url_set(u.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) {
    return invalid();
  }
  Url url;
  url.scheme = Lower(Part(curl, u.get(), CURLUPART_SCHEME));
  if (url.scheme != "http" && url.scheme != "https") return invalid();
  const std::string hostname = Part(curl, u.get(), CURLUPART_HOST);
  if (hostname.empty()) return invalid();
  // The parser reads escapes in a host name, so that "%25" leaves a "%"
  // and "%7f" a control character there, which no host name holds: the
  // origin made of such a name would read back as another one, or not at
  // all, and the origin decides where a request's body may follow a
  // redirect.
  for (const char c : hostname) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '%' || b < 0x20 || b == 0x7f) return invalid();
  }
  // Escapes are read after the parser has put numeric hosts in their
  // dotted form, so "%33%33%33" leaves "333", which written plainly names
  // 0.0.1.77, and an escaped "/" or "@" would end the name early: the name
  // must read back as itself.
  if (HostOf(curl, url.scheme + "://" + hostname) != hostname) {
    return invalid();
  }
  url.hostname = Lower(hostname);
  const std::string port = Part(curl, u.get(), CURLUPART_PORT);
  url.host = port.empty() ? hostname : hostname + ":" + port;
  url.port = port.empty() ? (url.scheme == "https" ? 443 : 80)
                          : std::atoi(port.c_str());
  url.path = Part(curl, u.get(), CURLUPART_PATH);
  if (url.path.empty()) url.path = "/";
  url.query = Part(curl, u.get(), CURLUPART_QUERY);
  return url;
}

std::optional<std::string> AddressPath(std::string_view text) {
  Result<const CurlApi*> loaded = Curl();
  if (!loaded) return std::nullopt;
  const CurlApi& curl = **loaded;
  UrlHandle u(curl.url(), UrlHandleFree{&curl});
  if (!u) return std::nullopt;
  const std::string owned(text);
  // Browsers show spaces in addresses where they were typed; curl refuses
  // control characters all the same.
  if (curl.url_set(u.get(), CURLUPART_URL, owned.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  return Part(curl, u.get(), CURLUPART_PATH, CURLU_URLDECODE);
}

std::string Origin(const Url& url) {
  const int builtin = url.scheme == "https" ? 443 : 80;
  std::string origin = url.scheme + "://" + url.hostname;
  if (url.port != builtin) origin += ":" + std::to_string(url.port);
  return origin;
}

}  // namespace kst::http
