#include "mac/harness/hub_probes.h"

#include "mac/app/shell/hub.h"
#include "mac/platform/probes.h"

namespace kst::mac {
namespace {

js::Value Text(const std::optional<std::string>& s) {
  return s ? js::Value(*s) : js::Value(js::null);
}

}  // namespace

void AddHubProbes() {
  platform::AddProbe("hubRequest", [](const js::Object& q) {
    Hub& hub = Hub::Shared();
    const std::string op = js::Str(q.Get("op"));
    const js::Value& params = q.Get("params");
    hub.Request(op, params.IsObject() ? params.AsObject() : js::NewObject(),
                [op](Result<js::Value> reply) {
                  js::Object effect = js::NewObject("op", op);
                  if (reply) {
                    effect.Set("result", *reply);
                  } else {
                    effect.Set("error", reply.error().message());
                    if (auto code = HubCode(reply.error()))
                      effect.Set("code", *code);
                  }
                  platform::Report("hubReply", effect);
                });
    return js::NewObject("op", op, "pendingPicks", hub.PendingPicks());
  });
  platform::AddProbe("hub", [](const js::Object&) {
    Hub& hub = Hub::Shared();
    js::Array sessions;
    for (const Session& s : hub.sessions()) {
      sessions.emplace_back(js::NewObject("id", s.id, "label", s.label,
                                          "harness", Text(s.harness)));
    }
    return js::NewObject("connected", hub.connected(), "sessions",
                         std::move(sessions), "browsers", hub.browsers(),
                         "everything", Text(hub.everything()), "pendingPicks",
                         hub.PendingPicks(), "nextId", hub.next_id());
  });
}

}  // namespace kst::mac
