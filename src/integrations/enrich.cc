#include "integrations/enrich.h"

#include "integrations/enabled.h"
#include "js/json.h"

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

std::optional<Enrichment> EnrichDesktopPick(std::string_view data, int,
                                            const LogFn&) {
  Result<js::Value> pick = js::Parse(data);
  if (!pick || js::Get(*pick, "kind") != js::Value("app")) return std::nullopt;
  if (!Enabled()) return std::nullopt;
  // No surface or framework reader is built in yet, so no app is
  // recognised: the pick keeps what the desktop app sent.
  return std::nullopt;
}

}  // namespace kst::integrations
