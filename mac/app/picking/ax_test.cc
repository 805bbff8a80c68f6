#include "mac/app/picking/ax.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mac/app/picking/integrations.h"
#include "mac/app/shell/hub_browsers.h"
#include "mac/app/shell/text.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/headless.h"
#include "mac/platform/headless/world.h"

namespace kst::mac {
namespace {

using platform::Point;
using platform::Rect;

// Puts a world in place for one test and the default one back after it.
class AXTest : public ::testing::Test {
 protected:
  ~AXTest() override {
    headless::SetWorld(headless::World{});
    HubBrowsers::Set(0);
  }
  static void Use(const std::string& json) {
    auto world = headless::ParseWorld(json);
    ASSERT_TRUE(world) << world.error().message();
    headless::SetWorld(std::move(*world));
  }
  // The element with own = true (no preparation) at a point.
  static AXEl At(double x, double y) {
    auto element = AX::ElementAt({x, y}, true);
    EXPECT_TRUE(element) << x << "," << y;
    return element ? *element : AX::SystemWide();
  }
};

TEST(TagTest, RolesBecomeShortTags) {
  const std::pair<const char*, const char*> cases[] = {
      {"AXButton", "button"},   {"AXStaticText", "staticText"},
      {"AXUnknown", "unknown"}, {"AX", "element"},
      {"", "element"},          {"Custom", "custom"},
      {"axButton", "axButton"},  // the prefix is case-sensitive
  };
  for (const auto& [role, tag] : cases) EXPECT_EQ(Tag(role), tag) << role;
}

TEST_F(AXTest, NamesShortFormsFramesAndHovers) {
  const std::string fifty(50, 'n');
  // 45 characters, each an "e" with a combining accent: two code points.
  std::string accents;
  for (int i = 0; i < 45; ++i) accents += "e\xCC\x81";
  Use(R"({"accessibility": [{"pid": 1001, "children": [
    {"AXRole": "AXButton", "AXTitle": " Save ", "frame": {"x": 0, "y": 0, "w": 10, "h": 10}},
    {"AXRole": "AXTextField", "frame": {"x": 10, "y": 0, "w": 10, "h": 10}},
    {"AXRole": "AXButton", "AXTitle": ")" +
      fifty + R"(", "frame": {"x": 20, "y": 0, "w": 10, "h": 10}},
    {"AXRole": "AXButton", "AXTitle": ")" +
      accents + R"(", "frame": {"x": 30, "y": 0, "w": 10, "h": 10}},
    {"AXRole": "AXStaticText", "AXValue": "Total", "AXLabel": "Label",
     "frame": {"x": 40, "y": 0, "w": 10, "h": 10}},
    {"AXRole": "AXStaticText", "AXValue": "Total", "frame": {"x": 50, "y": 0, "w": 10, "h": 10}},
    {"AXRole": "AXCell", "AXValue": "Total", "frame": {"x": 60, "y": 0, "w": 10, "h": 10}},
    {"AXTitle": "\u00a0\n", "AXDescription": "Close", "frame": {"x": 70, "y": 0, "w": 10, "h": 10}},
    {"AXRole": "AXGroup", "AXPosition": {"x": 80, "y": 0}, "AXSize": {"w": 0, "h": 10},
     "children": [], "frame": {"x": 80, "y": 0, "w": 10, "h": 10}},
    {"AXRole": "AXGroup", "unreadable": true, "frame": {"x": 90, "y": 0, "w": 10, "h": 10}}
  ]}]})");
  struct Case {
    double x;
    std::string short_form;
    std::string hover;  // Short() of the hover, "none" for no hover
  };
  const Case cases[] = {
      {1, "button \"Save\"", "button \"Save\""},
      {11, "textField", "textField"},
      {21, "button \"" + std::string(40, 'n') + "\"",
       "button \"" + std::string(40, 'n') + "\""},
      // Cuts count characters as people see them, not code points.
      {31, "button \"" + accents.substr(0, 40 * 3) + "\"",
       "button \"" + accents.substr(0, 40 * 3) + "\""},
      // The hover reads no label; static text is named by its value.
      {41, "staticText \"Label\"", "staticText \"Total\""},
      {51, "staticText \"Total\"", "staticText \"Total\""},
      {61, "cell", "cell"},
      // Unicode white space trims away; a missing role reads AXUnknown.
      {71, "unknown \"Close\"", "unknown \"Close\""},
      // A zero width: a frame, but no hover.
      {81, "group", "none"},
      // An element that went away reads nothing.
      {91, "unknown", "none"},
  };
  for (const Case& c : cases) {
    AXEl e = At(c.x, 5);
    EXPECT_EQ(e.Short(), c.short_form) << c.x;
    auto hover = Hover::Of(e);
    EXPECT_EQ(hover ? hover->Short() : "none", c.hover) << c.x;
  }
  EXPECT_EQ(At(81, 5).Frame(), (Rect{80, 0, 0, 10}));
  EXPECT_FALSE(At(91, 5).Frame());
  EXPECT_EQ(Hover::Of(At(1, 5))->frame, (Rect{0, 0, 10, 10}));
}

