// Publishing a snapshot on the share server as a link, and claiming link
// ids beforehand (or reporting that a claimed one's upload failed).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "js/value.h"

namespace kst::share {

// A claim may take this long.
inline constexpr std::chrono::milliseconds kClaimLimit{1500};
// Each request of a publish may take this long: large uploads take a
// while, yet a server that stalls must not hold the caller for ever.
inline constexpr std::chrono::milliseconds kPublishLimit{300000};

// The bounds past which the pick's data and the text parts are left out
// of a publish (never cut short), so that a publish never fails on their
// account.
inline constexpr size_t kMaxPickJson = 1048576;
inline constexpr size_t kMaxParts = 300;
inline constexpr size_t kMaxTextBytes = 8388608;

// Where a publish stands: "check" (files: the assets found), "upload"
// (done of total), "publish".
struct Progress {
  std::string stage;
  int files = 0;
  int done = 0;
  int total = 0;
};

// One publish request.
struct Upload {
  std::string html;  // the self-contained snapshot, data inline
  std::string png;   // the element's screenshot; empty: none
  js::Value pick;    // the pick's data, sent as JSON; undefined or null: none
  std::vector<std::string> text;  // the text form, part 1 first
  std::string expires_in;         // a lifetime; empty: the server's default
  std::string server;             // empty: Server("")
  std::string key;                // the account key
  // Called on the calling thread, and for the first round of uploads on
  // the upload threads, one call at a time.
  std::function<void(const Progress&)> on_progress;
  std::string id;  // a claimed link id; empty lets the server choose
};

// Claims link id `id` (POST /v1/claims {id}), or with `failed` not empty
// reports that its upload failed ({id, failed}). Bounded by kClaimLimit.
Status Claim(std::string_view server, const std::string& key,
             const std::string& id, const std::string& failed);

// Publishes `upload`: its inline images and fonts become assets, the
// server is asked which it lacks (POST /v1/assets/check) and those are
// uploaded, then POST /v1/snapshots {html, id?, expiresIn?, png?, pick?,
// text?}, sent again after uploading what a "missing_assets" answer names,
// at most three times in all. The result is the server's answer with
// `assets` set to {total, uploaded, inline}.
Result<js::Object> Snapshot(const Upload& upload);

}  // namespace kst::share
