/*
 * Finds the Flutter widget under a picked or hovered point by evaluating Dart code inside the
 * running app over its VM service. A pick runs from FlutterConnect through FlutterResolve, which
 * tries the candidate services in turn, to FlutterDescribe, whose context feeds FlutterFormat and
 * HeadOf; FlutterSpec binds these steps to one FlutterEnv. Hovering takes a separate path,
 * FlutterRefineHover, which reuses a kept session per service where a pick dials a new one. Both
 * paths share the sleep marks in TheFlutterCaches, whose mutex is held for map access and not
 * across service calls or file reads.
 */
#include "integrations/enrichers/flutter.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/regular_file.h"
#include "integrations/enrichers/flutter_caches.h"
#include "integrations/lib/sources/url_ref.h"
#include "integrations/lib/text.h"
#include "integrations/lib/vmservice.h"
#include "js/json.h"
#include "js/number.h"
#include "js/strings.h"
#include "js/value.h"
#include "paths/paths.h"
#include "task/mutex.h"

namespace kst::integrations {
namespace {

using std::chrono::milliseconds;
using Clock = FlutterEnv::Clock;

constexpr milliseconds kDial{800};
constexpr milliseconds kIsolateAway{800};
constexpr milliseconds kIsolateDesktop{1500};
constexpr milliseconds kEvaluate{3500};
constexpr milliseconds kHoverIsolate{800};
constexpr milliseconds kHoverEvaluate{1500};
constexpr milliseconds kAwakeProbe{400};
constexpr std::chrono::seconds kSleep{3};
// The title bar above a macOS window's content.
constexpr double kTitleBar = 28;
constexpr size_t kMaxInside = 6;
// Counted from lib itself at depth 0, so a folder eight levels below lib is still read and a ninth
// is not.
constexpr int kClassDepth = 8;
constexpr int64_t kDartFileCap = 8 << 20;

// Both expressions share these helpers. The app's own code is whatever
// was not made inside Flutter itself or a package from the pub cache.
constexpr std::string_view kPrelude = R"(
  final binding = WidgetsBinding.instance;
  final view = binding.platformDispatcher.implicitView!;
  final double dpr = view.devicePixelRatio;
  final double s = {{S}};
  final Offset g = Offset({{X}} / s, {{Y}} / s);
  bool own(Widget w) {
    final loc = _getCreationLocation(w);
    if (loc == null) return false;
    final String f = loc.file;
    return f.isNotEmpty && !f.contains('/packages/flutter/') &&
        !f.contains('/.pub-cache/') && !f.contains('/flutter/bin/cache/');
  }
  bool isText(Widget w) => w.runtimeType.toString() == 'Text';
  String? textOf(Widget w) => isText(w) ? (w as dynamic).data as String? : null;
  RenderObject deepest(RenderObject root) {
    RenderObject best = root;
    void walk(RenderObject o) {
      o.visitChildren((RenderObject c) {
        if (c is RenderBox) {
          if (c.hasSize && c.attached && c.size.contains(c.globalToLocal(g))) {
            best = c;
            walk(c);
          }
        } else {
          walk(c);
        }
      });
    }
    walk(root);
    return best;
  }
  final HitTestResult result = HitTestResult();
  binding.hitTestInView(result, g, view.viewId);
)";

// Stops at the first hit entry whose deepest render object has a DebugCreator, then climbs from
// that element to its ancestors. Widgets that pass own() enter the chain, innermost first. The
// caps bound the work inside the app: 24 chain entries, 600 elements climbed, and for each text
// search 4 texts or 401 elements. Texts are gathered for the first 8 entries, since each search
// walks a whole subtree. The JSON keys must match the names in FlutterResult::Fields and
// FlutterWidget::Fields.
constexpr std::string_view kHitTestBody = R"(
  List<String> textsIn(Element e) {
    final out = <String>[];
    int seen = 0;
    void visit(Element x) {
      if (out.length >= 4 || seen >= 401) return;
      seen++;
      final String? t = textOf(x.widget);
      if (t != null && t.isNotEmpty) out.add(t);
      x.visitChildren(visit);
    }
    visit(e);
    return out;
  }
  String? render;
  final chain = <Map<String, Object?>>[];
  for (final HitTestEntry entry in result.path) {
    final Object t = entry.target;
    if (t is! RenderObject) continue;
    final RenderObject box = deepest(t);
    final Object? creator = box.debugCreator;
    if (creator is! DebugCreator) continue;
    render = box.runtimeType.toString();
    int seen = 0;
    void add(Element e) {
      seen++;
      final Widget w = e.widget;
      if (!own(w)) return;
      final loc = _getCreationLocation(w)!;
      chain.add(<String, Object?>{
        'widget': w.runtimeType.toString(),
        'file': loc.file,
        'line': loc.line,
        'column': loc.column,
        'text': textOf(w),
        'key': w.key?.toString(),
        'texts': chain.length < 8 ? textsIn(e) : null,
      });
    }
    add(creator.element);
    creator.element.visitAncestorElements((Element a) {
      if (chain.length >= 24 || seen >= 600) return false;
      add(a);
      return true;
    });
    break;
  }
  return jsonEncode(<String, Object?>{
    'dpr': dpr,
    'state': binding.lifecycleState?.name,
    'render': render,
    'chain': chain,
  });
)";

