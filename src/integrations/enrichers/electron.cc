/*
 * Turns a point on the screen into text lines about the DOM element an Electron app draws there.
 * The connect step picks a route and records it in an ElectronHandle; resolve dials the debugger
 * on that route, runs a probe script and decodes its JSON answer; describe reshapes the result for
 * storage and format writes the lines. A DevTools port is preferred, then an inspector that is
 * already open, and a signal is the last resort, kept for development builds. What one step learns
 * reaches the next through its return value, while ElectronEnv supplies the time limits and the
 * access to processes.
 */
#include "integrations/enrichers/electron.h"

#include <re2/re2.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "integrations/enrichers/electron_probes.h"
#include "integrations/lib/cdp.h"
#include "integrations/lib/proc.h"
#include "integrations/lib/text.h"
#include "js/json.h"
#include "js/number.h"

namespace kst::integrations {
namespace {

using std::chrono::milliseconds;

// Connect returns this as its reason and ElectronHint compares against it, so both must use the
// one constant.
constexpr std::string_view kSignalRefused = "signal-refused";

// The string is allocated once and never freed, so the reference stays good even while other
// statics are destroyed at exit. Its text names port 9229, which is why OpenInspector builds a
// different message for another port.
const std::string& AnotherInspector() {
  static const auto* text = new std::string(
      "another process's inspector is on port 9229 (Node opens it there on "
      "SIGUSR1); close it to pick here");
  return *text;
}

// The text `s` as a whole positive integer, else 0.
int PortNumber(std::string_view s) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The pointer check rejects trailing text such as "9229x", and the error code covers empty text
  // and numbers too large for an int. Since 0 means "no port" to the callers, 0 and negative
  // numbers end up as 0 too.
  if (ec != std::errc() || ptr != s.data() + s.size() || v < 1) return 0;
  return v;
}

// The words are views into `text`, so its buffer must outlive the result.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    // isspace is undefined for negative values, so bytes above 127, as in a UTF-8 path, are cast
    // to unsigned char first.
    while (at < text.size() &&
           std::isspace(static_cast<unsigned char>(text[at])))
      ++at;
    size_t end = at;
    while (end < text.size() &&
           !std::isspace(static_cast<unsigned char>(text[end])))
      ++end;
    // After trailing white space `end` equals `at`, and no empty word is added.
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// Gives null when the dial fails; the reason goes to `why` only if the caller passed one.
std::unique_ptr<lib::Session> DialCdp(const std::string& url,
                                      milliseconds timeout,
                                      std::string* why = nullptr) {
  Result<std::unique_ptr<lib::Session>> s =
      lib::Session::Dial(url, "", timeout, false, "cdp");
  if (!s) {
    if (why != nullptr) *why = s.error().message();
    return nullptr;
  }
  return std::move(*s);
}

// `p` with ".", ".." and doubled slashes worked out, without a trailing
// slash.
std::string Clean(std::string_view p) {
  // lexically_normal keeps a final slash: "/w/app/." becomes "/w/app/", which the loop cuts to
  // "/w/app". The size check keeps the root "/" whole. The work is on the text alone, so symbolic
  // links are not followed.
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The probe's answer as an element; none for null or an answer that
// does not read.
std::optional<ProbedElement> ElementOf(const js::Value& v) {
  if (!v.IsObject()) return std::nullopt;
  ProbedElement el;
  bridge::Decode(v, el);
  return el;
}

// Whether `exe` lies inside `bundle`.
bool InBundle(std::string_view exe, std::string_view bundle) {
  // An unknown path counts as outside, so connect refuses to signal a process whose executable it
  // could not learn.
  if (bundle.empty() || exe.empty()) return false;
  const std::string clean = Clean(exe);
  const std::string root = Clean(bundle);
  // The slash test stops a sibling with the same beginning: for the bundle "/A/Dev.app",
  // "/A/Dev.app/Contents/x" passes, but "/A/Dev.apple/x" has an "l" where the slash must be.
  return clean.size() > root.size() && clean.starts_with(root) &&
         clean[root.size()] == '/';
}

// True means the signal was sent, not that an inspector opened; OpenInspector has to poll for
// that.
bool SendUsr1(long long pid) {
  if (pid <= 0) return false;
  return kill(static_cast<pid_t>(pid), SIGUSR1) == 0;
}

// Closes the main process's inspector again once the answer is out, so a
// signalled app is left as it was. Finds require as the probe does.
constexpr std::string_view kCloseInspector = R"((function () {
  var req = typeof require === 'function' ? require
    : (process.mainModule && typeof process.mainModule.require === 'function'
       ? process.mainModule.require.bind(process.mainModule) : null);
  setTimeout(function () { if (req) req('inspector').close(); }, 0);
  return true;
})())";

}  // namespace

