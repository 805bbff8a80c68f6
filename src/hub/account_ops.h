// The ops of the account, saves and settings family: the account and the
// sign-in's state, the saved shares, the settings, and the desktop app's
// drawer. Each runs inside its request's task with the hub lock held (see
// ops.h).
#pragma once

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"

namespace kst::hub {

// {fresh}: the account information. Gives the hub lock up meanwhile.
Result<js::Value> OpAccount(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu());

// The public state of the sign-in.
Result<js::Value> OpLoginStatus(Hub& hub, const ConnRef& c,
                                const js::Object& m) REQUIRES(hub.mu());

// Gives the sign-in in progress up; {state: "none"}.
Result<js::Value> OpLoginCancel(Hub& hub, const ConnRef& c,
                                const js::Object& m) REQUIRES(hub.mu());

// {saves}: the saved shares as this connection is to see them.
Result<js::Value> OpSavesList(Hub& hub, const ConnRef& c,
                              const js::Object& m) REQUIRES(hub.mu());

// Ops: settings_get, settings_set {patch}, module_open {tab}.
Result<js::Value> OpSettingsGet(Hub& hub, const ConnRef& c,
                                const js::Object& m) REQUIRES(hub.mu());

Result<js::Value> OpSettingsSet(Hub& hub, const ConnRef& c,
                                const js::Object& m) REQUIRES(hub.mu());

Result<js::Value> OpModuleOpen(Hub& hub, const ConnRef& c,
                               const js::Object& m) REQUIRES(hub.mu());

}  // namespace kst::hub