// Takes the nearest element that passes own(), starting with the hit one, and answers its box in
// logical pixels. When there is no such element, or it has no laid-out box, the answer holds just
// dpr; the missing x and y then tell FlutterRefineHover to go on to the next candidate.
constexpr std::string_view kHoverBody = R"(
  for (final HitTestEntry entry in result.path) {
    final Object t = entry.target;
    if (t is! RenderObject) continue;
    final Object? creator = deepest(t).debugCreator;
    if (creator is! DebugCreator) continue;
    Element? hit = own(creator.element.widget) ? creator.element : null;
    if (hit == null) {
      creator.element.visitAncestorElements((Element a) {
        if (!own(a.widget)) return true;
        hit = a;
        return false;
      });
    }
    if (hit == null) return jsonEncode(<String, Object?>{'dpr': dpr});
    final RenderObject? ro = hit!.renderObject;
    if (ro is! RenderBox || !ro.hasSize) {
      return jsonEncode(<String, Object?>{'dpr': dpr});
    }
    final Offset o = ro.localToGlobal(Offset.zero);
    final Widget w = hit!.widget;
    return jsonEncode(<String, Object?>{
      'dpr': dpr,
      'x': o.dx,
      'y': o.dy,
      'w': ro.size.width,
      'h': ro.size.height,
      'widget': w.runtimeType.toString(),
      'text': textOf(w),
    });
  }
  return jsonEncode(<String, Object?>{'dpr': dpr});
)";

// An app in the background answers only its lifecycle state.
constexpr std::string_view kHoverAsleep = R"(
  final state = WidgetsBinding.instance.lifecycleState;
  if (state != null && state.name != 'resumed') {
    return jsonEncode(<String, Object?>{'state': state.name});
  })";

// Puts the point and the divisor into the Dart text. For "px" the divisor is the Dart local dpr,
// which the prelude must therefore declare before s: x = 540 on a view with dpr 3 becomes 540 / 3
// = 180 logical pixels. Any other scale divides by 1.0 and leaves the point as it is.
std::string Fill(std::string text, double x, double y, std::string_view scale) {
  lib::ReplaceAll(text, "{{X}}", js::NumberString(x));
  lib::ReplaceAll(text, "{{Y}}", js::NumberString(y));
  lib::ReplaceAll(text, "{{S}}", scale == "px" ? "dpr" : "1.0");
  return text;
}

