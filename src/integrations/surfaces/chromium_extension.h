// The browser extension's surface: picks in web pages of a Chromium-family
// browser belong to the extension, which reads the page itself, whenever
// it is connected and may pick in that page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "integrations/surfaces/surface.h"

namespace kst::integrations {

// The bundle identifiers of the Chromium-family browsers the extension
// serves (14 of them).
const std::vector<std::string>& ChromiumBrowsers();

// Whether the extension may pick in the page at `url`: an http, https or
// file address (scheme in lower case) that is not a Chrome Web Store page
// and does not show a PDF. False for text that is not an address.
bool Injectable(std::string_view url);

// "chromium-extension": detects the browsers above and claims a pick
// while a browser is connected and the page is injectable. It never
// locates.
Surface ChromiumExtensionSurface();

}  // namespace kst::integrations
