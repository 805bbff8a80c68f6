// The Electron reader against real parts: the page probe in a headless
// Chromium, and the main-process path against a Node program standing in
// for an Electron app's main process, whose inspector is found open or
// opened with a real SIGUSR1 to that child alone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "base/subprocess.h"
#include "integrations/enrichers/electron.h"
#include "integrations/enrichers/electron_probes.h"
#include "integrations/lib/cdp.h"
#include "integrations/lib/text.h"
#include "integrations/server.h"
#include "js/json.h"
#include "task/mutex.h"
#include "testkit/chromium.h"
#include "testkit/loopback_port.h"
#include "testkit/needs_chromium.h"
#include "testkit/skip.h"
#include "testkit/testkit.h"

namespace kst::integrations {
namespace {

using namespace std::chrono_literals;

// Buttons and boxes at known places; a React-like fiber on the button.
constexpr std::string_view kPage = R"(<title>Probe page</title>
<style>
  body { margin: 0; font-family: sans-serif; }
  .box { display: block; width: 200px; height: 50px; color: rgb(255, 0, 0); margin: 0; }
  #zoomed, #plain { position: fixed; top: 0; height: 40px; width: 100px; }
  #zoomed { left: 150px; } #plain { left: 280px; }
</style>
<div id="zoomed">zoomed</div><div id="plain">plain</div>
<div id="root" style="margin-top: 60px">
  <ul><li>a</li><li>b</li><li class="item css-1x2y3z c0ffee1 big">third   one</li><li>d</li></ul>
  <section><button id="save" class="btn">Save it</button></section>
  <p class="box">some
     text</p>
</div>
<script>
  function Button() {}
  var b = document.getElementById('save');
  b['__reactFiber$x1'] = {
    type: 'button', memoizedProps: {},
    return: { type: Button,
      memoizedProps: { label: 'Save', n: 2, on: true, children: 'x', style: {}, fn: function () {} },
      return: { type: { render: function Inner() {} },
        return: { type: Button, return: null } } } };
</script>)";

struct Browser {
  std::unique_ptr<testkit::HeadlessChromium> chromium;
  lib::DebugTarget page;
};

// A headless Chromium on the probe page; null (the test skips) without
// Chromium.
std::unique_ptr<Browser> OpenPage(const testkit::TempDir& dir) {
  const std::string file = dir.Write("page.html", kPage);
  auto b = std::make_unique<Browser>();
  std::string why;
  b->chromium = testkit::HeadlessChromium::Start("file://" + file, &why);
  EXPECT_TRUE(b->chromium) << why;
  if (!b->chromium) return nullptr;
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        for (const lib::DebugTarget& t :
             lib::ListTargets(b->chromium->port(), 2000ms)) {
          if (t.type == "page" && t.title == "Probe page") b->page = t;
        }
        return !b->page.web_socket_debugger_url.empty();
      },
      30s));
  // Probed only once the whole page is there.
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        auto s = lib::Session::Dial(b->page.web_socket_debugger_url, "", 10s,
                                    false, "cdp");
        if (!s) return false;
        Result<std::string> state =
            lib::Evaluate(**s, "document.readyState", 10s, false);
        (*s)->Close();
        return state && *state == "\"complete\"";
      },
      30s));
  return b;
}

js::Value Eval(lib::Session& s, const std::string& expression) {
  Result<std::string> v = lib::Evaluate(s, expression, 10s, false);
  EXPECT_TRUE(v) << v.error().message();
  return v ? js::Parse(*v).value_or(js::Value()) : js::Value();
}

// The working folder as the kernel tells it, at once: lsof may take
// longer than the reader's own limit on a busy machine.
std::string CwdNow(long long pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd",
                                       ec);
}

ElectronLimits Wide() {
  ElectronLimits l;
  for (auto* d : {&l.port_check, &l.inspector_list, &l.pid_dial, &l.pid_eval,
                  &l.page_list, &l.page_dial, &l.page_geometry, &l.page_probe,
                  &l.inspector_dial, &l.inspector_close}) {
    *d = 10s;
  }
  l.main_probe = 20s;
  l.signal_wait = 20s;
  return l;
}

