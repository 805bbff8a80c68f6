/*
 * Answers the share routes from state in memory: the handlers registered in the constructor take
 * mu_ and read or change the claims, asset hashes and links. Publishing builds on the assets:
 * OnCheck names the hashes still to upload, OnAsset adds them, and OnPublish refuses html that
 * refers to one not held. The link it stores then serves OnRead and OnDelete. Tests get copies of
 * the state, can seed it, and can park uploads on a condition variable to see how many overlap.
 */
#include "testkit/share_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/servers.h"
#include "base/sha256.h"
#include "base/time_stamp.h"
#include "js/json.h"

namespace kst::testkit {
namespace {

// A body that does not parse becomes a default js::Value instead of an error, which leaves it to
// the handler to refuse.
js::Value Body(const HttpRequest& r) {
  return js::Parse(r.body).value_or(js::Value());
}

// The expiry of a link published now for `lifetime`; null for "never".
js::Value ExpiresAt(const std::string& lifetime) {
  if (lifetime == "never") return js::null;
  // Any other text counts as seven days, so "12h" gives 7 just as "7d" does.
  const int days = lifetime == "1d" ? 1 : lifetime == "30d" ? 30 : 7;
  return TimeStamp(std::chrono::system_clock::now() +
                   std::chrono::hours(24 * days));
}

HttpReply Ok() { return HttpReply::Json(200, js::NewObject("ok", true)); }

}  // namespace

ShareServer::ShareServer() {
  http_.Route("POST", "/v1/claims",
              [this](const HttpRequest& r) { return OnClaim(r); });
  http_.Route("POST", "/v1/assets/check",
              [this](const HttpRequest& r) { return OnCheck(r); });
  http_.RoutePrefix("PUT", "/v1/assets/",
                    [this](const HttpRequest& r) { return OnAsset(r); });
  http_.Route("POST", "/v1/snapshots",
              [this](const HttpRequest& r) { return OnPublish(r); });
  http_.RoutePrefix("DELETE", "/v1/snapshots/",
                    [this](const HttpRequest& r) { return OnDelete(r); });
  http_.RoutePrefix("GET", "/v1/snapshots/",
                    [this](const HttpRequest& r) { return OnRead(r); });
}

std::string ShareServer::HoldLink(const std::string& id) {
  task::MutexLock lock(&mu_);
  // Follows the same rule as OnPublish, the prefix and then the id, so a test can delete this link
  // as it would a published one.
  const std::string token = fmt::format("{}{}", kShareDeleteTokenPrefix, id);
  js::Value reply =
      js::NewObject("id", id, "viewUrl", url() + "/s/" + id, "apiUrl",
                    url() + "/v1/snapshots/" + id, "screenshotUrl", js::null,
                    "expiresAt", js::null, "deleteToken", token);
  links_[id] = Published{js::NewObject("html", ""), "", token, reply};
  return token;
}

ShareServer::~ShareServer() { ReleaseUploads(); }

void ShareServer::HoldUploads() {
  task::MutexLock lock(&mu_);
  hold_uploads_ = true;
}

void ShareServer::ReleaseUploads() {
  task::MutexLock lock(&mu_);
  hold_uploads_ = false;
  // Wakes all waiters, since several uploads may be parked and WaitUploadsAtOnce waits on the same
  // variable.
  uploads_changed_.SignalAll();
}

bool ShareServer::WaitUploadsAtOnce(int n, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  task::MutexLock lock(&mu_);
  while (uploads_now_ < n && uploads_changed_.WaitUntil(&mu_, deadline)) {
  }
  // Tests the count again instead of trusting how the loop ended, so an upload that arrives right
  // at the deadline still counts.
  return uploads_now_ >= n;
}

int ShareServer::MostUploadsAtOnce() {
  task::MutexLock lock(&mu_);
  return uploads_most_;
}

std::vector<ShareServer::Claim> ShareServer::Claims() {
  task::MutexLock lock(&mu_);
  return claims_;
}

std::map<std::string, ShareServer::Published> ShareServer::Links() {
  task::MutexLock lock(&mu_);
  return links_;
}

std::set<std::string> ShareServer::Assets() {
  task::MutexLock lock(&mu_);
  return assets_;
}

void ShareServer::HoldAsset(const std::string& hash) {
  task::MutexLock lock(&mu_);
  assets_.insert(hash);
}

HttpReply ShareServer::OnClaim(const HttpRequest& r) {
  const js::Value body = Body(r);
  task::MutexLock lock(&mu_);
  // js::Or turns an absent member into empty text, so an incomplete claim is recorded rather than
  // refused.
  claims_.push_back({js::Str(js::Or(js::Get(body, "id"), "")),
                     js::Str(js::Or(js::Get(body, "failed"), "")), r.Bearer()});
  return Ok();
}

HttpReply ShareServer::OnCheck(const HttpRequest& r) {
  const js::Value body = Body(r);
  js::Array missing;
  task::MutexLock lock(&mu_);
  for (const js::Value& asset : js::Arr(js::Get(body, "assets"))) {
    const std::string hash = js::Str(js::Get(asset, "hash"));
    // Keeps the order of the request; a hash asked for twice and not held is reported twice.
    if (!assets_.contains(hash)) missing.push_back(hash);
  }
  return HttpReply::Json(200, js::NewObject("missing", std::move(missing)));
}

HttpReply ShareServer::OnAsset(const HttpRequest& r) {
  const std::string hash =
      r.path.substr(std::string_view("/v1/assets/").size());
  task::MutexLock lock(&mu_);
  // Counted before the hold and the hash check, so parked and mismatched uploads count too. With
  // two parked, both counters reach 2; once they finish, uploads_now_ is back at 0 and
  // uploads_most_ stays 2.
  ++uploads_now_;
  uploads_most_ = std::max(uploads_most_, uploads_now_);
  // Wakes WaitUploadsAtOnce. The wait below gives up mu_ while parked, which lets further uploads
  // in to be counted and lets ReleaseUploads take the lock.
  uploads_changed_.SignalAll();
  while (hold_uploads_) uploads_changed_.Wait(&mu_);
  --uploads_now_;
  uploads_changed_.SignalAll();
  if (Sha256Hex(r.body) != hash) {
    return HttpReply::Error(400, "bad_hash", "the bytes do not match the hash");
  }
  // Only the hash is kept; the bytes are dropped once they match.
  assets_.insert(hash);
  return Ok();
}

HttpReply ShareServer::OnPublish(const HttpRequest& r) {
  const js::Value body = Body(r);
  if (!body.IsObject() || !js::Get(body, "html").IsString()) {
    return HttpReply::Error(400, "bad_request", "html is missing");
  }
  task::MutexLock lock(&mu_);
  js::Array missing;
  const std::string& html = js::Get(body, "html").AsString();
  constexpr std::string_view kRef = "kst-asset:";
  // A reference is the ten-character marker and the 64 characters after it: found at 100, its hash
  // is 110 to 173. One cut off by the end of the html gives a shorter text, which is looked up as
  // it is.
  for (size_t at = html.find(kRef); at != std::string::npos;
       at = html.find(kRef, at + 1)) {
    const std::string hash = html.substr(at + kRef.size(), 64);
    if (!assets_.contains(hash)) missing.push_back(hash);
  }
  if (!missing.empty()) {
    return HttpReply::Error(400, "missing_assets", "assets are missing",
                            js::NewObject("missing", std::move(missing)));
  }
  std::string id = js::Str(js::Or(js::Get(body, "id"), ""));
  // The first made-up id is "w", 21 zeros and "1". Publishes that bring their own id do not
  // advance the counter.
  if (id.empty()) id = fmt::format("w{:022d}", ++published_);
  const std::string token = fmt::format("{}{}", kShareDeleteTokenPrefix, id);
  const bool png = js::Truthy(js::Get(body, "png"));
  js::Value reply = js::NewObject(
      "id", id, "viewUrl", url() + "/s/" + id, "apiUrl",
      url() + "/v1/snapshots/" + id, "screenshotUrl",
      png ? js::Value(url() + "/v1/snapshots/" + id + "/png")
          : js::Value(js::null),
      "expiresAt", ExpiresAt(js::Str(js::Or(js::Get(body, "expiresIn"), "7d"))),
      "deleteToken", token);
  // Replaces any link already under this id; the token depends on the id alone, so one handed out
  // earlier still deletes it. The stored reply is where OnRead gets its URLs and expiry, which
  // therefore stay as they were at publishing.
  links_[id] = Published{body.AsObject(), r.Bearer(), token, reply};
  return HttpReply::Json(200, reply);
}

HttpReply ShareServer::OnDelete(const HttpRequest& r) {
  const std::string id =
      r.path.substr(std::string_view("/v1/snapshots/").size());
  task::MutexLock lock(&mu_);
  auto it = links_.find(id);
  // Looked up before the token is checked, so an unknown id gives 404 whatever the bearer.
  if (it == links_.end())
    return HttpReply::Error(404, "not_found", "no such link");
  if (r.Bearer() != it->second.delete_token) {
    return HttpReply::Error(403, "forbidden", "not your link");
  }
  // Only the link goes; its assets stay held for later publishes.
  links_.erase(it);
  return HttpReply{.status = 204};
}

HttpReply ShareServer::OnRead(const HttpRequest& r) {
  const std::string id =
      r.path.substr(std::string_view("/v1/snapshots/").size());
  // Tested as text anywhere in the query. Markdown wins when both are asked for:
  // "include=html&format=md" gives no html.
  const bool md = r.query.find("format=md") != std::string::npos;
  task::MutexLock lock(&mu_);
  auto it = links_.find(id);
  if (it == links_.end()) {
    if (!md) return HttpReply::Error(404, "not_found", "no such link");
    return HttpReply{.status = 404,
                     .headers = {{"Content-Type", "text/markdown"}},
                     .body = "- error: not_found\n"};
  }
  // Points into links_, so the whole answer must be built while the lock is held.
  const js::Object& body = it->second.body;
  if (md) {
    // Without a title the id takes its place. Id "abc" with text parts "x" and "y" gives "# abc",
    // an empty line, "x" and "y", with no newline at the end.
    std::string text =
        "# " +
        js::Str(
            js::Or(js::Get(js::Get(body.Get("pick"), "data"), "title"), id)) +
        "\n";
    for (const js::Value& part : js::Arr(body.Get("text"))) {
      text += "\n" + js::Str(part);
    }
    return HttpReply{.status = 200,
                     .headers = {{"Content-Type", "text/markdown"}},
                     .body = std::move(text)};
  }
  const js::Value& reply = it->second.reply;
  // js::Or puts null and an empty array where the publish brought no pick or text, so both members
  // are present in the answer, for links from HoldLink too.
  js::Object out = js::NewObject("id", id, "viewUrl", js::Get(reply, "viewUrl"),
                                 "apiUrl", js::Get(reply, "apiUrl"),
                                 "expiresAt", js::Get(reply, "expiresAt"),
                                 "pick", js::Or(body.Get("pick"), js::null),
                                 "text", js::Or(body.Get("text"), js::Array()));
  if (r.query.find("include=html") != std::string::npos) {
    out.Set("html", body.Get("html"));
  }
  return HttpReply::Json(200, js::Value(std::move(out)));
}

}  // namespace kst::testkit
