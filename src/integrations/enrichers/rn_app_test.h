// A stand-in for a React Native app's JavaScript runtime: a Node program
// holding synthetic React fibers behind the React DevTools hook, reached
// through Node's own inspector, and a fake Metro on 127.0.0.1 that lists
// it and symbolicates its bundle positions.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/file.h"
#include "base/subprocess.h"
#include "integrations/enrichers/metro.h"
#include "js/json.h"
#include "testkit/http_server.h"
#include "testkit/testkit.h"

namespace kst::integrations {

// Fibers as React Native's renderer leaves them, with boxes relative to
// the root view: a list of two product cards (the first one's text is
// the picked element in most tests), and two overlapping views of equal
// size, the second one measured through Fabric's UI manager.
inline constexpr std::string_view kRNScene = R"(
const fs = require('fs');
const bundle = 'http://127.0.0.1:' + process.env.KST_METRO_PORT + '/index.bundle?platform=android';
const slow = () => { while (Date.now() < (globalThis.slowUntil || 0)) {} };
const box = (b) => ({ canonical: { publicInstance: { getBoundingClientRect: () => {
  slow(); return { x: b[0], y: b[1], width: b[2], height: b[3] }; } } } });
const host = (type, props, b) => ({ tag: 5, type, memoizedProps: props, stateNode: box(b) });
const comp = (type, props) => ({ tag: 0, type, memoizedProps: props || {} });
const link = (parent, kids) => {
  parent.child = kids[0] || null;
  kids.forEach((k, i) => { k.return = parent; k.sibling = kids[i + 1] || null; });
  return parent;
};
function App() {}
function List() {}
function ProductCard() {}
const title = 'T'.repeat(70);
const rootView = host('RCTView', {}, [0, 0, 400, 800]);
const app = comp(App), list = comp(List);
const card1 = comp(ProductCard, { title, price: 3, onPress() {}, style: {}, id: 'p1', a: 'x', b: true, c: 1, d: 2 });
const card2 = comp(ProductCard, { title: 'Second', price: 4 });
const view1 = host('RCTView', { testID: 'card-1' }, [0, 100, 400, 40]);
const text1 = host('RCTText', { children: ['Buy ', 3] }, [10, 105, 100, 20]);
const view2 = host('RCTView', { testID: 'card-2' }, [0, 140, 400, 40]);
const text2 = host('RCTText', { children: 'Other' }, [10, 145, 100, 20]);
const a = host('A', { children: 'a' }, [200, 300, 50, 50]);
const b = { tag: 5, type: 'B', memoizedProps: { children: 'b' }, stateNode: { node: { box: [210, 310, 50, 50] } } };
const flat = host('Flat', {}, [0, 0, 0, 10]);
globalThis.nativeFabricUIManager = { getBoundingClientRect: (n, _) => n && n.box };
link(rootView, [app]); link(app, [list]);
link(list, [card1, card2, a, b, flat]);
link(card1, [view1]); link(view1, [text1]);
link(card2, [view2]); link(view2, [text2]);
text1._debugOwner = card1; view1._debugOwner = card1;
text2._debugOwner = card2; view2._debugOwner = card2;
card1._debugOwner = list; card2._debugOwner = list; list._debugOwner = app;
text1._debugStack = { stack: 'Error\n    at ProductCard (' + bundle + ':120:30)' };
card1._debugStack = { stack: 'Error\n    at List (' + bundle + ':200:5)' };
list._debugSource = { fileName: '/p/src/App.tsx', lineNumber: 0 };
if (!process.env.KST_NO_HOOK) {
  globalThis.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    renderers: new Map([[1, {}]]),
    getFiberRoots: (id) => new Set(id === 1 ? [{ current: rootView }] : []),
  };
}
fs.writeFileSync('ws.tmp', require('inspector').url());
fs.renameSync('ws.tmp', 'ws');
setInterval(() => {}, 1000);
)";

// One runtime: a Node process on kRNScene. Skips the test without Node.
class RNRuntime {
 public:
  // Starts Node; `hook` false leaves the React DevTools hook out (a
  // release build). Check ok() after.
  RNRuntime(int metro_port, bool hook = true) {
    if (!FindProgram("node")) return;
    dir_.Write("app.js", kRNScene);
    ProcessOptions o;
    o.argv = {"node", "--inspect=127.0.0.1:0", "app.js"};
    o.dir = dir_.path();
    o.set_env = {{"KST_METRO_PORT", std::to_string(metro_port)}};
    if (!hook) o.set_env.emplace_back("KST_NO_HOOK", "1");
    o.err = Stdio::Null();
    Result<Subprocess> child = Subprocess::Start(o);
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return;
    child_.emplace(std::move(*child));
    EXPECT_TRUE(testkit::WaitUntil(
        [&] {
          ws_ = ReadFile(dir_.Sub("ws")).value_or("");
          return !ws_.empty();
        },
        std::chrono::seconds(60)));
  }
  ~RNRuntime() {
    if (child_) {
      child_->Kill(SIGKILL);
      child_->Wait();
    }
  }
  bool ok() const { return !ws_.empty(); }
  const std::string& ws() const { return ws_; }

  // The debug target list entry Metro would give for it.
  js::Object Entry(std::string_view app, std::string_view device) const {
    return js::NewObject("id", "1", "title", "Hermes React Native",
                         "description", std::string(app) + " (Pixel)", "appId",
                         std::string(app), "deviceName", std::string(device),
                         "vm", "Hermes", "webSocketDebuggerUrl", ws_);
  }

 private:
  testkit::TempDir dir_;
  std::optional<Subprocess> child_;
  std::string ws_;
};

// A port on 127.0.0.1 where nothing listens.
inline int DeadPort() {
  const std::string url = testkit::RefusingUrl();
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// A packager serving project /p: status, a target list the test sets,
// and symbolication of the scene's two bundle lines.
struct FakeMetro {
  testkit::HttpServer http;
  explicit FakeMetro(std::string root = "/p") {
    testkit::HttpHeaders headers;
    if (!root.empty()) headers = {{"X-React-Native-Project-Root", root}};
    http.Route("GET", "/status",
               testkit::HttpReply{200, headers, "packager-status:running"});
    List(js::Array{});
    http.Route("POST", "/symbolicate", [](const testkit::HttpRequest& r) {
      js::Array out;
      Result<js::Value> body = js::Parse(r.body);
      if (body) {
        for (const js::Value& f : js::Get(*body, "stack").AsArray()) {
          const double line = js::Get(f, "lineNumber").AsNumber();
          if (line == 120) {
            out.emplace_back(js::NewObject("file", "/p/src/components/Card.tsx",
                                           "lineNumber", 12, "column", 4));
          } else if (line == 200) {
            out.emplace_back(js::NewObject("file", "/p/src/List.tsx",
                                           "lineNumber", 7, "column", 2));
          } else {
            out.emplace_back(js::null);
          }
        }
      }
      return testkit::HttpReply::Json(200, js::NewObject("stack", out));
    });
  }
  void List(js::Array entries) {
    http.Route("GET", "/json/list",
               testkit::HttpReply::Json(200, js::Value(std::move(entries))));
  }
  int port() const { return http.port(); }
};

}  // namespace kst::integrations
