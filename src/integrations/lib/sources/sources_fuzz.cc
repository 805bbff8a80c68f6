// Fuzz target for what a page's React and its stacks say of where code
// was written: stack lines, the call site of a stack, and the web
// addresses of source maps and stack traces. An address that parses
// writes back to a text that parses to the same parts; resolving against
// any base never crashes and gives a text; a frame that parses names a
// non-empty address.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "integrations/lib/sources/react_source.h"
#include "integrations/lib/sources/url_ref.h"
#include "testkit/fuzz_check.h"

namespace {

namespace lib = kst::integrations::lib;

using kst::testkit::Check;

bool Same(const lib::UrlRef& a, const lib::UrlRef& b) {
  return a.scheme == b.scheme && a.has_authority == b.has_authority &&
         a.authority == b.authority && a.path == b.path &&
         a.opaque == b.opaque && a.has_query == b.has_query &&
         a.query == b.query && a.has_fragment == b.has_fragment &&
         a.fragment == b.fragment;
}

void CheckUrl(std::string_view text, std::string_view base) {
  if (const std::optional<lib::UrlRef> url = lib::ParseUrlRef(text)) {
    const std::string written = lib::FormatUrlRef(*url);
    const std::optional<lib::UrlRef> again = lib::ParseUrlRef(written);
    Check(again.has_value());
    Check(Same(*url, *again));
    Check(lib::FormatUrlRef(*again) == written);
    (void)lib::EscapedPath(*url);
  }
  (void)lib::ResolveURL(text, base);
  (void)lib::UrlPath(text, base);
  (void)lib::FileURLToPath(text);
}

}  // namespace

// Input: a stack (or an address), then optionally a NUL and a base
// address to resolve against.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string_view base = nul == std::string_view::npos
                                    ? std::string_view("https://h.test/a/b.js")
                                    : input.substr(nul + 1);

  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    if (const std::optional<lib::Frame> f =
            lib::ParseFrame(text.substr(start, end - start))) {
      Check(!f->url.empty());
    }
    start = end + 1;
  }
  (void)lib::CallSite(text, lib::FrameOrigin::kApp);
  (void)lib::CallSite(text, lib::FrameOrigin::kWebPage);
  CheckUrl(text, base);
  CheckUrl(base, text);
  (void)lib::Rel(text, base);
  return 0;
}
