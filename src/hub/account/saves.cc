#include "hub/account/saves.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <set>
#include <string_view>

#include "base/limits.h"
#include "base/servers.h"
#include "hub/clock.h"
#include "hub/file_writes.h"
#include "hub/json_file.h"
#include "hub/picks/picks.h"
#include "js/footprint.h"
#include "js/json.h"
#include "js/strings.h"

namespace kst::hub {
namespace {

// How many shares a browser gets with their thumbnails.
constexpr size_t kBrowserThumbs = 12;
constexpr size_t kMostSaves = 200;
// An upload "active" longer than this since it started was cut off.
constexpr double kUploadLimit = 600'000;  // ms
constexpr auto kWriteAfter = std::chrono::seconds(1);
// A write that failed (a full disk, no descriptor left) is tried again
// this long after, or 1 s after the next change, whichever comes first.
constexpr auto kRetryAfter = std::chrono::seconds(5);
constexpr auto kNoticeAfter = std::chrono::milliseconds(250);

// A copy of `record` marked as an upload that did not finish.
js::Object Interrupted(const js::Object& record) {
  js::Object copy = record.Clone();
  copy.Set("status", "error");
  copy.Set("error", "interrupted");
  return copy;
}

bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// RFC 3339 text ("2026-03-01T09:05:07.25Z", "...+02:00") as whole
// milliseconds since the Unix epoch.
std::optional<double> Rfc3339Ms(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' ||
      !Digits(s, 5, 2, month) || s[7] != '-' || !Digits(s, 8, 2, day) ||
      s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30,
                                       31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 ||
      day > kMonthDays[month - 1] + (month == 2 && LeapYear(year)) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t at = 19;
  int64_t ms = 0;
  if (at < s.size() && s[at] == '.') {
    const size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Only the first three digits count: the rest is below a millisecond.
      if (at - start < 3) ms = ms * 10 + (s[at] - '0');
      ++at;
    }
    if (at == start) return std::nullopt;
    for (size_t n = at - start; n < 3; ++n) ms *= 10;
  }
  int64_t offset_minutes = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!Digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !Digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const int64_t seconds = DaysFromCivil(year, month, day) * 86400 +
                          hour * 3600 + minute * 60 + second -
                          offset_minutes * 60;
  return static_cast<double>(seconds * 1000 + ms);
}

void SaveSavesFile(Hub& hub) REQUIRES(hub.mu(), hub_state);

// Cancels the armed write and says whether there is a list to write;
// without one, nothing waits to be written.
bool DisarmWrite(Hub& hub) REQUIRES(hub.mu(), hub_state) {
  SavesState& s = hub.saves;
  s.write_timer.Stop();
  s.write_armed = false;
  s.retry_armed = false;
  if (!s.list) s.write_pending = false;
  return s.list.has_value();
}

// Arms the write of saves.json `delay` from now, as a hub task.
void ArmWrite(Hub& hub, std::chrono::seconds delay)
    REQUIRES(hub.mu(), hub_state) {
  SavesState& s = hub.saves;
  s.write_timer.Stop();
  s.write_armed = true;
  s.write_timer = hub.rt.After(delay, [&hub] {
    hub.AssertHeld();
    SaveSavesFile(hub);
  });
}

// What became of a write of saves.json that held the list as of change
// `change`: a failure keeps the list pending, said once in the log, and
// is tried again 5 s later (or at the next change, or at exit).
void SavesWritten(Hub& hub, const Status& written, uint64_t change)
    REQUIRES(hub.mu(), hub_state) {
  SavesState& s = hub.saves;
  if (written) {
    // A change made while the file was written waits for a write of its
    // own, armed by that change.
    if (s.changes == change) s.write_pending = false;
    if (s.write_failing) {
      s.write_failing = false;
      hub.Log("saves written again");
    }
    return;
  }
  // The shares were acknowledged: they stay pending until a write holds
  // them, tried again at the next change, on a timer and at exit.
  s.write_pending = true;
  if (!s.write_failing) {
    s.write_failing = true;
    hub.Log("saves not written (kept, to be tried again):", written.error());
  }
  // A change made meanwhile has armed a sooner write.
  if (!s.write_armed) {
    ArmWrite(hub, kRetryAfter);
    s.retry_armed = true;
  }
}

// Writes the list to saves.json once the hub lock is given up (the armed
// write's task), cancelling the armed write.
void SaveSavesFile(Hub& hub) {
  if (!DisarmWrite(hub)) return;
  SavesState& s = hub.saves;
  const uint64_t change = s.changes;
  const task::Future written =
      WriteFileLater(hub, SavesPath(hub), js::Stringify(js::Value(*s.list)));
  hub.rt.When(written, [&hub, written, change] {
    hub.AssertHeld();
    Result<js::Value> done = hub.rt.Wait(written);
    SavesWritten(hub, done ? Status() : Status(std::unexpected(done.error())),
                 change);
  });
}

// Sends the pending notice: the whole list, or each changed record to
// everyone but the connection that changed it.
void Notify(Hub& hub) REQUIRES(hub.mu(), hub_state) {
  SavesState& s = hub.saves;
  s.notice_pending = false;
  std::vector<ConnRef> to;
  for (const ConnRef& c : hub.conns) {
    if (c->role == "browser" && !c->uplink) to.push_back(c);
  }
  for (const ConnRef& c : hub.conns) {
    if (c->role == "desktop") to.push_back(c);
  }
  const js::Array list = CurrentSaves(hub);
  if (s.whole_list) {
    for (const ConnRef& c : to) {
      hub.Send(*c, js::NewObject("type", "saves", "saves", SavesFor(*c, list)));
    }
  } else {
    for (const auto& [id, from] : s.changed) {
      const auto found = std::ranges::find_if(list, [&](const js::Value& r) {
        return js::Get(r, "id") == js::Value(id);
      });
      if (found == list.end()) continue;  // removed or expired meanwhile
      const js::Value push = js::NewObject("type", "save", "save", *found);
      for (const ConnRef& c : to) {
        if (c != from) hub.Send(*c, push);
      }
    }
  }
  s.changed.clear();
  s.whole_list = false;
}

// Whether `record` has an expiry that has passed by `now` (ms); a null, 0
// or non-numeric expiry never passes.
bool Expired(const js::Value& record, double now) {
  const js::Value& expires = js::Get(record, "expiresAt");
  return js::Truthy(expires) && js::Number(expires) < now;
}

// Whether `list` has a record whose id is `id`.
bool Holds(const js::Array& list, const js::Value& id) {
  return std::ranges::any_of(
      list, [&](const js::Value& r) { return js::Get(r, "id") == id; });
}

// Says in the log that a change or a load left `left` records out of the
// list for want of room.
void SayLeftOut(Hub& hub, size_t left) REQUIRES(hub.mu()) {
  if (left == 0) return;
  hub.Log("saves:", left, "left out: the list keeps at most", kMostSaves,
          "records and", BoundText(kSavesBytes));
}

// `ms` written in base 36 with lower-case letters, as JavaScript's
// toString(36) writes a whole number.
std::string Base36(double ms) {
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  auto n = static_cast<uint64_t>(std::max(ms, 0.0));
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 36]);
    n /= 36;
  } while (n > 0);
  return out;
}

