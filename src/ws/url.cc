#include "ws/url.h"

#include <cctype>

#include "base/ascii.h"
#include "base/percent.h"
#include "js/json.h"

namespace kst::ws {
namespace {

// What stands as it is in a request target's query: what may in its path,
// and "?". Everything else is percent-encoded.
constexpr std::string_view kQueryMarks = "-._~!$&'()*+,;=:@/%?";
// The build stops if kPathMarks is no longer a prefix of this copy.
static_assert(kQueryMarks.starts_with(kPathMarks));

}  // namespace

Result<Endpoint> ParseUrl(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return Failf("parse {}: {}", js::QuoteString(url), why);
  };
  // Runs before anything is cut, so a control character in the fragment fails too. Without the
  // cast, a signed char of 0x80 or above would be negative and count as below 0x20.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("invalid control character in URL");
    }
  }
  std::string_view rest = url;
  if (size_t hash = rest.find('#'); hash != rest.npos) {
    rest = rest.substr(0, hash);
  }

  // A scheme is a letter followed by letters, digits, '+', '-' or '.'
  // before the first ':'; text without one has no scheme.
  std::string scheme;
  // The first ':' may belong to a port. In "//h:80/x" the text before it is no scheme, so `rest`
  // stays whole; in "localhost:9222" it is one, "localhost".
  size_t colon = rest.find(':');
  if (colon == 0) return fail("missing protocol scheme");
  if (colon != rest.npos) {
    bool valid = std::isalpha(static_cast<unsigned char>(rest[0]));
    for (size_t i = 1; valid && i < colon; ++i) {
      char c = rest[i];
      valid = std::isalnum(static_cast<unsigned char>(c)) || c == '+' ||
              c == '-' || c == '.';
    }
    if (valid) {
      for (size_t i = 0; i < colon; ++i) {
        scheme += AsciiLower(rest[i]);
      }
      rest.remove_prefix(colon + 1);
    }
  }

  std::string_view authority;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?");
    authority = rest.substr(0, end);
    rest = end == rest.npos ? std::string_view() : rest.substr(end);
  }
  std::string_view path = rest;
  std::string_view query;
  bool has_query = false;
  if (size_t q = rest.find('?'); q != rest.npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
    has_query = true;
  }
  // A "%" must start a two-digit escape.
  if (const size_t bad = BadEscapeAt(path); bad != path.npos) {
    return fail(fmt::format("invalid URL escape {}",
                            js::QuoteString(path.substr(bad, 3))));
  }

  Endpoint ep;
  // The last '@' counts, so "u:p@q@h" leaves "h".
  if (size_t at = authority.rfind('@'); at != authority.npos) {
    authority.remove_prefix(at + 1);
  }
  ep.host_header = std::string(authority);
  std::string_view port;
  // Brackets keep an address's own colons apart from the port's: "[::1]:9229" has ']' at 4, giving
  // host "::1" and port "9229".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == authority.npos) return fail("missing ']' in host");
    ep.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return fail(
            fmt::format("invalid port {} after host", js::QuoteString(after)));
      }
      port = after.substr(1);
    }
  } else {
    size_t c = authority.rfind(':');
    ep.host = std::string(authority.substr(0, c));
    if (c != authority.npos) port = authority.substr(c + 1);
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return fail(fmt::format("invalid port {} after host",
                              js::QuoteString(fmt::format(":{}", port))));
    }
  }
  for (char c : ep.host) {
    if (c == ' ') {
      return fail(fmt::format("invalid character {} in host name",
                              js::QuoteString(std::string_view(&c, 1))));
    }
  }

  if (scheme == "wss" || scheme == "https") {
    ep.tls = true;
  } else if (scheme != "ws" && scheme != "http") {
    return Failf("unsupported websocket scheme {}", js::QuoteString(scheme));
  }
  if (ep.host.empty()) return Fail("websocket URL has no host");
  ep.port = port.empty() ? (ep.tls ? "443" : "80") : std::string(port);
  ep.request_uri = path.empty() ? "/" : PercentEncode(path, kPathMarks);
  if (!ep.request_uri.starts_with('/')) ep.request_uri.insert(0, "/");
  if (has_query) ep.request_uri += "?" + PercentEncode(query, kQueryMarks);
  return ep;
}

}  // namespace kst::ws
