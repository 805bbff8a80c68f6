#include "hub/picks/hosted.h"

#include <optional>
#include <string>
#include <utility>

#include "account/key.h"
#include "base/file.h"
#include "format/pick.h"
#include "hub/account/settings.h"
#include "hub/clock.h"
#include "hub/picks/clipboard.h"
#include "hub/picks/picks.h"
#include "hub/picks/snapshot.h"
#include "js/json.h"
#include "js/strings.h"
#include "share/publish.h"
#include "share/server.h"
#include "snaptext/text_form.h"

namespace kst::hub {
namespace {

// How long a link of each lifetime lives; none for "never".
std::optional<double> LifetimeMs(const std::string& lifetime) {
  if (lifetime == "1d") return 86400000.0;
  if (lifetime == "30d") return 2592000000.0;
  if (lifetime == "never") return std::nullopt;
  return 604800000.0;
}

// The settings' `expiry` when it is a lifetime, else "7d".
std::string LifetimeOf(const js::Value& expiry) {
  if (expiry.IsString() && share::IsLifetime(expiry.AsString())) {
    return expiry.AsString();
  }
  return "7d";
}

// "&", "<" and ">" written as entities, in one pass.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A copy that shares nothing with the hub's values, for work off the lock.
js::Value Detached(const js::Value& v) {
  return js::Parse(js::Stringify(v)).value_or(js::Value());
}

// Claims the link's id, publishes the pick, and fills in or withdraws its
// link. A hub task.
void Publish(Hub& hub, const PickRef& pick, const std::string& key,
             const std::string& id, const std::string& lifetime)
    REQUIRES(hub.mu(), hub_state) {
  Status claimed = hub.rt.Block([&] { return share::Claim("", key, id, ""); });
  Result<js::Object> published =
      claimed ? UploadPick(hub, pick, key, id, lifetime)
              : Result<js::Object>(std::unexpected(claimed.error()));
  if (!published) {
    const std::string why = published.error().message();
    hub.Log("pick", pick->id, "couldn't upload:", why);
    // The server learns that the id it holds will not be filled.
    hub.rt.Later([&hub, key, id, why] {
      hub.AssertHeld();
      hub.rt.Block([&] { (void)share::Claim("", key, id, why); });
    });
    pick->hosted = js::Object();
    // The clipboard's text then links the pick's Markdown file instead.
    RefreshClipboard(hub, *pick);
    return;
  }
  const js::Value& shot = published->Get("screenshotUrl");
  pick->hosted.Set("shot", js::Truthy(shot) ? shot : js::Value(js::null));
  hub.Log("pick", pick->id, "hosted", pick->hosted.Get("view"));
}

}  // namespace

bool LinkLive(const js::Object& hosted) {
  const js::Value& expires = hosted.Get("expiresAt");
  return !js::Truthy(expires) || js::Number(expires) > Now();
}

bool HostPick(Hub& hub, const PickRef& pick) {
  if (pick->hosted && LinkLive(pick->hosted)) return true;
  // The key as every account call takes it: one that names another
  // issuer, or is not usable, is no sign-in, and is never sent.
  Result<std::string> text = ReadFile(hub.HomePath("account-key"));
  const std::optional<account::Key> account =
      account::AccountKeyOf(text ? js::Trim(*text) : "", Now());
  if (!account || !account->info.ok) return false;
  const std::string key = account->key;
  const js::Object settings = ReadSettings(hub);
  if (settings.Get("local") == js::Value(true)) return false;
  const std::string lifetime = LifetimeOf(settings.Get("expiry"));
  const std::string id = share::NewID(lifetime);
  const std::optional<double> lives = LifetimeMs(lifetime);
  pick->hosted = js::NewObject(
      "view", share::Server("") + "/s/" + id, "shot", js::null, "expiresAt",
      lives ? js::Value(Now() + *lives) : js::Value(js::null));
  hub.rt.Async([&hub, pick, key, id, lifetime]() -> Result<js::Value> {
    hub.AssertHeld();
    Publish(hub, pick, key, id, lifetime);
    return js::Value();
  });
  return true;
}

Result<js::Object> UploadPick(Hub& hub, const PickRef& pick,
                              const std::string& key, const std::string& id,
                              const std::string& lifetime) {
  std::optional<std::string> snapshot;
  if (js::Truthy(pick->data.Get("selector"))) {
    // A background upload that blocks on the share server anyway keeps
    // its thread while the browser works too.
    Result<js::Object> taken = hub.rt.Wait(
        TakeSnapshot(hub, nullptr, js::NewObject("pick", pick->id)));
    if (taken) {
      std::string html = StrOf(taken->Get("html"));
      if (!html.empty()) snapshot = std::move(html);
    }
  }
  const js::Value pub = js::Value(PickObj(*pick));
  share::Upload upload;
  if (snapshot) {
    upload.html = *snapshot;
  } else {
    const std::string title = js::Str(js::Or(
        pick->data.Get("name"), pick->data.Get("tag"), js::Value(pick->id)));
    upload.html = "<!doctype html><title>" + Escape(title) + "</title><pre>" +
                  Escape(format::Pick(pub, true, true)) + "</pre>";
  }
  upload.pick = Detached(js::Value(
      js::NewObject("createdAt", pick->created_at, "data", pick->data, "react",
                    pick->react, "context", format::Pick(pub, false, true))));
  upload.expires_in = lifetime;
  upload.key = key;
  upload.id = id;
  const std::string shot = pick->shot;
  return hub.rt.Block([&]() -> Result<js::Object> {
    if (!shot.empty()) upload.png = ReadFile(shot).value_or("");
    if (snapshot) upload.text = snaptext::Parts(*snapshot);
    return share::Snapshot(upload);
  });
}

}  // namespace kst::hub