TEST(ElectronProbeTest, ThePageProbeInARealPage) {
  KST_NEEDS_CHROMIUM(chromium::Network::kLoopback);
  testkit::TempDir dir;
  std::unique_ptr<Browser> b = OpenPage(dir);
  ASSERT_TRUE(b);
  auto s = lib::Session::Dial(b->page.web_socket_debugger_url, "", 10s, false,
                              "cdp");
  ASSERT_TRUE(s) << s.error().message();
  auto centre = [&](const std::string& selector) {
    js::Value c = Eval(**s, "(function () { var r = document.querySelector(" +
                                js::Stringify(js::Value(selector)) +
                                ").getBoundingClientRect(); return { x: r.x "
                                "+ r.width / 2, y: r.y + r.height / 2 }; })()");
    return std::pair{js::Get(c, "x").AsNumber(), js::Get(c, "y").AsNumber()};
  };
  const struct {
    std::string aim;   // a selector whose centre is probed
    std::string want;  // the probe's answer without rect and url
  } cases[] = {
      {"#save",
       R"({"tag":"button","id":"save","classes":["btn"],"selector":"#save","text":"Save it","html":"<button id=\"save\" class=\"btn\">Save it</button>","components":["Button","Inner"],"props":{"label":"Save","n":2,"on":true},"sources":[]})"},
      {"li.big",
       R"j({"tag":"li","id":null,"classes":["item","css-1x2y3z","c0ffee1","big"],"selector":"#root > ul > li.item.big:nth-of-type(3)","text":"third one","html":"<li class=\"item css-1x2y3z c0ffee1 big\">third one</li>","components":[],"props":null,"sources":[]})j"},
  };
  for (const auto& c : cases) {
    auto [x, y] = centre(c.aim);
    js::Value got = Eval(**s, RendererProbeAt(x, y));
    ASSERT_TRUE(got.IsObject()) << c.aim;
    EXPECT_EQ(js::Get(got, "url").AsString(), b->page.url);
    EXPECT_TRUE(js::Get(got, "rect").IsObject());
    js::Object o = got.AsObject().Clone();
    o.Delete("rect");
    o.Delete("url");
    o.Delete("styles");
    EXPECT_EQ(js::Stringify(js::Value(o)), c.want) << c.aim;
  }
  // Styles: defaults such as none, normal and 0px are left out.
  auto [x, y] = centre("p.box");
  js::Value box = Eval(**s, RendererProbeAt(x, y));
  EXPECT_EQ(
      js::Stringify(js::Get(box, "styles")),
      R"j({"display":"block","position":"static","width":"200px","height":"50px","color":"rgb(255, 0, 0)","font-size":"16px","font-weight":"400","font-family":"sans-serif"})j");
  EXPECT_EQ(js::Get(box, "text").AsString(), "some text");
  // Over nothing.
  EXPECT_TRUE(Eval(**s, RendererProbeAt(-10, -10)).IsNull());
  s.value()->Close();

  // Over the DevTools port: a point inside the page's content answers,
  // one outside every page does not.
  auto t = lib::Session::Dial(b->page.web_socket_debugger_url, "", 10s, false,
                              "cdp");
  ASSERT_TRUE(t);
  js::Value geo = Eval(**t,
                       "({ x: window.screenX, y: window.screenY, ow: "
                       "window.outerWidth, oh: window.outerHeight, iw: "
                       "window.innerWidth, ih: window.innerHeight })");
  t.value()->Close();
  const double left =
      js::Get(geo, "x").AsNumber() +
      (js::Get(geo, "ow").AsNumber() - js::Get(geo, "iw").AsNumber()) / 2;
  const double top =
      js::Get(geo, "y").AsNumber() +
      (js::Get(geo, "oh").AsNumber() - js::Get(geo, "ih").AsNumber());
  ElectronResult r =
      ResolveCDP(b->chromium->port(), lib::Point{left + 300, top + 20}, Wide());
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.via, "cdp");
  ASSERT_TRUE(r.window);
  EXPECT_EQ(r.window->title, "Probe page");
  ASSERT_TRUE(r.el);
  EXPECT_EQ(r.el->selector, "#plain");
  r = ResolveCDP(b->chromium->port(), lib::Point{left - 5000, top}, Wide());
  EXPECT_EQ(r.error, "no page at the point");
  EXPECT_FALSE(r.el);
}

// Whether anything listens on 127.0.0.1:`port`. A refused connection is
// the sure sign that an inspector closed: a listing that fails may only
// have been slow.
bool Listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected =
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return connected;
}

