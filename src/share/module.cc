/*
 * Exposes the sharing functions to scripts as the module share.js. The wrappers turn bridge
 * arguments into C++ values and results back into js::Value. ShareSnapshotFn fills an Upload,
 * collects the progress reports while Snapshot runs, and hands them over together with the result,
 * so a script sees them only once the call has ended.
 */
#include "share/module.h"

#include <utility>

#include "bridge/registry.h"
#include "share/inline_data.h"
#include "share/link.h"
#include "share/publish.h"
#include "task/mutex.h"

namespace kst::share {
namespace {

// A member as text. An absent or null member is the empty text, not
// "undefined" or "null": an empty server or lifetime means the default.
std::string Text(const js::Value& v) {
  return js::Nullish(v) ? std::string() : js::Str(v);
}

js::Value ProgressEvent(const Progress& p) {
  if (p.stage == "check")
    return js::NewObject("stage", p.stage, "files", p.files);
  if (p.stage == "upload") {
    return js::NewObject("stage", p.stage, "done", p.done, "total", p.total);
  }
  // Any other stage, such as "publish", carries no counts.
  return js::NewObject("stage", p.stage);
}

Result<js::Value> ShareSnapshotFn(bridge::Args args) {
  const js::Value params = bridge::JS(args, 0);
  Upload upload;
  upload.html = Text(js::Get(params, "html"));
  // Passed on as a value, not as text, so that an object such as {"id":3} keeps its structure.
  upload.pick = js::Get(params, "pick");
  upload.expires_in = Text(js::Get(params, "expiresIn"));
  upload.server = Text(js::Get(params, "server"));
  upload.key = Text(js::Get(params, "key"));
  // Reports come from the upload threads too, one at a time.
  task::Mutex mu;
  js::Array events;
  // The callback holds references to `mu` and `events`, which live in this call, so no report may
  // arrive after Snapshot has returned.
  upload.on_progress = [&](const Progress& p) {
    task::MutexLock lock(&mu);
    events.push_back(ProgressEvent(p));
  };
  Result<js::Object> result = Snapshot(upload);
  // The events gathered so far are dropped when publishing fails.
  if (!result) return std::unexpected(std::move(result.error()));
  return js::Value(
      js::NewObject("result", std::move(*result), "events", std::move(events)));
}

}  // namespace

void RegisterModule() {
  bridge::Register(
      "share.js",
      {
          {"IMAGE_PLACEHOLDER",
           bridge::Value(js::Value(std::string(kImagePlaceholder)))},
          {"stripInline",
           bridge::Raw([](bridge::Args args) -> Result<js::Value> {
             // Unlike Text, js::Str turns a missing argument into the text "undefined".
             return js::Value(StripInline(js::Str(bridge::JS(args, 0))));
           })},
          {"linkId", bridge::Raw([](bridge::Args args) -> Result<js::Value> {
             std::string id = LinkID(js::Str(bridge::JS(args, 0)));
             // A text that names no link becomes undefined for the script, not an empty string.
             if (id.empty()) return js::Value();
             return js::Value(std::move(id));
           })},
          {"shareSnapshot", bridge::Async(bridge::Raw(ShareSnapshotFn))},
      });
}

}  // namespace kst::share
