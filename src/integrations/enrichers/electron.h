// The Electron reader: finds a way into an Electron app (its DevTools
// port, its main process's Node inspector, or, for a developer's own
// build, the inspector the app opens on SIGUSR1), reads the element at
// the pick point with the page probes, and writes the agent's lines.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge/decode.h"
#include "integrations/app.h"
#include "integrations/enrichers/enricher.h"
#include "integrations/lib/sources/react_source.h"
#include "js/value.h"

namespace kst::integrations {

// What connecting found: "cdp" (a DevTools port), "node" (an open
// inspector) or "signal" (a development build to send SIGUSR1).
struct ElectronHandle {
  std::string kind;
  int port = 0;
  std::string ws;
  long long pid = 0;
  bool dev = false;
  std::optional<std::string> project;

  static auto Fields() {
    using bridge::Omit;
    return std::tuple{
        bridge::Field("kind", &ElectronHandle::kind),
        bridge::Field("port", &ElectronHandle::port, Omit::kEmpty),
        bridge::Field("ws", &ElectronHandle::ws, Omit::kEmpty),
        bridge::Field("pid", &ElectronHandle::pid, Omit::kEmpty),
        bridge::Field("dev", &ElectronHandle::dev),
        bridge::Field("project", &ElectronHandle::project)};
  }
};

struct PageWindow {
  std::string title;
  std::string url;
  static auto Fields() {
    return std::tuple{bridge::Field("title", &PageWindow::title),
                      bridge::Field("url", &PageWindow::url)};
  }
};

// The element as the page probe describes it (without its box and page
// address), with the React source resolved from its candidates.
struct ProbedElement {
  std::string tag;
  std::optional<std::string> id;
  std::vector<std::string> classes;
  std::string selector;
  std::string text;
  std::string html;
  js::Object styles;  // in the probe's order
  std::vector<std::string> components;
  js::Object props;  // null when no component was named
  std::vector<lib::Source> sources;
  std::optional<lib::ReactSrc> source;

  static auto Fields() {
    using bridge::Omit;
    return std::tuple{
        bridge::Field("tag", &ProbedElement::tag),
        bridge::Field("id", &ProbedElement::id),
        bridge::Field("classes", &ProbedElement::classes),
        bridge::Field("selector", &ProbedElement::selector),
        bridge::Field("text", &ProbedElement::text),
        bridge::Field("html", &ProbedElement::html),
        bridge::Field("styles", &ProbedElement::styles),
        bridge::Field("components", &ProbedElement::components),
        bridge::Field("props", &ProbedElement::props),
        bridge::Field("sources", &ProbedElement::sources, Omit::kEmpty),
        bridge::Field("source", &ProbedElement::source)};
  }
};

// The probed element as stored with the pick: without its candidates.
struct DomElement {
  std::string tag;
  std::optional<std::string> id;
  std::vector<std::string> classes;
  std::string selector;
  std::string text;
  std::string html;
  js::Object styles;
  std::vector<std::string> components;
  js::Object props;
  std::optional<lib::ReactSrc> source;

  static auto Fields() {
    return std::tuple{bridge::Field("tag", &DomElement::tag),
                      bridge::Field("id", &DomElement::id),
                      bridge::Field("classes", &DomElement::classes),
                      bridge::Field("selector", &DomElement::selector),
                      bridge::Field("text", &DomElement::text),
                      bridge::Field("html", &DomElement::html),
                      bridge::Field("styles", &DomElement::styles),
                      bridge::Field("components", &DomElement::components),
                      bridge::Field("props", &DomElement::props),
                      bridge::Field("source", &DomElement::source)};
  }
};

struct ElectronResult {
  std::optional<PageWindow> window;
  std::optional<ProbedElement> el;
  std::string error;
  std::string via;
  bool dev = false;
  std::optional<std::string> project;

  static auto Fields() {
    using bridge::Omit;
    return std::tuple{
        bridge::Field("window", &ElectronResult::window, Omit::kEmpty),
        bridge::Field("el", &ElectronResult::el, Omit::kEmpty),
        bridge::Field("error", &ElectronResult::error, Omit::kEmpty),
        bridge::Field("via", &ElectronResult::via, Omit::kEmpty),
        bridge::Field("dev", &ElectronResult::dev),
        bridge::Field("project", &ElectronResult::project)};
  }
};

struct ElectronContext {
  bool dev = false;
  std::string via;
  std::optional<std::string> project;
  std::optional<PageWindow> window;
  std::optional<DomElement> element;
  std::optional<std::string> error;

