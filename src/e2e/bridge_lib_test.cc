// Black-box tests of the integrations' source and debugger tools through
// the real `kst __bridge`: source maps, a real headless Chromium's debug
// targets, stack frames and project text search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/bridge_line.h"
#include "js/json.h"
#include "testkit/chromium.h"
#include "testkit/http_server.h"
#include "testkit/needs_chromium.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

using namespace std::chrono_literals;

// The bridge's answers to `input`, one parsed reply per line.
std::vector<js::Value> Bridge(const std::string& input) {
  // Each call runs one `kst __bridge` process to its end, with all requests given up front as
  // standard input, so nothing carries over in memory between two calls of this helper.
  testkit::KstOptions options;
  options.input = input;
  const ProcessResult r = testkit::RunKst({"__bridge"}, options);
  // A failed exit is recorded but does not stop the helper: whatever was printed is still parsed,
  // and callers check the number of replies themselves.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<js::Value> replies;
  for (size_t at = 0; at < r.out.size();) {
    // The newline found here ends one reply. The substring leaves it out, and the next reply
    // starts one past it.
    const size_t end = r.out.find('\n', at);
    replies.push_back(js::Parse(r.out.substr(at, end - at)).value());
    at = end + 1;
  }
  return replies;
}

// Ten independent requests share one process. Their replies are compared by position and as whole
// JSON text, so reply order, key order and number format all count.
TEST(BridgeLibE2E, SourceMapsFramesAndTextSearch) {
  testkit::TempDir project;
  project.Write("src/Cart.tsx", "\n<button>Add to cart</button>\n");
  // Holds the searched text as well, yet request 6 expects src/Cart.tsx alone: a hit under
  // node_modules must not be listed.
  project.Write("node_modules/ui/Button.tsx", "Add to cart\n");
  // In the mappings, `;` starts a new generated line and each letter is a base64 VLQ delta, A for
  // 0 and C for +1. AACA therefore moves the source line from 0 to 1, giving [0,0,1,0].
  const std::vector<js::Value> replies = Bridge(
      BridgeLine(1, "lib/sourcemap.js.decodeMappings", {"AAAA;AACA"}) +
      BridgeLine(
          2, "lib/react-source.js.parseFrame",
          {"at Card (http://127.0.0.1:3000/static/js/bundle.js:120:15)"}) +
      BridgeLine(3, "lib/react-source.js.parseFrame",
                 {"at http://127.0.0.1:3000/main.js:3:9"}) +
      BridgeLine(4, "lib/react-source.js.parseFrame",
                 {"Card@http://127.0.0.1:8081/index.bundle?platform=ios:1:2"}) +
      BridgeLine(5, "lib/react-source.js.parseFrame", {"foo:1:2"}) +
      BridgeLine(6, "lib/textsearch.js.findText",
                 {project.path(), "Add  to\ncart"}) +
      BridgeLine(7, "lib/textsearch.js.findText", {project.path(), "Ad"}) +
      BridgeLine(8, "lib/textsearch.js.textMatchLine",
                 {js::Array{js::NewObject("file", "src/Cart.tsx", "line", 2)},
                  "Add to cart"}) +
      BridgeLine(9, "lib/react-source.js.reactSource",
                 {js::Array{js::NewObject("name", "Cart", "file",
                                          project.Sub("src/Cart.tsx"), "line",
                                          2, "column", 9)},
                  js::NewObject("project", project.path())}) +
      BridgeLine(10, "lib/sourcemap.js.sourcePath",
                 {"webpack://app/./src/Cart.tsx?abc",
                  js::NewObject("project", project.path())}));
  // Reply 4 keeps the query in the URL and takes only the last two numbers as line and column.
  // Reply 7 is empty although "Ad" occurs in both files. Reply 8 needs the x delimiter because its
  // text contains the sequence that would end a plain raw string.
  const std::vector<std::string> want = {
      R"({"id":1,"value":[[[0,0,0,0]],[[0,0,1,0]]]})",
      R"({"id":2,"value":{"fn":"Card","url":"http://127.0.0.1:3000/static/js/bundle.js","line":120,"column":15}})",
      R"({"id":3,"value":{"fn":null,"url":"http://127.0.0.1:3000/main.js","line":3,"column":9}})",
      R"({"id":4,"value":{"fn":"Card","url":"http://127.0.0.1:8081/index.bundle?platform=ios","line":1,"column":2}})",
      R"({"id":5,"value":null})",
      R"({"id":6,"value":[{"file":"src/Cart.tsx","line":2}]})",
      R"({"id":7,"value":[]})",
      R"x({"id":8,"value":"src/Cart.tsx:2  (a text match for \"Add to cart\")"})x",
      R"({"id":9,"value":{"file":"src/Cart.tsx","line":2,"column":9,"component":"Cart"}})",
      R"({"id":10,"value":")" + project.path() + R"(/src/Cart.tsx"})",
  };
  // Fatal on a mismatch, since the loop indexes replies by the positions in want.
  ASSERT_EQ(replies.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(js::Stringify(replies[i]), want[i]);
  }
}