TEST_F(AXTest, ElementAtPreparesEachProcessOnceAndKeepsOwnWindowsApart) {
  // 1002 shows its tree only once asked; 1003 refuses to be asked.
  Use(R"({"self": {"pid": 1000}, "accessibility": [
    {"pid": 1000, "children": [{"AXRole": "AXWindow", "AXTitle": "Setup",
      "frame": {"x": 0, "y": 0, "w": 100, "h": 100}}]},
    {"pid": 1002, "manualAccessibility": {"children": [
       {"AXRole": "AXButton", "AXTitle": "Send",
        "frame": {"x": 100, "y": 0, "w": 100, "h": 100}}]},
     "children": [{"AXRole": "AXWindow", "frame": {"x": 100, "y": 0, "w": 100, "h": 100}}]},
    {"pid": 1003, "children": [{"AXRole": "AXWindow", "AXTitle": "Plain",
      "frame": {"x": 200, "y": 0, "w": 100, "h": 100}}]}
  ]})");
  std::vector<std::string> asked;
  headless::Driver::Shared().SetSink(
      [&](const std::string& line) { asked.push_back(line); });

  EXPECT_FALSE(AX::ElementAt({50, 50}, false));
  EXPECT_EQ(AX::ElementAt({50, 50}, true)->Short(), "window \"Setup\"");
  // With `own`, another process is found as it is, without preparation.
  EXPECT_EQ(AX::ElementAt({150, 50}, true)->Short(), "window");
  EXPECT_TRUE(asked.empty());

  // The first look prepares the process and looks again; later looks
  // don't prepare.
  EXPECT_EQ(AX::ElementAt({150, 50}, false)->Short(), "button \"Send\"");
  EXPECT_EQ(AX::ElementAt({150, 50}, false)->Short(), "button \"Send\"");
  EXPECT_EQ(AX::ElementAt({250, 50}, false)->Short(), "window \"Plain\"");
  EXPECT_EQ(AX::ElementAt({250, 50}, false)->Short(), "window \"Plain\"");
  EXPECT_EQ(
      asked,
      (std::vector<std::string>{
          R"({"accepted":true,"attribute":"AXManualAccessibility","effect":"axSet","pid":1002,"value":true})"
          "\n",
          R"({"accepted":false,"attribute":"AXManualAccessibility","effect":"axSet","pid":1003,"value":true})"
          "\n"}));
  EXPECT_FALSE(AX::ElementAt({500, 500}, false));
  headless::Driver::Shared().SetSink([](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
  });
}

TEST(InjectableTest, PagesTheExtensionMayWorkOn) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"https://example.com/", true},
      {"http://localhost:3000/app", true},
      {"file:///Users/me/index.html", true},
      {std::nullopt, false},
      {"HTTPS://example.com/", false},  // the scheme test is case-sensitive
      {"chrome://settings", false},
      {"about:blank", false},
      {"https://example.com/report.PDF", false},
      {"https://example.com/report.pdf?download=1", false},
      {"https://example.com/report.pdf/", false},
      {"https://example.com/report%2Epdf", false},
      {"https://example.com/pdf", true},
      {"https://example.com/.pdf", true},
      {"https://chromewebstore.google.com", false},
      {"https://chromewebstore.google.com/detail/x", false},
      {"https://chrome.google.com/webstore/category", false},
      {"https://chrome.google.com/webstorefront", true},
      {"https://chromewebstore.google.community/", true},
      {"http://chromewebstore.google.com/", true},  // only https is the store
      {"https://chrome.google.com/", true},
      // An address that does not parse is worked on.
      {"https://example.com/a b.pdf", true},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(AX::Injectable(url), want) << url.value_or("(none)");
  }
}

