// The two desktop surfaces that need no device: the browser extension's
// pages and plain macOS apps; and the simulator's screen mapping.
#include <gtest/gtest.h>

#include "integrations/surfaces/chromium_extension.h"
#include "integrations/surfaces/macos_surface.h"
#include "integrations/surfaces/screen_mapping.h"
#include "js/json.h"

namespace kst::integrations {
namespace {

TEST(ChromiumExtensionTest, WhereTheExtensionMayPick) {
  struct Case {
    std::string url;
    bool want;
  };
  const Case cases[] = {
      {"https://example.com/", true},
      {"http://localhost:3000/app?x=1#top", true},
      {"file:///Users/me/site/index.html", true},
      {"https://example.com/report.pdf.html", true},
      {"https://example.com/a b", true},
      {"HTTPS://example.com/", false},
      {"chrome://settings/", false},
      {"about:blank", false},
      {"", false},
      {"https://chromewebstore.google.com", false},
      {"https://chromewebstore.google.com/detail/x", false},
      {"https://chromewebstore.google.com.evil.example/", true},
      {"https://chrome.google.com/webstore/category", false},
      {"https://chrome.google.com/webstorefront", true},
      {"https://chrome.google.com/", true},
      {"https://example.com/files/Report.PDF", false},
      {"file:///tmp/a.pdf", false},
      {"https://example.com/a%2Epdf", false},
      {"https://exa mple.com/", false},
      {"http://[::1/", false},
      {"https://example.com:port/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Injectable(c.url), c.want) << c.url;
}

TEST(ChromiumExtensionTest, ClaimsPagesOnlyWhileABrowserIsConnected) {
  Surface s = ChromiumExtensionSurface();
  EXPECT_EQ(ChromiumBrowsers().size(), 14u);
  App app;
  for (const std::string& id : ChromiumBrowsers()) {
    app.bundle_id = id;
    EXPECT_TRUE(s.detect(app)) << id;
  }
  for (const char* id : {"com.google.chrome", "com.apple.Safari", ""}) {
    app.bundle_id = id;
    EXPECT_FALSE(s.detect(app)) << id;
  }
  EXPECT_FALSE(s.locate);
  EXPECT_FALSE(s.hover);

  app.data.url = "https://example.com/";
  Ctx ctx;
  EXPECT_FALSE(s.claims(app, std::nullopt, ctx));
  ctx.browsers = 2;
  EXPECT_TRUE(s.claims(app, std::nullopt, ctx));
  app.data.url = "chrome://extensions/";
  EXPECT_FALSE(s.claims(app, std::nullopt, ctx));
}

TEST(MacosSurfaceTest, LocatesEveryPickAsItIs) {
  Surface s = MacosSurface();
  App app;
  app.bundle_id = "com.example.app";
  app.window_rect = lib::Rect{0, 25, 800, 600};
  EXPECT_TRUE(s.detect(app));
  EXPECT_TRUE(s.detect(App()));

  Located found = s.locate(app, lib::Point{12.5, 30}, Ctx());
  ASSERT_TRUE(found.target);
  EXPECT_EQ(found.reason, "");
  EXPECT_EQ(
      js::Stringify(found.target->ToValue()),
      R"({"surface":"macos","point":{"x":12.5,"y":30},"windowRect":{"x":0,"y":25,"w":800,"h":600},"front":"com.example.app"})");
  EXPECT_TRUE(s.format(*found.target, true).empty());

  // No point, no bundle: still located.
  found = s.locate(App(), std::nullopt, Ctx());
  ASSERT_TRUE(found.target);
  EXPECT_EQ(
      js::Stringify(found.target->ToValue()),
      R"({"surface":"macos","point":null,"windowRect":null,"front":null})");
}

TEST(ScreenMappingTest, OnlyAMappingThatKeepsTheDevicesShape) {
  const lib::ScreenSize iphone{390, 844, 3};
  std::optional<SimMapping> m =
      ScreenMapping(lib::Rect{100, 50, 400, 868}, iphone);
  ASSERT_TRUE(m);
  EXPECT_NEAR(m->k, 1.0256, 0.0001);
  EXPECT_EQ(m->x, 100);
  EXPECT_EQ(m->y, 50);

  for (const auto& [rect, points] : std::vector<
           std::pair<std::optional<lib::Rect>, std::optional<lib::ScreenSize>>>{
           {lib::Rect{0, 0, 400, 700}, iphone},
           {std::nullopt, iphone},
           {lib::Rect{0, 0, 400, 868}, std::nullopt},
           {lib::Rect{0, 0, 0, 868}, iphone},
           {lib::Rect{0, 0, 400, -1}, iphone},
           {lib::Rect{0, 0, 400, 868}, lib::ScreenSize{0, 0, 1}},
       }) {
    EXPECT_FALSE(ScreenMapping(rect, points));
  }

  const SimMapping one{100, 50, 1};
  const lib::Rect r = one.ToScreen({0, 0, 390, 844});
  EXPECT_EQ(js::Stringify(bridge::Encode(r)),
            R"({"x":100,"y":50,"w":390,"h":844})");
  // Halves round up.
  const lib::Rect half = SimMapping{0.5, 0, 1.5}.ToScreen({1, 1, 2, 2});
  EXPECT_EQ(js::Stringify(bridge::Encode(half)),
            R"({"x":2,"y":2,"w":2,"h":2})");

  App app;
  app.bundle_id = "com.apple.iphonesimulator";
  EXPECT_TRUE(IsSimulator(app));
  app.bundle_id = "com.apple.iPhoneSimulator";
  EXPECT_FALSE(IsSimulator(app));
}

}  // namespace
}  // namespace kst::integrations
