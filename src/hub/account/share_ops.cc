#include "hub/account/share_ops.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/refresh.h"
#include "base/base64.h"
#include "base/coded.h"
#include "base/limits.h"
#include "hub/account/saves.h"
#include "hub/clock.h"
#include "hub/commands.h"
#include "hub/picks/pick_files.h"
#include "js/json.h"
#include "share/error.h"
#include "share/publish.h"
#include "share/server.h"
#include "snaptext/text_form.h"
#include "task/mutex.h"

namespace kst::hub {
namespace {

// The stages one share went through, each with the time it began (ms), to
// log how long each took. Reports come from the publishing thread and the
// upload threads, hence a lock of its own.
class Steps {
 public:
  explicit Steps(std::string first) {
    steps_.push_back({std::move(first), Now()});
  }

  // Notes `stage` unless it is the one under way already.
  void Enter(const std::string& stage) {
    task::MutexLock lock(&mu_);
    if (steps_.back().stage != stage) steps_.push_back({stage, Now()});
  }

  // "snapshot 120ms · check 3ms · ...": each until the next began, the
  // last until now. Once no report can come any more.
  std::string Summary() {
    task::MutexLock lock(&mu_);
    const double now = Now();
    std::string out;
    for (size_t i = 0; i < steps_.size(); ++i) {
      const double end = i + 1 < steps_.size() ? steps_[i + 1].at : now;
      if (i > 0) out += " · ";
      out += fmt::format("{} {}ms", steps_[i].stage,
                         static_cast<int64_t>(end - steps_[i].at));
    }
    return out;
  }

 private:
  struct Step {
    std::string stage;
    double at;
  };
  task::Mutex mu_;
  std::vector<Step> steps_ GUARDED_BY(mu_);
};

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - start)
      .count();
}

// The member of the publish result, or null when it is absent or falsy.
js::Value OrNull(const js::Object& result, std::string_view key) {
  const js::Value& v = result.Get(key);
  return js::Truthy(v) ? v : js::Value(js::null);
}

}  // namespace

js::Object ProgressOf(const std::string& stage, int files, int done,
                      int total) {
  js::Object p = js::NewObject("stage", stage);
  if (stage == "snapshot") {
    p.Set("progress", 12);
    p.Set("text", "capturing page…");
  } else if (stage == "check") {
    p.Set("files", files);
    p.Set("progress", 42);
    p.Set("text",
          fmt::format("checking {} file{}", files, files == 1 ? "" : "s"));
  } else if (stage == "upload") {
    p.Set("done", done);
    p.Set("total", total);
    if (total < 1) {
      p.Set("progress", 90);
      p.Set("text", "files already uploaded");
    } else {
      // std::round takes halves away from zero.
      p.Set("progress", std::round(45 + 45.0 * done / total));
      p.Set("text", fmt::format("uploading {} of {} files", done, total));
    }
  } else if (stage == "publish") {
    p.Set("progress", 93);
    p.Set("text", "publishing…");
  }
  return p;
}

std::function<void(const js::Object&)> ProgressTo(ConnRef c, js::Value req_id) {
  return [c = std::move(c), req_id = std::move(req_id)](const js::Object& p) {
    if (!c) return;
    js::Object push = js::NewObject("type", "share_progress", "reqId", req_id);
    for (const std::string& key : p.Keys()) push.Set(key, p.Get(key));
    // A connection that has ended has its outbox closed: the line is
    // dropped there.
    (void)c->out.Push(js::StringifyLine(js::Value(std::move(push))));
  };
}

