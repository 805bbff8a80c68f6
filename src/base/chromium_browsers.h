// The bundle identifiers of the Chromium-family browsers, whose pages the
// browser extension may handle: the app asks the extension about a pick in
// one of them, and the integrations step aside for the extension there.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace kst {

inline constexpr std::array<std::string_view, 14> kChromiumBrowsers = {
    "com.google.Chrome",         "com.google.Chrome.canary",
    "com.google.Chrome.beta",    "com.google.Chrome.dev",
    "org.chromium.Chromium",     "com.brave.Browser",
    "com.microsoft.edgemac",     "company.thebrowser.Browser",
    "com.vivaldi.Vivaldi",       "com.operasoftware.Opera",
    "com.operasoftware.OperaGX", "ru.yandex.desktop.yandex-browser",
    "company.thebrowser.dia",    "ai.perplexity.comet",
};

inline bool IsChromiumBrowser(std::string_view bundle_id) {
  return std::ranges::find(kChromiumBrowsers, bundle_id) !=
         kChromiumBrowsers.end();
}

}  // namespace kst
