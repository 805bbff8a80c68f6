#include "integrations/refs.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace kst::integrations {
namespace {

// The id a reference names, its `prefix` dropped; empty for an entry that
// is not an object.
std::string RefId(const js::Value& entry, std::string_view prefix) {
  const js::Value& ref = bridge::Member(entry, "$ref");
  if (!ref.IsString()) return {};
  std::string_view id = ref.AsString();
  if (id.starts_with(prefix)) id.remove_prefix(prefix.size());
  return std::string(id);
}

template <class T>
Result<std::vector<const T*>> Named(const js::Array& refs,
                                    std::span<const T> builtin,
                                    std::string_view prefix,
                                    std::string_view what) {
  std::vector<const T*> out;
  for (const js::Value& entry : refs) {
    const std::string id = RefId(entry, prefix);
    auto it =
        std::ranges::find_if(builtin, [&](const T& t) { return t.id == id; });
    if (it == builtin.end()) {
      return Failf(
          "{} \"{}\" is not built into this program and cannot be handed "
          "over",
          what, id);
    }
    out.push_back(&*it);
  }
  return out;
}

js::Array Texts(const std::vector<std::string>& list) {
  js::Array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

}  // namespace

js::Object SurfaceRef(const Surface& s) {
  std::vector<std::string> methods = {"detect"};
  if (s.claims) methods.push_back("claims");
  if (s.locate) methods.push_back("locate");
  if (s.hover) methods.push_back("hover");
  if (s.format) methods.push_back("format");
  if (s.label) methods.push_back("label");
  if (s.hint) methods.push_back("hint");
  // Members in ascending order of name, as the caller expects of objects
  // the server builds.
  return js::NewObject("data", js::NewObject("id", s.id, "name", s.name),
                       "kind", "object", "methods", Texts(methods), "ref",
                       "surface:" + s.id);
}

js::Object EnricherRef(const Enricher& e) {
  std::vector<std::string> methods = {"matches", "format"};
  if (e.prepare) methods.push_back("prepare");
  if (e.connect) methods.push_back("connect");
  if (e.resolve) methods.push_back("resolve");
  if (e.describe) methods.push_back("describe");
  if (e.head) methods.push_back("head");
  if (e.hint) methods.push_back("hint");
  if (e.refine_hover) methods.push_back("refineHover");
  return js::NewObject("data",
                       js::NewObject("id", e.id, "name", e.name, "surfaces",
                                     Texts(e.surfaces), "tier", e.tier),
                       "kind", "object", "methods", Texts(methods), "ref",
                       "enricher:" + e.id);
}

Result<std::vector<const Surface*>> SurfacesOf(
    const js::Array& refs, std::span<const Surface> builtin) {
  return Named(refs, builtin, "surface:", "surface");
}

Result<std::vector<const Enricher*>> EnrichersOf(
    const js::Array& refs, std::span<const Enricher> builtin) {
  return Named(refs, builtin, "enricher:", "enricher");
}

Result<Options> RunOptions::ToOptions(
    std::span<const Surface> builtin_surfaces,
    std::span<const Enricher> builtin_enrichers) const {
  Options o;
  o.browsers = browsers;
  // A day is more than any pick may take; it keeps the cast defined.
  constexpr double kLongest = 86400000;
  if (budget > 0) {
    o.budget = std::chrono::milliseconds(
        static_cast<long long>(std::min(budget, kLongest)));
  }
  o.app = app;
  if (surfaces.IsArray()) {
    auto named = SurfacesOf(surfaces.AsArray(), builtin_surfaces);
    if (!named) return Fail(std::move(named).error());
    o.surfaces = std::move(*named);
  }
  if (enrichers.IsArray()) {
    auto named = EnrichersOf(enrichers.AsArray(), builtin_enrichers);
    if (!named) return Fail(std::move(named).error());
    o.enrichers = std::move(*named);
  }
  return o;
}

}  // namespace kst::integrations
