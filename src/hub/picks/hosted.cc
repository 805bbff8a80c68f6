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

// A claim of the link id `id` (or, with `failed`, the report that its
// upload failed), as a job of the publisher.
share::Publisher::Job ClaimJob(std::string key, std::string id,
                               std::string failed) {
  return [key = std::move(key), id = std::move(id),
          failed = std::move(failed)]() -> Result<js::Value> {
    Status claimed = share::Claim("", key, id, failed);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    return js::Value();
  };
}

// Once the claim `claimed` of the link's id is settled: publishes the
// pick, and fills in or withdraws its link. Waits holding no thread.
task::Co<Result<js::Value>> Publish(Hub& hub, PickRef pick, std::string key,
                                    std::string id, std::string lifetime,
                                    task::Future claimed)
    REQUIRES(hub.mu(), hub_state) {
  Result<js::Value> claim = co_await hub.rt.Await(std::move(claimed));
  // Each co_await a statement of its own: GCC mistakes the lifetimes of
  // temporaries around one inside a conditional expression.
  Result<js::Object> published = std::unexpected(Error());
  if (claim) {
    published = co_await UploadPick(hub, pick, key, id, lifetime);
  } else {
    published = std::unexpected(claim.error());
  }
  if (!published) {
    const std::string why = published.error().message();
    hub.Log("pick", pick->id, "couldn't upload:", why);
    // The server learns that the id it holds will not be filled, unless
    // the publisher has no room for that either.
    (void)hub.publisher.Run(ClaimJob(key, id, why), 0);
    pick->hosted = js::Object();
    ++pick->revision;
    // The clipboard's text then links the pick's Markdown file instead.
    co_await RefreshClipboard(hub, pick);
    co_return js::Value();
  }
  const js::Value& shot = published->Get("screenshotUrl");
  pick->hosted.Set("shot", js::Truthy(shot) ? shot : js::Value(js::null));
  ++pick->revision;
  hub.Log("pick", pick->id, "hosted", pick->hosted.Get("view"));
  co_return js::Value();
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
  // A share server that has not kept up with the picks copied so far
  // gets no more of them: the copy links the pick's files instead.
  Result<task::Future> claimed = hub.publisher.Run(ClaimJob(key, id, ""), 0);
  if (!claimed) {
    const std::string why = claimed.error().message();
    if (hub.picks.hosting_refused != why) {
      hub.Log("picks not hosted for now:", why);
      hub.picks.hosting_refused = why;
    }
    return false;
  }
  hub.picks.hosting_refused.clear();
  const std::optional<double> lives = LifetimeMs(lifetime);
  pick->hosted = js::NewObject(
      "view", share::Server("") + "/s/" + id, "shot", js::null, "expiresAt",
      lives ? js::Value(Now() + *lives) : js::Value(js::null));
  ++pick->revision;
  hub.rt.Async(Publish(hub, pick, key, id, lifetime, std::move(*claimed)));
  return true;
}

task::Co<Result<js::Object>> UploadPick(Hub& hub, PickRef pick, std::string key,
                                        std::string id, std::string lifetime) {
  std::optional<std::string> snapshot;
  if (js::Truthy(pick->data.Get("selector"))) {
    Result<js::Object> taken =
        co_await TakeSnapshot(hub, nullptr, js::NewObject("pick", pick->id));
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
  const size_t bytes = upload.html.size() + js::Stringify(upload.pick).size();
  // The screenshot is read, and the text form made, by the worker.
  Result<task::Future> published = hub.publisher.Run(
      [upload = std::move(upload), shot = pick->shot,
       text = snapshot.has_value()]() mutable -> Result<js::Value> {
        if (!shot.empty()) upload.png = ReadFile(shot).value_or("");
        if (text) upload.text = snaptext::Parts(upload.html);
        Result<js::Object> answer = share::Snapshot(upload);
        if (!answer) return std::unexpected(std::move(answer.error()));
        return js::Value(std::move(*answer));
      },
      bytes);
  if (!published) co_return std::unexpected(std::move(published.error()));
  Result<js::Value> answer = co_await hub.rt.Await(std::move(*published));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return js::Obj(*answer).Clone();
}

}  // namespace kst::hub
