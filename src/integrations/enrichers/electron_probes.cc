#include "integrations/enrichers/electron_probes.h"

#include "integrations/lib/sources/react_source.h"
#include "integrations/lib/text.h"
#include "js/json.h"
#include "js/number.h"

namespace kst::integrations {
namespace {

// Runs in the app's main process with the inspector's command-line API.
// It must leave the app as it found it: a debugger it attached is
// detached again, one already attached (a developer's DevTools) is left.
constexpr std::string_view kMainTemplate = R"((async function () {
  var req = typeof require === 'function' ? require
    : (process.mainModule && typeof process.mainModule.require === 'function'
       ? process.mainModule.require.bind(process.mainModule) : null);
  if (!req) return { error: 'no require in the main process' };
  var BrowserWindow = req('electron').BrowserWindow;
  var X = {{X}}, Y = {{Y}};
  var hits = BrowserWindow.getAllWindows().filter(function (w) {
    if (w.isDestroyed() || !w.isVisible()) return false;
    var b = w.getContentBounds();
    return b.x <= X && X < b.x + b.width && b.y <= Y && Y < b.y + b.height;
  });
  var focused = BrowserWindow.getFocusedWindow();
  var win = focused && hits.indexOf(focused) >= 0 ? focused : hits[0];
  if (!win) return { error: 'no window at the point' };
  var b = win.getContentBounds();
  var page = win.webContents;
  var zoom = typeof page.getZoomFactor === 'function' ? page.getZoomFactor() : 0;
  var z = zoom ? zoom : 1;
  var dbg = page.debugger;
  var attached = false;
  try {
    if (!dbg.isAttached()) { dbg.attach('1.3'); attached = true; }
    var expression = '(' + {{RENDERER}} + ')(' + ((X - b.x) / z) + ', ' +
      ((Y - b.y) / z) + ', ' + {{COLLECT}} + ')';
    var answer = await dbg.sendCommand('Runtime.evaluate',
      { expression: expression, returnByValue: true });
    var out = {
      window: { title: win.getTitle(), url: page.getURL(), bounds: b },
      el: answer && answer.result ? answer.result.value : null
    };
    if (answer && answer.exceptionDetails) {
      var ex = answer.exceptionDetails;
      out.error = (ex.exception && ex.exception.description) || ex.text || 'evaluate threw';
    }
    return out;
  } finally {
    if (attached) { try { dbg.detach(); } catch (e) {} }
  }
})())";

}  // namespace

const std::string_view kRendererProbe =
    R"(function rendererProbe(x, y, collect) {
  var cut = function (v, n) {
    var s = v == null ? '' : String(v);
    s = s.replace(/\s+/g, ' ').trim();
    return s.length > n ? s.slice(0, n - 1) + '\u2026' : s;
  };
  var el = document.elementFromPoint(x, y);
  if (!el) return null;
  var esc = function (s) {
    return window.CSS && typeof CSS.escape === 'function' ? CSS.escape(s) : s;
  };
  var generated = /^(css-|sc-|jsx-|emotion-)|[0-9a-f]{5,}/i;
  var parts = [];
  for (var n = el; n && n.nodeType === 1 && parts.length < 4; n = n.parentNode) {
    if (n.id) { parts.unshift('#' + esc(n.id)); break; }
    var part = n.tagName.toLowerCase();
    Array.prototype.filter.call(n.classList, function (c) {
      return !generated.test(c);
    }).slice(0, 2).forEach(function (c) { part += '.' + esc(c); });
    var parent = n.parentNode;
    if (parent && parent.children) {
      var same = Array.prototype.filter.call(parent.children, function (c) {
        return c.tagName === n.tagName;
      });
      if (same.length > 1) part += ':nth-of-type(' + (same.indexOf(n) + 1) + ')';
    }
    parts.unshift(part);
  }
  var styles = {};
  var cs = window.getComputedStyle(el);
  ['display', 'position', 'width', 'height', 'margin', 'padding', 'color',
   'background-color', 'font-size', 'font-weight', 'font-family',
   'border-radius'].forEach(function (p) {
    var v = cs.getPropertyValue(p);
    if (!v || ['none', 'normal', '0px', 'rgba(0, 0, 0, 0)', 'auto'].indexOf(v) >= 0) return;
    styles[p] = cut(v, 60);
  });
  var key = Object.keys(el).find(function (k) {
    return k.indexOf('__reactFiber$') === 0 || k.indexOf('__reactInternalInstance$') === 0;
  });
  var fiber = key ? el[key] : null;
  var components = [];
  var props = null;
  var named = false;
  for (var f = fiber; f && components.length < 5; f = f['return']) {
    var t = f.type;
    if (!t || typeof t === 'string') continue;
    var name = t.displayName || t.name ||
      (t.render && (t.render.displayName || t.render.name)) ||
      (t.type && (t.type.displayName || t.type.name));
    if (!name) continue;
    if (!named) {
      named = true;
      props = {};
      var mp = f.memoizedProps || {};
      var kept = 0;
      Object.keys(mp).forEach(function (k) {
        if (kept >= 6 || k === 'children' || k === 'style') return;
        var v = mp[k];
        if (typeof v === 'string') { props[k] = cut(v, 60); kept++; }
        else if (typeof v === 'number' || typeof v === 'boolean') { props[k] = v; kept++; }
      });
    }
    if (components.indexOf(name) < 0) components.push(name);
  }
  var sources = fiber && typeof collect === 'function' ? collect(fiber, 6) : [];
  var r = el.getBoundingClientRect();
  return {
    tag: el.tagName.toLowerCase(),
    id: el.id || null,
    classes: Array.prototype.slice.call(el.classList, 0, 8),
    selector: parts.join(' > '),
    text: cut(el.innerText || el.textContent, 200),
    html: cut(el.outerHTML, 600),
    styles: styles,
    components: components,
    props: props,
    sources: sources || [],
    rect: { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height) },
    url: String(location.href)
  };
})";

std::string RendererProbeAt(double x, double y) {
  std::string out = "(";
  out += kRendererProbe;
  out += ")(";
  out += js::NumberString(x);
  out += ", ";
  out += js::NumberString(y);
  out += ", ";
  out += lib::kCollectSources;
  out += ")";
  return out;
}

std::string MainProbe(double x, double y) {
  std::string out(kMainTemplate);
  lib::ReplaceAll(out, "{{X}}", js::NumberString(x));
  lib::ReplaceAll(out, "{{Y}}", js::NumberString(y));
  lib::ReplaceAll(out, "{{RENDERER}}",
                  js::Stringify(js::Value(std::string(kRendererProbe))));
  lib::ReplaceAll(out, "{{COLLECT}}",
                  js::Stringify(js::Value(std::string(lib::kCollectSources))));
  return out;
}

}  // namespace kst::integrations
