// Sending picks: a click on the target becomes the hub's op `pick` with the
// element's pick data and a screenshot, sent to the session its app is
// routed to (or the clipboard), with a toast near the element telling
// where it went.
#include <cmath>
#include <regex>

#include "mac/app/picking/picker.h"
#include "mac/platform/apps.h"
#include "task/mutex.h"

namespace kst::mac {
namespace {

using platform::Point;
using platform::Rect;

std::string TextOr(const js::Value& v, std::string fallback) {
  return v.IsString() ? v.AsString() : fallback;
}

}  // namespace

void Picker::Pick(const AXEl& element, Rect rect, Point point,
                  std::shared_ptr<NarrationRun> narration, double at,
                  bool practice) {
  js::Object data = AX::PickData(element);
  data.Set("point", js::NewObject("x", std::trunc(point.x) + 0.0, "y",
                                  std::trunc(point.y) + 0.0));
  {
    task::MutexLock lock(&mu_);
    if (!inner_.IsUndefined()) data.Set("inner", inner_);
  }
  const js::Value& app = data.Get("app");
  const std::string name = TextOr(js::Get(app, "name"), "?");
  deps_.log("pick " + element.Short() + " in " + name +
            (at > 0 ? " (narrating)" : ""));
  const std::string bundle_id = TextOr(js::Get(app, "bundleId"), "");
  deps_.on_main([this, data, bundle_id, rect, narration, at, practice] {
    if (at > 0) {
      SendNarrated(data, bundle_id, rect, narration, at);
    } else {
      Send(data, bundle_id, rect, practice);
    }
  });
}

void Picker::PickLocal(const AXEl& element, Rect rect, Point point,
                       std::shared_ptr<NarrationRun> narration, double at) {
  const js::Object summary = deps_.setup_summary
                                 ? deps_.setup_summary(element, rect, point)
                                 : js::NewObject();
  deps_.log("pick " + element.Short() + " on the setup window");
  deps_.on_main([this, element, rect, point, narration, at, summary] {
    if (deps_.setup_emit) {
      deps_.setup_emit(js::NewObject("type", "pick", "narrating",
                                     narration != nullptr, "pick", summary));
    }
    if (deps_.setup_mark) deps_.setup_mark("pick", true);
    if (narration) narration->Mark(summary, at);
    deps_.on_ax([this, element, rect, point, narration, at] {
      Pick(element, rect, point, narration, at, true);
    });
  });
}

// Takes the screenshot off the main queue, then sends the pick on it.
static void CaptureThenSend(const Picker::Deps& deps, js::Object params,
                            Rect rect, Picker::Completion done) {
  deps.in_background([&deps, params, rect, done] {
    std::optional<std::string> png = deps.png ? deps.png(rect) : std::nullopt;
    deps.on_main([&deps, params, png, done] {
      js::Object request = params.Clone();
      if (png) request.Set("png", *png);
      deps.request("pick", request, done);
    });
  });
}

void Picker::Send(const js::Object& data, const std::string& bundle_id,
                  Rect rect, bool practice) {
  Route(bundle_id, [this, data, rect, practice](std::optional<std::string> id) {
    js::Object params = js::NewObject("data", data);
    if (id) params.Set("session", *id);
    CaptureThenSend(
        deps_, params, rect,
        [this, data, rect, practice](Result<js::Value> reply) {
          if (!reply) {
            deps_.toast(js::NewObject("error", reply.error().message()), rect,
                        std::nullopt);
            return;
          }
          const js::Object result =
              reply->IsObject() ? reply->AsObject() : js::NewObject();
          const js::Value& label = result.Get("label");
          if (!label.IsString() || label.AsString().empty()) {
            deps_.toast(js::NewObject("text", "not sent"), rect, std::nullopt);
            return;
          }
          const js::Value& session = result.Get("session");
          bool clipboard = false;
          if (session.IsString()) {
            for (const Session& s : Session::Copies()) {
              clipboard = clipboard || s.id == session.AsString();
            }
          }
          if (practice && deps_.setup_emit) {
            deps_.setup_emit(js::NewObject("type", "pick_sent", "label", label,
                                           "clipboard", clipboard));
          }
          std::string harness = "clipboard";
          if (!clipboard) {
            harness.clear();
            for (const Session& s : deps_.sessions().sessions) {
              if (s.label == label.AsString()) {
                harness = s.harness.value_or("");
                break;
              }
            }
          }
          static const std::regex kCounted(R"(\(\d+\)$)");
          const std::string lead =
              !clipboard                                      ? "sent to "
              : std::regex_search(label.AsString(), kCounted) ? "added to "
                                                              : "copied to ";
          deps_.toast(js::NewObject("label", label, "harness", harness, "lead",
                                    lead, "id", TextOr(result.Get("id"), ""),
                                    "tag", TextOr(data.Get("tag"), "")),
                      rect, std::nullopt);
        });
  });
}

void Picker::SendNarrated(const js::Object& data, const std::string& bundle_id,
                          Rect rect, std::shared_ptr<NarrationRun> narration,
                          double at) {
  js::Object params = js::NewObject("data", data, "narrate", true, "at", at);
  // A narrated pick never asks: only a stored route names its session.
  if (auto owner = Routes::Owner(bundle_id, deps_.sessions())) {
    params.Set("session", owner->id);
  }
  CaptureThenSend(
      deps_, params, rect,
      [this, data, rect, narration](Result<js::Value> reply) {
        if (!reply) {
          deps_.toast(js::NewObject("error", reply.error().message()), rect,
                      std::nullopt);
          if (narration) narration->PickEnded(false);
          return;
        }
        deps_.toast(js::NewObject("to", "added to your narration", "id",
                                  TextOr(js::Get(*reply, "id"), ""), "tag",
                                  TextOr(data.Get("tag"), "")),
                    rect, std::nullopt);
        if (narration) narration->PickEnded(true);
      });
}

void Picker::Route(const std::string& bundle_id,
                   std::function<void(std::optional<std::string>)> done) {
  const RouteSessions known = deps_.sessions();
  if (auto owner = Routes::Owner(bundle_id, known)) {
    done(owner->id);
    return;
  }
  if (known.sessions.size() < 2) {
    done(known.sessions.empty() ? std::nullopt
                                : std::optional(known.sessions.front().id));
    return;
  }
  std::optional<platform::RunningApp> app;
  for (const platform::RunningApp& a : platform::RunningApplications()) {
    if (a.bundle_id == bundle_id) {
      app = a;
      break;
    }
  }
  const std::string title =
      app && app->name && !app->name->empty() ? *app->name : "this app";
  std::optional<std::string> icon;
  if (app && deps_.app_icon) icon = deps_.app_icon(*app);
  if (!deps_.choose) {
    deps_.toast(js::NewObject("text", "not sent"), std::nullopt, std::nullopt);
    done(std::nullopt);
    return;
  }
  deps_.choose(title, icon,
               [this, bundle_id, done](std::optional<std::string> chosen) {
                 if (!chosen) {
                   deps_.toast(js::NewObject("text", "not sent"), std::nullopt,
                               std::nullopt);
                   done(std::nullopt);
                   return;
                 }
                 Routes::Set(bundle_id, *chosen);
                 done(chosen);
               });
}

}  // namespace kst::mac