// The hover expression's answer.
struct HoverAnswer {
  // Set when the app answered from the kHoverAsleep check, so its mere presence means the app is
  // not resumed.
  std::optional<std::string> state;
  double dpr = 0;
  // Optional so that an answer without a box differs from a box at the origin.
  std::optional<double> x, y;
  double w = 0, h = 0;
  std::string widget;
  std::optional<std::string> text;
  static auto Fields() {
    return std::tuple{bridge::Field("state", &HoverAnswer::state),
                      bridge::Field("dpr", &HoverAnswer::dpr),
                      bridge::Field("x", &HoverAnswer::x),
                      bridge::Field("y", &HoverAnswer::y),
                      bridge::Field("w", &HoverAnswer::w),
                      bridge::Field("h", &HoverAnswer::h),
                      bridge::Field("widget", &HoverAnswer::widget),
                      bridge::Field("text", &HoverAnswer::text)};
  }
};

// `text` (JSON) read into `out`; false when it does not read.
template <class T>
bool ReadJSON(const std::string& text, T& out) {
  Result<js::Value> v = js::Parse(text);
  return v && bridge::Decode(*v, out).empty();
}

// The sleep mark of `u`: until then the app at u is not asked.
bool MarkedAsleep(const std::string& u, const FlutterEnv& env) {
  FlutterCaches& c = TheFlutterCaches();
  task::MutexLock lock(&c.mu);
  auto it = c.asleep_until.find(u);
  // An expired mark stays in the map and simply loses this comparison; the next MarkAsleep
  // overwrites it.
  return it != c.asleep_until.end() && it->second > env.now();
}

// Starts a fresh three-second mark, replacing an earlier one. It locks the cache mutex itself, so
// callers reach it with that mutex released.
void MarkAsleep(const std::string& u, const FlutterEnv& env) {
  FlutterCaches& c = TheFlutterCaches();
  const Clock::time_point until = env.now() + kSleep;
  task::MutexLock lock(&c.mu);
  c.asleep_until[u] = until;
}

// Whether the app behind `u` answers at once. A failed probe keeps it
// from being asked for a while, so a paused app costs one wait, not one
// per hover.
bool Awake(lib::Session& session, const lib::Isolate& isolate,
           const std::string& u, const FlutterEnv& env) {
  // Checked before the call, so a marked app costs no probe time.
  if (MarkedAsleep(u, env)) return false;
  // What the reply says does not matter, just that one arrives within 400 ms.
  if (session.Call("getIsolate", js::NewObject("isolateId", isolate.id),
                   kAwakeProbe)) {
    return true;
  }
  MarkAsleep(u, env);
  return false;
}

// The first non-empty of name, text and identifier. The result can be empty, in which case
// FlutterDescribe leaves the label unset.
std::string PickLabel(const PickData& pick) {
  if (!pick.name.empty()) return pick.name;
  if (!pick.text.empty()) return pick.text;
  return pick.identifier;
}

// The names declared in the Dart file at `path`, through the cache.
std::vector<std::string> ClassesIn(const std::string& path,
                                   const FileStamp& stamp) {
  // Built once and kept for the life of the process, so no destructor runs at exit. With (?m) the
  // ^ matches at each line start, so "abstract class Cart" on its own line yields "Cart".
  static const auto* re = new RE2(
      R"((?m)^\s*(?:abstract\s+|final\s+|base\s+|sealed\s+)*class\s+(\w+))");
  FlutterCaches& c = TheFlutterCaches();
  {
    // This block ends before the file is read, so slow disk access does not hold up other users of
    // the caches. Two threads may then parse the same file, and the later store wins.
    task::MutexLock lock(&c.mu);
    if (auto it = c.class_files.find(path);
        it != c.class_files.end() && it->second.stamp == stamp) {
      return it->second.names;
    }
  }
  // A failed read is not cached, so the next call tries the file again.
  Result<std::string> text = ReadRegularFile(path, kDartFileCap);
  if (!text) return {};
  std::vector<std::string> names;
  // A view into text that FindAndConsume moves past each match; text has to outlive the loop.
  re2::StringPiece rest(text->data(), text->size());
  std::string name;
  while (RE2::FindAndConsume(&rest, *re, &name)) names.push_back(name);
  task::MutexLock lock(&c.mu);
  // The stamp was taken by the caller before the read. If the file changes in between, the older
  // stamp is stored, and a later call that sees a new stamp reads the file again.
  c.class_files[path] = {stamp, names};
  return names;
}

