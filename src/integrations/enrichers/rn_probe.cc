#include "integrations/enrichers/rn_probe.h"

#include <fmt/format.h>

#include <unordered_map>

#include "js/json.h"
#include "js/number.h"
#include "task/mutex.h"

namespace kst::integrations {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDialTimeout{800};

// Keyed by the runtime's WebSocket address.
std::unordered_map<std::string, std::shared_ptr<lib::Session>>& Sessions()
    REQUIRES(ReactNativeMutex()) {
  static auto* sessions =
      new std::unordered_map<std::string, std::shared_ptr<lib::Session>>;
  return *sessions;
}

void Forget(const std::string& ws, const std::shared_ptr<lib::Session>& s) {
  task::MutexLock lock(&ReactNativeMutex());
  auto it = Sessions().find(ws);
  // Another thread may have stored a fresh connection meanwhile.
  if (it != Sessions().end() && it->second == s) {
    Sessions().erase(it);
  }
}

}  // namespace

// Boxes come from the view's public instance (the new architecture's
// element API), else from Fabric's UI manager; a view without a box is
// not on screen. Boxes are relative to the app's root view, whose place
// below the status bar is found from the anchor: the view of the anchor's
// size nearest to it (a list holds several) tells the offset.
const std::string_view kRNProbe = R"(function (x, y, collect, anchor) {
  var hook = globalThis.__REACT_DEVTOOLS_GLOBAL_HOOK__;
  if (!hook || typeof hook.getFiberRoots !== 'function') {
    return { error: 'no React DevTools hook (not a dev build?)' };
  }
  var boxOf = function (node) {
    try {
      var pub = node.canonical && node.canonical.publicInstance;
      if (pub && typeof pub.getBoundingClientRect === 'function') {
        var r = pub.getBoundingClientRect();
        return { x: r.x, y: r.y, w: r.width, h: r.height };
      }
      var ui = globalThis.nativeFabricUIManager;
      if (ui && typeof ui.getBoundingClientRect === 'function') {
        var a = ui.getBoundingClientRect(node.node, true);
        if (a) return { x: a[0], y: a[1], w: a[2], h: a[3] };
      }
    } catch (e) {}
    return null;
  };
  var nameOf = function (t) {
    if (!t || typeof t === 'string') return null;
    return t.displayName || t.name ||
      (t.render && (t.render.displayName || t.render.name)) || null;
  };
  var ids = [];
  var rs = hook.renderers;
  if (rs && typeof rs.forEach === 'function' && typeof rs.keys === 'function') {
    rs.forEach(function (_, id) { ids.push(id); });
  } else if (rs) {
    Object.keys(rs).forEach(function (id) { ids.push(Number(id)); });
  }
  var hosts = [];
  ids.forEach(function (id) {
    var roots = hook.getFiberRoots(id);
    if (!roots || typeof roots.forEach !== 'function') return;
    roots.forEach(function (root) {
      var stack = root && root.current ? [root.current] : [];
      while (stack.length) {
        var f = stack.pop();
        if (f.tag === 5 && f.stateNode) {
          var b = boxOf(f.stateNode);
          if (b && b.w > 0 && b.h > 0) hosts.push({ fiber: f, box: b });
        }
        if (f.sibling) stack.push(f.sibling);
        if (f.child) stack.push(f.child);
      }
    });
  });
  var dx = 0, dy = 0, anchored = null;
  if (anchor) {
    var sb = anchor.sb || 0, best = Infinity, bx = 0, by = 0;
    hosts.forEach(function (h) {
      if (Math.abs(h.box.w - anchor.w) > 1.5 || Math.abs(h.box.h - anchor.h) > 1.5) return;
      var ox = anchor.x - h.box.x, oy = anchor.y - h.box.y;
      var d = Math.abs(ox) + Math.min(Math.abs(oy), Math.abs(oy - sb));
      if (d < best) { best = d; bx = ox; by = oy; }
    });
    if (best <= 4) { dx = bx; dy = by; } else { dx = 0; dy = sb; }
    anchored = best <= 4;
  }
  var px = x - dx, py = y - dy, hit = null, area = Infinity;
  hosts.forEach(function (h) {
    var b = h.box;
    if (px < b.x || py < b.y || px >= b.x + b.w || py >= b.y + b.h) return;
    if (b.w * b.h <= area) { area = b.w * b.h; hit = h; }
  });
  if (!hit) return { error: 'nothing at the point' };
  var view = hit.fiber;
  var components = [];
  for (var p = view.return, n = 0; p && components.length < 8 && n < 10000; p = p.return, n++) {
    var nm = nameOf(p.type);
    if (nm && components.indexOf(nm) < 0) components.push(nm);
  }
  var props = view.memoizedProps || {};
  var text = null, ch = props.children;
  if (typeof ch === 'string') {
    text = ch;
  } else if (Array.isArray(ch)) {
    text = ch.filter(function (c) { return typeof c === 'string' || typeof c === 'number'; }).join('');
  }
  if (!text) text = null;
  var simple = function (mp) {
    var out = {};
    if (!mp || typeof mp !== 'object') return out;
    var kept = 0;
    Object.keys(mp).forEach(function (k) {
      if (kept >= 6 || k === 'children' || k === 'style') return;
      var v = mp[k];
      if (typeof v === 'string') {
        out[k] = v.length > 60 ? v.slice(0, 59) + '\u2026' : v;
      } else if (typeof v === 'number' || typeof v === 'boolean') {
        out[k] = v;
      } else {
        return;
      }
      kept++;
    });
    return out;
  };
  var owners = [];
  for (var o = view._debugOwner || view.return, m = 0; o && owners.length < 8 && m < 10000;
       o = o._debugOwner || o.return, m++) {
    var t = o.type;
    if (typeof t === 'function' || (t && t.render)) {
      owners.push({ component: nameOf(t), props: simple(o.memoizedProps) });
    }
  }
  var parentProps = (view.return && view.return.memoizedProps) || {};
  var testID = props.testID || parentProps.testID || null;
  var sources = [];
  try { sources = collect(view, 8) || []; } catch (e) { sources = []; }
  return {
    anchored: anchored, owners: owners,
    host: typeof view.type === 'string' ? view.type : nameOf(view.type),
    text: text, testID: testID,
    rect: { x: hit.box.x + dx, y: hit.box.y + dy, w: hit.box.w, h: hit.box.h },
    components: components, sources: sources
  };
})";