// A browser (frontmost) with a page, elements 59 and 60 levels deep in
// another, a scroll area holding the page, a PDF page, and an
// app that is no browser with the same page.
std::string BrowserWorld() {
  auto chain = [](int levels, double x) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      open += R"({"AXRole": "AXGroup", "children": [)";
      close += "]}";
    }
    return open + R"({"AXRole": "AXButton", "frame": {"x": )" +
           std::to_string(x) + R"(, "y": 0, "w": 10, "h": 10}})" + close;
  };
  return R"({"processes": [
      {"pid": 1100, "bundleId": "com.brave.Browser", "frontmost": true},
      {"pid": 1101, "bundleId": "com.apple.Safari"}],
    "accessibility": [
      {"pid": 1100, "children": [{"AXRole": "AXWindow", "children": [
        {"AXRole": "AXScrollArea", "frame": {"x": 0, "y": 100, "w": 500, "h": 100},
         "children": [
          {"AXRole": "AXGroup"},
          {"AXRole": " AXWebArea ", "AXURL": "https://example.com/",
           "frame": {"x": 0, "y": 100, "w": 400, "h": 100}}]},
        {"AXRole": "AXWebArea", "AXURL": {"url": "https://example.com/a"},
         "frame": {"x": 0, "y": 200, "w": 400, "h": 100},
         "children": [{"AXRole": "AXLink", "frame": {"x": 10, "y": 210, "w": 10, "h": 10}}]},
        {"AXRole": "AXWebArea", "AXURL": {"url": "https://example.com/a.pdf"},
         "frame": {"x": 0, "y": 300, "w": 400, "h": 100},
         "children": [{"AXRole": "AXLink", "frame": {"x": 10, "y": 310, "w": 10, "h": 10}}]},
        {"AXRole": "AXWebArea", "AXURL": "https://example.com/deep", "children": [)" +
         chain(58, 500) + "," + chain(59, 520) + R"(]}]}]},
      {"pid": 1101, "children": [{"AXRole": "AXWebArea",
        "AXURL": {"url": "https://example.com/"},
        "frame": {"x": 0, "y": 400, "w": 400, "h": 100},
        "children": [{"AXRole": "AXLink", "frame": {"x": 10, "y": 410, "w": 10, "h": 10}}]}]}
    ]})";
}

TEST_F(AXTest, BrowserPagesAreTheExtensionsWhileABrowserIsConnected) {
  Use(BrowserWorld());
  struct Case {
    Point at;
    bool want;
  };
  const Case cases[] = {
      {{10, 215}, true},   // a link in a page
      {{450, 150}, true},  // a scroll area whose child is the page
      {{10, 315}, false},  // a PDF
      {{10, 415}, false},  // not a Chromium browser
      {{505, 5}, true},    // the page is the 60th element looked at
      {{525, 5}, false},   // the page would be the 61st
  };
  for (const Case& c : cases) {
    AXEl e = At(c.at.x, c.at.y);
    EXPECT_FALSE(AX::BelongsToExtension(e, c.at)) << "no browser connected";
    EXPECT_FALSE(Integrations::Claimed(e, c.at));
  }
  EXPECT_FALSE(AX::InExtensionArea({10, 215}));
  HubBrowsers::Set(1);
  for (const Case& c : cases) {
    AXEl e = At(c.at.x, c.at.y);
    EXPECT_EQ(AX::BelongsToExtension(e, c.at), c.want)
        << c.at.x << "," << c.at.y;
    EXPECT_EQ(Integrations::Claimed(e, c.at), c.want)
        << c.at.x << "," << c.at.y;
  }
}

TEST_F(AXTest, AConfirmedPageCountsForThreeSeconds) {
  Use(BrowserWorld());
  HubBrowsers::Set(2);
  AXEl link = At(10, 215);
  ASSERT_TRUE(AX::BelongsToExtension(link, {10, 215}));
  // Anywhere in the page, without a walk: even an element that has gone
  // away since is the page's.
  Use(R"({"processes": [{"pid": 1100, "bundleId": "com.brave.Browser",
                         "frontmost": true}],
          "accessibility": [{"pid": 1100, "children": [
            {"unreadable": true, "frame": {"x": 0, "y": 0, "w": 500, "h": 500}}]}]})");
  AXEl gone = At(300, 250);
  headless::AdvanceClock(std::chrono::milliseconds(2900));
  EXPECT_TRUE(AX::InExtensionArea({300, 250}));
  EXPECT_TRUE(AX::BelongsToExtension(gone, {300, 250}));
  EXPECT_FALSE(AX::InExtensionArea({300, 300}));  // the page's bottom edge
  headless::AdvanceClock(std::chrono::milliseconds(100));
  EXPECT_FALSE(AX::InExtensionArea({300, 250}));
  EXPECT_FALSE(AX::BelongsToExtension(gone, {300, 250}));
  // Only the frontmost app's pages count for a point.
  Use(R"({"processes": [{"pid": 1100, "bundleId": "com.brave.Browser"}]})");
  EXPECT_FALSE(AX::InExtensionArea({10, 215}));
  headless::AdvanceClock(-std::chrono::milliseconds(3000));
}

