/*
 * Turns links.json into two maps of remembered machines and back. ReadLinks accepts two layouts
 * and sorts both into the same Links, while WriteLinks knows only the two-list one, so the first
 * ChangeLinks converts an older file. Decoding is strict within an entry, but a failure costs at
 * most the list or the entry it is in and is not reported.
 */
#include "relay/links.h"

#include <chrono>
#include <utility>

#include "js/value.h"
#include "relay/json_file.h"

namespace kst::relay {
namespace {

// A field of a link object: absent and null leave it unset; any other
// value of the wrong kind makes the entry undecodable.
template <class T>
bool Field(const js::Object& o, std::string_view key,
           bool (js::Value::*is)() const, T (*take)(const js::Value&),
           std::optional<T>& out) {
  const js::Value& v = o.Get(key);
  if (v.IsUndefined() || v.IsNull()) return true;
  if (!(v.*is)()) return false;
  out = take(v);
  return true;
}

std::optional<Link> DecodeLink(const js::Value& v) {
  if (!v.IsObject()) return std::nullopt;
  const js::Object& o = v.AsObject();
  std::optional<std::string> host, pub;
  std::optional<bool> allowed;
  std::optional<double> at;
  // The plus turns each lambda into a plain function pointer; Field could not deduce its type T
  // from the lambda itself.
  auto text = +[](const js::Value& x) { return x.AsString(); };
  auto truth = +[](const js::Value& x) { return x.AsBool(); };
  auto number = +[](const js::Value& x) { return x.AsNumber(); };
  if (!Field(o, "host", &js::Value::IsString, text, host) ||
      !Field(o, "pub", &js::Value::IsString, text, pub) ||
      !Field(o, "allowed", &js::Value::IsBool, truth, allowed) ||
      !Field(o, "at", &js::Value::IsNumber, number, at)) {
    return std::nullopt;
  }
  // Missing text becomes empty and a missing time 0, but `allowed` stays unset, so no answer yet
  // remains distinct from a refusal.
  return Link{host.value_or(""), pub.value_or(""), allowed, at.value_or(0)};
}

// A map of links; none when it is not an object or an entry does not
// decode.
std::optional<std::map<std::string, Link>> DecodeMap(const js::Value& v) {
  if (!v.IsObject()) return std::nullopt;
  std::map<std::string, Link> out;
  const js::Object& o = v.AsObject();
  for (const std::string& id : o.Keys()) {
    std::optional<Link> link = DecodeLink(o.Get(id));
    // One bad entry discards the whole list, unlike in the older layout, where only that entry is
    // skipped.
    if (!link) return std::nullopt;
    out.emplace(id, std::move(*link));
  }
  return out;
}

js::Value EncodeMap(const std::map<std::string, Link>& links) {
  js::Object o = js::NewObject();
  for (const auto& [id, link] : links) {
    js::Object entry = js::NewObject("host", link.host, "pub", link.pub);
    // Left out when unset, so that it reads back as no answer rather than as false.
    if (link.allowed) entry.Set("allowed", *link.allowed);
    entry.Set("at", link.at);
    o.Set(id, js::Value(std::move(entry)));
  }
  return js::Value(std::move(o));
}

}  // namespace

std::string LinksPath(const std::string& home) { return home + "/links.json"; }

double NowMillis() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

Links ReadLinks(const std::string& home) {
  Links links;
  const js::Value file = ReadJSON(LinksPath(home));
  if (!file.IsObject()) return links;
  const js::Object& o = file.AsObject();
  // Either name is enough to choose the two-list form. A list that is absent or undecodable leaves
  // its map empty without touching the other.
  if (o.Has("lend") || o.Has("accept")) {
    if (auto lend = DecodeMap(o.Get("lend"))) links.lend = std::move(*lend);
    if (auto accept = DecodeMap(o.Get("accept"))) {
      links.accept = std::move(*accept);
    }
    return links;
  }
  for (const std::string& id : o.Keys()) {
    const js::Value& entry = o.Get(id);
    std::optional<Link> link = DecodeLink(entry);
    const js::Value& role = js::Get(entry, "role");
    // A role that is neither absent, null nor text, such as 5, drops the entry instead of letting
    // it fall under `accept`.
    if (!link || !(role.IsUndefined() || role.IsNull() || role.IsString())) {
      continue;
    }
    auto& into = role.IsString() && role.AsString() == "browser" ? links.lend
                                                                 : links.accept;
    into.emplace(id, std::move(*link));
  }
  return links;
}

// Reading and writing are separate steps with no lock between them, so calls for one home must not
// overlap, or the later write undoes the earlier change.
Status ChangeLinks(const std::string& home,
                   const std::function<void(Links&)>& change) {
  Links links = ReadLinks(home);
  change(links);
  return WriteLinks(home, links);
}

Status WriteLinks(const std::string& home, const Links& links) {
  return WriteJSON(LinksPath(home),
                   js::Value(js::NewObject("lend", EncodeMap(links.lend),
                                           "accept", EncodeMap(links.accept))));
}

}  // namespace kst::relay
