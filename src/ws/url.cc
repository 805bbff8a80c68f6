#include "ws/url.h"

#include <cctype>

#include "base/ascii.h"
#include "js/json.h"

namespace kst::ws {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)); }

// Bytes that may stand as they are in a request target's path; the query
// may also hold '?'. Everything else is percent-encoded.
bool Plain(char c, bool query) {
  // Unreserved characters, sub-delimiters, ':', '@', '/' and the '%' of
  // escapes already there.
  static constexpr std::string_view kMarks = "-._~!$&'()*+,;=:@/%";
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return kMarks.find(c) != kMarks.npos || (query && c == '?');
}

std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (Plain(c, query)) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// A '%' must start a two-digit escape.
bool BadEscape(std::string_view s, std::string_view* bad) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      *bad = s.substr(i, 3);
      return true;
    }
    i += 2;
  }
  return false;
}

}  // namespace

Result<Endpoint> ParseUrl(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return Failf("parse {}: {}", js::QuoteString(url), why);
  };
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
  if (std::string_view bad; BadEscape(path, &bad)) {
    return fail(fmt::format("invalid URL escape {}", js::QuoteString(bad)));
  }

  Endpoint ep;
  if (size_t at = authority.rfind('@'); at != authority.npos) {
    authority.remove_prefix(at + 1);
  }
  ep.host_header = std::string(authority);
  std::string_view port;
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
  ep.request_uri = path.empty() ? "/" : Escape(path, false);
  if (!ep.request_uri.starts_with('/')) ep.request_uri.insert(0, "/");
  if (has_query) ep.request_uri += "?" + Escape(query, true);
  return ep;
}

}  // namespace kst::ws
