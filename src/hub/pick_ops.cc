#include "hub/pick_ops.h"

#include <optional>
#include <string>

#include "hub/delivery.h"
#include "hub/links.h"
#include "hub/targets.h"
#include "integrations/hover.h"
#include "js/json.h"

namespace kst::hub {

Result<js::Value> OpPick(Hub& hub, const ConnRef& c, const js::Object& m) {
  c->last_active = Now();
  const js::Value& session = m.Get("session");
  std::string target = session.IsString() ? session.AsString() : "";
  const bool narrated = js::Truthy(m.Get("narrate"));

  // With no agent session at all a pick that names none has no better
  // place than the clipboard.
  js::Object req = m;
  bool to_clipboard = false;
  if (!narrated && !c->uplink && !IsBuiltinTarget(target) &&
      !hub.sessions.store.Has(target) && hub.sessions.store.Len() == 0) {
    req = m.Clone();
    req.Set("session", kClipboard);
    target = kClipboard;
    to_clipboard = true;
  }

  if (SessionRef remote = hub.sessions.store.Get(target);
      remote && !remote->host.empty() && !narrated) {
    // The other machine cannot read an app that runs here. A pick that
    // came over a link goes on with what was read where it was made: its
    // pid means nothing here. Only a hub vouches for what travels, never
    // the client that picked.
    if (!c->uplink) {
      js::Value read = ReadAppPick(hub, req);
      req = req.Clone();
      if (read.IsUndefined()) {
        req.Delete("integration");
      } else {
        req.Set("integration", std::move(read));
      }
    }
    Result<js::Value> answer = ForwardPick(hub, remote, req);
    if (!answer) return Fail(answer.error());
    return js::NewObject("id",
                         answer->IsObject() ? js::Get(*answer, "id")
                                            : js::Value(),
                         "session", req.Get("session"), "label",
                         remote->label);
  }

  PickRef pick = DeliverPick(hub, c, req);
  if (!target.empty() && !narrated && !to_clipboard) {
    hub.picks.last_pick_session = target;
  }

  js::Value label = js::null;
  if (SessionRef s = hub.sessions.store.Get(target)) {
    label = s->label;
  } else if (std::optional<std::string> builtin = BuiltinLabel(target)) {
    label = *builtin;
  }
  js::Object reply = js::NewObject("id", pick->id, "session",
                                   req.Get("session"), "label", label);
  if (pick->copied) {
    Result<js::Value> copied = hub.rt.Wait(*pick->copied);
    if (copied && copied->IsObject()) {
      for (const auto& [key, value] : copied->AsObject().Entries()) {
        reply.Set(key, value);
      }
    }
  }
  return reply;
}

Result<js::Value> OpInspect(Hub& hub, const ConnRef&, const js::Object& m) {
  const js::Value& data = m.Get("data");
  const std::string text =
      js::Stringify(js::Truthy(data) ? data : js::Value(js::NewObject()));
  std::optional<integrations::HoverResult> hit = hub.rt.Block([&] {
    return integrations::InspectDesktopPoint(
        text, [log = hub.logger()](std::string_view words) {
          log.Log(words);
        });
  });
  return js::NewObject("hit", hit ? js::Value(integrations::HoverObject(*hit))
                                  : js::Value(js::null));
}

}  // namespace kst::hub
