// Driving a page that the app's web engine runs, from a test.
//
// How a test drives a page:
//  1. Run the app with the engine: the world's "webEngine": "chromium" (or
//     KESTRINE_WEB_ENGINE=chromium in its environment), and "liveEvents":
//     true when clicks should go through the app (ClickViaApp).
//  2. `auto page = PageDriver::Of(app, "drawer")` (or "setup") waits for
//     the engine's {"effect": "webEngine", "page"} and drives that page
//     through the app: each DevTools command goes to the app as a
//     "pageDevTools" event, the app sends it over its own pipe to its
//     browser (which has no port), and its answer comes back as an
//     effect. Null (with a test failure) when the page never comes. A
//     page that is made again (the setup window reopened) is a new
//     target: call Of again, with `after` the count of "webEngine"
//     effects seen before. A test that runs the engine in its own process
//     drives a page through that process's client: InProcess.
//  3. Wait for what the page should show (WaitFor, WaitForSelector,
//     WaitForText), act (Click, ClickViaApp, Type, Press), read (Eval,
//     Text), and save what it looked like (Screenshot writes
//     <build>/test-output/<name>.png; SetColorScheme switches the theme
//     for a second one).
// Every wait polls with a deadline; nothing sleeps a fixed time.
//
// Click dispatches real pointer events (Input.dispatchMouseEvent) at the
// centre of the element's box, straight into the page. ClickViaApp sends
// the same press and release to the app as the driver's "pageMouse"
// event, so that the app's drag view sees it first (a press on a drag
// region moves the window instead), as a click on the Mac does.
//
// Selectors are CSS selectors; texts are matched against the element's
// (or the body's) innerText. Thread safety: one test thread per driver.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/env.h"
#include "base/error.h"
#include "devtools/client.h"
#include "js/json.h"
#include "mac/app/test_app.h"
#include "mac/platform/geometry.h"
#include "mac/platform/headless/web/chromium.h"
#include "testkit/testkit.h"

namespace kst::mac {

// Success, or a failure that says why (the error's message), so that
// `ASSERT_TRUE(Ok(page->Press("Enter")))` names the cause when it fails.
template <class T>
testing::AssertionResult Ok(const Result<T>& result) {
  if (result) return testing::AssertionSuccess();
  return testing::AssertionFailure() << result.error().message();
}

class PageDriver {
 public:
  static constexpr std::chrono::seconds kWait = testkit::kPatience;

  // Sends one DevTools command to the page and waits at most `limit` for
  // its result.
  using Command = std::function<Result<js::Value>(
      const std::string& method, const js::Value& params,
      std::chrono::milliseconds limit)>;

  // The page of the session `session` of this process's own browser.
  static std::unique_ptr<PageDriver> InProcess(const std::string& session) {
    return std::unique_ptr<PageDriver>(new PageDriver(
        [session](const std::string& method, const js::Value& params,
                  std::chrono::milliseconds limit) {
          return headless::Chromium::Shared().devtools().Call(method, params,
                                                              limit, session);
        }));
  }

