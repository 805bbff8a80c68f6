#include "hub/small_ops.h"

#include <chrono>

#include "account/info.h"
#include "hub/saves.h"
#include "hub/sessions.h"

namespace kst::hub {

// How long the process lives after answering shutdown, so that the answer
// leaves first.
constexpr std::chrono::milliseconds kShutdownDelay{50};

Result<js::Value> OpEnsure(Hub& hub, const ConnRef&, const js::Object& m) {
  SessionRef s = EnsureSession(hub, m.Get("pid"));
  if (!s) return js::Value(js::null);
  return js::Value(PublicSession(*s));
}

Result<js::Value> OpSessions(Hub& hub, const ConnRef&, const js::Object&) {
  return js::Value(SessionList(hub));
}

Result<js::Value> OpAccount(Hub& hub, const ConnRef&, const js::Object& m) {
  const bool fresh = js::Truthy(m.Get("fresh"));
  const std::optional<Login>& login = hub.account.login;
  const js::Value pending = login && login->state == "pending"
                                ? js::Value(PublicLogin(login))
                                : js::Value(js::null);
  return js::Value(hub.rt.Block(
      [fresh, pending] { return account::AccountInfo(fresh, pending); }));
}

Result<js::Value> OpLoginStatus(Hub& hub, const ConnRef&, const js::Object&) {
  return js::Value(PublicLogin(hub.account.login));
}

Result<js::Value> OpLoginCancel(Hub& hub, const ConnRef&, const js::Object&) {
  std::optional<Login>& login = hub.account.login;
  if (login && login->cancel) login->cancel->Fire();
  login.reset();
  return js::Value(js::NewObject("state", "none"));
}

Result<js::Value> OpSavesList(Hub& hub, const ConnRef& c,
                              const js::Object&) {
  return js::Value(js::NewObject("saves", SavesFor(*c, CurrentSaves(hub))));
}

Result<js::Value> OpShutdown(Hub& hub, const ConnRef&, const js::Object&) {
  if (hub.relay) hub.relay->Stop("off");
  hub.rt.After(kShutdownDelay, [&hub] {
    hub.AssertHeld();
    hub.Exit(0);
  });
  return js::Value(true);
}

}  // namespace kst::hub