const std::vector<int>& InspectorPorts() {
  static const auto* ports = [] {
    auto* p = new std::vector<int>;
    for (int port = 9229; port <= 9239; ++port) p->push_back(port);
    return p;
  }();
  return *ports;
}

// The limits, the signal port and the inspector ports keep the defaults of ElectronEnv.
ElectronEnv ElectronEnv::Real() {
  ElectronEnv env;
  env.signal = SendUsr1;
  env.exe_of = lib::PsExe;
  env.cwd_of = lib::CwdOf;
  return env;
}

// The order matters: the signs of a development run are tested before `asar` and `app_dir`, so an
// app that has either still counts as development when it was started as "electron .".
bool IsDev(const App& app) {
  // Needs an argument after the command: "electron ." and "/x/electron main.js" match, while
  // "electron" alone and "myelectron ." do not.
  static const auto* command = new RE2(R"((^|/)electron(\.app)?\s+\S)");
  if (app.bundle_id == "com.github.Electron") return true;
  if ((app.exe + " " + app.args).find("node_modules/electron/dist/") !=
      std::string::npos) {
    return true;
  }
  if (RE2::PartialMatch(app.args, *command)) return true;
  if (app.asar || app.app_dir) return false;
  // A bundle with neither `asar` nor `app_dir` counts as a development build; without a bundle
  // there is nothing to go by and the answer is no.
  return !app.bundle.empty();
}

DebugPorts ParseDebugPorts(std::string_view args) {
  static const auto* inspect = new RE2(
      R"((?:^|\s)--inspect(?:-brk)?(?:=(?:[\w.\[\]:-]*:)?(\d+))?(\s|$))");
  DebugPorts ports;
  ports.cdp = PortNumber(lib::ArgValue(args, "--remote-debugging-port"));
  std::string port;
  if (RE2::PartialMatch(args, *inspect, &port)) {
    ports.inspect = PortNumber(port);
    // A bare "--inspect" matches with an empty capture, which PortNumber reads as 0, so Node's
    // default port is filled in. Without the flag `inspect` stays 0, and connect then tries its
    // whole list of ports.
    if (ports.inspect == 0) ports.inspect = 9229;
  }
  return ports;
}

// Takes the first word after the electron command that is not a flag: "electron --inspect ." run
// in "/w/app" gives "/w/app/." and, once cleaned, "/w/app".
std::string ProjectDir(std::string_view args, std::string_view cwd) {
  const std::vector<std::string_view> words = Words(args);
  size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "electron" || w == "Electron" || w.ends_with("/electron") ||
        w.ends_with("/Electron")) {
      break;
    }
  }
  // With no electron word, `i` equals words.size(), so this loop does not run and the working
  // folder is the answer.
  for (size_t j = i + 1; j < words.size(); ++j) {
    const std::string_view w = words[j];
    if (w.starts_with('-')) continue;
    if (w.starts_with('/')) return Clean(w);
    return Clean(std::string(cwd.empty() ? "/" : cwd) + "/" + std::string(w));
  }
  return std::string(cwd);
}

// Opens a session for this one question and closes it before looking at the answer, so no return
// path leaves it open.
std::pair<long long, bool> PidOf(const std::string& ws,
                                 const ElectronLimits& limits) {
  std::unique_ptr<lib::Session> s = DialCdp(ws, limits.pid_dial);
  if (!s) return {0, false};
  Result<std::string> v =
      lib::Evaluate(*s, "process.pid", limits.pid_eval, false);
  s->Close();
  if (!v) return {0, false};
  Result<js::Value> parsed = js::Parse(*v);
  // Real pids are above 0, so -1 can match no process the callers look for, yet still tells them
  // that something answered.
  if (!parsed || !parsed->IsNumber()) return {-1, true};
  return {static_cast<long long>(parsed->AsNumber()), true};
}