// Adds the class names below dir to out. A folder that cannot be opened adds nothing, and names
// found before a listing error are kept.
void CollectClasses(const std::filesystem::path& dir, int depth,
                    std::set<std::string>& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path& p = it->path();
    struct stat st;
    // stat follows symbolic links, so linked folders are walked too; the depth limit is what ends
    // a link cycle. Entries that cannot be examined are skipped.
    if (stat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth < kClassDepth) CollectClasses(p, depth + 1, out);
      continue;
    }
    if (!p.filename().string().ends_with(".dart")) continue;
    // ClassesIn returns its own copy of the names, so moving the strings out leaves the cache
    // intact.
    for (std::string& n : ClassesIn(p.string(), StampOf(st)))
      out.insert(std::move(n));
  }
}

// The hover session of `u`: the kept one, or a new one kept from now on.
Result<std::shared_ptr<FlutterSession>> HoverSession(const std::string& u) {
  FlutterCaches& c = TheFlutterCaches();
  {
    task::MutexLock lock(&c.mu);
    if (auto it = c.hover_sessions.find(u); it != c.hover_sessions.end()) {
      // The shared pointer keeps the session alive for this caller even if another thread drops it
      // from the map meanwhile.
      return it->second;
    }
  }
  // Dialing and finding the isolate happen without the lock, because they can take up to 800 ms
  // each. Two callers may thus both open a session for u.
  Result<std::unique_ptr<lib::Session>> s = lib::VMSession(u, kDial);
  if (!s) return Fail(std::move(s).error());
  Result<std::optional<lib::Isolate>> isolate =
      lib::FlutterIsolate(**s, kHoverIsolate);
  if (!isolate) return Fail(std::move(isolate).error());
  if (!*isolate) return Fail("no Flutter isolate");
  auto kept = std::make_shared<FlutterSession>(
      FlutterSession{std::move(*s), std::move(**isolate)});
  // Declared before the lock so that it is destroyed after the lock is released: if this was the
  // last reference, the old session is torn down outside the mutex.
  std::shared_ptr<FlutterSession> replaced;
  task::MutexLock lock(&c.mu);
  replaced = std::exchange(c.hover_sessions[u], kept);
  return kept;
}

// Forgets the session of u, if there is one, and marks u asleep. It is also called when no session
// could be opened, and then just the mark takes effect.
void DropHoverSession(const std::string& u, const FlutterEnv& env) {
  FlutterCaches& c = TheFlutterCaches();
  // Outlives the locked block below, so the session is not torn down while the mutex is held.
  std::shared_ptr<FlutterSession> dropped;
  {
    task::MutexLock lock(&c.mu);
    if (auto it = c.hover_sessions.find(u); it != c.hover_sessions.end()) {
      dropped = std::move(it->second);
      c.hover_sessions.erase(it);
    }
  }
  MarkAsleep(u, env);
}