  // The page `page` of the running app: waits for the engine's
  // "webEngine" effect of that page, the `after`th and later ones
  // skipped. The first page of a run that the engine could not have
  // fails at once, with the engine's reason (the browser's own last
  // words among them).
  static std::unique_ptr<PageDriver> Of(AppProcess& app,
                                        const std::string& page,
                                        int after = 0) {
    js::Object ready;
    std::string why;  // the engine's errors for the page
    const bool came = testkit::WaitUntil(
        [&] {
          why.clear();
          int seen = 0;
          for (const js::Object& e : app.All("webEngine")) {
            if (js::Str(e.Get("page")) == page && ++seen > after) {
              ready = e;
              return true;
            }
          }
          for (const js::Object& e : app.All("webEngineError")) {
            if (js::Str(e.Get("page")) == page) {
              why += "\n" + js::Str(e.Get("message"));
            }
          }
          return after == 0 && !why.empty();
        },
        kWait);
    if (!came || ready.IsNull()) {
      ADD_FAILURE() << "the app's engine never ran the page " << page << why;
      return nullptr;
    }
    const std::string target = js::Str(ready.Get("target"));
    auto driver = std::unique_ptr<PageDriver>(new PageDriver(
        [&app, target](const std::string& method, const js::Value& params,
                       std::chrono::milliseconds limit) -> Result<js::Value> {
          static std::atomic<int> seq = 0;
          const int id = ++seq;
          app.Send(js::Stringify(js::NewObject("type", "pageDevTools", "target",
                                               target, "id", id, "method",
                                               method, "params", params)));
          const js::Object answer = app.Take(
              "pageDevTools",
              [id](const js::Object& e) {
                return e.Get("id") == js::Value(id);
              },
              limit);
          if (answer.IsNull()) return Fail(method + " timed out");
          if (answer.Has("error")) return Fail(js::Str(answer.Get("error")));
          return answer.Get("result");
        }));
    driver->page_ = page;
    return driver;
  }

  // Evaluates `expression` in the page (promises awaited) and returns its
  // value; fails with what the page threw.
  Result<js::Value> Eval(const std::string& expression) {
    Result<js::Value> result =
        command_("Runtime.evaluate",
                 js::NewObject("expression", expression, "returnByValue", true,
                               "awaitPromise", true),
                 kWait);
    if (!result) return result;
    return devtools::EvaluatedValue(*result);
  }

  // Whether `expression` comes to be truthy (in JavaScript's sense)
  // within `limit`.
  bool WaitFor(const std::string& expression,
               std::chrono::milliseconds limit = kWait) {
    return testkit::WaitUntil(
        [&] {
          Result<js::Value> v = Eval("!!(" + expression + ")");
          return v && v->IsBool() && v->AsBool();
        },
        limit);
  }
  bool WaitForSelector(const std::string& selector,
                       std::chrono::milliseconds limit = kWait) {
    return WaitFor("document.querySelector(" + js::QuoteString(selector) + ")",
                   limit);
  }
  // Whether the page (or the first element matching `selector`) comes to
  // show `text`.
  bool WaitForText(const std::string& text,
                   const std::string& selector = "body",
                   std::chrono::milliseconds limit = kWait) {
    return WaitFor("(document.querySelector(" + js::QuoteString(selector) +
                       ")?.innerText ?? '').includes(" + js::QuoteString(text) +
                       ")",
                   limit);
  }
  // The innerText of the first element matching `selector` ("" when none).
  std::string Text(const std::string& selector = "body") {
    Result<js::Value> v =
        Eval("document.querySelector(" + js::QuoteString(selector) +
             ")?.innerText ?? ''");
    return v && v->IsString() ? v->AsString() : "";
  }

  // The centre of the first visible element matching `selector`, in
  // viewport points, scrolled into view first.
  Result<platform::Point> Centre(const std::string& selector) {
    Result<js::Value> box =
        Eval("(() => { const e = document.querySelector(" +
             js::QuoteString(selector) +
             "); if (!e) return null; e.scrollIntoView({block: 'center'});"
             " const r = e.getBoundingClientRect();"
             " return r.width > 0 && r.height > 0 ?"
             " {x: r.x + r.width / 2, y: r.y + r.height / 2} : null; })()");
    if (!box) return Fail(box.error());
    if (!box->IsObject()) return Fail("no visible element " + selector);
    return platform::Point{js::Get(*box, "x").AsNumber(),
                           js::Get(*box, "y").AsNumber()};
  }

  // A real click (moved, pressed, released) on the element's centre.
  Status Click(const std::string& selector) {
    Result<platform::Point> at = Centre(selector);
    if (!at) return Fail(at.error());
    return ClickAt(*at);
  }
  Status ClickAt(platform::Point at) {
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      js::Object p = js::NewObject("type", type, "x", at.x, "y", at.y);
      if (std::string_view(type) != "mouseMoved") {
        p.Set("button", "left");
        p.Set("buttons", std::string_view(type) == "mousePressed" ? 1 : 0);
        p.Set("clickCount", 1);
      }
      Result<js::Value> sent = command_("Input.dispatchMouseEvent", p, kWait);
      if (!sent) return Fail(sent.error());
    }
    return {};
  }