std::string FindInspector(long long pid, const std::vector<int>& ports,
                          const ElectronLimits& limits) {
  // The ports are listed in parallel because eleven of them at 250 ms each could take 2750 ms one
  // after another.
  std::vector<std::future<std::vector<lib::DebugTarget>>> listings;
  for (int port : ports) {
    // `limits` is captured by reference, which holds because every future is waited for before
    // this function returns. `port` changes with the loop and is copied.
    listings.push_back(std::async(std::launch::async, [port, &limits] {
      return lib::ListTargets(port, limits.inspector_list);
    }));
  }
  std::vector<std::vector<lib::DebugTarget>> lists;
  // Collecting in the order of `ports` makes the search below independent of which listing
  // finished first.
  for (auto& f : listings) lists.push_back(f.get());
  for (const auto& targets : lists) {
    for (const lib::DebugTarget& t : targets) {
      if (t.web_socket_debugger_url.empty()) continue;
      // A target that names no type is still tried; one that names a type other than "node" is
      // skipped.
      if (!t.type.empty() && t.type != "node") continue;
      auto [owner, ok] = PidOf(t.web_socket_debugger_url, limits);
      // Any Node process may hold one of these ports, so the address counts only once the process
      // behind it reports the wanted pid.
      if (ok && owner == pid) return t.web_socket_debugger_url;
    }
  }
  return "";
}

std::pair<long long, bool> InspectorOwner(int port,
                                          const ElectronLimits& limits) {
  for (const lib::DebugTarget& t :
       lib::ListTargets(port, limits.inspector_list)) {
    if (t.web_socket_debugger_url.empty()) continue;
    auto [owner, ok] = PidOf(t.web_socket_debugger_url, limits);
    // The first target with an address decides. One that cannot be asked gives -1 rather than
    // "none", so OpenInspector treats the port as taken.
    return {ok ? owner : -1, true};
  }
  return {0, false};
}

std::pair<std::string, std::string> OpenInspector(long long pid,
                                                  const ElectronEnv& env) {
  // kill() reads 0 as this process group and -1 as every process the
  // user may signal.
  if (pid <= 0) return {"", "no process to signal"};
  // Asked before signalling: with the port held by another process, the app could not open its
  // inspector there, and the signal would be sent for nothing.
  auto [owner, found] = InspectorOwner(env.signal_port, env.limits);
  // `pid` is above 0 here, so an unknown owner of -1 also stops the signal. An inspector that
  // already belongs to `pid` passes.
  if (found && owner != pid) {
    if (env.signal_port == 9229) return {"", AnotherInspector()};
    return {"", "another process's inspector is on port " +
                    std::to_string(env.signal_port) +
                    " (Node opens it there on SIGUSR1); close it to pick here"};
  }
  if (!env.signal || !env.signal(pid))
    return {"", "the app refused the signal"};
  // The steady clock keeps the wait right when the system time is changed.
  const auto deadline =
      std::chrono::steady_clock::now() + env.limits.signal_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    // The sleep comes first to give the app time to react. With the default 1200 ms and 80 ms
    // there are at most 15 polls, fewer as the polls themselves take time. The deadline is checked
    // only between rounds, so the last poll may end after it.
    std::this_thread::sleep_for(env.limits.signal_step);
    std::string ws = FindInspector(pid, {env.signal_port}, env.limits);
    if (!ws.empty()) return {ws, ""};
  }
  return {"", "its inspector didn't open"};
}

