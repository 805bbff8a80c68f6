/*
 * Checks target listing and evaluation at two levels. A fake HTTP port supplies exact replies and
 * failures, so decoding is tested without a browser. A headless Chromium then supplies a real
 * target, whose WebSocket address from the list is dialled for the evaluations, so listing has to
 * succeed first.
 */
#include "integrations/lib/cdp.h"

#include <gtest/gtest.h>

#include "integrations/lib/as_text_test.h"
#include "js/json.h"
#include "testkit/chromium.h"
#include "testkit/http_server.h"
#include "testkit/needs_chromium.h"
#include "testkit/testkit.h"

namespace kst::integrations::lib {
namespace {

using namespace std::chrono_literals;

TEST(ListTargetsTest, FakePort) {
  testkit::HttpServer port;
  // The reply has an empty title and a member that DebugTarget lacks; neither may show up in the
  // encoded result below.
  port.Route("GET", "/json/list",
             testkit::HttpReply::Json(
                 200, js::Parse(R"([{"id":"A","type":"page","title":"",
                     "url":"http://127.0.0.1:3000/","extra":1,
                     "webSocketDebuggerUrl":"ws://127.0.0.1/devtools/page/A"}])")
                          .value()));
  const std::vector<DebugTarget> targets = ListTargets(port.port(), 2000ms);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(js::Stringify(bridge::Encode(targets[0])),
            R"({"id":"A","type":"page","url":"http://127.0.0.1:3000/",)"
            R"("webSocketDebuggerUrl":"ws://127.0.0.1/devtools/page/A"})");

  port.Route("GET", "/json/list", testkit::HttpReply::Json(500, js::Array{}));
  EXPECT_TRUE(ListTargets(port.port(), 2000ms).empty());
  port.Route("GET", "/json/list",
             testkit::HttpReply::Json(200, js::NewObject("id", "A")));
  EXPECT_TRUE(ListTargets(port.port(), 2000ms).empty());

  const std::string refusing = testkit::RefusingUrl();
  // The port is what follows the last colon, since the scheme has a colon too; stoi stops at the
  // first character that is not a digit.
  const int closed_port = std::stoi(refusing.substr(refusing.rfind(':') + 1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ListTargets(closed_port, 300ms).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The real thing: a headless Chromium's page, listed on its port and
// evaluated in over its WebSocket.
TEST(ChromiumTest, ListsAndEvaluates) {
  KST_NEEDS_CHROMIUM(chromium::Network::kLoopback);
  testkit::TempDir site;
  const std::string page =
      site.Write("page.html", "<title>Kestrine test page</title><p>hello</p>");
  std::string why;
  auto browser = testkit::HeadlessChromium::Start("file://" + page, &why);
  ASSERT_TRUE(browser) << why;

  std::vector<DebugTarget> targets;
  // The page may not be listed, or may lack its title, right after the browser starts, so the list
  // is fetched again until both match. The lambda fills the outer `targets`, which keeps the
  // matching list for the search below.
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        targets = ListTargets(browser->port(), 2000ms);
        for (const DebugTarget& t : targets) {
          if (t.type == "page" && t.title == "Kestrine test page") return true;
        }
        return false;
      },
      30s));
  const DebugTarget* target = nullptr;
  for (const DebugTarget& t : targets) {
    if (t.type == "page" && t.title == "Kestrine test page") target = &t;
  }
  // `target` points into `targets`, so that vector must stay unchanged while the pointer is in
  // use.
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->url, "file://" + page);
  ASSERT_FALSE(target->web_socket_debugger_url.empty());

  auto s = Session::Dial(target->web_socket_debugger_url, "", 5s, false, "cdp");
  ASSERT_TRUE(s) << s.error().message();
  struct Case {
    std::string expression;
    std::string want;
  };
  const Case cases[] = {
      {"document.querySelector('p').textContent", R"("hello")"},
      {"Promise.resolve({a: [1, 2]})", R"({"a":[1,2]})"},
      {"undefined", "null"},
      {"throw new Error('boom')", "error: Error: boom"},
  };
  for (const auto& c : cases) {
    const std::string got = Text(Evaluate(**s, c.expression, 10s, false));
    // Only the beginning is compared, because V8's description of an Error goes on with a stack
    // trace after "Error: boom".
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.expression;
  }
  EXPECT_EQ(Text((*s)->Call("No.such", {}, 10s)).substr(0, 7), "error: ");
}

}  // namespace
}  // namespace kst::integrations::lib