// The stand-in for the electron module: one hidden window over the whole
// screen and one visible window whose page is the Chromium page, its
// debugger forwarding commands to that page. The few lines of WebSocket
// client it needs are its own: Node gained a WebSocket only after the
// Node that Debian 12 ships.
constexpr std::string_view kFakeElectron = R"(
const http = require('http'), crypto = require('crypto');
let socket = null, ready = null, next = 1;
const waiting = new Map();
function received(text) {
  const msg = JSON.parse(text);
  const w = waiting.get(msg.id);
  if (!w) return;
  waiting.delete(msg.id);
  if (msg.error) w.rej(new Error(msg.error.message)); else w.res(msg.result);
}
// Frames from the server: unmasked, whole or in continuations.
function reader() {
  let buf = Buffer.alloc(0), parts = [];
  return (data) => {
    buf = Buffer.concat([buf, data]);
    for (;;) {
      if (buf.length < 2) return;
      let n = buf[1] & 127, at = 2;
      if (n === 126) { if (buf.length < 4) return; n = buf.readUInt16BE(2); at = 4; }
      else if (n === 127) { if (buf.length < 10) return; n = Number(buf.readBigUInt64BE(2)); at = 10; }
      if (buf.length < at + n) return;
      const op = buf[0] & 15, fin = buf[0] & 128;
      parts.push(buf.subarray(at, at + n));
      buf = buf.subarray(at + n);
      if (op > 2) { parts = []; continue; }
      if (fin) { received(Buffer.concat(parts).toString()); parts = []; }
    }
  };
}
// One masked text frame, as a client must send it.
function frame(text) {
  const body = Buffer.from(text), n = body.length;
  const head = Buffer.alloc(n < 126 ? 2 : n < 65536 ? 4 : 10);
  head[0] = 0x81;
  if (n < 126) head[1] = 0x80 | n;
  else if (n < 65536) { head[1] = 0x80 | 126; head.writeUInt16BE(n, 2); }
  else { head[1] = 0x80 | 127; head.writeBigUInt64BE(BigInt(n), 2); }
  const mask = crypto.randomBytes(4);
  for (let i = 0; i < n; i++) body[i] ^= mask[i & 3];
  return Buffer.concat([head, mask, body]);
}
function open() {
  if (!ready) {
    ready = new Promise((res, rej) => {
      const req = http.request(process.env.KST_TEST_PAGE_WS.replace(/^ws:/, 'http:'), {
        headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
                   'Sec-WebSocket-Key': crypto.randomBytes(16).toString('base64') } });
      req.on('upgrade', (_, s, head) => {
        socket = s;
        const read = reader();
        s.on('data', read);
        read(head);
        res();
      });
      req.on('response', (r) => rej(new Error('no WebSocket: HTTP ' + r.statusCode)));
      req.on('error', rej);
      req.end();
    });
  }
  return ready;
}
const events = [];
const dbg = {
  attached: false,
  isAttached() { return this.attached; },
  attach(v) { events.push('attach ' + v); this.attached = true; },
  detach() { events.push('detach'); this.attached = false; },
  async sendCommand(method, params) {
    await open();
    const id = next++;
    const answer = new Promise((res, rej) => waiting.set(id, { res, rej }));
    socket.write(frame(JSON.stringify({ id, method, params })));
    return answer;
  },
};
const page = (url, zoom, debug) => ({ getURL: () => url, getZoomFactor: () => zoom, debugger: debug });
const hidden = { isDestroyed: () => false, isVisible: () => false, getTitle: () => 'Hidden',
  getContentBounds: () => ({ x: 0, y: 0, width: 5000, height: 5000 }), webContents: page('about:blank', 1, null) };
const win = { isDestroyed: () => false, isVisible: () => true, getTitle: () => 'Fake main',
  getContentBounds: () => ({ x: 100, y: 200, width: 800, height: 600 }),
  webContents: page(process.env.KST_TEST_PAGE_URL, 1.5, dbg) };
