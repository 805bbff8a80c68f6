#include "mac/harness/picking_probes.h"

#include <future>

#include "mac/app/picking/ax.h"
#include "mac/app/picking/capture.h"
#include "mac/app/picking/integrations.h"
#include "mac/app/shell/hub_browsers.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/probes.h"

namespace kst::mac {
namespace {

double Number(const js::Object& o, std::string_view key) {
  const js::Value& v = o.Get(key);
  return v.IsNumber() ? v.AsNumber() : 0;
}

platform::Point PointOf(const js::Object& q) {
  return {Number(q, "x"), Number(q, "y")};
}

platform::Rect RectOf(const js::Object& q) {
  return {Number(q, "x"), Number(q, "y"), Number(q, "w"), Number(q, "h")};
}

js::Value RectValue(const std::optional<platform::Rect>& r) {
  if (!r) return js::null;
  return js::NewObject("x", r->x, "y", r->y, "w", r->w, "h", r->h);
}

// The picker's accessibility queue stands in for the picker here: every
// hit-test and element read runs on it, one at a time.
platform::SerialQueue& AxQueue() {
  static auto* queue = new platform::SerialQueue("kestrine.ax");
  return *queue;
}

// Runs `work` on the accessibility queue and waits for its answer, so
// that answers come in the order of the questions.
js::Object OnAx(std::function<js::Object()> work) {
  std::packaged_task<js::Object()> task(std::move(work));
  std::future<js::Object> answer = task.get_future();
  AxQueue().Async([&task] { task(); });
  return answer.get();
}

js::Object Hit(const js::Object& q) {
  const platform::Point p = PointOf(q);
  const bool own = q.Get("own").AsBool();
  return OnAx([p, own] {
    auto element = AX::ElementAt(p, own);
    if (!element) return js::NewObject("short", js::null);
    const pid_t pid = element->Pid().value_or(0);
    js::Value hover = js::null;
    if (auto h = Hover::Of(*element)) {
      hover = js::NewObject("role", h->role, "name",
                            h->name ? js::Value(*h->name) : js::Value(js::null),
                            "frame", RectValue(h->frame), "short", h->Short());
    }
    return js::NewObject("short", element->Short(), "pid", pid, "hover", hover,
                         "claimed", Integrations::Claimed(*element, p),
                         "deepHover", Integrations::DeepHover(pid),
                         "refineHover", Integrations::RefineHover(pid),
                         "simulatorScreen",
                         RectValue(AX::SimulatorScreen(*element)));
  });
}

js::Object PickDataAt(const js::Object& q) {
  const platform::Point p = PointOf(q);
  return OnAx([p] {
    auto element = AX::ElementAt(p, false);
    if (!element) return js::NewObject("data", js::null);
    return js::NewObject("data", AX::PickData(*element));
  });
}

}  // namespace

void AddPickingProbes() {
  platform::AddProbe("browsers", [](const js::Object& q) {
    HubBrowsers::Set(static_cast<int64_t>(Number(q, "count")));
    return js::NewObject("count", HubBrowsers::Count());
  });
  platform::AddProbe("hit", Hit);
  platform::AddProbe("area", [](const js::Object& q) {
    return js::NewObject("inExtensionArea", AX::InExtensionArea(PointOf(q)));
  });
  platform::AddProbe("pickdata", PickDataAt);
  platform::AddProbe("capture", [](const js::Object& q) {
    auto png = Capture::Png(RectOf(q));
    return js::NewObject("png", png ? js::Value(*png) : js::Value(js::null));
  });
  platform::AddProbe("backdrop", [](const js::Object& q) {
    auto backdrop = Capture::Backdrop(RectOf(q));
    return js::NewObject("backdrop", backdrop
                                         ? js::Value(BackdropName(*backdrop))
                                         : js::Value(js::null));
  });
  platform::AddProbe("ask", [](const js::Object&) {
    Capture::Ask();
    return js::NewObject();
  });
  platform::AddProbe("warmUp", [](const js::Object&) {
    Capture::WarmUp();
    return js::NewObject();
  });
  platform::AddProbe("demoShot", [](const js::Object& q) {
    const js::Value& name = q.Get("name");
    Capture::DemoShot(name.IsString() ? name.AsString() : "demo.png");
    return js::NewObject();
  });
}

}  // namespace kst::mac
