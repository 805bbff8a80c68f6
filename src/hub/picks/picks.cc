#include "hub/picks/picks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/file.h"
#include "base/limits.h"
#include "hub/file_writes.h"
#include "hub/picks/clipboard.h"
#include "hub/picks/delivery.h"
#include "hub/picks/pick_files.h"
#include "js/footprint.h"
#include "paths/paths.h"

namespace kst::hub {
namespace {

// The bytes of a screenshot given as standard base64 text, or why there
// are none.
Result<std::string> DecodeShot(std::string_view png) {
  std::optional<std::string> bytes = DecodeBase64(png);
  if (bytes) return std::move(*bytes);
  // The form a browser's capture hands over: an extension that passes it
  // on as it is would otherwise find only "not base64" in the log.
  if (png.starts_with("data:")) {
    return Fail(
        "the png is a data: URL, not bare base64 (send what follows its "
        "comma)");
  }
  return Fail("the png is not base64");
}

// Forgets what is kept beside `pick` and removes its files (its
// screenshot, snapshot and Markdown file) off the hub lock; the clipboard
// stack lets go of it too. Work in progress keeps its entries until it
// ends.
void Forget(Hub& hub, Pick& pick) REQUIRES(hub.mu(), hub_state) {
  PickState& s = hub.picks;
  pick.held = false;
  if (!pick.shot.empty()) (void)WriteFileLater(hub, pick.shot, std::nullopt);
  // Removed whether or not a snapshot is kept: one being saved now has its
  // file before its entry, and this removal lands after that write (or
  // takes its place while it waits).
  (void)WriteFileLater(hub, SnapshotFile(hub, pick), std::nullopt);
  s.snaps.erase(pick.id);
  (void)WriteFileLater(hub, MarkdownFile(hub, pick), std::nullopt);
  s.md.erase(pick.id);
  if (auto text = s.content.find(pick.id); text != s.content.end()) {
    s.content_bytes -= text->second.size();
    s.content.erase(text);
  }
  s.thumbs.erase(pick.id);
  s.conns.erase(pick.id);
  LetGoOfCopied(hub, pick);
}

// Lets go of the largest visible texts of the picks before `newest` until
// all texts fit in kPickTextBytes again; the oldest of equals goes first.
void LetTextsGo(Hub& hub, const Pick& newest) REQUIRES(hub.mu(), hub_state) {
  PickState& s = hub.picks;
  while (s.content_bytes > kPickTextBytes) {
    Pick* largest = nullptr;
    size_t most = 0;
    for (const PickRef& p : s.store) {
      if (p.get() == &newest) continue;
      auto text = s.content.find(p->id);
      if (text != s.content.end() && text->second.size() > most) {
        largest = p.get();
        most = text->second.size();
      }
    }
    if (largest == nullptr) return;
    s.content_bytes -= most;
    s.content.erase(largest->id);
    largest->readable = false;
    ++largest->revision;
    largest->text_let_go = true;
    hub.Log("pick", largest->id, "text let go: the picks' texts passed",
            BoundText(kPickTextBytes));
  }
}

}  // namespace

task::Co<Result<PickRef>> StorePick(Hub& hub, js::Object msg, bool linked) {
  PickState& s = hub.picks;
  auto pick = std::make_shared<Pick>();
  Pick& p = *pick;

  // The copy leaves the text out rather than copying it with the rest:
  // it may be most of a message of many MiB.
  const js::Value& data = msg.Get("data");
  p.data = js::NewObject();
  std::optional<std::string> content;
  if (data.IsObject()) {
    const js::Object& given = data.AsObject();
    for (const std::string& key : given.Keys()) {
      if (key != "content") p.data.Set(key, given.Get(key));
    }
    if (const js::Value& text = given.Get("content"); text.IsString()) {
      content = text.AsString();
    }
  }
  p.react = msg.Get("react");
  // A pick from a linked machine was read there, where its app runs; here
  // its pid names some other process. It keeps what came with it.
  if (const js::Value& read = msg.Get("integration");
      linked && p.data.Get("kind") == js::Value("app") && read.IsObject()) {
    p.integration = read;
  }
  p.bytes = js::Footprint(js::Value(p.data)) + js::Footprint(p.react) +
            js::Footprint(p.integration);
  if (p.bytes > kPickBytes) {
    co_return Failf(
        "this pick is too large to keep: the hub keeps at most {} of a pick "
        "besides its visible text",
        BoundText(kPickBytes));
  }
  if (content && content->size() > kPickTextBytes) {
    co_return Failf(
        "this pick's visible text is too large to keep: the hub keeps at "
        "most {} of all picks' texts",
        BoundText(kPickTextBytes));
  }

  ++s.seq;
  p.number = s.seq;
  p.id = fmt::format("kst_{}", s.seq);
  const js::Value& session = msg.Get("session");
  p.session = js::Truthy(session) ? js::Str(session) : "";
  p.tab_id = msg.Get("tabId");
  p.created_at = Now();
  if (js::Truthy(msg.Get("narrate"))) {
    p.narrate = true;
    p.at = js::Number(msg.Get("at"));
    // Without a moment of its own, the pick's creation: a second clock
    // read could fall a millisecond later.
    if (std::isnan(p.at) || p.at == 0) p.at = p.created_at;
  }

  // The screenshot is written with the hub lock given up; the pick is
  // stored once it is, so that nobody is sent for a file not yet there.
  if (const js::Value& png = msg.Get("png");
      png.IsString() && !png.AsString().empty()) {
    Result<std::string> bytes = DecodeShot(png.AsString());
    const std::string path = hub.HomePath(fmt::format("shots/{}.png", p.id));
    // Numbering starts again with every hub while shots/ is kept, so the
    // file is replaced whole: the pick points at this picture or at none.
    // Picks live in memory only, so after a crash of the machine no pick
    // points at the file: it need not wait for the disk.
    std::vector<std::string> folders = {hub.HomePath("shots")};
    Status written;
    if (bytes) {
      written = co_await WriteFile(hub, path, std::move(*bytes),
                                   AtomicWrite{.mode = 0600, .durable = false},
                                   std::move(folders));
    } else {
      written = std::unexpected(std::move(bytes.error()));
    }
    if (written) {
      p.shot = path;
    } else {
      hub.Log("pick", p.id, "screenshot not saved:", written.error());
    }
  }

  if (content) {
    s.content_bytes += content->size();
    s.content[p.id] = std::move(*content);
  }
  p.readable = s.content.contains(p.id);
  // A pick that waited for its screenshot goes in its number's place.
  auto at = s.store.end();
  while (at != s.store.begin() && (*std::prev(at))->number > p.number) --at;
  s.store.insert(at, pick);
  while (s.store.size() > static_cast<size_t>(kMaxPicks)) {
    Forget(hub, *s.store.front());
    s.store.erase(s.store.begin());
  }
  LetTextsGo(hub, p);

  hub.Log("pick", p.id, "->", p.session.empty() ? "(unrouted)" : p.session,
          p.data.Get("selector"));
  PicksChanged(hub, true);
  co_return pick;
}

void DropPicks(Hub& hub, const std::vector<PickRef>& picks) {
  if (picks.empty()) return;
  for (const PickRef& pick : picks) {
    auto it = std::ranges::find(hub.picks.store, pick);
    if (it == hub.picks.store.end()) continue;
    hub.picks.store.erase(it);
    Forget(hub, *pick);
  }
  PicksChanged(hub, false);
}

std::string MarkdownFile(const Hub& hub, const Pick& pick) REQUIRES(hub_state) {
  return hub.HomePath("shots/" + pick.id + ".md");
}

std::string SnapshotFile(const Hub& hub, const Pick& pick) REQUIRES(hub_state) {
  return hub.HomePath("snapshots/picks/" + pick.id + ".html");
}

PickRef FindPick(Hub& hub, std::string_view id) {
  for (const PickRef& p : hub.picks.store) {
    if (p->id == id) return p;
  }
  return nullptr;
}

Error NoSuchPick(std::string_view id) {
  return Error(
      fmt::format("no pick {} (the hub keeps the last {})", id, kMaxPicks));
}

js::Object PickObj(const Pick& p) REQUIRES(hub_state) {
  js::Object o = js::NewObject(
      "id", p.id, "session",
      p.session.empty() ? js::Value(js::null) : js::Value(p.session));
  o.Set("tabId", p.tab_id);
  o.Set("url", p.data.Get("url"));
  o.Set("title", p.data.Get("title"));
  o.Set("createdAt", p.created_at);
  o.Set("data", p.data);
  o.Set("react", js::Or(p.react, js::null));
  o.Set("shot", p.shot.empty() ? js::Value(js::null) : js::Value(p.shot));
  o.Set("readable", p.readable);
  // A NaN moment counts as set.
  if (p.narrate || p.at != 0) {
    o.Set("narrate", p.narrate);
    o.Set("at", p.at);
  }
  o.Set("snapshot", p.snapshot);
  o.Set("integration", p.integration);
  if (p.hosted) o.Set("hosted", p.hosted);
  if (!p.narration.empty()) o.Set("narration", p.narration);
  return o;
}

js::Array PickObjs(const std::vector<PickRef>& picks) REQUIRES(hub_state) {
  js::Array list;
  list.reserve(picks.size());
  for (const PickRef& p : picks) list.emplace_back(PickObj(*p));
  return list;
}

std::string StrOf(const js::Value& v) {
  return js::Truthy(v) ? js::Str(v) : std::string();
}

std::string HostOf(const js::Value& url) {
  if (!url.IsString()) return "";
  std::string_view s = url.AsString();
  auto alpha = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  auto scheme_char = [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  if (s.empty() || !alpha(s[0])) return "";
  size_t i = 1;
  while (i < s.size() && scheme_char(s[i])) ++i;
  if (i >= s.size() || s[i] != ':') return "";
  std::string_view rest = s.substr(i + 1);
  if (!rest.starts_with("//")) return "";
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return std::string(authority);
}

}  // namespace kst::hub