TEST_F(AXTest, SimulatorScreenIsTheOutermostAncestorBelowTheWindow) {
  std::string deep;
  for (int i = 0; i < 35; ++i) {
    deep += R"({"AXRole": "AXGroup", "frame": {"x": )" + std::to_string(i) +
            R"(, "y": 0, "w": 1000, "h": 1000}, "children": [)";
  }
  deep +=
      R"({"AXRole": "AXButton", "frame": {"x": 500, "y": 500, "w": 10, "h": 10}})";
  for (int i = 0; i < 35; ++i) deep += "]}";
  Use(R"({"accessibility": [
    {"pid": 1200, "children": [{"AXRole": "AXWindow", "children": [
      {"AXRole": "AXGroup", "frame": {"x": 0, "y": 0, "w": 300, "h": 600}, "children": [
        {"AXRole": "AXGroup", "frame": {"x": 10, "y": 10, "w": 280, "h": 580}, "children": [
          {"AXRole": "AXButton", "frame": {"x": 20, "y": 20, "w": 40, "h": 20}}]}]},
      {"AXRole": "AXButton", "frame": {"x": 400, "y": 0, "w": 40, "h": 20}}]}]},
    {"pid": 1201, "children": [)" +
      deep + R"(]},
    {"pid": 1202, "children": [{"AXRole": "AXButton", "AXParent": null,
      "frame": {"x": 0, "y": 2000, "w": 40, "h": 20}}]}
  ]})");
  EXPECT_EQ(AX::SimulatorScreen(At(25, 25)), (Rect{0, 0, 300, 600}));
  // Right below the window: no ancestor passed, the element's own frame.
  EXPECT_EQ(AX::SimulatorScreen(At(405, 5)), (Rect{400, 0, 40, 20}));
  // A walk of 30 ancestors ends at the 30th.
  EXPECT_EQ(AX::SimulatorScreen(At(505, 505)), (Rect{5, 0, 1000, 1000}));
  EXPECT_EQ(AX::SimulatorScreen(At(5, 2005)), (Rect{0, 2000, 40, 20}));
}

TEST_F(AXTest, IntegrationHintsPerProcess) {
  Use(R"({"processes": [
      {"pid": 1300, "bundleId": "com.apple.iphonesimulator"},
      {"pid": 1301, "bundleId": "com.apple.iphonesimulator.extra"},
      {"pid": 1302, "executable": "/opt/android/emulator/qemu-system-x86_64"},
      {"pid": 1303, "executable": "/opt/android/emulator/my-qemu-system"},
      {"pid": 1304, "bundleId": "com.example.app"}]})");
  struct Case {
    pid_t pid;
    bool deep, refine;
  };
  const Case cases[] = {
      {1300, false, true},  {1301, false, false},
      {1302, true, false},  {1303, false, false},
      {1304, false, false}, {1399, false, false},  // no running application
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Integrations::DeepHover(c.pid), c.deep) << c.pid;
    EXPECT_EQ(Integrations::RefineHover(c.pid), c.refine) << c.pid;
  }
  std::vector<std::string> ids;
  for (const Integrations::Entry& row : Integrations::All())
    ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"chromium-extension", "electron",
                                           "ios-simulator", "android"}));
}

TEST(TextTest, GraphemeCutsAndUnicodeTrim) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
    bool cut;
  };
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2"
      "\x80\x8D\xF0\x9F\x91\xA7";  // one person sees one
  const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
  const Case cases[] = {
      {"hello", 5, "hello", false},
      {"hello", 4, "hell", true},
      {"", 3, "", false},
      {"ab", 0, "", true},
      {"a\r\nb", 2, "a\r\n", true},
      {family + "x", 1, family, true},
      {flag + flag, 1, flag, true},
      {"e\xCC\x81"
       "e\xCC\x81",
       1, "e\xCC\x81", true},
      {"\xC3\xA9t\xC3\xA9", 3, "\xC3\xA9t\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    GraphemeCut got = FirstGraphemes(c.text, c.n);
    EXPECT_EQ(got.text, c.want) << c.text << " " << c.n;
    EXPECT_EQ(got.cut, c.cut) << c.text << " " << c.n;
  }
  EXPECT_EQ(TrimUnicodeSpace("\xC2\xA0 \t x y\n\xE2\x80\xA8\xE3\x80\x80"),
            "x y");
  EXPECT_EQ(TrimUnicodeSpace("\xE2\x80\x8B"
                             "x"),
            "\xE2\x80\x8B"
            "x");  // zero width is no space
  EXPECT_EQ(TrimUnicodeSpace(" \n "), "");
}

}  // namespace
}  // namespace kst::mac