  // The same click, through the app's drag view (the app must take live
  // events). `screen` is where the pointer is on screen, in AppKit
  // coordinates, for a press that resizes or drags the window.
  Status ClickViaApp(AppProcess& app, const std::string& selector,
                     platform::Point screen = {}) {
    Result<platform::Point> at = Centre(selector);
    if (!at) return Fail(at.error());
    auto event = [&](const char* kind) {
      return js::NewObject("kind", kind, "x", at->x, "y", at->y, "sx", screen.x,
                           "sy", screen.y);
    };
    js::Array events;
    events.push_back(event("down"));
    events.push_back(event("up"));
    app.Send(js::Stringify(
        js::NewObject("type", "pageMouse", "page", page_, "events", events)));
    return {};
  }

  // Types `text` into the focused element: a key press and release per
  // character (a UTF-8 sequence), each typing its character.
  Status Type(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
      size_t n = 1;
      const auto lead = static_cast<unsigned char>(text[i]);
      if (lead >= 0xF0)
        n = 4;
      else if (lead >= 0xE0)
        n = 3;
      else if (lead >= 0xC0)
        n = 2;
      const std::string c = text.substr(i, n);
      i += n;
      for (const char* type : {"keyDown", "keyUp"}) {
        js::Object p = js::NewObject("type", type, "key", c);
        if (std::string_view(type) == "keyDown") {
          p.Set("text", c);
          p.Set("unmodifiedText", c);
        }
        Result<js::Value> sent = command_("Input.dispatchKeyEvent", p, kWait);
        if (!sent) return Fail(sent.error());
      }
    }
    return {};
  }

  // Presses and releases one named key: "Enter", "Escape", "Tab",
  // "Backspace", "ArrowDown", "ArrowUp", "ArrowLeft", "ArrowRight", " ";
  // with Shift held when `modifiers` is kShift.
  static constexpr int kShift = 8;  // DevTools' bit for Shift
  Status Press(const std::string& key, int modifiers = 0) {
    return Key(key, modifiers, /*release=*/true);
  }
  // Presses a key that closes the page's window as it goes down (Enter on
  // a button that closes it; not Space, which acts on its release), and
  // leaves it there: a user's release then reaches no page, and one sent
  // here would race the close, finding no page or, sent as the page went,
  // never answered. The caller checks that the window did close.
  Status PressToClose(const std::string& key) {
    return Key(key, 0, /*release=*/false);
  }

  // Saves what the page shows as <build>/test-output/<name>.png and
  // returns the file's path.
  Result<std::string> Screenshot(const std::string& name) {
    Result<js::Value> v = command_("Page.captureScreenshot",
                                   js::NewObject("format", "png"), kWait);
    if (!v) return Fail(v.error());
    std::optional<std::string> png = DecodeBase64(js::Str(js::Get(*v, "data")));
    if (!png || png->empty()) return Fail("the page gave no screenshot");
    const std::string dir =
        GetEnv("KST_BINARY_DIR").value_or(".") + "/test-output";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + name + ".png";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(png->data(), static_cast<std::streamsize>(png->size()));
    if (!out) return Fail("cannot write " + path);
    return path;
  }

  // Shows the page in the light or the dark theme from now on ("light"
  // or "dark" as prefers-color-scheme); the app starts its pages in the
  // world's "dark".
  Status SetColorScheme(const std::string& scheme) {
    js::Array features;
    features.push_back(
        js::NewObject("name", "prefers-color-scheme", "value", scheme));
    Result<js::Value> set =
        command_("Emulation.setEmulatedMedia",
                 js::NewObject("features", features), kWait);
    if (!set) return Fail(set.error());
    return {};
  }

  // What a user would see wrong on the page as it is now, one line each;
  // empty when nothing is:
  //  - text cut off inside a control: a button, tab or key whose text is
  //    wider than its box, a select too narrow for the option it shows, a
  //    field's label broken over lines beside its control;
  //  - anything outside the window: a box reaching past its sides, or
  //    past its top or bottom where nothing scrolls it into view, and a
  //    part of the page that scrolls sideways;
  //  - more than one primary button in view: one way forward is primary;
  //  - a label squeezed: a box of text narrower than its text on one
  //    line, or than 80 points when its text is longer (a box that ends
  //    its text in an ellipsis may cut it, but not below that), and text
  //    cut at a box's edge with no ellipsis.
  std::vector<std::string> LayoutProblems() {
    Result<js::Value> found = Eval(R"js((() => {
      const out = [];
      const W = innerWidth, H = innerHeight;
      const shown = (e) => e.getClientRects().length > 0 &&
          getComputedStyle(e).visibility !== 'hidden' && !e.closest('.sr-only');
      const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
          ' "' + (e.innerText || e.value || e.getAttribute('aria-label') || '')
              .trim().replace(/\s+/g, ' ').slice(0, 50) + '"';
      const scrolls = (e) => /auto|scroll/.test(getComputedStyle(e).overflowY);
      for (const e of document.querySelectorAll('button, [role=tab], .keycap, .badge')) {
        if (shown(e) && e.scrollWidth > e.clientWidth + 1) out.push('cut off: ' + name(e));
      }
      for (const s of document.querySelectorAll('select')) {
        if (!shown(s) || s.selectedIndex < 0) continue;
        const probe = document.createElement('select');
        probe.className = s.className;
        probe.style.cssText = 'position:absolute;visibility:hidden;width:auto;' +
            'min-width:0;max-width:none;left:0;top:0';
        probe.append(new Option(s.options[s.selectedIndex].text));
        document.body.append(probe);
        const needs = probe.getBoundingClientRect().width;
        probe.remove();
        if (s.getBoundingClientRect().width + 0.5 < needs) {
          out.push('cut off: select "' + s.options[s.selectedIndex].text + '"');
        }
      }
      for (const l of document.querySelectorAll('.field > label')) {
        if (!shown(l)) continue;
        const line = parseFloat(getComputedStyle(l).lineHeight) || 18;
        if (l.getBoundingClientRect().height > 1.5 * line) {
          out.push('broken over lines: ' + name(l));
        }
      }
      for (const e of document.body.querySelectorAll('*')) {
        if (!shown(e)) continue;
        const r = e.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue;
        let scroller = null, clipped = false;
        for (let a = e.parentElement; a && !scroller; a = a.parentElement) {
          if (scrolls(a)) scroller = a;
          if (getComputedStyle(a).overflowX !== 'visible') clipped = true;
        }
        // What a box clips shows within it: the box itself is checked.
        if ((!clipped && (r.left < -0.5 || r.right > W + 0.5)) ||
            (!scroller && (r.top < -0.5 || r.bottom > H + 0.5))) {
          out.push('outside the window: ' + name(e));
        }
        if (/auto|scroll/.test(getComputedStyle(e).overflowX) &&
            e.scrollWidth > e.clientWidth + 1 && !e.classList.contains('ellipsis')) {
          out.push('scrolls sideways: ' + name(e));
        }
      }
      const ruler = document.createElement('canvas').getContext('2d');
      for (const e of document.body.querySelectorAll('*')) {
        if (!shown(e) || /^(OPTION|SELECT|SCRIPT|STYLE|svg|path)$/.test(e.tagName)) continue;
        const style = getComputedStyle(e);
        if (/hidden|clip/.test(style.overflowX) && style.textOverflow !== 'ellipsis' &&
            e.scrollWidth > e.clientWidth + 1 && e.innerText.trim()) {
          out.push('cut off without an ellipsis: ' + name(e));
        }
        if (style.display === 'inline' || style.display === 'contents') continue;
        const own = [...e.childNodes].some((n) => n.nodeType === 3 && n.data.trim()) ||
            [...e.children].some((c) => c.tagName === 'BDI');
        if (!own) continue;
        ruler.font = style.font;
        const words = e.textContent.trim().replace(/\s+/g, ' ');
        const needs = Math.min(ruler.measureText(words).width, 80);
        const width = e.clientWidth - parseFloat(style.paddingLeft) -
            parseFloat(style.paddingRight);
        if (width + 1 < needs) out.push('squeezed: ' + name(e) + ' in ' + Math.round(width) + ' points');
      }
      const primaries = [...document.querySelectorAll('button.primary')].filter((b) => {
        if (!shown(b)) return false;
        const r = b.getBoundingClientRect();
        return r.bottom > 0 && r.top < H && r.right > 0 && r.left < W;
      });
      if (primaries.length > 1) {
        out.push('more than one primary button: ' + primaries.map(name).join(', '));
      }
      if (document.scrollingElement.scrollWidth > W + 1) out.push('the page scrolls sideways');
      return [...new Set(out)];
    })())js");
    if (!found) return {"the layout check failed: " + found.error().message()};
    std::vector<std::string> problems;
    for (const js::Value& p : js::Arr(*found)) problems.push_back(js::Str(p));
    return problems;
  }

  // Where the focus is wrong for a keyboard user, or "" when it is right:
  // on a control (a button, select, field, tab or link) that shows, is not
  // behind an open sheet (inert), is not disabled, and draws its focus
  // ring; and, when `selector` is given, on the element it names.
  std::string FocusProblem(const std::string& selector = "") {
    Result<js::Value> v =
        Eval("(() => { const want = " +
             (selector.empty() ? std::string("null")
                               : "document.querySelector(" +
                                     js::QuoteString(selector) + ")") +
             ";" + R"js(
      const e = document.activeElement;
      const said = (x) => x.tagName.toLowerCase() + (x.id ? '#' + x.id : '') +
          ' "' + (x.innerText || x.value || x.getAttribute('aria-label') || '')
              .trim().replace(/\s+/g, ' ').slice(0, 40) + '"';
      if (!e || e === document.body || e === document.documentElement) {
        return 'the focus is on the page itself';
      }
      if (!e.matches('button, select, input, textarea, a[href], [role=tab]')) {
        return 'the focus is on ' + said(e) + ', no control';
      }
      if (!e.isConnected || !e.getClientRects().length ||
          getComputedStyle(e).visibility === 'hidden') {
        return 'the focus is on ' + said(e) + ', which does not show';
      }
      if (e.closest('[inert]')) return 'the focus is on ' + said(e) + ', behind a sheet';
      if (e.disabled) return 'the focus is on ' + said(e) + ', which is disabled';
      const s = getComputedStyle(e);
      if (s.outlineStyle === 'none' || parseFloat(s.outlineWidth) < 1) {
        return 'no focus ring on ' + said(e);
      }
      if (want && e !== want) return 'the focus is on ' + said(e) + ', not ' + said(want);
      return '';
    })())js");
    if (!v) return "the focus could not be read: " + v.error().message();
    return js::Str(*v);
  }
  // FocusProblem once the page is done with what it was doing: no control
  // says it is busy, and the focus has had its chance to move. Polls until
  // it is "" or the wait ends, and gives the last answer.
  std::string SettledFocus(
      const std::string& selector = "",
      std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::string problem = "never read";
    testkit::WaitUntil(
        [&] {
          Result<js::Value> busy =
              Eval("!!document.querySelector('[aria-busy=true]')");
          if (busy && busy->IsBool() && busy->AsBool()) return false;
          problem = FocusProblem(selector);
          return problem.empty();
        },
        limit);
    return problem;
  }

  // Controls a click would miss, one line each; empty when none: every
  // visible button, field, select and tab whose centre is in view (in the
  // window and in every box that clips it) must be what a click there
  // hits. While a modal dialog shows, only its own controls count.
  std::vector<std::string> HitProblems() {
    return Lines(R"js((() => {
      const out = [];
      const shown = (e) => e.getClientRects().length > 0 &&
          getComputedStyle(e).visibility !== 'hidden' && !e.closest('.sr-only');
      const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
          ' "' + (e.innerText || e.value || e.getAttribute('aria-label') || '')
              .trim().replace(/\s+/g, ' ').slice(0, 50) + '"';
      const modal = [...document.querySelectorAll('[aria-modal=true]')].find(shown);
      for (const c of document.querySelectorAll('button, select, input, [role=tab]')) {
        if (!shown(c) || (modal && !modal.contains(c))) continue;
        const r = c.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        const x = r.left + r.width / 2, y = r.top + r.height / 2;
        let seen = x >= 0 && y >= 0 && x < innerWidth && y < innerHeight;
        for (let a = c.parentElement; a && seen; a = a.parentElement) {
          const s = getComputedStyle(a);
          if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
          const b = a.getBoundingClientRect();
          seen = x >= b.left && x <= b.right && y >= b.top && y <= b.bottom;
        }
        if (!seen) continue;
        const hit = document.elementFromPoint(x, y);
        const ok = hit && (hit === c || c.contains(hit) ||
            (hit.tagName === 'LABEL' && hit.control === c));
        if (!ok) out.push('covered: ' + name(c) + ' by ' + (hit ? name(hit) : 'nothing'));
      }
      return out;
    })())js");
  }

  // What fails to show as what it is, one line each; empty when nothing:
  //  - an error (.err or role=alert, with text) not drawn in the theme's
  //    danger colour;
  //  - a control's outline (a field, a select, a bordered button, a step's
  //    circle) under 3:1 against what is behind it.
  std::vector<std::string> ColourProblems() {
    return Lines(R"js((() => {
      const out = [];
      const shown = (e) => e.getClientRects().length > 0 &&
          getComputedStyle(e).visibility !== 'hidden' && !e.closest('.sr-only');
      const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
          (e.className && typeof e.className === 'string' ? '.' + e.className.trim().split(/\s+/).join('.') : '') +
          ' "' + (e.innerText || e.value || e.getAttribute('aria-label') || '')
              .trim().replace(/\s+/g, ' ').slice(0, 50) + '"';
      const probe = document.createElement('span');
      probe.style.color = 'var(--danger)';
      document.body.append(probe);
      const danger = getComputedStyle(probe).color;
      probe.remove();
      for (const e of document.querySelectorAll('.err, [role=alert]')) {
        if (!shown(e) || !e.innerText.trim()) continue;
        const c = getComputedStyle(e).color;
        if (c !== danger) out.push('error not in the danger colour: ' + name(e) + ' ' + c);
      }
      const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
      const lum = (c) => {
        const [r, g, b] = rgb(c).slice(0, 3).map((v) => {
          v /= 255;
          return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const ratio = (a, b) => {
        const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
        return (x + 0.05) / (y + 0.05);
      };
      const behind = (e) => {
        for (let a = e.parentElement; a; a = a.parentElement) {
          const c = getComputedStyle(a).backgroundColor;
          const v = rgb(c);
          if (v.length < 4 || v[3] > 0) return c;
        }
        return 'rgb(255, 255, 255)';
      };
      const controls = 'select, input[type=text], button, #step-list .state';
      for (const e of document.querySelectorAll(controls)) {
        if (!shown(e) || e.disabled) continue;
        const s = getComputedStyle(e);
        if (s.borderTopStyle === 'none' || parseFloat(s.borderTopWidth) === 0) continue;
        const v = rgb(s.borderTopColor);
        if (v.length >= 4 && v[3] === 0) continue;
        const r = ratio(s.borderTopColor, behind(e));
        if (r < 3) out.push('outline under 3:1: ' + name(e) + ' ' + r.toFixed(2) + ':1');
      }
      return [...new Set(out)];
    })())js");
  }

  // Sets the page's viewport to `w` × `h` and waits until the page has
  // its new size.
  Status Resize(int w, int h) {
    Result<js::Value> set =
        Send("Emulation.setDeviceMetricsOverride",
             js::NewObject("width", w, "height", h, "deviceScaleFactor", 1,
                           "mobile", false));
    if (!set) return Fail(set.error());
    if (!WaitFor("innerWidth === " + std::to_string(w) +
                 " && innerHeight === " + std::to_string(h))) {
      return Fail("the page never took the size " + std::to_string(w) + "x" +
                  std::to_string(h));
    }
    return {};
  }

  // Sends any other command.
  Result<js::Value> Send(const std::string& method, const js::Value& params) {
    return command_(method, params, kWait);
  }

 private:
  explicit PageDriver(Command command) : command_(std::move(command)) {}

  // Dispatches the press of a named key (see Press), then its release
  // when `release`.
  Status Key(const std::string& key, int modifiers, bool release) {
    struct Known {
      const char* key;
      const char* code;
      int vk;
      const char* text;
    };
    static constexpr Known kKeys[] = {{"Enter", "Enter", 13, "\r"},
                                      {"Escape", "Escape", 27, ""},
                                      {"Tab", "Tab", 9, ""},
                                      {"Backspace", "Backspace", 8, ""},
                                      {"ArrowDown", "ArrowDown", 40, ""},
                                      {"ArrowUp", "ArrowUp", 38, ""},
                                      {"ArrowLeft", "ArrowLeft", 37, ""},
                                      {"ArrowRight", "ArrowRight", 39, ""},
                                      {" ", "Space", 32, " "}};
    const Known* k = nullptr;
    for (const Known& known : kKeys) {
      if (key == known.key) k = &known;
    }
    if (k == nullptr) return Fail("no such key " + key);
    for (const char* type : {"keyDown", "keyUp"}) {
      const bool down = std::string_view(type) == "keyDown";
      if (!down && !release) break;
      js::Object p = js::NewObject(
          "type", type, "key", k->key, "code", k->code, "windowsVirtualKeyCode",
          k->vk, "nativeVirtualKeyCode", k->vk, "modifiers", modifiers);
      if (down && *k->text) p.Set("text", k->text);
      Result<js::Value> sent = command_("Input.dispatchKeyEvent", p, kWait);
      if (!sent) return Fail(sent.error());
    }
    return {};
  }

  // The lines an expression gives (a list of strings), or one line saying
  // that it failed.
  std::vector<std::string> Lines(const std::string& expression) {
    Result<js::Value> found = Eval(expression);
    if (!found) return {"the check failed: " + found.error().message()};
    std::vector<std::string> lines;
    for (const js::Value& p : js::Arr(*found)) lines.push_back(js::Str(p));
    return lines;
  }

  Command command_;
  std::string page_;
};

