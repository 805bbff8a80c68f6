#include "hub/sessions/choice_ops.h"

#include <string>

#include "hub/clock.h"
#include "hub/sessions/choices.h"
#include "hub/sessions/targets.h"

namespace kst::hub {

task::Co<Result<js::Value>> OpChooseSession(Hub& hub, ConnRef, js::Object m) {
  js::Value where = m.Get("where");
  if (!where.IsObject()) where = js::Value();
  ChoiceAnswer chosen = co_await ChooseAsk(hub, where);
  co_return js::Value(chosen.answer);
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
