#include "integrations/lib/http.h"

#include <gtest/gtest.h>

#include "js/json.h"
#include "testkit/http_server.h"

namespace kst::integrations::lib {
namespace {

using std::chrono::milliseconds;
using testkit::HttpReply;

struct Version {
  std::string browser;
  std::string ws;
  static auto Fields() {
    return std::tuple{bridge::Field("Browser", &Version::browser),
                      bridge::Field("webSocketDebuggerUrl", &Version::ws)};
  }
};

TEST(HttpTest, GetTextAndGetJSON) {
  testkit::HttpServer server;
  const js::Value version = js::NewObject(
      "Browser", "Chrome/120", "webSocketDebuggerUrl", "ws://x", "extra", 1);
  server.Route("GET", "/json/version", HttpReply::Json(200, version));
  server.Route("GET", "/missing", HttpReply::Json(404, version));
  server.Route("GET", "/moved", HttpReply::Redirect(302, "/json/version"));
  HttpReply broken;
  broken.body = "{oops";
  server.Route("GET", "/broken", broken);
  server.Route("GET", "/shape",
               HttpReply::Json(200, js::NewObject("Browser", 1)));
  HttpReply slow = HttpReply::Json(200, version);
  slow.delay = milliseconds(5000);
  server.Route("GET", "/slow", slow);

  // Any status is a response; the body is read whole.
  auto r = GetText(server.url() + "/missing", milliseconds(5000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, js::Stringify(version));

  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {"/json/version", true}, {"/moved", true},  {"/missing", false},
      {"/broken", false},      {"/shape", false}, {"/slow", false},
  };
  for (const auto& c : cases) {
    Version v;
    // Only the slow answer must outlast its limit; the rest get time enough
    // on a loaded machine under the sanitizers.
    const milliseconds limit =
        c.path == "/slow" ? milliseconds(300) : milliseconds(10000);
    EXPECT_EQ(GetJSON(server.url() + c.path, limit, v), c.want) << c.path;
    if (c.want) {
      EXPECT_EQ(v.ws, "ws://x") << c.path;
    }
  }

  EXPECT_FALSE(GetText(server.url() + "/slow", milliseconds(200)));
  EXPECT_FALSE(GetText(testkit::RefusingUrl() + "/json", milliseconds(2000)));
  EXPECT_FALSE(GetText("not a url", milliseconds(2000)));
}

}  // namespace
}  // namespace kst::integrations::lib
