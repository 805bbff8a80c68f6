#include "integrations/enrichers/tauri.h"

#include <re2/re2.h>

#include <algorithm>

#include "integrations/lib/proc.h"
#include "integrations/lib/text.h"
#include "js/strings.h"
#include "js/value.h"

namespace kst::integrations {
namespace {}  // namespace

std::string TauriProject(std::string_view exe, std::string_view cwd) {
  // Greedy: the folder before the last src-tauri/target/ in the path.
  static const auto* built = new RE2("^(.*)/src-tauri/target/");
  static const auto* run_in = new RE2("^(.*)/src-tauri(?:/|$)");
  std::string project;
  if (RE2::PartialMatch(exe, *built, &project)) return project;
  if (RE2::PartialMatch(cwd, *run_in, &project)) return project;
  return "";
}

EnricherSpec<TauriHandle, TauriHandle, TauriContext> TauriSpec(
    std::function<std::string(long long pid)> cwd_of) {
  EnricherSpec<TauriHandle, TauriHandle, TauriContext> spec;
  spec.id = "tauri";
  spec.name = "Tauri";
  spec.tier = "accessibility";
  spec.surfaces = {"macos"};
  spec.matches = [](const App& app, const Target&) {
    return app.exe.find("/src-tauri/target/") != std::string::npos ||
           std::ranges::find(app.markers, "__TAURI") != app.markers.end();
  };
  spec.connect = [cwd_of](const App& app, const Ctx&)
      -> std::pair<std::optional<TauriHandle>, std::string> {
    TauriHandle h;
    std::string project = TauriProject(app.exe, "");
    if (project.empty() && app.pid > 0) {
      project = TauriProject("", cwd_of(app.pid));
    }
    if (!project.empty()) h.project = std::move(project);
    h.dev = app.exe.find("/target/debug/") != std::string::npos;
    return {h, ""};
  };
  spec.describe = [](const TauriHandle& h,
                     const Ctx& ctx) -> std::optional<TauriContext> {
    const PickData& pick = ctx.app.data;
    std::string label = !pick.name.empty()   ? pick.name
                        : !pick.text.empty() ? pick.text
                                             : pick.identifier;
    TauriContext c;
    c.dev = h.dev;
    c.project = h.project;
    if (!label.empty()) {
      if (h.project && !h.project->empty()) {
        c.matches = lib::FindText(*h.project, label);
      }
      if (c.matches.size() != 1) {
        c.hint = "search the frontend (src/) for " +
                 lib::Quote(js::Slice(label, 0, 60)) +
                 " to find this element's component";
      }
      c.label = std::move(label);
    }
    return c;
  };
  spec.format = TauriFormat;
  return spec;
}

std::vector<std::string> TauriFormat(const TauriContext& c) {
  std::vector<std::string> lines;
  std::string stack = "stack: Tauri";
  if (c.dev) stack += " (dev)";
  stack += ", a WKWebView: the role and text above come from its DOM";
  if (c.project && !c.project->empty()) {
    stack += std::string(lib::kSeparator) + "project " + lib::Tilde(*c.project);
  }
  lines.push_back(std::move(stack));
  if (!c.matches.empty() && c.label && !c.label->empty()) {
    if (std::string line = lib::TextMatchLine(c.matches, *c.label);
        !line.empty()) {
      lines.push_back("source: " + line);
    }
  }
  if (c.hint && !c.hint->empty()) lines.push_back("hint: " + *c.hint);
  return lines;
}

Enricher TauriEnricher() { return NewEnricher(TauriSpec(lib::CwdOf)); }

}  // namespace kst::integrations
