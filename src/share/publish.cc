/*
 * Turns a publish into a sequence of requests: the assets are taken out of the html, the server is
 * asked which hashes it lacks, those are uploaded, and the document that refers to them is posted.
 * An error that another round of uploads can't cure ends the publish and is returned. The asset
 * list is kept past the first post, since a "missing_assets" answer can send parts of it up again.
 * A claim is a single request.
 */
#include "share/publish.h"

#include <set>
#include <utility>

#include "base/base64.h"
#include "js/json.h"
#include "share/client.h"
#include "share/deinline.h"
#include "share/error.h"
#include "share/server.h"

namespace kst::share {
namespace {

// The publish request is sent at most this often.
constexpr int kPublishTries = 3;

void Report(const Upload& upload, Progress p) {
  if (upload.on_progress) upload.on_progress(p);
}

js::Object PublishBody(const Upload& upload, std::string document) {
  js::Object body = js::NewObject("html", std::move(document));
  if (!upload.id.empty()) body.Set("id", upload.id);
  if (!upload.expires_in.empty()) body.Set("expiresIn", upload.expires_in);
  if (!upload.png.empty()) body.Set("png", EncodeBase64(upload.png));
  // The size is measured on the JSON text, so a pick of exactly kMaxPickJson bytes still goes and
  // one byte more drops it.
  if (!js::Nullish(upload.pick) &&
      js::Stringify(upload.pick).size() <= kMaxPickJson) {
    body.Set("pick", upload.pick);
  }
  // The parts go together or not at all: 300 parts are sent if their bytes add up to at most
  // 8388608, while a 301st drops them all.
  size_t text_bytes = 0;
  for (const std::string& part : upload.text) text_bytes += part.size();
  if (!upload.text.empty() && upload.text.size() <= kMaxParts &&
      text_bytes <= kMaxTextBytes) {
    body.Set("text", js::Value(upload.text));
  }
  return body;
}

}  // namespace

Status Claim(std::string_view server, const std::string& key,
             const std::string& id, const std::string& failed) {
  js::Object body = js::NewObject("id", id);
  if (!failed.empty()) body.Set("failed", failed);
  const Client client{Server(server), key, kClaimLimit};
  Result<js::Value> answer = client.Call("POST", "/v1/claims", js::Value(body));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

Result<js::Object> Snapshot(const Upload& upload) {
  const Client client{Server(upload.server), upload.key, kPublishLimit};
  Deinlined doc = Deinline(upload.html);
  const int total = static_cast<int>(doc.assets.size());
  Report(upload, {.stage = "check", .files = total});

  js::Value missing;
  if (!doc.assets.empty()) {
    js::Array listed;
    for (const Asset& a : doc.assets) {
      listed.push_back(js::NewObject("hash", a.hash, "type", a.type, "bytes",
                                     static_cast<double>(a.bytes)));
    }
    Result<js::Value> checked =
        client.Call("POST", "/v1/assets/check",
                    js::Value(js::NewObject("assets", std::move(listed))));
    if (!checked) return std::unexpected(std::move(checked.error()));
    missing = js::Get(*checked, "missing");
  }
  // A set, so that a hash the server names twice counts once in the total.
  std::set<std::string> distinct;
  for (const js::Value& hash : js::Arr(missing)) distinct.insert(js::Str(hash));
  Report(upload,
         {.stage = "upload", .total = static_cast<int>(distinct.size())});

  Uploaded first = client.UploadAll(doc.assets, missing, [&](int done, int of) {
    Report(upload, {.stage = "upload", .done = done, .total = of});
  });
  if (first.error) return std::unexpected(std::move(*first.error));
  int uploaded = first.count;

  Report(upload, {.stage = "publish"});
  const js::Value body =
      js::Value(PublishBody(upload, std::move(doc.document)));
  // Attempts 1 and 2 may each be followed by another round of uploads; attempt 3 returns its error
  // whatever the code. The body is built before the loop because the document is moved into it.
  for (int attempt = 1;; ++attempt) {
    Result<js::Value> published = client.Call("POST", "/v1/snapshots", body);
    if (published) {
      js::Object result = published->IsObject() ? published->AsObject().Clone()
                                                : js::NewObject();
      result.Set("assets", js::NewObject("total", total, "uploaded", uploaded,
                                         "inline", doc.inline_count));
      return result;
    }
    const ServerError* e = ServerErrorOf(published.error());
    if (attempt == kPublishTries || e == nullptr ||
        e->code != "missing_assets") {
      return std::unexpected(std::move(published.error()));
    }
    Uploaded again = client.UploadAll(
        doc.assets, js::Get(e->body, "error", "missing"), nullptr);
    if (again.error) return std::unexpected(std::move(*again.error));
    // An asset sent in two rounds counts twice, so `uploaded` can exceed `total`.
    uploaded += again.count;
  }
}

}  // namespace kst::share
