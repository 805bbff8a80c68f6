#include "integrations/enrich.h"

#include "integrations/pipeline.h"

namespace kst::integrations {
namespace {

js::Value TextOrNull(const std::optional<std::string>& s) {
  return s ? js::Value(*s) : js::Value(js::null);
}

}  // namespace

js::Object EnrichmentObject(const Enrichment& e) {
  js::Object o = js::NewObject("integration", e.integration, "surface",
                               e.surface, "name", e.name);
  if (!e.tier.empty()) o.Set("tier", e.tier);
  o.Set("context", e.context);
  o.Set("target", e.target);
  o.Set("appLabel", TextOrNull(e.app_label));
  o.Set("head", e.head);
  o.Set("hint", TextOrNull(e.hint));
  o.Set("reason", TextOrNull(e.reason));
  if (e.claimed) o.Set("claimed", true);
  o.Set("lines", js::Value(e.lines));
  return o;
}

std::optional<Enrichment> EnrichDesktopPick(std::string_view data,
                                            const Options& opts) {
  return ProgramPipeline().Enrich(data, opts);
}

std::optional<Enrichment> EnrichDesktopPick(std::string_view data, int browsers,
                                            const LogFn& log) {
  Options opts;
  opts.browsers = browsers;
  opts.log = log;
  return EnrichDesktopPick(data, opts);
}

}  // namespace kst::integrations
