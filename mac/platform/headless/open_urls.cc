#include "mac/platform/open_urls.h"

#include "js/value.h"
#include "mac/platform/headless/driver.h"

namespace kst::mac::platform {

// Here the system is the world: {"type": "openURLs", "urls": [...]}, of
// which the text entries are handed on.
void OnOpenURLs(
    std::function<void(const std::vector<std::string>& urls)> handler) {
  headless::Driver::Shared().On(
      "openURLs", [handler = std::move(handler)](const js::Object& event) {
        std::vector<std::string> urls;
        for (const js::Value& url : js::Arr(event.Get("urls"))) {
          if (url.IsString()) urls.push_back(url.AsString());
        }
        handler(urls);
      });
}

}  // namespace kst::mac::platform
