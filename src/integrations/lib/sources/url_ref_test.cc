/*
 * Checks resolution and path extraction through tables of literal addresses, each row giving the
 * input and the exact text wanted. The rows cover ordinary relative references as well as the
 * fallbacks for text that does not parse.
 */
#include "integrations/lib/sources/url_ref.h"

#include <gtest/gtest.h>

namespace kst::integrations::lib {
namespace {

TEST(UrlRefTest, ResolveURL) {
  struct Case {
    std::string reference, base, want;
  };
  const Case cases[] = {
      {"main.js.map", "http://h:3000/static/js/main.js",
       "http://h:3000/static/js/main.js.map"},
      {"../maps/a.map", "http://h/static/js/a.js",
       "http://h/static/maps/a.map"},
      {"/abs/a.map", "http://h/static/a.js?v=1", "http://h/abs/a.map"},
      {"//cdn/x.map", "https://h/a.js", "https://cdn/x.map"},
      {"?v=2", "http://h/a.js?v=1", "http://h/a.js?v=2"},
      {"a.map", "file:///p/dist/a.js", "file:///p/dist/a.map"},
      {"../../../../x", "file:///p/a.js", "file:///x"},
      {"file:///etc/x.map", "http://h/a.js", "file:///etc/x.map"},
      {"HTTP://H/./a/../b", "file:///p/a.js", "http://H/b"},
      {"a b.map", "http://h/x/", "http://h/x/a b.map"},
      // Either side that does not parse gives the reference itself.
      {"%zz.map", "http://h/a.js", "%zz.map"},
      {"a.map", "http://h/%zz", "a.map"},
      {"c:d/e", "http://h/a.js", "c:d/e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveURL(c.reference, c.base), c.want)
        << c.reference << " against " << c.base;
  }
}

TEST(UrlRefTest, PathsOfAddresses) {
  struct Case {
    std::string url, want;
  };
  const Case paths[] = {
      {"file:///Users/x/a%20b.js", "/Users/x/a b.js"},
      {"file://host/p/a.js", "/p/a.js"},
      {"/already/a path", "/already/a path"},
      {"file:///bad%zz", "/bad%zz"},  // does not parse: the rest of file://
      {"data:text/plain,x", ""},
  };
  for (const auto& c : paths) EXPECT_EQ(FileURLToPath(c.url), c.want) << c.url;

  // The last segment of the base path gives way to the reference, and the blank is escaped only in
  // the final step.
  EXPECT_EQ(UrlPath("src/a b.ts", "http://h/static/js/main.js.map"),
            "/static/js/src/a%20b.ts");
  EXPECT_EQ(UrlPath("%zz", "http://h/"), "%zz");
}

}  // namespace
}  // namespace kst::integrations::lib