  static auto Fields() {
    using bridge::Omit;
    return std::tuple{bridge::Field("dev", &ElectronContext::dev),
                      bridge::Field("via", &ElectronContext::via, Omit::kEmpty),
                      bridge::Field("project", &ElectronContext::project),
                      bridge::Field("window", &ElectronContext::window),
                      bridge::Field("element", &ElectronContext::element),
                      bridge::Field("error", &ElectronContext::error)};
  }
};

struct DebugPorts {
  int cdp = 0;
  int inspect = 0;
  static auto Fields() {
    using bridge::Omit;
    return std::tuple{
        bridge::Field("cdp", &DebugPorts::cdp, Omit::kEmpty),
        bridge::Field("inspect", &DebugPorts::inspect, Omit::kEmpty)};
  }
};

// The ports a Node inspector opens on: 9229 to 9239.
const std::vector<int>& InspectorPorts();

// The time limits of the single steps. The pipeline's own limits of
// connect and resolve cap them all.
struct ElectronLimits {
  std::chrono::milliseconds port_check{300};
  std::chrono::milliseconds inspector_list{250};
  std::chrono::milliseconds pid_dial{300};
  std::chrono::milliseconds pid_eval{300};
  std::chrono::milliseconds signal_wait{1200};
  std::chrono::milliseconds signal_step{80};
  std::chrono::milliseconds page_list{400};
  std::chrono::milliseconds page_dial{400};
  std::chrono::milliseconds page_geometry{400};
  std::chrono::milliseconds page_probe{800};
  std::chrono::milliseconds inspector_dial{500};
  std::chrono::milliseconds main_probe{1800};
  // Asking a signalled app to close its inspector, and again waiting for
  // the close to drop the session.
  std::chrono::milliseconds inspector_close{300};
};

// What the reader reaches outside the app's debuggers; tests replace it.
struct ElectronEnv {
  ElectronLimits limits;
  // Sends SIGUSR1 to `pid` (always above 0); false when it could not.
  std::function<bool(long long pid)> signal;
  // The executable of a running process (lib::PsExe).
  std::function<std::string(long long pid)> exe_of;
  // A process's working folder (lib::CwdOf).
  std::function<std::string(long long pid)> cwd_of;
  // Where Node opens its inspector on SIGUSR1.
  int signal_port = 9229;
  // The inspector ports tried when the app names none.
  std::vector<int> inspector_ports = InspectorPorts();

  // The real ones.
  static ElectronEnv Real();
};

bool IsDev(const App& app);
DebugPorts ParseDebugPorts(std::string_view args);
std::string ProjectDir(std::string_view args, std::string_view cwd);

// The pid of the process behind the inspector at `ws`: (pid, true); (-1,
// true) when it answers no number; (0, false) when it cannot be asked.
std::pair<long long, bool> PidOf(const std::string& ws,
                                 const ElectronLimits& limits = {});

// The WebSocket address of the inspector of process `pid` on one of
// `ports`, or empty.
std::string FindInspector(long long pid, const std::vector<int>& ports,
                          const ElectronLimits& limits = {});

// Who owns the inspector on `port`: (pid, true), (-1, true) when it cannot
// tell, (0, false) when there is none.
std::pair<long long, bool> InspectorOwner(int port,
                                          const ElectronLimits& limits = {});

// Opens the inspector of process `pid` with SIGUSR1: its address, or
// empty and why not. Never signals a pid of 0 or below (a process group,
// or every process of the user).
std::pair<std::string, std::string> OpenInspector(long long pid,
                                                  const ElectronEnv& env);

// The element at screen `point` read over the DevTools port `port`.
ElectronResult ResolveCDP(int port, const lib::Point& point,
                          const ElectronLimits& limits = {});

// The reader's steps.
EnricherSpec<ElectronHandle, ElectronResult, ElectronContext> ElectronSpec(
    ElectronEnv env);
std::vector<std::string> ElectronFormat(const ElectronContext& c);
std::string ElectronHint(std::string_view reason);

// The built-in Electron reader.
Enricher ElectronEnricher();

}  // namespace kst::integrations