module.exports = { BrowserWindow: { getAllWindows: () => [hidden, win], getFocusedWindow: () => null }, events };
)";

constexpr std::string_view kFakeMain = R"(
require('electron');
require('fs').writeFileSync('ready', String(process.pid));
setInterval(() => {}, 1000);
)";

class ElectronMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KST_NEEDS_CHROMIUM(chromium::Network::kLoopback);
    KST_NEEDS_PROGRAM("node", "nodejs");
    browser_ = OpenPage(site_);
    ASSERT_TRUE(browser_);
    app_.Write("node_modules/electron/index.js", kFakeElectron);
    app_.Write("main.js", kFakeMain);
    std::filesystem::create_directories(app_.Sub("Dev.app/Contents/MacOS"));
    std::filesystem::create_symlink(
        *FindProgram("node"), app_.Sub("Dev.app/Contents/MacOS/Electron"));
  }

  // Starts the fake main process as `argv` in the app folder and waits
  // until it runs its main script.
  void StartMain(std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.dir = app_.path();
    o.set_env = {{"KST_TEST_PAGE_WS", browser_->page.web_socket_debugger_url},
                 {"KST_TEST_PAGE_URL", browser_->page.url}};
    Result<Subprocess> child = Subprocess::Start(o);
    ASSERT_TRUE(child) << child.error().message();
    main_.emplace(std::move(*child));
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return !ReadFile(app_.Sub("ready")).value_or("").empty(); },
        30s));
  }

  // Calls `call` on a bridge server that serves `e` alone.
  js::Value Call(const Enricher& e, const std::string& call,
                 const std::vector<std::string>& args) {
    const std::vector<Enricher> enrichers = {e};
    BridgeServer server({}, enrichers);
    Result<js::Value> v = server.Dispatch(call, args);
    EXPECT_TRUE(v) << call << ": " << v.error().message();
    return v ? *v : js::Value();
  }

  // connect, resolve, describe and format of `e` for `app` at `point`.
  std::vector<std::string> Read(const Enricher& e, const std::string& app,
                                const std::string& point,
                                js::Value* handle_out = nullptr) {
    js::Value connected =
        Call(e, "enricher:electron.connect", {app, R"({"app":)" + app + "}"});
    const js::Value handle = js::Get(connected, "handle");
    EXPECT_TRUE(handle.IsObject()) << js::Stringify(connected);
    if (handle_out != nullptr) *handle_out = handle;
    const std::string target = R"({"surface":"macos","point":)" + point + "}";
    js::Value result = Call(e, "enricher:electron.resolve",
                            {js::Stringify(handle), target, "{}"});
    js::Value context =
        Call(e, "enricher:electron.describe", {js::Stringify(result), "{}"});
    js::Value lines =
        Call(e, "enricher:electron.format", {js::Stringify(context)});
    std::vector<std::string> out;
    if (lines.IsArray()) {
      for (const js::Value& l : lines.AsArray()) out.push_back(l.AsString());
    }
    return out;
  }

  std::string AppJson(const std::string& exe, const std::string& args) const {
    return js::Stringify(
        js::NewObject("name", "Dev", "pid", static_cast<double>(main_->pid()),
                      "exe", exe, "bundle", app_.Sub("Dev.app"), "args", args,
                      "frameworks", js::Array{"Electron Framework.framework"}));
  }

  // The lines of a pick of #zoomed.
  std::vector<std::string> WantLines() const {
    return {
        "stack: Electron (dev), DOM read through its main process inspector"
        "  \u00b7  project " +
            lib::Tilde(app_.path()),
        "page: " + browser_->page.url + "  (\"Fake main\")",
        "dom: <div#zoomed>  \u00b7  selector: #zoomed",
        "dom text: \"zoomed\"",
        "styles: display: block; position: fixed; width: 100px; height: "
        "40px; color: rgb(0, 0, 0); font-size: 16px; font-weight: 400; "
        "font-family: sans-serif",
        "html: <div id=\"zoomed\">zoomed</div>"};
  }

  testkit::TempDir site_, app_;
  std::unique_ptr<Browser> browser_;
  std::optional<Subprocess> main_;
};