// The script errors, unhandled rejections and console errors that the
// app's pages had so far, as the engine reported them, one line each
// ("<page>: <message>"); empty when none. A page test fails on any.
inline std::string PageErrors(AppProcess& app) {
  std::string errors;
  for (const js::Object& e : app.All("pageError")) {
    errors += js::Str(e.Get("page")) + ": " + js::Str(e.Get("message")) + "\n";
  }
  return errors;
}

// Saves what `page` shows in the light and the dark theme, as
// <name>-light.png and <name>-dark.png, and expects in each what a user
// should see: nothing cut off or squeezed, nothing outside the window,
// every control's centre clickable, errors in the danger colour and
// outlines that show. `restore` is the page's own theme setting (a
// JavaScript expression), applied after. Each of `smaller` (a size the
// window can also have) is checked the same way, saved as
// <name>-<w>x<h>-<theme>.png, and the page's own size comes back after.
struct PageSize {
  int w = 0;
  int h = 0;
};
inline void Looks(PageDriver& page, const std::string& name,
                  const std::string& restore = "null",
                  const std::vector<PageSize>& smaller = {}) {
  const js::Value w = page.Eval("innerWidth").value_or(js::Value());
  const js::Value h = page.Eval("innerHeight").value_or(js::Value());
  ASSERT_TRUE(w.IsNumber() && h.IsNumber());
  const PageSize own{static_cast<int>(w.AsNumber()),
                     static_cast<int>(h.AsNumber())};
  std::vector<PageSize> sizes{own};
  sizes.insert(sizes.end(), smaller.begin(), smaller.end());
  for (const PageSize& size : sizes) {
    const bool resized = size.w != own.w || size.h != own.h;
    const std::string sized = resized ? name + "-" + std::to_string(size.w) +
                                            "x" + std::to_string(size.h)
                                      : name;
    if (resized) {
      ASSERT_TRUE(Ok(page.Resize(size.w, size.h)));
    }
    for (const char* theme : {"light", "dark"}) {
      SCOPED_TRACE(sized + " in the " + theme + " theme");
      ASSERT_TRUE(
          Ok(page.Eval(std::string("kst.applyTheme('") + theme + "')")));
      ASSERT_TRUE(Ok(page.Screenshot(sized + "-" + theme)));
      std::vector<std::string> problems = page.LayoutProblems();
      for (std::string& p : page.HitProblems()) problems.push_back(p);
      for (std::string& p : page.ColourProblems()) problems.push_back(p);
      std::string listed;
      for (const std::string& p : problems) listed += "\n  " + p;
      EXPECT_TRUE(problems.empty()) << sized << "-" << theme << ":" << listed;
    }
  }
  if (sizes.size() > 1) {
    ASSERT_TRUE(Ok(page.Resize(own.w, own.h)));
  }
  ASSERT_TRUE(Ok(page.Eval("kst.applyTheme(" + restore + ")")));
}