// One try at the development service `u`: the result of the hit test, or
// none when anything on the way fails.
std::optional<FlutterResult> Try(const std::string& u,
                                 const FlutterCandidate& cand,
                                 const FlutterResult& start, lib::Point point,
                                 std::string_view unit, bool away,
                                 const FlutterEnv& env) {
  // A pick uses its own session, which ends when this function returns, and leaves the kept hover
  // session alone.
  Result<std::unique_ptr<lib::Session>> s = lib::VMSession(u, kDial);
  if (!s) return std::nullopt;
  lib::Session& session = **s;
  Result<std::optional<lib::Isolate>> isolate =
      lib::FlutterIsolate(session, away ? kIsolateAway : kIsolateDesktop);
  if (!isolate || !*isolate) return std::nullopt;
  // Desktop apps skip the probe. For the others a sleep mark left by hovering also rules out the
  // pick until it expires.
  if (away && !Awake(session, **isolate, u, env)) return std::nullopt;
  // Rounds halves upward: 10.5 becomes 11 and -10.5 becomes -10. Hovering passes its point
  // unrounded.
  const double x = std::floor(point.x + 0.5);
  const double y = std::floor(point.y + 0.5);
  Result<std::string> answer =
      lib::EvaluateIn(session, **isolate, kWidgetInspectorLibrary,
                      HitTestExpression(x, y, unit), kEvaluate);
  if (!answer) return std::nullopt;
  // Work on a copy, so that a failed try leaves start unchanged for the next candidate.
  FlutterResult r = start;
  if (!ReadJSON(*answer, r)) return std::nullopt;
  // A missing state is accepted; a reported one must be "resumed", on the desktop as well.
  if (r.state && *r.state != "resumed") return std::nullopt;
  // Away from the desktop an empty chain rejects this candidate, so the next one gets its turn. On
  // macOS it still counts as an answer, and FlutterDescribe gives a search hint instead of a
  // widget.
  if (away && r.chain.empty()) return std::nullopt;
  // The candidate's own project replaces the one FlutterConnect found, which may belong to another
  // run.
  if (!cand.project.empty()) r.project = cand.project;
  r.app = cand.dds.app;
  r.device = cand.dds.device;
  r.uri = u;
  return r;
}

// Maps the point into the app's coordinates and returns the first successful Try. Failure is not
// an error here: the result comes back with why or background set, or with an empty chain.
FlutterResult FlutterResolve(const FlutterHandle& h, const Target& target,
                             const Ctx& ctx, const FlutterEnv& env) {
  FlutterResult r;
  r.project = h.project;
  r.mode = h.mode;
  const bool away = target.surface != "macos";
  const std::vector<FlutterCandidate> candidates =
      CandidatesFor(ctx.app, target, env);
  if (candidates.empty() || !target.point) {
    // Having no candidate outranks having no point when both hold.
    r.why = candidates.empty() ? "no-vm-service" : "no-point";
    // Steps aside unless the executable path itself shows a Flutter build; in that case the result
    // stays and can still carry a label and a hint.
    r.background = away && !ParseFlutterBuild(ctx.app.exe);
    return r;
  }
  std::optional<lib::Point> point;
  std::string_view unit = "pt";
  if (target.surface == "android") {
    point = target.point;
    unit = "px";
  } else if (target.surface == "ios-simulator") {
    point = target.point;
  } else if (target.surface == "macos" && ctx.app.window_rect) {
    // Turns a screen point into one relative to the content below the title bar. For a window at
    // (100, 150), the point (500, 400) becomes (400, 400 - 150 - 28) = (400, 222).
    point = lib::Point{target.point->x - ctx.app.window_rect->x,
                       target.point->y - ctx.app.window_rect->y - kTitleBar};
  }
  // Reached on macOS when the window rectangle is unknown, or on a surface not handled above.
  if (!point) {
    r.why = "unmapped";
    return r;
  }
  for (const FlutterCandidate& c : candidates) {
    const std::string u = CachedDDS(c.dds.vm_service, env);
    if (u.empty()) continue;
    if (std::optional<FlutterResult> found =
            Try(u, c, r, *point, unit, away, env)) {
      return *found;
    }
  }
  // No candidate answered. Off the desktop the reader steps aside; on macOS the result goes on
  // with an empty chain and no why.
  r.background = away;
  return r;
}

