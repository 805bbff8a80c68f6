// Reading a desktop app pick deeper: which app and framework it is, and
// what the framework says about the picked element.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/log.h"
#include "integrations/options.h"
#include "js/value.h"

namespace kst::integrations {

// What one integration read of one app pick.
struct Enrichment {
  std::string integration;  // the integration's name
  std::string surface;
  std::string name;
  std::string tier;              // left out of JSON when empty
  js::Value context = js::null;  // null when nothing was read
  js::Value target = js::null;
  std::optional<std::string> app_label;  // null when the surface has none
  js::Value head = js::null;  // {tag, name} as the framework saw it, or null
  std::optional<std::string> hint;
  std::optional<std::string> reason;
  // The app is claimed by a surface that reads it itself (a browser window
  // while the extension is connected); left out of JSON when false.
  bool claimed = false;
  // The lines that describe the element for an agent.
  std::vector<std::string> lines;
};

// The JSON object of an enrichment: integration, surface, name, tier,
// context, target, appLabel, head, hint, reason, claimed, lines.
js::Object EnrichmentObject(const Enrichment& e);

// Reads the app pick whose data is the compact JSON `data` with the
// program's pipeline (pipeline.h, Pipeline::Enrich). None at once for
// data that is not an app pick (kind other than "app") or when the
// integrations are switched off; none, with the log line
// "integration failed <why>", when reading fails or takes more than 5.5 s
// (or `opts.budget`). Blocks for seconds at most: call it with the hub
// lock given up.
std::optional<Enrichment> EnrichDesktopPick(std::string_view data,
                                            const Options& opts);

// The same with the built-in lists and budget, `browsers` being the
// number of connected browser extensions, as the hub reads a desktop pick.
std::optional<Enrichment> EnrichDesktopPick(std::string_view data, int browsers,
                                            const LogFn& log);

}  // namespace kst::integrations