// Tries the pages in the order listed, and the first visible one whose content area holds the
// point answers. Pages that fail to dial or to answer are passed over, so one stuck page does not
// end the search.
ElectronResult ResolveCDP(int port, const lib::Point& point,
                          const ElectronLimits& limits) {
  // The field names must match the keys of the object that the script below returns.
  struct Geometry {
    double x = 0, y = 0, ow = 0, oh = 0, iw = 0, ih = 0;
    std::string vis;
    static auto Fields() {
      return std::tuple{bridge::Field("x", &Geometry::x),
                        bridge::Field("y", &Geometry::y),
                        bridge::Field("ow", &Geometry::ow),
                        bridge::Field("oh", &Geometry::oh),
                        bridge::Field("iw", &Geometry::iw),
                        bridge::Field("ih", &Geometry::ih),
                        bridge::Field("vis", &Geometry::vis)};
    }
  };
  for (const lib::DebugTarget& t : lib::ListTargets(port, limits.page_list)) {
    if (t.type != "page" || t.web_socket_debugger_url.empty()) continue;
    std::unique_ptr<lib::Session> s =
        DialCdp(t.web_socket_debugger_url, limits.page_dial);
    if (!s) continue;
    Result<std::string> geometry = lib::Evaluate(
        *s,
        "({ x: window.screenX, y: window.screenY, ow: window.outerWidth, "
        "oh: window.outerHeight, iw: window.innerWidth, ih: "
        "window.innerHeight, vis: document.visibilityState })",
        limits.page_geometry, false);
    Geometry g;
    // A failed evaluation becomes a failed parse, so the one test below covers both, along with
    // answers of the wrong shape.
    Result<js::Value> gv =
        geometry ? js::Parse(*geometry) : Result<js::Value>(Fail("no answer"));
    if (!gv || !gv->IsObject() || !bridge::Decode(*gv, g).empty() ||
        g.vis == "hidden") {
      s->Close();
      continue;
    }
    // Takes the side borders as equal and puts all the remaining height above the content. With x
    // 100, outer width 820 and inner width 800, left is 110; with y 50, outer height 640 and inner
    // height 600, top is 90.
    const double left = g.x + (g.ow - g.iw) / 2;
    const double top = g.y + (g.oh - g.ih);
    // The right and bottom edges are outside, so a point on the seam of two adjoining areas
    // belongs to one of them. Written as a negation, the test also rejects a NaN.
    if (!(left <= point.x && point.x < left + g.iw && top <= point.y &&
          point.y < top + g.ih)) {
      s->Close();
      continue;
    }
    // The probe takes coordinates within the page, hence the subtraction of the content's corner.
    Result<std::string> probed =
        lib::Evaluate(*s, RendererProbeAt(point.x - left, point.y - top),
                      limits.page_probe, false);
    s->Close();
    if (!probed) continue;
    ElectronResult r;
    r.window = PageWindow{t.title, t.url};
    // A null or unreadable answer leaves `el` empty, but the window is still reported and the
    // search ends here.
    if (Result<js::Value> v = js::Parse(*probed)) r.el = ElementOf(*v);
    r.via = "cdp";
    return r;
  }
  ElectronResult r;
  r.error = "no page at the point";
  return r;
}

namespace {

// A debugger that cannot be dialled or a probe that fails is returned as Fail. A missing point or
// an inspector that did not open is a result carrying `error`, so Describe can still show the
// project and the reason.
Result<std::optional<ElectronResult>> Resolve(const ElectronEnv& env,
                                              const ElectronHandle& h,
                                              const Target& target) {
  ElectronResult r;
  // Copies onto the result what connect learned, as the later steps see the result and not the
  // handle. The early returns below bypass it and leave `via` empty.
  auto finish = [&h](ElectronResult r) {
    r.via = h.kind;
    r.dev = h.dev;
    r.project = h.project;
    return r;
  };
  if (!target.point) {
    r.error = "no point";
    r.dev = h.dev;
    r.project = h.project;
    return std::optional<ElectronResult>(r);
  }
  const lib::Point point = *target.point;
  if (h.kind == "cdp") {
    r = ResolveCDP(h.port, point, env.limits);
  } else {
    std::string ws = h.ws;
    // The signal is sent here and not in connect, so connecting alone leaves the app untouched.
    if (h.kind == "signal") {
      auto [opened, why] = OpenInspector(h.pid, env);
      if (opened.empty()) {
        r.error = why;
        r.dev = h.dev;
        r.project = h.project;
        return std::optional<ElectronResult>(r);
      }
      ws = opened;
    }
    std::string why;
    std::unique_ptr<lib::Session> s =
        DialCdp(ws, env.limits.inspector_dial, &why);
    if (!s) return Fail(why);
    // Rounds halves upwards on both sides of zero: 399.5 becomes 400 and -0.5 becomes 0, where
    // std::round would give -1. Screen coordinates can be negative.
    const double x = std::floor(point.x + 0.5);
    const double y = std::floor(point.y + 0.5);
    Result<std::string> probed =
        lib::Evaluate(*s, MainProbe(x, y), env.limits.main_probe, true);
    // Only an inspector this call opened is closed; one found open is left running. It happens
    // before `probed` is checked, so a failed probe does not leave the inspector open.
    if (h.kind == "signal" &&
        lib::Evaluate(*s, kCloseInspector, env.limits.inspector_close, true)) {
      // Node's inspector closed just as a session leaves it is left broken:
      // the app crashes when the next SIGUSR1 opens it again. So this
      // session stays on until the app's close drops it, and leaves first
      // only when the app is too slow to.
      (void)s->WaitClosed(env.limits.inspector_close);
    }
    s->Close();
    if (!probed) return Fail(std::move(probed).error());
    Result<js::Value> v = js::Parse(*probed);
    // An answer that is not an object leaves window, element and error all empty.
    if (v && v->IsObject()) {
      const js::Value& window = js::Get(*v, "window");
      if (window.IsObject()) {
        PageWindow w;
        bridge::Decode(window, w);
        r.window = std::move(w);
      }
      r.el = ElementOf(js::Get(*v, "el"));
      const js::Value& error = js::Get(*v, "error");
      if (error.IsString()) r.error = error.AsString();
    }
  }
  // Serves both routes: the probe gives candidate sources, and the project folder, or an empty
  // text when unknown, goes with them to choose one.
  if (r.el && !r.el->sources.empty()) {
    r.el->source = lib::ReactSource(r.el->sources, h.project.value_or(""));
  }
  return std::optional<ElectronResult>(finish(std::move(r)));
}

// The error is kept only when there is no element, so a stored pick does not carry both.
ElectronContext Describe(const ElectronResult& r) {
  ElectronContext c;
  c.dev = r.dev;
  c.via = r.via;
  c.project = r.project;
  c.window = r.window;
  if (!r.el) {
    if (!r.error.empty()) c.error = r.error;
    return c;
  }
  const ProbedElement& e = *r.el;
  // Filled by position, so the order must follow the members of DomElement. Swapping two of the
  // same type, such as `text` and `html`, would compile and mix them up. The candidate sources are
  // left behind here.
  c.element = DomElement{e.tag,  e.id,     e.classes,    e.selector, e.text,
                         e.html, e.styles, e.components, e.props,    e.source};
  return c;
}

}  // namespace