TEST(BridgeLibE2E, DeviceCoordinates) {
  // A 1080 by 2400 display shown a quarter turn round in an 800 by 360
  // area: a box goes to the screen and its centre comes back.
  const js::Value area = js::NewObject("x", 100, "y", 50, "w", 800, "h", 360);
  // Both sides scale by 3 (2400/800 and 1080/360). In request 1, device y 600 to 1200 runs
  // leftwards from the area's right edge at 900: 900 - 1200/3 = 500, width 200. Device x 300 to
  // 600 runs down: 50 + 300/3 = 150, height 100. Request 2 sends that box's centre, (600, 200),
  // and gets (450, 900).
  const js::Value size = js::NewObject("w", 1080, "h", 2400);
  const std::vector<js::Value> replies = Bridge(
      BridgeLine(1, "lib/coords.js.deviceToScreenTurned",
                 {js::NewObject("x1", 300, "y1", 600, "x2", 600, "y2", 1200),
                  area, size, 90}) +
      BridgeLine(2, "lib/coords.js.toDeviceTurned",
                 {js::NewObject("x", 600, "y", 200), area, size, 90}) +
      BridgeLine(3, "lib/coords.js.toDevice",
                 {js::NewObject("x", 180, "y", 400),
                  js::NewObject("x", 0, "y", 0, "w", 360, "h", 800), size}) +
      BridgeLine(4, "lib/coords.js.bestDeviceMapping",
                 {js::NewObject("x", 1, "y", 1), js::Array{js::null}, size}) +
      BridgeLine(5, "lib/coords.js.deviceToScreen",
                 {js::NewObject("x1", 540, "y1", 1200, "x2", 1080, "y2", 1500),
                  js::NewObject("x", 0, "y", 0, "w", 360, "h", 800), size}) +
      BridgeLine(6, "lib/coords.js.turnFromGravity",
                 {"acceleration = -9.8:0.3:0"}) +
      BridgeLine(7, "lib/coords.js.toDevice", {"here", area, size}));
  // The upright cases use the same scale without the turn: 180 * 3 = 540 and 400 * 3 = 1200 in
  // reply 3, and the reverse in reply 5. A list holding only null gives no mapping in reply 4. A
  // bad argument, counted from 1, yields an error in place of a value, under the request's own id.
  const std::vector<std::string> want = {
      R"({"id":1,"value":{"x":500,"y":150,"w":200,"h":100}})",
      R"({"id":2,"value":{"x":450,"y":900,"sure":true,"size":{"w":1080,"h":2400},"area":{"x":100,"y":50,"w":800,"h":360},"theta":90}})",
      R"({"id":3,"value":{"x":540,"y":1200,"sure":true,"size":{"w":1080,"h":2400},"area":{"x":0,"y":0,"w":360,"h":800}}})",
      R"({"id":4,"value":null})",
      R"({"id":5,"value":{"x":180,"y":400,"w":180,"h":100}})",
      R"({"id":6,"value":90})",
      R"({"error":"argument 1: cannot unmarshal string into object","id":7})",
  };
  ASSERT_EQ(replies.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(js::Stringify(replies[i]), want[i]);
  }
}

