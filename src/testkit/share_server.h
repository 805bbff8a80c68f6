// A stand-in for the share server on 127.0.0.1: it takes claims of link
// ids, holds content-addressed assets, publishes snapshots as links and
// deletes them again, and records all of it. Tests script failures and
// delays on its HttpServer: a queued or routed reply takes the place of the
// built-in one.
//
// Built-in routes (every request's bearer is recorded with it):
//   POST /v1/claims {id, failed?}       -> {ok: true}
//   POST /v1/assets/check {assets}      -> {missing: the hashes not held}
//   PUT /v1/assets/<hash>               -> {ok: true}, the bytes held; 400
//                                          "bad_hash" when they do not
//                                          hash to <hash>. Uploads under
//                                          way are counted, and can be held
//                                          until the test lets them go.
//   POST /v1/snapshots {html, id?, expiresIn?, png?, pick?, text?}
//       -> {id, viewUrl, apiUrl, screenshotUrl (null without png),
//          expiresAt (RFC 3339 text after the lifetime, "7d" when none
//          came; null for "never"), deleteToken}; 400 "missing_assets"
//          with error.missing when the html names assets not held
//   GET /v1/snapshots/<id>              -> {id, viewUrl, apiUrl,
//                                          expiresAt, pick, text}, with
//                                          `html` too for ?include=html;
//                                          ?format=md: text/markdown, a
//                                          title line and the text parts.
//                                          Unknown: 404 "not_found" (in
//                                          markdown "- error: not_found")
//   DELETE /v1/snapshots/<id>           bearer: the link's delete token ->
//                                          204; 404 when unknown; 403 for
//                                          another token
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "js/value.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/http_server.h"
#include "testkit/patience.h"

namespace kst::testkit {

class ShareServer {
 public:
  // A claim as it came.
  struct Claim {
    std::string id;
    std::string failed;  // empty for a claim, the reason for a failure
    std::string bearer;  // the Authorization header's token
  };
  // A published link.
  struct Published {
    js::Object body;  // the publish request's body as it came
    std::string bearer;
    std::string delete_token;
    js::Value reply;  // what the publish answered
  };

  ShareServer();
  // Lets held uploads go first, so that the server can stop.
  ~ShareServer();
  ShareServer(const ShareServer&) = delete;
  ShareServer& operator=(const ShareServer&) = delete;

  // "http://127.0.0.1:<port>": what KESTRINE_SHARE_URL is set to.
  const std::string& url() const { return http_.url(); }
  HttpServer& http() { return http_; }

  std::vector<Claim> Claims();
  // The links published so far, by id.
  std::map<std::string, Published> Links();
  // The hashes of the assets held.
  std::set<std::string> Assets();
  // Holds an asset as if uploaded before.
  void HoldAsset(const std::string& hash);
  // Holds a link `id` as if published before; its delete token.
  std::string HoldLink(const std::string& id);

  // From now on, asset uploads wait (before their bytes are checked) until
  // ReleaseUploads.
  void HoldUploads();
  void ReleaseUploads();
  // Whether `n` uploads are under way at once, polled until `limit`.
  bool WaitUploadsAtOnce(int n, std::chrono::milliseconds limit = kPatience);
  // The most uploads that were ever under way at once.
  int MostUploadsAtOnce();

 private:
  HttpReply OnClaim(const HttpRequest& r);
  HttpReply OnCheck(const HttpRequest& r);
  HttpReply OnAsset(const HttpRequest& r);
  HttpReply OnPublish(const HttpRequest& r);
  HttpReply OnDelete(const HttpRequest& r);
  HttpReply OnRead(const HttpRequest& r);

  task::Mutex mu_;
  task::CondVar uploads_changed_;
  bool hold_uploads_ GUARDED_BY(mu_) = false;
  int uploads_now_ GUARDED_BY(mu_) = 0;
  int uploads_most_ GUARDED_BY(mu_) = 0;
  std::vector<Claim> claims_ GUARDED_BY(mu_);
  std::map<std::string, Published> links_ GUARDED_BY(mu_);
  std::set<std::string> assets_ GUARDED_BY(mu_);
  int published_ GUARDED_BY(mu_) = 0;
  HttpServer http_;  // last: its threads call back into the members above
};

}  // namespace kst::testkit
