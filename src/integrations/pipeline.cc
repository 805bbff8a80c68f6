#include "integrations/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "integrations/app_info.h"
#include "integrations/builtins.h"
#include "integrations/enabled.h"
#include "integrations/guards.h"
#include "integrations/log.h"
#include "js/json.h"
#include "task/mutex.h"

namespace kst::integrations {

// What the pipeline keeps between picks: the enrichers' connections and
// the once-keys, under one lock that is never held across a call into a
// surface or enricher. Shared with the workers, which may outlive the
// call that started them.
struct Pipeline::State {
  struct Connected {
    AnyValue handle;     // when connecting gave one
    std::string reason;  // not empty: it could not connect
    Clock::time_point at;
  };

  std::function<App(const PickData&)> app_info;
  std::function<Clock::time_point()> now;

  task::Mutex mu;
  // "<enricher id>:<pid>" to the connection.
  std::map<std::string, Connected> handles GUARDED_BY(mu);
  // "<enricher id>:<pid>:<key>" for every key asked once.
  std::set<std::string> once GUARDED_BY(mu);
};

namespace {

using StateRef = std::shared_ptr<Pipeline::State>;

task::Mutex& ListsMu() {
  static auto* mu = new task::Mutex();
  return *mu;
}
// Null: the built-in lists.
const std::vector<Surface>* test_surfaces GUARDED_BY(ListsMu()) = nullptr;
const std::vector<Enricher>* test_enrichers GUARDED_BY(ListsMu()) = nullptr;
// Null: AppInfo.
std::shared_ptr<const std::function<App(const PickData&)>> test_app_info
    GUARDED_BY(ListsMu());

// The program pipeline's reader of the picked app.
App ProgramAppInfo(const PickData& data) {
  std::shared_ptr<const std::function<App(const PickData&)>> reader;
  {
    task::MutexLock lock(&ListsMu());
    reader = test_app_info;
  }
  return reader ? (*reader)(data) : AppInfo(data);
}

template <class T>
std::vector<const T*> Pointers(const std::vector<T>& all) {
  std::vector<const T*> list;
  for (const T& t : all) list.push_back(&t);
  return list;
}

std::vector<const Surface*> SurfaceList(const Options& opts) {
  if (opts.surfaces) return *opts.surfaces;
  task::MutexLock lock(&ListsMu());
  return Pointers(test_surfaces != nullptr ? *test_surfaces : Surfaces());
}

std::vector<const Enricher*> EnricherList(const Options& opts) {
  if (opts.enrichers) return *opts.enrichers;
  task::MutexLock lock(&ListsMu());
  return Pointers(test_enrichers != nullptr ? *test_enrichers : Enrichers());
}

bool Serves(const Enricher& e, std::string_view surface) {
  return std::ranges::find(e.surfaces, surface) != e.surfaces.end();
}

// Milliseconds; zero unless a test set a floor.
std::atomic<int64_t> budget_floor{0};

// `budget`, or the floor a test set when that is longer.
std::chrono::milliseconds Floored(std::chrono::milliseconds budget) {
  return std::max(budget, std::chrono::milliseconds(budget_floor.load()));
}

// The budget given, else `def`; never below a test's floor.
template <class D>
std::chrono::milliseconds OrDefault(D given, std::chrono::milliseconds def) {
  return Floored(
      given > D::zero()
          ? std::chrono::duration_cast<std::chrono::milliseconds>(given)
          : def);
}

// The JSON of a value an enricher handed over between its steps: its
// result, or its handle where it has no resolve step.
js::Value JsonOf(const Enricher& e, const AnyValue& value) {
  js::Value v = e.result_type.encode(value);
  if (v.IsNull()) v = e.handle_type.encode(value);
  return v;
}

// Why an enricher that found nothing stepped aside.
std::string WhyNot(const Enricher& e, const AnyValue& result) {
  const js::Value v = JsonOf(e, result);
  std::string why = JsonField(v, "why");
  if (!why.empty()) return why;
  if (v.IsObject() && js::Get(v, "background") == js::Value(true)) {
    return "not its app";
  }
  return "";
}

Result<App> DescribeApp(const StateRef& state, const PickData& data) {
  return Within<App>(
      Floored(kAppInfoBudget), "app info",
      [state, data]() -> Result<App> { return state->app_info(data); });
}

// The handle of `e` for the app's process: the cached one while it is
// fresh, else a new connect (stored, unless it ran out of time).
Pipeline::State::Connected Connect(const StateRef& state, const Enricher* e,
                                   const App& app, const Ctx& ctx) {
  const std::string key = fmt::format("{}:{}", e->id, app.pid);
  {
    task::MutexLock lock(&state->mu);
    auto it = state->handles.find(key);
    if (it != state->handles.end()) {
      const auto life = it->second.reason.empty()
                            ? std::chrono::seconds(kHandleLife)
                            : std::chrono::seconds(kFailedConnectLife);
      if (state->now() - it->second.at < life) return it->second;
    }
  }
  Pipeline::State::Connected entry;
  if (e->connect) {
    Result<Connection> c = Within<Connection>(
        OrDefault(e->timeouts.connect, kConnectBudget), e->id + " connect",
        [e, app, ctx]() -> Result<Connection> { return e->connect(app, ctx); });
    if (!c) {
      entry.reason = c.error().message();
    } else if (c->handle.has_value()) {
      entry.handle = std::move(c->handle);
    } else {
      entry.reason = c->reason.empty() ? "unavailable" : std::move(c->reason);
    }
  } else {
    // Nothing to connect to: the enricher works on an empty handle.
    Result<AnyValue> empty = e->handle_type.decode(js::null);
    if (empty) entry.handle = std::move(*empty);
  }
  entry.at = state->now();
  task::MutexLock lock(&state->mu);
  state->handles[key] = entry;
  return entry;
}

Result<std::optional<Enrichment>> RunEnrichment(const StateRef& state,
                                                const PickData& data,
                                                const Options& opts) {
  const LogFn& log = opts.log;
  App app;
  if (opts.app) {
    app = *opts.app;
  } else {
    Result<App> made = DescribeApp(state, data);
    if (!made) return Fail(std::move(made).error());
    app = std::move(*made);
  }

  std::vector<const Surface*> kept;
  for (const Surface* s : SurfaceList(opts)) {
    if (Safe(false, [&] { return s->detect(app); })) kept.push_back(s);
  }

  Ctx ctx;
  ctx.app = app;
  ctx.browsers = opts.browsers;
  ctx.log = log;

  for (const Surface* s : kept) {
    if (!s->claims) continue;
    if (Safe(false, [&] { return s->claims(app, app.point, ctx); })) {
      Enrichment claimed;
      claimed.integration = s->id;
      claimed.surface = s->id;
      claimed.name = s->name;
      claimed.claimed = true;
      return claimed;
    }
  }

  auto first = std::ranges::find_if(
      kept, [](const Surface* s) { return static_cast<bool>(s->locate); });
  if (first == kept.end()) return std::optional<Enrichment>();
  const Surface* surface = *first;
  Result<Located> found = Within<Located>(
      OrDefault(surface->locate_timeout, kLocateBudget),
      surface->id + " locate", [surface, app, ctx]() -> Result<Located> {
        return surface->locate(app, app.point, ctx);
      });
  std::optional<Target> target;
  std::string reason;
  if (!found) {
    reason = found.error().message();
  } else {
    target = std::move(found->target);
    reason = std::move(found->reason);
  }

  std::string surface_hint;
  struct Miss {
    const Enricher* enricher;
    std::string reason;
  };
  std::optional<Miss> miss;
  const Enricher* hit = nullptr;
  AnyValue hit_context;

  if (!target) {
    LogLine(log, {"surface", surface->id, "not located:", reason});
    if (surface->hint) {
      surface_hint = Safe(std::string(), [&] { return surface->hint(reason); });
    }
    if (reason.empty()) reason = "unavailable";
    Target failed;
    failed.surface = surface->id;
    failed.point = app.point;
    failed.failed = reason;
    target = std::move(failed);
  } else {
    std::vector<const Enricher*> candidates;
    for (const Enricher* e : EnricherList(opts)) {
      if (Serves(*e, surface->id) &&
          Safe(false, [&] { return e->matches(app, *target); })) {
        candidates.push_back(e);
      }
    }
    for (const Enricher* e : candidates) {
      Ctx ectx = ctx;
      ectx.target = *target;
      ectx.once = [state, prefix = fmt::format("{}:{}:", e->id, app.pid)](
                      std::string_view key) {
        task::MutexLock lock(&state->mu);
        return state->once.insert(prefix + std::string(key)).second;
      };

      const Pipeline::State::Connected entry = Connect(state, e, app, ectx);
      if (!entry.reason.empty()) {
        LogLine(log, {"integration", e->id, "not connected:", entry.reason});
        if (!miss) miss = Miss{e, entry.reason};
        continue;
      }

      AnyValue result;
      std::optional<Error> failure;
      if (e->resolve) {
        Result<AnyValue> r = Within<AnyValue>(
            OrDefault(e->timeouts.resolve, kResolveBudget), e->id + " resolve",
            [e, handle = entry.handle, t = *target, ectx]()
                -> Result<AnyValue> { return e->resolve(handle, t, ectx); });
        if (r) {
          result = std::move(*r);
        } else {
          failure = std::move(r).error();
        }
      } else {
        result = entry.handle;
      }
      AnyValue context;
      if (!failure) {
        if (e->describe) {
          try {
            context = e->describe(result, ectx);
          } catch (...) {
            failure = Error(task::FailureText(std::current_exception()));
          }
        } else {
          context = result;
        }
      }
      if (failure) {
        {
          task::MutexLock lock(&state->mu);
          state->handles.erase(fmt::format("{}:{}", e->id, app.pid));
        }
        LogLine(log, {"integration", e->id, "failed:", failure->message()});
        if (!miss) miss = Miss{e, failure->message()};
        continue;
      }
      if (context.has_value()) {
        hit = e;
        hit_context = std::move(context);
        break;
      }
      LogLine(log, {"integration", e->id, "stepped aside", WhyNot(*e, result)});
    }
  }

  const bool located = target->failed.empty();
  std::vector<std::string> surface_lines;
  if (located && surface->format) {
    surface_lines = Safe(std::vector<std::string>(), [&] {
      return surface->format(*target, hit != nullptr);
    });
  }
  const js::Value context_value =
      hit != nullptr ? hit->context_type.encode(hit_context) : js::Value();
  std::optional<std::string> app_label;
  if (located && surface->label) {
    const std::string app_id =
        hit != nullptr ? JsonField(context_value, "appId") : "";
    std::string label =
        Safe(std::string(), [&] { return surface->label(*target, app_id); });
    if (!label.empty()) app_label = std::move(label);
  }
  // The stored copy never hands out its screen mapping.
  Target stored = *target;
  stored.plain = true;
  const js::Value stored_value = stored.ToValue();

  Enrichment out;
  out.surface = surface->id;
  out.target = stored_value;
  out.app_label = std::move(app_label);

  if (hit != nullptr) {
    if (hit->head) {
      try {
        Result<std::optional<Head>> head = hit->head(hit_context);
        if (head && *head) out.head = bridge::Encode(**head);
      } catch (...) {
        // No headline, as for a head that gives none.
      }
    }
    std::vector<std::string> lines;
    try {
      Result<std::vector<std::string>> formatted = hit->format(hit_context);
      if (!formatted) return std::optional<Enrichment>();
      lines = std::move(*formatted);
    } catch (...) {
      // A reader that cannot put what it read into lines has read nothing
      // the agent could use.
      return std::optional<Enrichment>();
    }
    lines.insert(lines.end(), surface_lines.begin(), surface_lines.end());
    std::erase(lines, std::string());
    out.integration = hit->id;
    out.name = hit->name;
    out.tier = hit->tier;
    out.context = context_value;
    if (std::string hint = JsonField(context_value, "hint"); !hint.empty()) {
      out.hint = std::move(hint);
    }
    out.lines = std::move(lines);
    return out;
  }

  std::string miss_hint;
  if (miss && miss->enricher->hint) {
    miss_hint =
        Safe(std::string(), [&] { return miss->enricher->hint(miss->reason); });
  }
  const bool miss_hinted = !miss_hint.empty();
  const std::string hint = miss_hinted ? miss_hint : surface_hint;
  std::vector<std::string> lines = surface_lines;
  if (!hint.empty()) {
    if (lines.empty()) {
      lines.push_back("stack: " +
                      (miss_hinted ? miss->enricher->name : surface->name));
    }
    lines.push_back("hint: " + hint);
  }
  if (lines.empty()) return std::optional<Enrichment>();
  out.integration = miss_hinted ? miss->enricher->id : surface->id;
  out.name = miss_hinted ? miss->enricher->name : surface->name;
  if (miss_hinted) out.tier = miss->enricher->tier;
  out.context = surface_lines.empty() ? js::Value(js::null) : stored_value;
  if (!hint.empty()) out.hint = hint;
  if (miss) {
    out.reason = miss->reason;
  } else if (!located) {
    out.reason = target->failed;
  }
  out.lines = std::move(lines);
  return out;
}

Result<std::optional<HoverResult>> RunHover(const StateRef& state,
                                            const std::string& text,
                                            const Options& opts) {
  PickData data;
  if (Result<js::Value> v = js::Parse(text)) bridge::DecodeAll(*v, data);
  data.kind = "app";
  Result<App> made = DescribeApp(state, data);
  if (!made) return Fail(std::move(made).error());
  const App& app = *made;

  const Surface* surface = nullptr;
  for (const Surface* s : SurfaceList(opts)) {
    if (s->hover && Safe(false, [&] { return s->detect(app); })) {
      surface = s;
      break;
    }
  }
  if (surface == nullptr) return std::optional<HoverResult>();
  // A hover that throws fails the whole question.
  const std::optional<Hover> answer = surface->hover(app, app.point);
  if (!answer) return std::optional<HoverResult>();

  const Target target = answer->target.value_or(Target());
  for (const Enricher* e : EnricherList(opts)) {
    if (!e->refine_hover || !Serves(*e, surface->id)) continue;
    if (!Safe(false, [&] { return e->matches(app, target); })) continue;
    const std::optional<Hover> refined = Safe(
        std::optional<Hover>(), [&] { return e->refine_hover(app, target); });
    if (refined && refined->rect) {
      return std::optional<HoverResult>(
          HoverResult{e->id, *refined->rect, refined->role, refined->name});
    }
  }
  if (!answer->rect) return std::optional<HoverResult>();
  return std::optional<HoverResult>(
      HoverResult{surface->id, *answer->rect, answer->role, answer->name});
}

}  // namespace

Pipeline::Pipeline(std::function<App(const PickData&)> app_info,
                   std::function<Clock::time_point()> now)
    : state_(std::make_shared<State>()) {
  state_->app_info = std::move(app_info);
  state_->now = std::move(now);
}

std::optional<Enrichment> Pipeline::Enrich(std::string_view data,
                                           const Options& opts) const {
  PickData pick;
  Result<js::Value> parsed = js::Parse(data);
  if (!parsed || !bridge::Decode(*parsed, pick).empty() || pick.kind != "app") {
    return std::nullopt;
  }
  if (!Enabled()) return std::nullopt;
  Result<std::optional<Enrichment>> e = Within<std::optional<Enrichment>>(
      OrDefault(opts.budget, kEnrichBudget), "integrations",
      [state = state_, pick, opts]() {
        return RunEnrichment(state, pick, opts);
      });
  if (!e) {
    LogLine(opts.log, {"integration failed", e.error().message()});
    return std::nullopt;
  }
  return std::move(*e);
}

std::optional<HoverResult> Pipeline::Inspect(std::string_view data,
                                             const Options& opts) const {
  if (!Enabled()) return std::nullopt;
  Result<std::optional<HoverResult>> hit = Within<std::optional<HoverResult>>(
      OrDefault(opts.budget, kHoverBudget), "hover",
      [state = state_, text = std::string(data), opts]() {
        return RunHover(state, text, opts);
      });
  if (!hit) {
    LogLine(opts.log, {"hover failed", hit.error().message()});
    return std::nullopt;
  }
  return std::move(*hit);
}

void Pipeline::Reset() {
  task::MutexLock lock(&state_->mu);
  state_->handles.clear();
  state_->once.clear();
}

Pipeline& ProgramPipeline() {
  // Never destroyed: workers that ran out of time may still use it while
  // the program exits.
  static auto* pipeline = new Pipeline(ProgramAppInfo);
  return *pipeline;
}

void Reset() { ProgramPipeline().Reset(); }

void SetDefaultListsForTest(const std::vector<Surface>* surfaces,
                            const std::vector<Enricher>* enrichers) {
  task::MutexLock lock(&ListsMu());
  test_surfaces = surfaces;
  test_enrichers = enrichers;
}

void SetBudgetFloorForTest(std::chrono::milliseconds floor) {
  budget_floor.store(floor.count());
}

void SetAppInfoForTest(std::function<App(const PickData&)> app_info) {
  auto reader =
      app_info ? std::make_shared<const std::function<App(const PickData&)>>(
                     std::move(app_info))
               : nullptr;
  task::MutexLock lock(&ListsMu());
  test_app_info = std::move(reader);
}

std::string JsonField(const js::Value& v, std::string_view key) {
  if (!v.IsObject()) return "";
  const js::Value& field = js::Get(v, key);
  return field.IsString() ? field.AsString() : "";
}

}  // namespace kst::integrations