std::optional<FlutterContext> FlutterDescribe(const FlutterResult& r,
                                              const Ctx& ctx) {
  // This is how the reader declines: FlutterResolve returns a result in either case, and the
  // background flag turns it into no context here.
  if (r.background) return std::nullopt;
  const std::string project = r.project.value_or("");
  std::vector<FlutterWidget> chain;
  for (const FlutterWidget& w : r.chain) {
    FlutterWidget c;
    c.widget = w.widget;
    c.line = w.line;
    if (w.text && !w.text->empty()) c.text = w.text;
    if (w.key && !w.key->empty()) c.key = w.key;
    // Filled in even when the app sent null, because the search for contains below dereferences
    // texts without a check.
    c.texts = w.texts.value_or(std::vector<std::string>());
    c.file = RelTo(w.file, project);
    chain.push_back(std::move(c));
  }
  FlutterContext c;
  c.project = r.project;
  c.mode = r.mode;
  c.device = r.device;
  c.app_id = r.app;
  if (std::string label = PickLabel(ctx.app.data); !label.empty())
    c.label = label;
  if (!r.why.empty()) c.why = r.why;
  if (!chain.empty()) c.widget = chain.front();
  // Takes the texts of the nearest widget that shows at least two. If the hit Text holds just
  // "Buy" and the Row around it holds "Buy" and "$5", contains becomes those two.
  for (const FlutterWidget& w : chain) {
    if (w.texts->size() > 1) {
      c.contains = *w.texts;
      break;
    }
  }
  // With no project, or no classes found, the set is empty and the class filter below is switched
  // off, so widgets are not dropped for lack of a list.
  const std::set<std::string> classes =
      ProjectClasses(project).value_or(std::set<std::string>());
  // Starts at 1 because entry 0 is already c.widget. The limit counts the entries kept, not those
  // looked at.
  for (size_t i = 1; i < chain.size() && c.inside.size() < kMaxInside; ++i) {
    const FlutterWidget& w = chain[i];
    if (!classes.empty() && !classes.contains(w.widget)) continue;
    // Of several enclosing widgets with the same type name, the innermost is kept.
    if (std::ranges::any_of(c.inside, [&](const FlutterWidget& in) {
          return in.widget == w.widget;
        })) {
      continue;
    }
    c.inside.push_back(w);
  }
  // Without a widget, a search hint takes its place. With a known project and the label "Buy" it
  // begins: search lib/ for the widget showing "Buy".
  if (!c.widget) {
    std::string hint = "search ";
    hint += project.empty() ? "the Dart code" : "lib/";
    hint += " for the widget";
    if (c.label) {
      hint += " showing " + lib::Quote(js::Slice(*c.label, 0, 60)) +
              " (its Text, Key or Semantics label)";
    } else {
      hint += " at this spot";
    }
    c.hint = std::move(hint);
  }
  return c;
}

// The name is the widget's own text or, failing that, the contained texts joined by spaces, such
// as "Buy $5". With neither it stays unset, and without a widget there is no head.
std::optional<Head> HeadOf(const FlutterContext& c) {
  if (!c.widget) return std::nullopt;
  Head h;
  h.tag = c.widget->widget;
  if (c.widget->text && !c.widget->text->empty()) {
    h.name = c.widget->text;
  } else if (c.contains && !c.contains->empty()) {
    std::string joined;
    for (const std::string& t : *c.contains) {
      if (!joined.empty()) joined += " ";
      joined += t;
    }
    h.name = std::move(joined);
  }
  return h;
}

bool Matches(const App& app, const FlutterEnv&) {
  for (const std::string& f : app.frameworks) {
    if (f == "FlutterMacOS.framework" || f == "Flutter.framework") return true;
  }
  // Looks just at processes already listed on the app; unlike FlutterConnect, it does not fetch a
  // process list.
  return app.procs && !FlutterRuns(*app.procs).empty();
}

// Prefers the executable path, which gives both project and mode. Otherwise the project is the
// working directory of the first Flutter run whose directory can be read, and mode keeps its
// default "debug". The handle may end up without a project.
FlutterHandle FlutterConnect(const App& app, const FlutterEnv& env) {
  FlutterHandle h;
  if (std::optional<FlutterBuild> b = ParseFlutterBuild(app.exe)) {
    h.project = b->project;
    h.mode = b->mode;
    return h;
  }
  const std::vector<lib::Proc> procs =
      app.procs ? *app.procs : env.process_list();
  for (const lib::Proc& run : FlutterRuns(procs)) {
    std::string cwd = env.cwd_of(run.pid);
    if (!cwd.empty()) {
      h.project = std::move(cwd);
      break;
    }
  }
  return h;
}

}  // namespace

