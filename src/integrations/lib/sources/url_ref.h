// Web addresses as source maps and stack traces write them: absolute URLs
// of any scheme (http, file, webpack, data...), relative references, and
// the resolution of one against another (RFC 3986). Paths stay in their
// escaped form as written; the decoded form is asked for separately.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kst::integrations::lib {

struct UrlRef {
  std::string scheme;  // lower case; empty for a relative reference
  bool has_authority = false;
  std::string authority;  // user, host and port as written
  // The path as written (escaped); for an address without "//" after its
  // scheme and not beginning "/" (data:, mailto:), the opaque rest.
  std::string path;
  bool opaque = false;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;
};

// The parts of `text`. None for a text with a control character, a
// malformed percent escape, an empty scheme (":x"), or a relative
// reference whose first path segment holds a colon.
std::optional<UrlRef> ParseUrlRef(std::string_view text);

// The text of `url`, put back together.
std::string FormatUrlRef(const UrlRef& url);

// `reference` resolved against `base` (RFC 3986, dot segments removed);
// `reference` itself when either does not parse.
std::string ResolveURL(std::string_view reference, std::string_view base);

// The escaped path of `url` (characters that may not stand in a path as
// they are, such as blanks, written as %XX).
std::string EscapedPath(const UrlRef& url);

// `s` resolved against `base`, as its escaped path; `s` when that does
// not parse.
std::string UrlPath(std::string_view s, std::string_view base);

// The decoded path of the address `url` (its host dropped); for a text
// that does not parse, the rest after "file://" when it begins so, else
// the text unchanged.
std::string FileURLToPath(std::string_view url);

}  // namespace kst::integrations::lib