namespace {

// The share itself. Its frame holds Steps across its waits, and so lives
// with it in this file's own namespace: a frame of OpShare's, a type the
// whole program may name, would hold a type only this file knows.
task::Co<Result<js::Value>> Share(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state) {
  c->last_active = Now();
  const std::string lifetime = js::Str(js::Or(m.Get("expiresIn"), "7d"));
  if (!share::IsLifetime(lifetime)) {
    co_return Fail("expiresIn must be one of " + share::LifetimeList());
  }
  const std::string key = hub.rt.Block([] { return account::ShareKey(); });
  if (key.empty())
    co_return Fail(CodedError("Sign in to save & share", "signed_out"));

  // Detached copies: the reports run on other threads, off the hub lock.
  const js::Value req_id =
      js::Parse(js::Stringify(m.Get("id"))).value_or(js::Value());
  const auto progress = ProgressTo(c, req_id);
  auto steps = std::make_shared<Steps>("snapshot");
  progress(ProgressOf("snapshot", 0, 0, 0));

  const auto asked = std::chrono::steady_clock::now();
  const js::Object args =
      js::NewObject("tabId", m.Get("tabId"), "selector", m.Get("selector"),
                    "url", m.Get("url"), "motion", true);
  Result<js::Value> answer =
      co_await AskBrowser(hub, c, "snapshot", args, kSnapshotLimit);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const int64_t snapshot_ms = MsSince(asked);
  const auto answered = std::chrono::steady_clock::now();

  share::Upload upload;
  upload.html = js::Str(js::Get(*answer, "html"));
  const js::Value& data = m.Get("data");
  if (js::Truthy(data)) {
    upload.pick = js::Parse(js::Stringify(js::Value(js::NewObject(
                                "createdAt", Now(), "data", data))))
                      .value_or(js::Value());
  }
  const js::Value& png = m.Get("png");
  if (png.IsString() && !png.AsString().empty()) {
    // Whatever arrived intact goes with the link.
    upload.png = DecodeBase64Prefix(png.AsString());
  }
  upload.expires_in = lifetime;
  upload.key = key;
  upload.on_progress = [steps, progress](const share::Progress& p) {
    steps->Enter(p.stage);
    progress(ProgressOf(p.stage, p.files, p.done, p.total));
  };
  Result<js::Object> published = hub.rt.BlockErr([&]() -> Result<js::Object> {
    upload.text = snaptext::Parts(upload.html);
    return share::Snapshot(upload);
  });
  if (!published) {
    const share::ServerError* e = share::ServerErrorOf(published.error());
    if (e != nullptr && e->status == 401) {
      co_return Fail(CodedError(
          "the share server didn't accept your key; sign in again (kst login)",
          "key_rejected"));
    }
    co_return std::unexpected(std::move(published.error()));
  }
  hub.Log("share", m.Get("selector"), published->Get("viewUrl"),
          fmt::format("snapshot {}ms ({}), upload {}ms, steps {}", snapshot_ms,
                      Kb(upload.html), MsSince(answered), steps->Summary()));
  co_return js::Value(js::NewObject(
      "id", published->Get("id"), "viewUrl", published->Get("viewUrl"),
      "apiUrl", published->Get("apiUrl"), "screenshotUrl",
      OrNull(*published, "screenshotUrl"), "expiresAt",
      OrNull(*published, "expiresAt"), "deleteToken",
      OrNull(*published, "deleteToken"), "assets", published->Get("assets")));
}

}  // namespace

task::Co<Result<js::Value>> OpShare(Hub& hub, ConnRef c, js::Object m) {
  return Share(hub, std::move(c), std::move(m));
}

Result<js::Value> OpShareSaved(Hub& hub, const ConnRef& c,
                               const js::Object& m) {
  const js::Value& save = m.Get("save");
  if (!save.IsObject() || !js::Get(save, "viewUrl").IsString()) {
    return Fail("no link to save");
  }
  // A save that came over a link is already on the machine the uplink
  // stands for: sending it back would only echo it there.
  const bool from_peer = c->role == "peer";
  const js::Object record = CliSave(save.AsObject());
  std::string why;
  // The save goes on to every screen as it came, the record into the list
  // and saves.json: both are held to one link's size.
  if (js::Stringify(save).size() > kSaveBytes ||
      js::Stringify(js::Value(record)).size() > kSaveBytes) {
    why = "it is larger than " + BoundText(kSaveBytes);
  } else if (!from_peer) {
    if (!UpsertSave(hub, record, nullptr)) why = "the list is full";
  } else {
    // A linked machine adds links; it never changes or pushes out the
    // user's, nor do the screens hear of one that was not kept.
    why = AddLinkedSave(hub, record);
  }
  if (!why.empty()) {
    // A machine that keeps sending is said once per reason until a link is
    // kept again: the log is not theirs to fill.
    if (hub.saves.refusals_said.insert(why).second) {
      hub.Log("share_saved from", c->id, "not kept:", why);
    }
    return Fail("the link was not saved: " + why);
  }
  hub.saves.refusals_said.clear();
  std::vector<ConnRef> browsers;
  for (const ConnRef& b : hub.conns) {
    if (b->role == "browser" && !(from_peer && b->uplink))
      browsers.push_back(b);
  }
  const js::Value push = js::NewObject("type", "saved", "save", save);
  for (const ConnRef& b : browsers) hub.Send(*b, push);
  for (const ConnRef& d : hub.conns) {
    if (d->role == "desktop") hub.Send(*d, push);
  }
  return js::Value(js::NewObject("browsers", browsers.size()));
}

}  // namespace kst::hub
