// The enrichment pipeline: turns a desktop pick into an enrichment and a
// hover point into a hover answer, walking the surfaces and enrichers in
// list order under time budgets. Every call into a surface or enricher is
// guarded (guards.h), so a slow or broken one costs only its own answer;
// connections that enrichers open are kept for reuse across picks; every
// surface or enricher that did not help writes one log line.
//
// Log lines (each through Options::log, words joined by blanks):
//   integration failed <error>          the whole enrichment failed
//   surface <id> not located: <why>     locating failed
//   integration <id> not connected: <why>
//   integration <id> failed: <error>    resolving or describing failed
//   integration <id> stepped aside <why>
//   hover failed <error>
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/app.h"
#include "integrations/app_info.h"
#include "integrations/enrich.h"
#include "integrations/enrichers/enricher.h"
#include "integrations/hover.h"
#include "integrations/options.h"
#include "integrations/surfaces/surface.h"
#include "js/value.h"

namespace kst::integrations {

// The budgets. The per-step ones can add up to more than the whole; the
// whole wins.
inline constexpr std::chrono::milliseconds kEnrichBudget{5500};
inline constexpr std::chrono::milliseconds kAppInfoBudget{800};
inline constexpr std::chrono::milliseconds kLocateBudget{2500};
inline constexpr std::chrono::milliseconds kConnectBudget{800};
inline constexpr std::chrono::milliseconds kResolveBudget{1500};
// How long a connection is reused per enricher and process, and how long
// a failed connect is not tried again, so that picks in apps without the
// framework stay fast.
inline constexpr std::chrono::seconds kHandleLife{60};
inline constexpr std::chrono::seconds kFailedConnectLife{10};

class Pipeline {
 public:
  using Clock = std::chrono::steady_clock;

  // A pipeline with caches of its own. `app_info` describes the picked
  // app when the options bring none; `now` tells the time of the caches.
  explicit Pipeline(std::function<App(const PickData&)> app_info = AppInfo,
                    std::function<Clock::time_point()> now = Clock::now);

  // The enrichment of the pick whose data is the JSON `data`. None for
  // data that is not app-pick data (kind other than "app"), when
  // KESTRINE_INTEGRATIONS is "0", when nothing could be read or hinted,
  // and ("integration failed") after the budget (opts.budget, else
  // kEnrichBudget) or the 0.8 s of the app's description ran out. A pick
  // that a surface claims comes back claimed with no lines. Blocks up to
  // the budget; work that outlives it runs on and updates the caches, and
  // its result is dropped, so the surfaces and enrichers named must live
  // as long as the program.
  std::optional<Enrichment> Enrich(std::string_view data,
                                   const Options& opts) const;

  // The answer to a hover question whose data is the JSON `data` (read as
  // app-pick data as far as it reads; kind forced to "app"): the first
  // surface that can hover and detects the app is asked, and an enricher's
  // refinement with a rectangle wins over its answer. None when the
  // answer has no rectangle, when KESTRINE_INTEGRATIONS is "0", and
  // ("hover failed") after the budget (opts.budget, else kHoverBudget).
  // Uses the log, budget and lists of `opts`, not its browsers or app.
  std::optional<HoverResult> Inspect(std::string_view data,
                                     const Options& opts) const;

  // Forgets every connection and once-key. Handles are dropped without
  // being closed.
  void Reset();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The program's pipeline.
Pipeline& ProgramPipeline();

// Reset of the program's pipeline.
void Reset();

// For tests of callers that cannot hand the pipeline options (the hub):
// the lists the program's pipeline uses when the options name none, in
// place of the built-in ones; null restores the built-in ones. The lists
// must outlive every enrichment that may still run.
void SetDefaultListsForTest(const std::vector<Surface>* surfaces,
                            const std::vector<Enricher>* enrichers);

// For the same tests: the reader that describes the picked app for the
// program's pipeline in place of AppInfo, so that a test's outcome does
// not hang on how fast ps answers on a busy machine; empty restores
// AppInfo. A worker still running keeps the reader it started with.
void SetAppInfoForTest(std::function<App(const PickData&)> app_info);

// For tests that are not about the budgets: while `floor` is above zero,
// no budget of any pipeline or of its steps is shorter than it, so that a
// loaded machine cannot make an answer miss one; zero restores the
// budgets.
void SetBudgetFloorForTest(std::chrono::milliseconds floor);

// The text under `key` of `v` when `v` is an object and it holds a text
// there; else empty.
std::string JsonField(const js::Value& v, std::string_view key);

}  // namespace kst::integrations
