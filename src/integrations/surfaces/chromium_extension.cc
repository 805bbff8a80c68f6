#include "integrations/surfaces/chromium_extension.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "base/ascii.h"
#include "base/chromium_browsers.h"
#include "http/url.h"

namespace kst::integrations {
namespace {

// The Chrome Web Store's own host, and the Chrome host's store path.
// Browsers refuse extensions in its pages.
constexpr std::string_view kWebStores[] = {
    "https://chromewebstore.google.com",
    "https://chrome.google.com/webstore",
};

bool WebStorePage(std::string_view url) {
  return std::ranges::any_of(kWebStores, [&](std::string_view store) {
    if (!url.starts_with(store)) return false;
    const std::string_view rest = url.substr(store.size());
    return rest.empty() || rest.front() == '/';
  });
}

}  // namespace

const std::vector<std::string>& ChromiumBrowsers() {
  static const auto* browsers = new std::vector<std::string>(
      kChromiumBrowsers.begin(), kChromiumBrowsers.end());
  return *browsers;
}

bool Injectable(std::string_view url) {
  static const auto* scheme = new RE2("^(https?|file):");
  if (!RE2::PartialMatch(url, *scheme)) return false;
  if (WebStorePage(url)) return false;
  std::optional<std::string> path = http::AddressPath(url);
  if (!path) return false;
  std::string lower = *path;
  for (char& c : lower) c = AsciiLower(c);
  return !lower.ends_with(".pdf");
}

Surface ChromiumExtensionSurface() {
  Surface s;
  s.id = "chromium-extension";
  s.name = "Chrome extension";
  s.detect = [](const App& app) { return IsChromiumBrowser(app.bundle_id); };
  // The extension reads the page itself, far better than accessibility.
  s.claims = [](const App& app, const std::optional<lib::Point>&,
                const Ctx& ctx) {
    return ctx.browsers > 0 && Injectable(app.data.url);
  };
  return s;
}

}  // namespace kst::integrations
