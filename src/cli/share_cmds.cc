#include "cli/share_cmds.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "account/refresh.h"
#include "base/base64.h"
#include "base/file.h"
#include "cli/snapshot_cmd.h"
#include "cli/terminal_text.h"
#include "cli/with_hub.h"
#include "clierr/clierr.h"
#include "js/json.h"
#include "share/error.h"
#include "share/fetch.h"
#include "share/publish.h"
#include "share/server.h"
#include "snaptext/text_form.h"

namespace kst::cli {
namespace {

// The value option `name` of `args`, or the empty text.
std::string ValueOr(const SnapArgs& args, std::string_view name) {
  auto it = args.values.find(name);
  return it == args.values.end() ? std::string() : it->second;
}

// The element's screenshot from the snapshot reply: its `png` (base64),
// else the file its `shot` names; empty when there is none.
std::string Screenshot(const js::Value& reply) {
  const js::Value& png = js::Get(reply, "png");
  if (js::Truthy(png)) return DecodeBase64Prefix(js::Str(png));
  const js::Value& shot = js::Get(reply, "shot");
  if (js::Truthy(shot)) return ReadFile(js::Str(shot)).value_or("");
  return "";
}

// The record of the link for the hub's saved shares.
js::Object SaveRecord(const js::Object& published, const js::Value& reply,
                      const std::string& selector) {
  const js::Value& data = js::Get(reply, "pick", "data");
  const js::Value& meta = js::Get(reply, "meta");
  auto first = [&](std::string_view key, js::Value also = js::Value()) {
    return js::Or(js::Get(data, key), js::Get(meta, key), std::move(also), "");
  };
  auto or_null = [&](std::string_view key) {
    const js::Value& v = published.Get(key);
    return js::Truthy(v) ? v : js::Value(js::null);
  };
  js::Object record = js::NewObject();
  // A member the server left out stays out.
  for (std::string_view key : {"id", "viewUrl", "apiUrl"}) {
    if (published.Has(key)) record.Set(std::string(key), published.Get(key));
  }
  record.Set("screenshotUrl", or_null("screenshotUrl"));
  record.Set("expiresAt", or_null("expiresAt"));
  record.Set("deleteToken", or_null("deleteToken"));
  record.Set("url", first("url"));
  record.Set("title", first("title"));
  record.Set(
      "selector",
      first("selector", selector.empty() ? js::Value() : js::Value(selector)));
  record.Set("tag", first("tag"));
  record.Set("name", js::Or(js::Get(data, "name"), ""));
  record.Set("via", "cli");
  return record;
}

}  // namespace

Status ShareCmd(const Opts& o) {
  const std::string key = account::ShareKey();
  if (key.empty()) {
    return Fail(clierr::Plain(
        "Sign in to share: run `kst login`, then kst share again."));
  }
  const SnapArgs args = ReadSnapArgs(o, {"--expires", "--server"});
  const std::string expires = ValueOr(args, "expires");
  if (!expires.empty() && !share::IsLifetime(expires)) {
    return Fail("--expires must be one of " + share::LifetimeList());
  }
  const std::string server = share::Server(ValueOr(args, "server"));

  return WithHub([&](hubclient::Client& hub) -> Status {
    Result<js::Value> reply =
        TakeSnapshot(hub, args, false, true, !o.Has("--no-motion"));
    if (!reply) return std::unexpected(std::move(reply.error()));
    WarnDropped(js::Get(*reply, "meta"));

    share::Upload upload;
    upload.html = js::Str(js::Get(*reply, "html"));
    upload.png = Screenshot(*reply);
    upload.pick = js::Get(*reply, "pick");
    upload.text = snaptext::Parts(upload.html);
    upload.expires_in = expires;
    upload.server = server;
    upload.key = key;
    Result<js::Object> published = share::Snapshot(upload);
    if (!published) {
      const share::ServerError* e = share::ServerErrorOf(published.error());
      if (e != nullptr && e->status == 401) {
        return Fail(
            "the share server didn't accept your key; sign in again with "
            "`kst login`");
      }
      return std::unexpected(std::move(published.error()));
    }
    // The link exists whether or not the hub records it: one it does not
    // keep among the saved links is only said.
    if (Result<js::Value> saved = hub.Request(
            "share_saved", "save",
            SaveRecord(*published, *reply, ValueOr(args, "selector")));
        !saved) {
      PrintLine(stderr, "kst: " + saved.error().message());
    }

    // What the share server answered is its words, in every form.
    if (o.Has("--json")) {
      PrintJson(stdout, js::Value(*published), "  ");
      return {};
    }
    const js::Value& assets = published->Get("assets");
    const js::Value& total = js::Get(assets, "total");
    const js::Value& uploaded = js::Get(assets, "uploaded");
    const js::Value& expires_at = published->Get("expiresAt");
    PrintLine(stderr,
              fmt::format(
                  "kst: {} asset(s), {} uploaded, {} already on the server; {}",
                  js::Str(total), js::Str(uploaded),
                  js::Str(js::Value(js::Number(total) - js::Number(uploaded))),
                  js::Truthy(expires_at) ? "expires " + js::Str(expires_at)
                                         : std::string("never expires")));
    const std::string lines[] = {"view:  " + js::Str(published->Get("viewUrl")),
                                 "agent: " + js::Str(published->Get("apiUrl"))};
    PrintLines(stdout, lines);
    return {};
  });
}

Status FetchCmd(const Opts& o) {
  const SnapArgs args = ReadSnapArgs(o, {"--server"});
  if (args.positionals.empty()) {
    return Fail("usage: kst fetch <link> [--json | --html] [--server <url>]");
  }
  const share::FetchFormat format = o.Has("--html") ? share::FetchFormat::kHtml
                                    : o.Has("--json")
                                        ? share::FetchFormat::kJson
                                        : share::FetchFormat::kMarkdown;
  Result<js::Value> got =
      share::Fetch(args.positionals[0], ValueOr(args, "server"), format);
  if (!got) return std::unexpected(std::move(got.error()));
  // What the link's host sent reaches a terminal only as visible text; an
  // agent reading through a pipe gets its markdown or HTML exactly as it
  // came, a block of its own.
  if (format == share::FetchFormat::kJson) {
    PrintJson(stdout, *got, "  ");
  } else {
    Print(stdout, got->AsString());
  }
  return {};
}

}  // namespace kst::cli