// Parts that are missing or empty get no line, so the first line, the stack, is the only one sure
// to be there.
std::vector<std::string> ElectronFormat(const ElectronContext& c) {
  std::vector<std::string> lines;
  std::string stack = "stack: Electron";
  if (c.dev) stack += " (dev)";
  if (c.element) {
    // The handle kinds "node" and "signal" both read through the main process, so anything but
    // "cdp" gets the second wording.
    stack += c.via == "cdp" ? ", DOM read over its --remote-debugging-port"
                            : ", DOM read through its main process inspector";
  }
  if (c.project && !c.project->empty()) {
    stack += std::string(lib::kSeparator) + "project " + lib::Tilde(*c.project);
  }
  lines.push_back(std::move(stack));
  if (c.window && !c.window->url.empty()) {
    std::string page = "page: " + c.window->url;
    if (!c.window->title.empty())
      page += "  (" + lib::Quote(c.window->title) + ")";
    lines.push_back(std::move(page));
  }
  if (c.element) {
    const DomElement& e = *c.element;
    // Builds a short form of the element, such as "<button#save.btn>" for a button with the id
    // "save" and the class "btn".
    std::string dom = "dom: <" + e.tag;
    if (e.id && !e.id->empty()) dom += "#" + *e.id;
    if (!e.classes.empty()) {
      dom += ".";
      for (size_t i = 0; i < e.classes.size(); ++i) {
        if (i > 0) dom += ".";
        dom += e.classes[i];
      }
    }
    dom += ">" + std::string(lib::kSeparator) + "selector: " + e.selector;
    lines.push_back(std::move(dom));
    if (!e.components.empty()) {
      std::string line = "component: ";
      for (size_t i = 0; i < e.components.size(); ++i) {
        // Keeps the probe's order, which puts the component nearest to the element first, as in
        // "component: Button ← Inner  (React)".
        if (i > 0) line += " \u2190 ";
        line += e.components[i];
      }
      lines.push_back(line + "  (React)");
    }
    if (!e.props.Keys().empty()) {
      std::string line = "props:";
      for (const std::string& k : e.props.Keys()) {
        // Stringify keeps the JSON quotes, so the text "2" and the number 2 stay apart:
        // label="Save" n=2 on=true. The styles below are written without quotes.
        line += " " + k + "=" + js::Stringify(e.props.Get(k));
      }
      lines.push_back(std::move(line));
    }
    if (e.source && !e.source->file.empty()) {
      std::string line = "source: " + e.source->file;
      // A line of 0 is treated as unknown, and the file is then named alone.
      if (e.source->line && *e.source->line != 0) {
        line += ":" + js::NumberString(*e.source->line);
      }
      lines.push_back(std::move(line));
    }
    if (!e.text.empty()) {
      lines.push_back("dom text: " + lib::Quote(lib::Cut(e.text, 200)));
    }
    if (!e.styles.Keys().empty()) {
      std::string line = "styles: ";
      bool first = true;
      for (const std::string& k : e.styles.Keys()) {
        if (!first) line += "; ";
        first = false;
        line += k + ": " + js::Str(e.styles.Get(k));
      }
      lines.push_back(std::move(line));
    }
    if (!e.html.empty()) lines.push_back("html: " + e.html);
  } else if (c.error && !c.error->empty()) {
    lines.push_back("dom: not read (" + *c.error + ")");
  }
  return lines;
}

