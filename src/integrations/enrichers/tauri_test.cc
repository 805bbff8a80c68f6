#include "integrations/enrichers/tauri.h"

#include <gtest/gtest.h>

#include "js/json.h"
#include "testkit/testkit.h"

namespace kst::integrations {
namespace {

TEST(TauriTest, TheProjectAndWhetherItIsADevelopmentBuild) {
  const struct {
    std::string exe, cwd, project;
  } cases[] = {
      {"/Users/a/app/src-tauri/target/release/bundle/macos/App.app/Contents/"
       "MacOS/App",
       "", "/Users/a/app"},
      {"/a/src-tauri/target/x/src-tauri/target/debug/App", "",
       "/a/src-tauri/target/x"},
      {"/Applications/App.app/Contents/MacOS/App", "/w/app/src-tauri",
       "/w/app"},
      {"", "/w/app/src-tauri/gen", "/w/app"},
      {"", "/w/app/src-tauri-old", ""},
      {"/Applications/App.app/Contents/MacOS/App", "/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TauriProject(c.exe, c.cwd), c.project) << c.exe << " " << c.cwd;
  }

  const Enricher e = NewEnricher(TauriSpec([](long long pid) {
    return pid == 7 ? std::string("/w/app/src-tauri") : std::string();
  }));
  const struct {
    std::string app;
    bool matches;
    std::string handle;
  } apps[] = {
      {R"({"exe":"/Users/a/app/src-tauri/target/release/bundle/macos/App.app/Contents/MacOS/App"})",
       true, R"({"dev":false,"project":"/Users/a/app"})"},
      {R"({"exe":"/Users/a/app/src-tauri/target/debug/app"})", true,
       R"({"dev":true,"project":"/Users/a/app"})"},
      {R"({"exe":"/Applications/App.app/Contents/MacOS/App","markers":["__TAURI"],"pid":7})",
       true, R"({"dev":false,"project":"/w/app"})"},
      {R"({"exe":"/Applications/App.app/Contents/MacOS/App","markers":["__TAURI"]})",
       true, R"({"dev":false,"project":null})"},
      {R"({"exe":"/Applications/App.app/Contents/MacOS/App","markers":["__TAURI_X"]})",
       false, ""},
  };
  for (const auto& c : apps) {
    App app;
    bridge::Decode(js::Parse(c.app).value(), app);
    EXPECT_EQ(e.matches(app, Target()), c.matches) << c.app;
    if (!c.matches) continue;
    Connection conn = e.connect(app, Ctx());
    EXPECT_EQ(js::Stringify(e.handle_type.encode(conn.handle)), c.handle);
  }
}

TEST(TauriTest, ThePickedTextIsLookedForInTheProject) {
  testkit::TempDir project;
  project.Write("src/Cart.tsx", "\n<button>Add to cart</button>\n");
  project.Write("src/a.tsx", "Save\n");
  project.Write("src/b.tsx", "Save\n");
  project.Write("src/c.tsx", "Save\n");
  const Enricher e = NewEnricher(TauriSpec([](long long) { return ""; }));
  const std::string long_label(70, 'x');
  const std::string hint_for_save =
      "hint: search the frontend (src/) for \"Save\" to find this element's "
      "component";
  const struct {
    std::string pick;  // the pick's data
    bool with_project;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"name":"Add to cart"})",
       true,
       {"stack: Tauri (dev), a WKWebView: the role and text above come from "
        "its DOM  \u00b7  project " +
            project.path(),
        "source: src/Cart.tsx:2  (a text match for \"Add to cart\")"}},
      {R"({"name":"","text":"Save"})",
       true,
       {"stack: Tauri (dev), a WKWebView: the role and text above come from "
        "its DOM  \u00b7  project " +
            project.path(),
        "source: one of src/a.tsx:1, src/b.tsx:1, src/c.tsx:1  (\"Save\" "
        "appears in 3 places)",
        hint_for_save}},
      {R"({"identifier":"Nowhere to be found"})",
       true,
       {"stack: Tauri (dev), a WKWebView: the role and text above come from "
        "its DOM  \u00b7  project " +
            project.path(),
        "hint: search the frontend (src/) for \"Nowhere to be found\" to find "
        "this element's component"}},
      {R"({"name":"Save"})",
       false,
       {"stack: Tauri, a WKWebView: the role and text above come from its DOM",
        hint_for_save}},
      {R"({"name":")" + long_label + R"("})",
       false,
       {"stack: Tauri, a WKWebView: the role and text above come from its DOM",
        "hint: search the frontend (src/) for \"" + long_label.substr(0, 60) +
            "\" to find this element's component"}},
      {R"({})",
       false,
       {"stack: Tauri, a WKWebView: the role and text above come from its "
        "DOM"}},
  };
  for (const auto& c : cases) {
    TauriHandle h;
    h.dev = c.with_project;
    if (c.with_project) h.project = project.path();
    Ctx ctx;
    bridge::Decode(js::Parse(c.pick).value(), ctx.app.data);
    AnyValue context = e.describe(std::any(h), ctx);
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(e.format(context).value(), c.want) << c.pick;
  }
}

}  // namespace
}  // namespace kst::integrations