task::Mutex& ReactNativeMutex() {
  static auto* mu = new task::Mutex;
  return *mu;
}

Result<std::shared_ptr<lib::Session>> DebuggerSession(const std::string& ws,
                                                      int port) {
  {
    task::MutexLock lock(&ReactNativeMutex());
    if (auto it = Sessions().find(ws); it != Sessions().end()) {
      return it->second;
    }
  }
  // Dialled without the lock; two threads that miss at once both dial and
  // the later one is kept.
  Result<std::unique_ptr<lib::Session>> dialled = lib::Session::Dial(
      ws, fmt::format("http://127.0.0.1:{}", port), kDialTimeout, false, "cdp");
  if (!dialled) return Fail(std::move(dialled).error());
  std::shared_ptr<lib::Session> s = std::move(*dialled);
  task::MutexLock lock(&ReactNativeMutex());
  Sessions()[ws] = s;
  return s;
}

std::shared_ptr<lib::Session> KeptDebuggerSession(const std::string& ws) {
  task::MutexLock lock(&ReactNativeMutex());
  auto it = Sessions().find(ws);
  return it == Sessions().end() ? nullptr : it->second;
}

std::optional<RNProbed> ProbeOn(const RNTarget& target, double x, double y,
                                const std::optional<Anchor>& anchor,
                                std::string_view collect,
                                std::chrono::milliseconds timeout) {
  Result<std::shared_ptr<lib::Session>> session =
      DebuggerSession(target.ws, target.port);
  if (!session) return std::nullopt;
  const std::string expression =
      fmt::format("({})({}, {}, {}, {})", kRNProbe, js::NumberString(x),
                  js::NumberString(y), collect,
                  anchor ? js::Stringify(bridge::Encode(*anchor)) : "null");
  Result<std::string> answer =
      lib::Evaluate(**session, expression, timeout, false);
  // The dropped connection closes once its last user lets it go.
  if (!answer) {
    Forget(target.ws, *session);
    return std::nullopt;
  }
  Result<js::Value> v = js::Parse(*answer);
  if (!v || v->IsNull() || v->IsUndefined()) return std::nullopt;
  RNProbed probed;
  if (!bridge::Decode(*v, probed).empty()) return std::nullopt;
  return probed;
}

std::optional<std::pair<RNTarget, RNProbed>> BestProbe(
    const std::vector<RNTarget>& targets, const std::optional<Anchor>& anchor,
    std::string_view collect, bool strict, double x, double y) {
  std::optional<std::pair<RNTarget, RNProbed>> first;
  for (const RNTarget& t : targets) {
    std::optional<RNProbed> p = ProbeOn(t, x, y, anchor, collect);
    if (!p || !p->error.empty()) continue;
    if (!anchor || p->anchored.value_or(false)) {
      return std::pair{t, std::move(*p)};
    }
    if (!first) first.emplace(t, std::move(*p));
  }
  if (strict) return std::nullopt;
  return first;
}

}  // namespace kst::integrations