// The text of `v` when it is truthy, else "".
std::string TextOf(const js::Value& v) {
  return js::Truthy(v) ? js::Str(v) : "";
}

// `text` cut to its first `units` UTF-16 code units.
std::string Cut(const std::string& text, int64_t units) {
  return js::Len(text) > units ? js::Slice(text, 0, units) : text;
}

// The last step of a selector, short enough for a list row.
std::string LastStep(const std::string& selector) {
  constexpr int64_t kMostUnits = 48;
  const size_t gt = selector.rfind('>');
  std::string step =
      js::Trim(gt == std::string::npos ? selector : selector.substr(gt + 1));
  if (js::Len(step) > kMostUnits)
    step = js::Slice(step, 0, kMostUnits - 1) + "…";
  return step;
}

// Whether `token` is a delete token as the share server issues them.
bool DeleteTokenForm(const js::Value& token) {
  if (!token.IsString()) return false;
  std::string_view t = token.AsString();
  if (!t.starts_with(kShareDeleteTokenPrefix)) return false;
  t.remove_prefix(kShareDeleteTokenPrefix.size());
  return t.size() >= 8 && t.size() <= 200 && std::ranges::all_of(t, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

}  // namespace

std::string SavesPath(const Hub& hub) { return hub.HomePath("saves.json"); }

js::Value ExpiryMs(const js::Value& v) {
  if (v.IsNumber() && v.AsNumber() != 0) return v;
  if (v.IsString()) {
    if (std::optional<double> ms = Rfc3339Ms(v.AsString())) return *ms;
  }
  return js::null;
}

js::Array TidySaves(const js::Array& list, double now, size_t* left_out) {
  js::Array out;
  size_t bytes = 0;
  size_t left = 0;
  for (const js::Value& item : list) {
    const js::Value& id = js::Get(item, "id");
    if (!item.IsObject() || !id.IsString() || id.AsString().empty()) continue;
    if (Expired(item, now)) continue;
    js::Value kept = item;
    // NaN (no createdAt, or text) never times out; null counts as 0.
    if (js::Get(item, "status") == js::Value("active") &&
        now - js::Number(js::Get(item, "createdAt")) > kUploadLimit) {
      kept = Interrupted(item.AsObject());
    }
    const size_t size = js::Footprint(kept);
    if (out.size() >= kMostSaves || bytes + size > kSavesBytes) {
      ++left;
      continue;
    }
    bytes += size;
    out.push_back(std::move(kept));
  }
  if (left_out != nullptr) *left_out = left;
  return out;
}

js::Array ReadSaves(Hub& hub) {
  js::Array list;
  const js::Value file = ReadJSON(SavesPath(hub));
  if (file.IsArray()) {
    for (const js::Value& item : file.AsArray()) {
      if (item.IsObject()) list.push_back(item);
    }
  }
  size_t left = 0;
  list = TidySaves(list, Now(), &left);
  SayLeftOut(hub, left);
  for (js::Value& item : list) {
    if (js::Get(item, "status") == js::Value("active")) {
      item = Interrupted(item.AsObject());
    }
  }
  hub.saves.list = list;
  return list;
}

js::Array CurrentSaves(Hub& hub) {
  if (!hub.saves.list) return TidySaves(ReadSaves(hub), Now());
  return TidySaves(*hub.saves.list, Now());
}

void WriteSaves(Hub& hub, js::Array list, const std::string& id,
                const ConnRef& from) {
  SavesState& s = hub.saves;
  size_t left = 0;
  s.list = TidySaves(list, Now(), &left);
  SayLeftOut(hub, left);
  ++s.changes;
  s.write_pending = true;
  // Later changes join an armed write; nothing postpones it. A retry
  // waiting after a failure is brought forward.
  if (!s.write_armed || s.retry_armed) {
    s.retry_armed = false;
    ArmWrite(hub, kWriteAfter);
  }
  if (id.empty() || s.whole_list) {
    s.whole_list = true;
  } else {
    auto noted = std::ranges::find(s.changed, id,
                                   &std::pair<std::string, ConnRef>::first);
    if (noted == s.changed.end()) {
      s.changed.emplace_back(id, from);
    } else if (noted->second != from) {
      noted->second = nullptr;
    }
  }
  if (!s.notice_pending) {
    s.notice_pending = true;
    hub.rt.After(kNoticeAfter, [&hub] {
      hub.AssertHeld();
      Notify(hub);
    });
  }
}

Status FlushSavesFile(Hub& hub) {
  if (!DisarmWrite(hub)) return {};
  SavesState& s = hub.saves;
  // After the writes that wait, so that none of them lands after this.
  FlushFileWrites(hub);
  const task::Future written =
      WriteFileLater(hub, SavesPath(hub), js::Stringify(js::Value(*s.list)));
  FlushFileWrites(hub);
  Result<js::Value> done = hub.rt.Wait(written);
  Status status = done ? Status() : Status(std::unexpected(done.error()));
  SavesWritten(hub, status, s.changes);
  return status;
}

js::Array SavesFor(const Conn& c, const js::Array& saves) {
  if (c.role != "browser") return saves;
  js::Array out = saves;
  for (size_t i = kBrowserThumbs; i < out.size(); ++i) {
    if (!out[i].IsObject() || !out[i].AsObject().Has("thumb")) continue;
    js::Object copy = out[i].AsObject().Clone();
    copy.Delete("thumb");
    out[i] = copy;
  }
  return out;
}

bool UpsertSave(Hub& hub, const js::Object& record, const ConnRef& from) {
  js::Array list = CurrentSaves(hub);
  const js::Value& id = record.Get("id");
  auto found = std::ranges::find_if(
      list, [&](const js::Value& r) { return js::Get(r, "id") == id; });
  js::Value placed;
  if (found == list.end()) {
    placed = js::Value(record);
    list.insert(list.begin(), placed);
  } else {
    const js::Object& old = js::Obj(*found);
    js::Object merged = old.Clone();
    for (const std::string& key : record.Keys())
      merged.Set(key, record.Get(key));
    // The old token would authorise a delete sent to the new address.
    if (!record.Has("deleteToken") &&
        (merged.Get("viewUrl") != old.Get("viewUrl") ||
         merged.Get("apiUrl") != old.Get("apiUrl"))) {
      merged.Delete("deleteToken");
    }
    placed = js::Value(merged);
    *found = placed;
  }
  // A record the list has no room for changes nothing, rather than being
  // acknowledged and left out (one that has expired is only forgotten).
  const double now = Now();
  if (!Expired(placed, now) && !Holds(TidySaves(list, now), id)) return false;
  WriteSaves(hub, std::move(list), js::Str(id), from);
  return true;
}

std::string AddLinkedSave(Hub& hub, const js::Object& record) {
  js::Array list = CurrentSaves(hub);
  const js::Value& id = record.Get("id");
  if (Holds(list, id)) return "its id is taken";
  size_t bytes = js::Footprint(js::Value(record));
  for (const js::Value& r : list) bytes += js::Footprint(r);
  if (list.size() >= kMostSaves || bytes > kSavesBytes) {
    return "the list is full";
  }
  list.insert(list.begin(), js::Value(record));
  WriteSaves(hub, std::move(list), js::Str(id), nullptr);
  return {};
}

std::vector<std::string> IdList(const js::Value& v) {
  std::vector<std::string> ids;
  for (const js::Value& item : v.AsArray()) ids.push_back(js::Str(item));
  return ids;
}

js::Object CliSave(const js::Object& save) {
  const double now = Now();
  const js::Value& id = save.Get("id");
  const js::Value& url = save.Get("url");
  const js::Value& view = save.Get("viewUrl");
  std::string host = HostOf(url);
  if (host.empty()) host = HostOf(view);
  js::Object record = js::NewObject(
      "id", js::Truthy(id) ? js::Str(id) : "cli_" + Base36(now), "via", "cli",
      "status", "done", "progress", 100, "stage", "", "title",
      Cut(TextOf(save.Get("title")), 200), "name",
      Cut(TextOf(save.Get("name")), 120), "url", TextOf(url), "host", host,
      "selector",
      LastStep(TextOf(js::Or(save.Get("selector"), save.Get("tag")))),
      "viewUrl", view, "apiUrl", TextOf(save.Get("apiUrl")), "createdAt", now,
      "expiresAt", ExpiryMs(save.Get("expiresAt")));
  if (DeleteTokenForm(save.Get("deleteToken"))) {
    record.Set("deleteToken", save.Get("deleteToken"));
  }
  return record;
}

void SortByNewest(js::Array& list) {
  auto created = [](const js::Value& r) {
    // Text that is no number counts as 0 too, so that the order stays a
    // strict one.
    const double at = js::Number(js::Get(r, "createdAt"));
    return std::isnan(at) ? 0.0 : at;
  };
  std::ranges::stable_sort(list, [&](const js::Value& a, const js::Value& b) {
    return created(a) > created(b);
  });
}

}  // namespace kst::hub