// The body is wrapped in a closure that is called at once, since the service evaluates one
// expression and the body is a series of statements.
std::string HitTestExpression(double x, double y, std::string_view scale) {
  return Fill(
      "(() {" + std::string(kPrelude) + std::string(kHitTestBody) + "})()", x,
      y, scale);
}

// The lifecycle check comes first, so a background app returns before the prelude runs its hit
// test.
std::string HoverExpression(double x, double y, std::string_view scale) {
  return Fill("(() {" + std::string(kHoverAsleep) + std::string(kPrelude) +
                  std::string(kHoverBody) + "})()",
              x, y, scale);
}

// An empty project gives no set, while a project whose lib folder is missing or unreadable gives
// an empty one.
std::optional<std::set<std::string>> ProjectClasses(std::string_view project) {
  if (project.empty()) return std::nullopt;
  std::set<std::string> names;
  CollectClasses(std::filesystem::path(project) / "lib", 0, names);
  return names;
}

std::string RelTo(std::string_view file, std::string_view project) {
  std::string path =
      file.starts_with("file:") ? lib::FileURLToPath(file) : std::string(file);
  if (!project.empty()) {
    // The slash keeps sibling folders apart: project /w/shop matches /w/shop/lib/main.dart, giving
    // lib/main.dart, but not /w/shop2/lib/main.dart.
    const std::string prefix = std::string(project) + "/";
    if (path.starts_with(prefix)) return path.substr(prefix.size());
  }
  return lib::Tilde(path);
}

// Goes through the candidates until one yields a box with a positive size. A failed dial, isolate
// lookup, evaluation or decode drops the session and marks the service asleep; an app that says it
// is in the background keeps its session.
std::optional<Hover> FlutterRefineHover(const App& app, const Target& target,
                                        const FlutterEnv& env) {
  if (target.surface != "android" && target.surface != "ios-simulator") {
    return std::nullopt;
  }
  if (!target.point || !target.to_screen) return std::nullopt;
  const bool android = target.surface == "android";
  const std::string front = target.front.value_or("");
  FlutterCaches& caches = TheFlutterCaches();
  for (const FlutterCandidate& c : CandidatesFor(app, target, env)) {
    const std::string u = CachedDDS(c.dds.vm_service, env);
    if (u.empty()) continue;
    // While the same app is in front as when u last reported itself in the background, u is passed
    // over without a call. With no known front app this memory is neither used nor written.
    if (!front.empty()) {
      task::MutexLock lock(&caches.mu);
      auto it = caches.background.find(u);
      if (it != caches.background.end() && it->second == front) continue;
    }
    Result<std::shared_ptr<FlutterSession>> kept = HoverSession(u);
    if (!kept) {
      DropHoverSession(u, env);
      continue;
    }
    FlutterSession& fs = **kept;
    // A sleeping app is passed over; its session stays for when it wakes.
    if (!Awake(*fs.session, fs.isolate, u, env)) continue;
    Result<std::string> text =
        lib::EvaluateIn(*fs.session, fs.isolate, kWidgetInspectorLibrary,
                        HoverExpression(target.point->x, target.point->y,
                                        android ? "px" : "pt"),
                        kHoverEvaluate);
    HoverAnswer a;
    if (!text || !ReadJSON(*text, a)) {
      DropHoverSession(u, env);
      continue;
    }
    if (a.state) {
      if (!front.empty()) {
        task::MutexLock lock(&caches.mu);
        caches.background[u] = front;
      }
      continue;
    }
    {
      // The app answered as resumed, so an earlier background note no longer holds.
      task::MutexLock lock(&caches.mu);
      caches.background.erase(u);
    }
    // Written as !(w > 0) so that NaN is rejected along with zero and negative sizes.
    if (!a.x || !a.y || !(a.w > 0) || !(a.h > 0)) continue;
    // The app answers in logical pixels, but Android points are physical, so the box is scaled
    // back. With dpr 3, a box at (20, 100) sized 120 by 30 becomes the corners (60, 300) and (420,
    // 390). A dpr of 0 counts as 1.
    const double f = android ? (a.dpr == 0 ? 1 : a.dpr) : 1;
    Hover hover;
    hover.rect = target.to_screen(
        lib::Box{f * *a.x, f * *a.y, f * (*a.x + a.w), f * (*a.y + a.h)});
    hover.role = a.widget;
    hover.name = a.text;
    return hover;
  }
  return std::nullopt;
}

