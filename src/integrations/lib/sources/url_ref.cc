/*
 * Splits addresses into parts, joins them again, and resolves relative references by working on
 * those parts. ParseUrlRef cuts off the fragment, scheme, query and authority in that order, and
 * what is left is the path. ResolveURL parses both sides, takes each part from one or the other,
 * and formats the result. UrlPath and FileURLToPath build on the same parse: the first escapes the
 * path, the second decodes it.
 */
#include "integrations/lib/sources/url_ref.h"

#include "base/ascii.h"
#include "base/percent.h"

namespace kst::integrations::lib {
namespace {

bool ValidEscapes(std::string_view s) {
  return BadEscapeAt(s) == std::string_view::npos;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// RFC 3986 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  // `in` shrinks from the front while `out` grows by whole segments, each keeping its leading
  // slash. For "/static/js/../maps/a.map", `out` reaches "/static/js", falls back to "/static" and
  // ends as "/static/maps/a.map".
  std::string out;
  auto drop_last = [&out] {
    const size_t slash = out.rfind('/');
    // With no slash left everything goes, so surplus ".." segments at the root have no effect.
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      // Takes "/.." but leaves the slash that begins the next segment.
      in.remove_prefix(3);
      drop_last();
    } else if (in == "/..") {
      in = "/";
      drop_last();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Searching from 1 skips the segment's own leading slash, so n is at least 1 and the loop
      // advances.
      const size_t next = in.find('/', 1);
      const size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace

std::optional<UrlRef> ParseUrlRef(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: bytes of non-ASCII text would be negative there and
    // count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  UrlRef url;
  std::string_view rest = text;
  // The fragment goes first because it may itself hold "?" or ":".
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    url.fragment = rest.substr(hash + 1);
    if (!ValidEscapes(url.fragment)) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  // A colon ends a scheme only if nothing before it is barred from one: "a/b:c" stops at the slash
  // and has no scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == ':') {
      if (i == 0) return std::nullopt;
      for (char c : rest.substr(0, i)) url.scheme += AsciiLower(c);
      rest.remove_prefix(i + 1);
      break;
    }
    if (!IsSchemeChar(rest[i], i == 0)) break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    url.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = true;
      url.path = rest;
      return url;
    }
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (rest.starts_with("//") &&
      (!url.scheme.empty() || !rest.starts_with("///"))) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    url.has_authority = true;
    url.authority = rest.substr(0, slash);
    if (!ValidEscapes(url.authority)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view()
                                           : rest.substr(slash);
  }
  if (!ValidEscapes(rest)) return std::nullopt;
  url.path = rest;
  return url;
}

std::string FormatUrlRef(const UrlRef& url) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (url.has_authority) out += "//" + url.authority;
  out += url.path;
  if (url.has_query) out += "?" + url.query;
  if (url.has_fragment) out += "#" + url.fragment;
  return out;
}

std::string ResolveURL(std::string_view reference, std::string_view base) {
  std::optional<UrlRef> r = ParseUrlRef(reference);
  std::optional<UrlRef> b = ParseUrlRef(base);
  if (!r || !b) return std::string(reference);
  UrlRef t;
  if (!r->scheme.empty()) {
    t = *r;
    if (!t.opaque) t.path = RemoveDotSegments(t.path);
    return FormatUrlRef(t);
  }
  if (r->has_authority) {
    t = *r;
    t.path = RemoveDotSegments(r->path);
  } else {
    t.has_authority = b->has_authority;
    t.authority = b->authority;
    if (r->path.empty()) {
      t.path = b->path;
      t.opaque = b->opaque;
      // The base's query is inherited only here, where the reference has no path, and only if it
      // brings no query of its own.
      t.has_query = r->has_query || b->has_query;
      t.query = r->has_query ? r->query : b->query;
    } else {
      if (r->path.starts_with('/')) {
        t.path = RemoveDotSegments(r->path);
      } else if (b->has_authority && b->path.empty()) {
        t.path = RemoveDotSegments("/" + r->path);
      } else {
        // Keeps the base path through its last slash: "/static/js/main.js" and "main.js.map" merge
        // to "/static/js/main.js.map".
        const size_t slash = b->opaque ? std::string::npos : b->path.rfind('/');
        const std::string merged =
            (slash == std::string::npos ? std::string()
                                        : b->path.substr(0, slash + 1)) +
            r->path;
        t.path = RemoveDotSegments(merged);
      }
      t.has_query = r->has_query;
      t.query = r->query;
    }
  }
  t.scheme = b->scheme;
  // The base's fragment is never inherited.
  t.has_fragment = r->has_fragment;
  t.fragment = r->fragment;
  return FormatUrlRef(t);
}

std::string EscapedPath(const UrlRef& url) {
  if (url.opaque) return {};
  return PercentEncode(url.path, kPathMarks);
}

std::string UrlPath(std::string_view s, std::string_view base) {
  // ResolveURL hands back `s` itself when either side fails to parse, so this second parse can
  // still fail, as for "%zz".
  std::optional<UrlRef> u = ParseUrlRef(ResolveURL(s, base));
  if (!u) return std::string(s);
  return EscapedPath(*u);
}

std::string FileURLToPath(std::string_view url) {
  std::optional<UrlRef> u = ParseUrlRef(url);
  if (!u) {
    if (url.starts_with("file://")) return std::string(url.substr(7));
    return std::string(url);
  }
  if (u->opaque) return {};
  // The parse checked every escape.
  return PercentDecode(u->path).value_or(u->path);
}

}  // namespace kst::integrations::lib