// Any other reason, such as the "packaged" that connect gives, gets the general advice below.
std::string ElectronHint(std::string_view reason) {
  if (reason == "no-inspector" || reason == kSignalRefused) {
    return "this Electron dev app's inspector didn't open; relaunch it with "
           "--remote-debugging-port=9222 (or --inspect) for DOM-level picks";
  }
  return "if this is your app, relaunch it with --remote-debugging-port=9222 "
         "for DOM-level picks (component, source, styles)";
}

// The connect and resolve functions each hold their own copy of `env`, so they stay usable after
// this call returns.
EnricherSpec<ElectronHandle, ElectronResult, ElectronContext> ElectronSpec(
    ElectronEnv env) {
  EnricherSpec<ElectronHandle, ElectronResult, ElectronContext> spec;
  spec.id = "electron";
  spec.name = "Electron";
  spec.tier = "debug-protocol";
  spec.surfaces = {"macos"};
  spec.timeouts = {milliseconds(1500), milliseconds(3500)};
  spec.matches = [](const App& app, const Target&) {
    return std::ranges::find(app.frameworks, "Electron Framework.framework") !=
               app.frameworks.end() ||
           app.bundle_id == "com.github.Electron";
  };
  // AXManualAccessibility is the attribute through which macOS tools ask an Electron app to build
  // its accessibility tree.
  spec.prepare = [](const App&) {
    return js::Value(
        js::NewObject("ax", js::NewObject("AXManualAccessibility", true)));
  };
  // Tries the routes from the least intrusive on, and gives either a handle with an empty reason
  // or no handle with the reason.
  spec.connect = [env](const App& app, const Ctx&)
      -> std::pair<std::optional<ElectronHandle>, std::string> {
    ElectronHandle h;
    h.dev = IsDev(app);
    if (h.dev) {
      // Asks for the working folder only when there is a pid to ask about; otherwise a relative
      // argument is resolved against "/".
      std::string project =
          ProjectDir(app.args, app.pid > 0 ? env.cwd_of(app.pid) : "");
      if (!project.empty()) h.project = std::move(project);
    }
    const DebugPorts ports = ParseDebugPorts(app.args);
    // A port in the arguments proves only that one was asked for. If nothing is listed there, the
    // inspector routes are tried next.
    if (ports.cdp != 0 &&
        !lib::ListTargets(ports.cdp, env.limits.port_check).empty()) {
      h.kind = "cdp";
      h.port = ports.cdp;
      return {h, ""};
    }
    if (app.pid > 0) {
      // A port named on the command line is tried alone, since that is where the app was told to
      // listen.
      const std::vector<int> tried = ports.inspect != 0
                                         ? std::vector<int>{ports.inspect}
                                         : env.inspector_ports;
      // This comes before the packaged check, so a packaged app whose inspector is already open
      // can be read as well.
      if (std::string ws = FindInspector(app.pid, tried, env.limits);
          !ws.empty()) {
        h.kind = "node";
        h.ws = std::move(ws);
        return {h, ""};
      }
    }
    if (!h.dev) return {std::nullopt, "packaged"};
    // The signal goes only to this app's own process: a pid of 0 or below
    // would reach a process group or every process of the user, and a
    // pid the app no longer holds may belong to anything.
    if (app.pid <= 0 || !InBundle(env.exe_of(app.pid), app.bundle)) {
      return {std::nullopt, std::string(kSignalRefused)};
    }
    // Nothing has been opened yet: the handle carries just the pid, and resolve sends the signal
    // for each pick.
    h.kind = "signal";
    h.pid = app.pid;
    return {h, ""};
  };
  spec.resolve = [env](const ElectronHandle& h, const Target& target,
                       const Ctx&) { return Resolve(env, h, target); };
  spec.describe = [](const ElectronResult& r,
                     const Ctx&) -> std::optional<ElectronContext> {
    return Describe(r);
  };
  spec.format = ElectronFormat;
  spec.hint = ElectronHint;
  return spec;
}

Enricher ElectronEnricher() {
  return NewEnricher(ElectronSpec(ElectronEnv::Real()));
}

}  // namespace kst::integrations
