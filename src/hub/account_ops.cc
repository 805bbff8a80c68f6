/*
 * Serves requests by reading or changing hub state and wrapping the outcome in a js::Value. The
 * sign-in handlers share hub.account.login, which is empty when there is no sign-in; OpAccount and
 * OpLoginStatus read it, and OpLoginCancel empties it.
 */
#include "hub/account_ops.h"

#include "account/info.h"
#include "hub/login.h"
#include "hub/saves.h"
#include "hub/settings.h"

namespace kst::hub {

Result<js::Value> OpAccount(Hub& hub, const ConnRef&, const js::Object& m) {
  const bool fresh = js::Truthy(m.Get("fresh"));
  const std::optional<Login>& login = hub.account.login;
  // Built before Block gives the hub lock up: `login` refers to hub state that may change
  // meanwhile, so the lambda captures this value and not the reference.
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
  // Must come before the reset, which destroys the Login that `cancel` is reached through. With no
  // sign-in both steps do nothing and the reply is the same.
  if (login && login->cancel) login->cancel->Fire();
  login.reset();
  return js::Value(js::NewObject("state", "none"));
}

Result<js::Value> OpSavesList(Hub& hub, const ConnRef& c,
                              const js::Object&) {
  return js::Value(js::NewObject("saves", SavesFor(*c, CurrentSaves(hub))));
}

Result<js::Value> OpSettingsGet(Hub& hub, const ConnRef&, const js::Object&) {
  return js::Value(ReadSettings(hub));
}

Result<js::Value> OpSettingsSet(Hub& hub, const ConnRef&,
                                const js::Object& m) {
  return js::Value(SetSettings(hub, js::Obj(m.Get("patch"))));
}

Result<js::Value> OpModuleOpen(Hub& hub, const ConnRef&,
                               const js::Object& m) {
  const js::Value& tab = m.Get("tab");
  const js::Value push = js::NewObject(
      "type", "module_open", "tab", js::Truthy(tab) ? tab : js::Value(js::null));
  // Stays false when no desktop connection is found, so the caller learns that nobody was told.
  bool opened = false;
  for (const ConnRef& c : hub.conns) {
    if (c->role != "desktop") continue;
    hub.Send(*c, push);
    opened = true;
  }
  return js::Value(js::NewObject("opened", opened));
}

}  // namespace kst::hub