TEST(BridgeLibE2E, ListTargetsTimeOuts) {
  // How long a limit waits is told by the time a call takes, which a busy
  // machine can only lengthen: a port that never answers in time shows
  // that a limit is waited out and then given up, and a slow answer well
  // within its limit is read.
  testkit::HttpServer slow_port;
  testkit::HttpReply slow = testkit::HttpReply::Json(
      200, js::Parse(R"([{"id":"A","type":"page"}])").value());
  // Far below the 20000 ms limit passed in request 1, which leaves room for a busy machine.
  slow.delay = 150ms;
  slow_port.Route("GET", "/json/list", slow);
  testkit::HttpServer silent_port;
  // Copies the body too, so an empty list later can only mean that the answer was not waited for,
  // not that it listed nothing.
  testkit::HttpReply silent = slow;
  silent.delay = 60s;
  silent_port.Route("GET", "/json/list", silent);

  // Request 2 passes the port as a string, which must be refused by type rather than converted.
  std::vector<js::Value> replies = Bridge(
      BridgeLine(1, "lib/cdp.js.listTargets", {slow_port.port(), 20000}) +
      BridgeLine(2, "lib/cdp.js.listTargets", {"9222"}));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(js::Stringify(replies[0]),
            R"({"id":1,"value":[{"id":"A","type":"page"}]})");
  EXPECT_EQ(js::Stringify(js::Get(replies[1], "error")),
            R"("argument 1: cannot unmarshal string into int32")");

  struct Case {
    js::Array args;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {{silent_port.port()}, 300ms},         // the default limit
      {{silent_port.port(), 1000}, 1000ms},  // a longer one given
  };
  // Each case has its own process, so the measured time includes its start-up. That is harmless,
  // as only a lower bound is checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(js::Stringify(js::Value(c.args)));
    // A steady clock, so that a change of the system time cannot make the wait look shorter.
    const auto start = std::chrono::steady_clock::now();
    replies = Bridge(BridgeLine(1, "lib/cdp.js.listTargets", c.args));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(replies.size(), 1u);
    // Running out of time is reported as an empty list, not as an error.
    EXPECT_EQ(js::Stringify(replies[0]), R"({"id":1,"value":[]})");
    EXPECT_GE(took, c.at_least);
  }
}

TEST(BridgeLibE2E, ListsARealChromiumsTargets) {
  KST_NEEDS_CHROMIUM(chromium::Network::kLoopback);
  testkit::TempDir site;
  const std::string page =
      site.Write("index.html", "<title>Bridge target</title><p>hi</p>");
  std::string why;
  auto browser = testkit::HeadlessChromium::Start("file://" + page, &why);
  ASSERT_TRUE(browser) << why;
  js::Value target;
  // The browser may be up before its page has loaded and taken its title, so the whole bridge call
  // is repeated until the title shows.
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        const std::vector<js::Value> replies = Bridge(
            BridgeLine(1, "lib/cdp.js.listTargets", {browser->port(), 2000}));
        // Guards the index below; a poll without exactly one reply counts as not ready yet.
        if (replies.size() != 1) return false;
        for (const js::Value& t : js::Get(replies[0], "value").AsArray()) {
          if (js::Get(t, "title").AsString() == "Bridge target") target = t;
        }
        // The target stays unset until a title matches, which makes it the loop's own success
        // flag.
        return target.IsObject();
      },
      30s));
  EXPECT_EQ(js::Get(target, "type").AsString(), "page");
  EXPECT_EQ(js::Get(target, "url").AsString(), "file://" + page);
  // Only the start is compared: the port is known at run time, and the path after it is the
  // browser's to choose.
  EXPECT_TRUE(js::Get(target, "webSocketDebuggerUrl")
                  .AsString()
                  .starts_with("ws://127.0.0.1:" +
                               std::to_string(browser->port()) + "/"));
}

}  // namespace
}  // namespace kst::e2e