// The lambdas capture env by value, so the returned spec does not depend on the argument's
// lifetime.
EnricherSpec<FlutterHandle, FlutterResult, FlutterContext> FlutterSpec(
    FlutterEnv env) {
  EnricherSpec<FlutterHandle, FlutterResult, FlutterContext> spec;
  spec.id = "flutter";
  spec.name = "Flutter";
  spec.tier = "debug-protocol";
  spec.surfaces = {"android", "ios-simulator", "macos"};
  spec.timeouts = {milliseconds(2000), milliseconds(4500)};
  spec.matches = [env](const App& app, const Target&) {
    return Matches(app, env);
  };
  spec.connect = [env](const App& app, const Ctx&)
      -> std::pair<std::optional<FlutterHandle>, std::string> {
    return {FlutterConnect(app, env), ""};
  };
  spec.resolve = [env](const FlutterHandle& h, const Target& target,
                       const Ctx& ctx) -> Result<std::optional<FlutterResult>> {
    // Wrapped in a filled optional in all cases; stepping aside is left to the background flag and
    // FlutterDescribe.
    return std::optional<FlutterResult>(FlutterResolve(h, target, ctx, env));
  };
  spec.describe = FlutterDescribe;
  spec.format = FlutterFormat;
  spec.head = HeadOf;
  spec.refine_hover = [env](const App& app, const Target& target) {
    return FlutterRefineHover(app, target, env);
  };
  return spec;
}

// Puts the stack line first, then the widget with what it contains and what encloses it, and the
// hint last. Texts are cut to 80 characters for the widget and 40 for each contained one, which
// keeps the lines short.
std::vector<std::string> FlutterFormat(const FlutterContext& c) {
  std::vector<std::string> lines;
  std::string stack = "stack: Flutter";
  if (!c.mode.empty()) stack += " (" + c.mode + ")";
  if (c.widget) stack += ", widget read through its VM service";
  if (c.project && !c.project->empty()) {
    stack += std::string(lib::kSeparator) + "project " + lib::Tilde(*c.project);
  }
  lines.push_back(std::move(stack));
  if (c.widget) {
    const FlutterWidget& w = *c.widget;
    std::string line = "widget: " + w.widget;
    if (w.text && !w.text->empty()) {
      line += " " + lib::Quote(js::Slice(*w.text, 0, 80));
    }
    if (w.key && !w.key->empty()) line += "  key " + *w.key;
    line += "  in " + w.file + ":" + js::NumberString(w.line);
    lines.push_back(std::move(line));
    if (c.contains && !c.contains->empty()) {
      std::string contains = "contains:";
      for (const std::string& t : *c.contains) {
        contains += " " + lib::Quote(js::Slice(t, 0, 40));
      }
      lines.push_back(std::move(contains));
    }
    if (!c.inside.empty()) {
      std::string inside = "inside: ";
      for (size_t i = 0; i < c.inside.size(); ++i) {
        // The list runs outward, so the arrow points from each enclosing widget back to the one
        // nearer the hit.
        if (i > 0) inside += " \u2190 ";
        inside += c.inside[i].widget + " (" +
                  paths::LastElement(c.inside[i].file) + ":" +
                  js::NumberString(c.inside[i].line) + ")";
      }
      lines.push_back(std::move(inside));
    }
  } else if (c.why && *c.why == "no-vm-service") {
    lines.push_back(
        "widget: not read (no `flutter run` debug session for this app)");
  }
  if (c.hint && !c.hint->empty()) lines.push_back("hint: " + *c.hint);
  return lines;
}

Enricher FlutterEnricher() {
  return NewEnricher(FlutterSpec(FlutterEnv::Real()));
}

}  // namespace kst::integrations
