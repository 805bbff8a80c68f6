#include "format/pick.h"

#include <gtest/gtest.h>

#include "format/fixture_test.h"
#include "testkit/testkit.h"

namespace kst::format {
namespace {

using testing::Fixture;
using testkit::ScopedEnv;

class PickTest : public ::testing::Test {
 protected:
  ScopedEnv home_{"HOME", "/home/ann"};
  ScopedEnv kestrine_home_{"KESTRINE_HOME", std::nullopt};
};

constexpr std::string_view kWebPick = R"({
  "id": "kst_3", "session": "s_1", "tabId": 7,
  "url": "http://localhost:3000/cart", "title": "Cart",
  "data": {
    "tag": "button", "name": "Check out",
    "url": "http://localhost:3000/cart", "title": "Cart",
    "selector": "#checkout", "role": "button",
    "text": "Check out now", "textCut": true, "value": "",
    "ancestors": ["form#pay", "main"],
    "rect": {"x": 10, "y": 20.5, "w": 120.5, "h": 32},
    "viewport": {"w": 1280, "h": 800},
    "styles": {"color": "red", "font-size": "14px"},
    "attrs": {"id": "checkout", "class": "btn"},
    "html": "<button id=\"checkout\">Check out</button>"
  },
  "react": {
    "components": ["CheckoutButton", "Cart", "App"], "framework": "React",
    "source": "src/Cart.tsx:42", "sourceApprox": true,
    "props": "{disabled:false}"
  },
  "shot": "/home/ann/.kestrine/shots/kst_3.png",
  "readable": true, "snapshot": true
})";

TEST_F(PickTest, WebPick) {
  EXPECT_EQ(Pick(Fixture(kWebPick), true, false),
            R"([element #3] <button> "Check out"  ·  kst_3  ·  picked 12s ago
page: http://localhost:3000/cart  ("Cart")
selector: #checkout
role: button
text: "Check out now"
value: ""
component: CheckoutButton ← Cart ← App  (React)
source: src/Cart.tsx:42  (approx)
props: {disabled:false}
inside: form#pay > main
box: 120.5×32 at (10,20.5) in a 1280×800 viewport
styles: color:red; font-size:14px
attrs: {"id":"checkout","class":"btn"}
html: <button id="checkout">Check out</button>
screenshot: ~/.kestrine/shots/kst_3.png
read: ~/.kestrine/kst read kst_3 — what it says: all its text and form values (text above was cut at 300 chars)
snapshot: ~/.kestrine/kst snapshot kst_3 --text — how it looks and is built: its HTML and the CSS applied to it)");
}

TEST_F(PickTest, HostedWebPickHasNoLocalHints) {
  js::Value pick = Fixture(kWebPick);
  js::Obj(js::Get(pick, "data"))
      .Set("html", "<ul>" + std::string(500, 'x') + "</ul>");
  const std::string text = Pick(pick, true, true);
  EXPECT_TRUE(text.starts_with("[element #3] <button> \"Check out\"\npage: "))
      << text;
  EXPECT_TRUE(text.ends_with("… (cut at 400 of 509 chars)")) << text;
  for (const char* local : {"screenshot:", "read:", "snapshot:", "kst_3"}) {
    EXPECT_EQ(text.find(local), std::string::npos) << local;
  }

  // Locally the cut HTML says where to get all of it.
  const std::string local = Pick(pick, true, false);
  EXPECT_NE(local.find("(cut at 400 of 509 chars; all of it: ~/.kestrine/kst "
                       "snapshot)\nscreenshot: "),
            std::string::npos)
      << local;
  EXPECT_EQ(Pick(pick, false, false).find("html:"), std::string::npos);
}

TEST_F(PickTest, PickInAnIframe) {
  EXPECT_EQ(Pick(Fixture(R"({"id": "kst_4", "data": {
    "tag": "a", "name": "More", "text": "More",
    "url": "https://ads.example/frame", "title": "Ad",
    "frameOf": "https://news.example/", "selector": "a.more",
    "rect": {"x": 5, "y": 6, "w": 80, "h": 20},
    "viewport": {"w": 300, "h": 250}, "styles": {}, "attrs": {}
  }, "react": null, "shot": null, "readable": false})"),
                 true, false),
            R"([element #4] <a> "More"  ·  kst_4  ·  picked 12s ago
page: https://news.example/
frame: https://ads.example/frame  ("Ad")  (an iframe in that page; the box below is in the frame's viewport)
selector: a.more
box: 80×20 at (5,6) in a 300×250 viewport
styles: )");
}

TEST_F(PickTest, PickWithoutData) {
  EXPECT_EQ(Pick(Fixture(R"({"id": "kst_9", "data": null})"), true, false),
            "[element #9] <undefined>  ·  kst_9  ·  picked 12s ago\n"
            "page: undefined\n"
            "selector: undefined");
}

