#include "mac/app/pages/module_scheme.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "js/json.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

// What a task was answered with, as one line of text.
class Recorded : public platform::SchemeTask {
 public:
  explicit Recorded(std::optional<std::string> url) : url_(std::move(url)) {}
  std::optional<std::string> Url() const override { return url_; }
  bool Respond(int status, const std::string& version,
               const std::vector<std::pair<std::string, std::string>>& headers)
      override {
    text += std::to_string(status) + " " + version;
    for (const auto& [k, v] : headers) text += "|" + k + ": " + v;
    if (refuse_response) return false;
    return true;
  }
  void Data(std::string bytes) override { text += "|" + bytes; }
  void Finish() override { text += "|done"; }
  void Fail(platform::UrlError e) override {
    text += e == platform::UrlError::kFileDoesNotExist ? "fileDoesNotExist"
                                                       : "|cannotParseResponse";
  }
  std::string text;
  bool refuse_response = false;

 private:
  std::optional<std::string> url_;
};

class ModuleSchemeTest : public ::testing::Test {
 protected:
  ModuleSchemeTest() {
    // A source tree: the pages in mac/module, shared assets beside them.
    tmp_.Write("tree/mac/module/setup.html", "<p>setup</p>");
    tmp_.Write("tree/mac/module/style.CSS", "p{}");
    tmp_.Write("tree/mac/module/data.json", "{}");
    tmp_.Write("tree/mac/module/font.ttf", "ttf");
    tmp_.Write("tree/mac/module/img/a b.svg", "<svg/>");
    tmp_.Write("tree/mac/secret.txt", "outside");
    tmp_.Write("tree/site/public/assets/logo.svg", "<svg id=logo/>");
    tmp_.Write("tree/extension/fonts/x.woff2", "woff");
    tmp_.Write("tree/extension/popup.js", "js()");
    tmp_.Write("tree/extension/secret.txt", "extension secret");
    tmp_.Write("tree/brand/logo/kestrine-app-icon-256.png", "png");
    std::filesystem::create_directories(tmp_.Sub("tree/mac/module/folder"));
    // Links: one to a file inside, one to a file outside, one to a folder
    // outside.
    std::filesystem::create_symlink("style.CSS",
                                    tmp_.Sub("tree/mac/module/same.css"));
    std::filesystem::create_symlink("../secret.txt",
                                    tmp_.Sub("tree/mac/module/leak.txt"));
    std::filesystem::create_symlink(tmp_.Sub("tree/mac"),
                                    tmp_.Sub("tree/mac/module/up"));
  }
  std::string Root() const { return tmp_.Sub("tree/mac/module"); }

  std::string Serve(ModuleScheme& scheme, std::optional<std::string> url) {
    Recorded task(std::move(url));
    scheme.Start(task);
    return task.text;
  }

  testkit::TempDir tmp_;
};

std::string Ok(const std::string& type, const std::string& body) {
  return "200 HTTP/1.1|Content-Type: " + type +
         "|Content-Length: " + std::to_string(body.size()) +
         "|Cache-Control: no-cache|" + body + "|done";
}

TEST_F(ModuleSchemeTest, ServesTheRootAndOnlyWhatLiesInIt) {
  ModuleScheme scheme(Root(), false);
  const std::string html = Ok("text/html; charset=utf-8", "<p>setup</p>");
  const std::string missing = "fileDoesNotExist";
  struct Case {
    std::optional<std::string> url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"kestrine-setup://app/", html},
      {"kestrine-setup://app", html},
      {"kestrine-setup://app/setup.html?step=2#top", html},
      {"kestrine-setup://other/setup.html", html},
      {"kestrine-setup://app/style.CSS", Ok("text/css; charset=utf-8", "p{}")},
      {"kestrine-setup://app/data.json", Ok("application/json", "{}")},
      {"kestrine-setup://app/font.ttf", Ok("application/octet-stream", "ttf")},
      {"kestrine-setup://app/img/a%20b.svg", Ok("image/svg+xml", "<svg/>")},
      {"kestrine-setup://app/./img/../setup.html", html},
      // Climbing out of the root, however it is spelt.
      {"kestrine-setup://app/../secret.txt", missing},
      {"kestrine-setup://app/img/../../secret.txt", missing},
      {"kestrine-setup://app/%2e%2e/secret.txt", missing},
      {"kestrine-setup://app/..%2fsecret.txt", missing},
      {"kestrine-setup://app//etc/passwd", missing},
      {"kestrine-setup://app/setup.html%00.png", missing},
      // Or through a link that leads out; one that stays in serves.
      {"kestrine-setup://app/leak.txt", missing},
      {"kestrine-setup://app/up/secret.txt", missing},
      {"kestrine-setup://app/same.css", Ok("text/css; charset=utf-8", "p{}")},
      // The root itself, a folder and nothing at all.
      {"kestrine-setup://app/.", missing},
      {"kestrine-setup://app/folder", missing},
      {"kestrine-setup://app/nothing.html", missing},
      {std::nullopt, missing},
      // Without the development setup there are no fallbacks.
      {"kestrine-setup://app/app-icon.png", missing},
      {"kestrine-setup://app/popup.js", missing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Serve(scheme, c.url), c.want) << c.url.value_or("none");
  }
}

TEST_F(ModuleSchemeTest, ADevelopmentSetupFallsBackToTheSourceTree) {
  ModuleScheme scheme(Root() + "/", true);
  EXPECT_EQ(scheme.checkout(), tmp_.Sub("tree"));
  struct Case {
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"kestrine-setup://app/app-icon.png", Ok("image/png", "png")},
      {"kestrine-setup://app/assets/logo.svg",
       Ok("image/svg+xml", "<svg id=logo/>")},
      {"kestrine-setup://app/fonts/x.woff2", Ok("font/woff2", "woff")},
      {"kestrine-setup://app/popup.js",
       Ok("text/javascript; charset=utf-8", "js()")},
      // The root still comes first.
      {"kestrine-setup://app/setup.html",
       Ok("text/html; charset=utf-8", "<p>setup</p>")},
      // The fallbacks hold to the same rule.
      {"kestrine-setup://app/../secret.txt", "fileDoesNotExist"},
      {"kestrine-setup://app/assets/../../../../mac/secret.txt",
       "fileDoesNotExist"},
      {"kestrine-setup://app/secret.txt",
       Ok("application/octet-stream", "extension secret")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Serve(scheme, c.url), c.want) << c.url;
  }
}

TEST_F(ModuleSchemeTest, AResponseTheSystemCannotBuildFailsTheTask) {
  ModuleScheme scheme(Root(), false);
  Recorded task("kestrine-setup://app/data.json");
  task.refuse_response = true;
  scheme.Start(task);
  EXPECT_EQ(task.text,
            "200 HTTP/1.1|Content-Type: application/json|Content-Length: 2|"
            "Cache-Control: no-cache|cannotParseResponse");
}

}  // namespace
}  // namespace kst::mac