TEST_F(ElectronMainTest, AnOpenInspectorIsFoundAndAsked) {
  const int port = testkit::LoopbackPort(false).port();
  const std::string inspect = "--inspect=127.0.0.1:" + std::to_string(port);
  StartMain({"node", inspect, "main.js"});
  ElectronEnv env = ElectronEnv::Real();
  env.limits = Wide();
  env.cwd_of = CwdNow;
  env.signal = [](long long) { return false; };
  const Enricher e = NewEnricher(ElectronSpec(env));
  // The window's content starts at (100, 200) and its page is zoomed to
  // 150 %: 300 points right of the content's left edge is x = 200 in the
  // page, and a half point is rounded up.
  js::Value handle;
  const std::vector<std::string> lines =
      Read(e,
           AppJson(app_.Sub("Dev.app/Contents/MacOS/Electron"),
                   "node " + inspect + " main.js"),
           R"({"x":399.5,"y":230})", &handle);
  EXPECT_EQ(js::Get(handle, "kind").AsString(), "node");
  EXPECT_EQ(lines, WantLines());

  // The page's debugger was attached for the read and detached after it;
  // one that is attached already (the developer's own) is used and left
  // attached.
  auto inspector = [&](const std::string& expression) {
    auto s = lib::Session::Dial(js::Get(handle, "ws").AsString(), "", 10s,
                                false, "cdp");
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return std::string();
    Result<std::string> v = lib::Evaluate(**s, expression, 10s, true);
    (*s)->Close();
    return v ? *v : v.error().message();
  };
  const std::string events = "require('electron').events.join()";
  EXPECT_EQ(inspector(events), R"("attach 1.3,detach")");
  inspector(
      "require('electron').BrowserWindow.getAllWindows()[1].webContents"
      ".debugger.attached = true");
  EXPECT_EQ(Read(e,
                 AppJson(app_.Sub("Dev.app/Contents/MacOS/Electron"),
                         "node " + inspect + " main.js"),
                 R"({"x":399.5,"y":230})"),
            WantLines());
  EXPECT_EQ(inspector(events), R"("attach 1.3,detach")");

  // A point over no window of the app.
  const std::vector<std::string> missed = Read(
      e, AppJson("", "node " + inspect + " main.js"), R"({"x":99,"y":230})");
  EXPECT_EQ(missed.back(), "dom: not read (no window at the point)");
}

TEST_F(ElectronMainTest, ADevelopmentBuildIsOpenedWithSignalAndClosedAgain) {
  const int port = testkit::LoopbackPort(false).port();
  const std::string exe = app_.Sub("Dev.app/Contents/MacOS/Electron");
  StartMain(
      {exe, "--inspect-port=127.0.0.1:" + std::to_string(port), "main.js"});
  task::Mutex mu;
  std::vector<long long> sent;
  ElectronEnv env = ElectronEnv::Real();
  env.limits = Wide();
  env.cwd_of = CwdNow;
  env.signal_port = port;
  env.inspector_ports = {port};
  const long long child = main_->pid();
  env.signal = [&](long long pid) {
    task::MutexLock lock(&mu);
    sent.push_back(pid);
    // Only ever the child this test started.
    return pid == child && kill(static_cast<pid_t>(pid), SIGUSR1) == 0;
  };
  const Enricher e = NewEnricher(ElectronSpec(env));
  const std::string app = AppJson(exe, exe + " .");
  for (int pick = 0; pick < 2; ++pick) {
    js::Value handle;
    EXPECT_EQ(Read(e, app, R"({"x":400,"y":230})", &handle), WantLines());
    EXPECT_EQ(js::Stringify(handle),
              R"({"kind":"signal","pid":)" + std::to_string(child) +
                  R"(,"dev":true,"project":")" + app_.path() + "\"}");
    // Left as it was: the inspector closes again, and the app lives on.
    EXPECT_TRUE(testkit::WaitUntil([&] { return !Listening(port); }, 30s));
    EXPECT_FALSE(main_->TryWait()) << "the app ended";
  }
  task::MutexLock lock(&mu);
  EXPECT_EQ(sent, (std::vector<long long>{child, child}));
}

}  // namespace
}  // namespace kst::integrations