constexpr std::string_view kAppPick = R"({
  "id": "kst_5",
  "data": {
    "kind": "app", "tag": "button", "name": "  Save\n  draft ",
    "role": "AXButton", "subrole": "AXToolbarButton",
    "roleDescription": "button", "identifier": "saveDraft",
    "help": "Saves the draft",
    "app": {"name": "Notes", "bundleId": "com.apple.Notes"},
    "window": "Draft 1",
    "ancestors": ["AXToolbar", "AXWindow \"Draft 1\""],
    "children": ["AXImage", "AXStaticText \"Save\""],
    "rect": {"x": 100, "y": 50, "w": 44, "h": 28},
    "screen": {"w": 1512, "h": 982},
    "dom": {"id": "save", "classes": ["btn", "primary"]},
    "inner": {"role": "AXImage", "name": "not this one"}
  },
  "shot": "/home/ann/.kestrine/shots/kst_5.png",
  "readable": false, "snapshot": false
})";

TEST_F(PickTest, AppPickWithoutIntegration) {
  // The inner element has no box, so it is ignored everywhere.
  EXPECT_EQ(Pick(Fixture(kAppPick), true, false),
            R"([element #5] <button> "Save draft"  ·  kst_5  ·  picked 12s ago
app: Notes (com.apple.Notes)  ·  window "Draft 1"  (a macOS app, picked through accessibility)
role: AXButton / AXToolbarButton  (button)
identifier: saveDraft  (accessibility identifier: SwiftUI .accessibilityIdentifier, React Native testID, AppKit identifier)
help: "Saves the draft"
inside: AXToolbar > AXWindow "Draft 1"
contains: AXImage, AXStaticText "Save"
box: 44×28 at (100,50) on a 1512×982 screen
dom: #save.btn.primary  (from Chromium's accessibility tree)
screenshot: ~/.kestrine/shots/kst_5.png)");

  EXPECT_EQ(Pick(Fixture(kAppPick), true, true).find("screenshot:"),
            std::string::npos);
}

TEST_F(PickTest, AppPickWithIntegration) {
  EXPECT_EQ(
      Pick(Fixture(R"({
    "id": "kst_6",
    "data": {
      "kind": "app", "tag": "window", "name": "Android Emulator",
      "role": "AXWindow", "app": {"name": "qemu-system-aarch64"},
      "url": "file:///tmp/x", "children": ["AXGroup"],
      "rect": {"x": 0, "y": 0, "w": 400, "h": 900},
      "screen": {"w": 1512, "h": 982}, "dom": {"classes": ["x"]},
      "inner": {
        "rect": {"x": 20, "y": 300, "w": 360, "h": 48},
        "role": "android.widget.Button", "name": "Log in",
        "integration": "android"
      }
    },
    "integration": {
      "appLabel": "Android · com.example.shop",
      "head": {"name": "Sign in"},
      "lines": ["component: LoginButton ← LoginScreen",
                "dom: div.login > button#signin", 42]
    },
    "shot": null, "readable": true, "snapshot": true
  })"),
           true, false),
      R"([element #6] <android.widget.Button> "Sign in"  ·  kst_6  ·  picked 12s ago
app: Android · com.example.shop
document: file:///tmp/x
role: android.widget.Button  (inside the window, read through adb)
box: 360×48 at (20,300) on a 1512×982 screen
component: LoginButton ← LoginScreen
dom: div.login > button#signin
42
snapshot: ~/.kestrine/kst snapshot kst_6 --text — how it looks and is built: its HTML and the CSS applied to it)");
}

TEST_F(PickTest, AppHeadingName) {
  const std::string e80 = testing::Repeat("é", 80);
  const struct {
    std::string data, integration, want;
  } cases[] = {
      {R"({"tag":"button","name":" \n\t "})", "null", "<button>"},
      {R"({"tag":"button","name":")" + e80 + R"("})", "null",
       "<button> \"" + e80 + "\""},
      {R"({"tag":"button","name":")" + e80 + R"(é"})", "null",
       "<button> \"" + testing::Repeat("é", 79) + "…\""},
      {R"({"tag":"button","name":"Go"})", R"({"head":{"tag":"Pressable"}})",
       "<Pressable>"},
      {R"({"tag":"button","name":"Go","inner":{"rect":{},"role":"row"}})",
       R"({"head":{"name":"Row 1"}})", "<row> \"Row 1\""},
  };
  for (const auto& c : cases) {
    js::Value pick =
        Fixture(R"({"id":"kst_1","integration":)" + c.integration + "}");
    js::Value data = Fixture(c.data);
    js::Obj(data).Set("kind", "app");
    js::Obj(pick).Set("data", data);
    const std::string text = Pick(pick, false, true);
    EXPECT_EQ(text.substr(0, text.find('\n')), "[element #1] " + c.want)
        << c.data;
  }
}

}  // namespace
}  // namespace kst::format
