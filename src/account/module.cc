/*
 * Makes the account operations callable over the bridge as the module account.js. Each wrapper
 * takes plain values out of its arguments, calls one account function, and either passes its error
 * on unchanged or turns its result into a JS value. RegisterModule binds the wrappers to their
 * public names.
 */
#include "account/module.h"

#include <vector>

#include "account/app_signin.h"
#include "account/device.h"
#include "account/key.h"
#include "account/refresh.h"
#include "account/signout.h"
#include "account/web_link.h"
#include "base/env.h"
#include "bridge/registry.h"

namespace kst::account {
namespace {

// A missing argument and one of another type both become "", so the functions called see a single
// form of "not given".
std::string Text(const js::Value& v) {
  return v.IsString() ? v.AsString() : std::string();
}

Result<js::Value> DeviceStartFn(bridge::Args args) {
  const js::Value params = bridge::JS(args, 0);
  Result<Device> device = DeviceStart(Text(js::Get(params, "server")),
                                      Text(js::Get(params, "client")));
  if (!device) return std::unexpected(std::move(device.error()));
  return js::Value(device->ToObject());
}

Result<js::Value> RefreshFn(bridge::Args args) {
  // Anything but a boolean true leaves the decision to RefreshDue.
  const bool force = js::Get(bridge::JS(args, 0), "force") == js::Value(true);
  std::optional<Refresh> outcome = RefreshKey(force, NowMs());
  // Null says that no account key is stored, which differs from an object with refreshed false.
  if (!outcome) return js::Value(js::null);
  return js::Value(outcome->ToObject());
}

Result<js::Value> AppStartFn(bridge::Args args) {
  const js::Value params = bridge::JS(args, 0);
  // This comes before AppStart so that the sign-in starts with the new server in place. The
  // override stays even when AppStart fails; an empty or missing server leaves the setting as it
  // was.
  if (std::string server = Text(js::Get(params, "server")); !server.empty()) {
    // Later calls of this process go to that server. Laid over the
    // environment, as setenv must not run while other calls read it.
    const std::vector<EnvChange> change = {{"KESTRINE_ACCOUNTS_URL", server}};
    OverrideEnv(change);
  }
  Result<AppSignIn> sign_in = AppStart(Text(js::Get(params, "provider")));
  if (!sign_in) return std::unexpected(std::move(sign_in.error()));
  return js::Value(js::NewObject("url", sign_in->url, "verifier",
                                 sign_in->verifier, "state", sign_in->state,
                                 "base", sign_in->base));
}

// Takes back the object that appStart returned: the caller carries verifier and base from one call
// to the next, as this wrapper stores neither.
Result<js::Value> AppFinishFn(bridge::Args args) {
  const js::Value started = bridge::JS(args, 0);
  AppSignIn sign_in;
  sign_in.verifier = Text(js::Get(started, "verifier"));
  sign_in.base = Text(js::Get(started, "base"));
  Result<Token> token = AppFinish(sign_in, Text(bridge::JS(args, 1)));
  if (!token) return std::unexpected(std::move(token.error()));
  return js::Value(token->key);
}

Result<js::Value> AdoptLoginFn(bridge::Args args) {
  Result<KeyInfo> info = AdoptLogin(Text(bridge::JS(args, 0)));
  if (!info) return std::unexpected(std::move(info.error()));
  return js::Value(js::NewObject(
      "info", js::NewObject("email", info->email, "sub", info->sub)));
}

Result<js::Value> WebLinkFn(bridge::Args args) {
  Result<std::string> url = WebLink(Text(bridge::JS(args, 0)));
  if (!url) return std::unexpected(std::move(url.error()));
  return js::Value(std::move(*url));
}

}  // namespace

void RegisterModule() {
  // RefreshFn can wait up to 15 s for the server, so it is registered through bridge::Async.
  bridge::Register(
      "account.js",
      {
          {"deviceStart", bridge::Async(bridge::Raw(DeviceStartFn))},
          {"refreshAccountKey", bridge::Async(bridge::Raw(RefreshFn))},
          {"appStart", bridge::Raw(AppStartFn)},
          {"appFinish", bridge::Async(bridge::Raw(AppFinishFn))},
          {"adoptLogin", bridge::Raw(AdoptLoginFn)},
          {"webLink", bridge::Async(bridge::Raw(WebLinkFn))},
      });
}

}  // namespace kst::account