// Where `page` shows outside text holding `mark` without isolating it,
// one line each; empty when every piece is isolated: a text node must be
// the only child of a <bdi> (or of an element styled unicode-bidi:
// isolate), and a shown attribute (aria-label, title, alt, placeholder)
// or an option's label must hold it between FIRST STRONG ISOLATE and POP
// DIRECTIONAL ISOLATE.
inline std::string Unisolated(PageDriver& page, const std::string& mark) {
  Result<js::Value> found = page.Eval(
      "(() => { const mark = " + js::QuoteString(mark) +
      ", bad = [];"
      "const walk = document.createTreeWalker(document.body, "
      "NodeFilter.SHOW_TEXT);"
      "for (let n; (n = walk.nextNode());) {"
      "  const p = n.parentElement;"
      "  if (!n.data.includes(mark) || p.tagName === 'OPTION') continue;"
      "  const bidi = getComputedStyle(p).unicodeBidi;"
      "  if (!['isolate', 'isolate-override', 'plaintext'].includes(bidi) ||"
      "      p.childNodes.length !== 1) bad.push(p.tagName + ' ' + n.data);"
      "}"
      "const wrapped = (t) => t.split('\\u2068').slice(1).some((w) => "
      "  w.includes('\\u2069') && w.slice(0, w.indexOf('\\u2069'))"
      "  .includes(mark)) && !t.replace(/\\u2068[^\\u2068\\u2069]*\\u2069/g, "
      "  '').includes(mark);"
      "for (const e of document.querySelectorAll('*')) {"
      "  for (const a of ['aria-label', 'title', 'alt', 'placeholder']) {"
      "    const v = e.getAttribute(a) || '';"
      "    if (v.includes(mark) && !wrapped(v)) bad.push(a + ' ' + v);"
      "  }"
      "  if (e.tagName === 'OPTION' && e.text.includes(mark) && "
      "      !wrapped(e.text)) bad.push('option ' + e.text);"
      "}"
      "return bad.join('\\n'); })()");
  if (!found) return "the page could not be read: " + found.error().message();
  return js::Str(*found);
}

}  // namespace kst::mac
