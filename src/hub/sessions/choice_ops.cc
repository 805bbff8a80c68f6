#include "hub/sessions/choice_ops.h"

#include <string>

#include "hub/clock.h"
#include "hub/sessions/choices.h"
#include "hub/sessions/targets.h"

namespace kst::hub {

Result<js::Value> OpChooseSession(Hub& hub, const ConnRef&,
                                  const js::Object& m) {
  const js::Value& where = m.Get("where");
  return js::Value(
      ChooseAsk(hub, where.IsObject() ? where : js::Value()).answer);
}

Result<js::Value> OpChosen(Hub& hub, const ConnRef& c, const js::Object& m) {
  c->last_active = Now();
  const js::Value& session = m.Get("session");
  const bool known =
      session.IsString() && (IsBuiltinTarget(session.AsString()) ||
                             hub.sessions.store.Has(session.AsString()));
  hub.Log("chosen", m.Get("choice"),
          js::Nullish(session) ? std::string("(dismissed)") : js::Str(session),
          known ? "" : "(not a known session)");
  return js::Value(EndChoice(hub, js::Str(m.Get("choice")),
                             known ? session.AsString() : ""));
}

}  // namespace kst::hub
