// The ops of the account, saves and settings family: the browser
// extension, the pages of the menu-bar app and the app itself sign in (by
// device code, or through the app with its callback), read the account,
// open the account page and sign out; the saved shares, the settings, and
// the desktop app's drawer. Every change of the signed-in state is
// announced with the push {type: "account_changed"}. The handlers run
// inside their request's task with the hub lock held (see ops.h) and give
// it up around every network call.
#pragma once

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

// {fresh}: the account object; signed in, reused for 60 s per key unless
// `fresh` is truthy.
Result<js::Value> OpAccount(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);
// {provider, app, client, open}: starts an app sign-in when one is asked
// for and the menu-bar app is connected (the answer carries its url),
// else a device-code sign-in, or answers the pending device code again.
Result<js::Value> OpLoginStart(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);
// The public state of the sign-in.
Result<js::Value> OpLoginStatus(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);
// {code, state}: the menu-bar app's callback finishes the app sign-in.
Result<js::Value> OpLoginFinish(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);
// Gives the sign-in in progress up; {state: "none"}. No push.
Result<js::Value> OpLoginCancel(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);
// Signs out (revoking the key when the server can be reached);
// {email, revoked}, or {email: ""} when nobody was signed in.
Result<js::Value> OpLogout(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);
// {to} or {url}: a one-time signed-in link for the account page, or the
// given address unchanged for anything else.
Result<js::Value> OpWebLink(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);

// {saves}: the saved shares as this connection is to see them.
Result<js::Value> OpSavesList(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);

// {save}: inserts or merges the record by its id; true. Error "a save
// needs an id" without an object with a non-empty string id; an error,
// and nothing changed, when the list has no room for it (kSavesBytes).
Result<js::Value> OpSavesPut(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);
// {ids}: forgets those records here; {removed}.
Result<js::Value> OpSavesRemove(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);
// {ids}: deletes the published links among those records on the share
// server (one worker per link, side by side, 15 s each, the hub lock given
// up meanwhile), then forgets every requested record whose link did not
// fail; {deleted: ids, failed: [{id, error}]}. A record without a delete
// token, or not "done", is only forgotten.
Result<js::Value> OpSavesDelete(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);
// {saves}: adds the records whose ids are not known yet, newest first;
// {count, added}.
Result<js::Value> OpSavesImport(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);

// Ops: settings_get, settings_set {patch} (a failed write is the error),
// module_open {tab}.
Result<js::Value> OpSettingsGet(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);
// settings_set {patch}: answered once the settings file is written.
task::Co<Result<js::Value>> OpSettingsSet(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);
Result<js::Value> OpModuleOpen(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);

// The signed-in account changed: forgets the cached account answer, lets
// the relay catch up with the key, and tells the screens.
void AccountChanged(Hub& hub) REQUIRES(hub.mu(), hub_state);
// Pushes {type: "account_changed"} to every browser, then every desktop.
void TellAccount(Hub& hub) REQUIRES(hub.mu(), hub_state);

// One run of the periodic key refresh: refreshes the stored key when it
// is due (lock given up meanwhile); a new or revoked key is announced, a
// failure logged as "key refresh <text>".
void RefreshAccountKey(Hub& hub) REQUIRES(hub.mu(), hub_state);
// Start-up: the key refresh runs once now and then every 6 hours.
void StartKeyRefresh(Hub& hub);

// The hub is ending: a device-code poll stops waiting.
void EndSignIn(Hub& hub) REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
