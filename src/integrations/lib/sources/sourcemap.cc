#include "integrations/lib/sources/sourcemap.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/base64.h"
#include "base/percent.h"
#include "base/regular_file.h"
#include "http/client.h"
#include "integrations/lib/sources/url_ref.h"
#include "js/json.h"
#include "js/regex.h"
#include "paths/paths.h"
#include "task/mutex.h"

namespace kst::integrations::lib {
namespace {

using Clock = std::chrono::steady_clock;

// ---- The JSON form ------------------------------------------------------

std::string ReadText(const js::Value& v, std::string_view name,
                     std::string& out) {
  if (v.IsUndefined() || v.IsNull()) return {};
  if (!v.IsString()) return fmt::format("{}: not a string", name);
  out = v.AsString();
  return {};
}

std::string ReadInt(const js::Value& v, std::string_view name, int64_t& out) {
  if (v.IsUndefined() || v.IsNull()) return {};
  const double d = v.AsNumber();
  if (!v.IsNumber() || d != std::trunc(d) || std::abs(d) > 9.0e15) {
    return fmt::format("{}: not an integer", name);
  }
  out = static_cast<int64_t>(d);
  return {};
}

// ---- Mappings -------------------------------------------------------------

// The values of one segment, up to a character outside the alphabet.
// Arithmetic wraps as 64-bit integers do, so that nonsense stays harmless.
void DecodeSegment(std::string_view seg, std::vector<int64_t>& values) {
  values.clear();
  uint64_t acc = 0;
  int shift = 0;
  for (char c : seg) {
    const int digit = Base64DigitValue(c);
    if (digit < 0) return;
    if (shift < 64) acc += static_cast<uint64_t>(digit & 31) << shift;
    if (digit & 32) {
      shift += 5;
      continue;
    }
    const uint64_t magnitude = acc >> 1;
    values.push_back(
        static_cast<int64_t>((acc & 1) ? 0 - magnitude : magnitude));
    acc = 0;
    shift = 0;
  }
}

int64_t Add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) +
                              static_cast<uint64_t>(b));
}

// `to` - `from` for `from` < `to`, or the largest int64 when the distance
// is larger than that.
int64_t DistancePast(int64_t to, int64_t from) {
  const uint64_t distance =
      static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
  constexpr auto kMax =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(distance > kMax ? kMax : distance);
}

// ---- Loading --------------------------------------------------------------

// What identifies the state of a generated file when its map was loaded.
struct MapVersion {
  std::string etag;
  std::string last_modified;
  std::string hash;   // MD5 of an HTTP body, lower-case hex
  std::string stamp;  // "<mtime ns>:<size>" of a local file
};

struct CachedMap {
  MapVersion version;
  std::shared_ptr<const SourceMap> map;  // none is cached too
};

// Entries are replaced, never removed: a generated file without a map is
// not searched again until it changes. Held only around lookups and
// stores, never across a read.
task::Mutex cache_mu;
std::unordered_map<std::string, CachedMap>& Cache() REQUIRES(cache_mu) {
  static auto* cache = new std::unordered_map<std::string, CachedMap>();
  return *cache;
}

std::string Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

bool IsHttp(std::string_view s) {
  return s.starts_with("http:") || s.starts_with("https:");
}

Clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
  return Clock::now() + std::max(timeout, std::chrono::milliseconds(1));
}

std::optional<http::Response> Fetch(std::string_view url,
                                    std::chrono::milliseconds timeout,
                                    http::Headers headers = {}) {
  http::Request request;
  request.url = std::string(url);
  request.headers = std::move(headers);
  request.timeout = std::max(timeout, std::chrono::milliseconds(1));
  request.max_redirects = 10;
  // A map or the file it maps, as large as one read from disk may be.
  request.max_body = static_cast<size_t>(kMaxMapFile);
  Result<http::Response> r = http::Send(request);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string LocalPath(std::string_view location) {
  if (location.starts_with("file:")) return FileURLToPath(location);
  return std::string(location);
}

// The map text at `url`: an http(s) address answered 200, or a local
// regular file.
std::optional<std::string> ReadGenerated(std::string_view url,
                                         std::chrono::milliseconds timeout) {
  if (IsHttp(url)) {
    std::optional<http::Response> r = Fetch(url, timeout);
    if (!r || r->status != 200) return std::nullopt;
    return std::move(r->body);
  }
  Result<std::string> text =
      ReadRegularFile(LocalPath(url), kMaxMapFile, DeadlineAfter(timeout));
  if (!text) return std::nullopt;
  return std::move(*text);
}

struct Revalidation {
  bool ok = false;       // the generated file could be tested at all
  bool changed = false;  // it differs from `previous` (or nothing was kept)
  MapVersion version;
  std::string text;  // when changed
};

Revalidation GeneratedVersion(std::string_view location,
                              const MapVersion* previous,
                              std::chrono::milliseconds timeout) {
  Revalidation out;
  if (IsHttp(location)) {
    http::Headers headers;
    if (previous && !previous->etag.empty()) {
      headers.emplace_back("If-None-Match", previous->etag);
    }
    if (previous && !previous->last_modified.empty()) {
      headers.emplace_back("If-Modified-Since", previous->last_modified);
    }
    std::optional<http::Response> r = Fetch(location, timeout, headers);
    if (!r) return out;
    if (r->status == 304 && previous) {
      out.ok = true;
      out.version = *previous;
      return out;
    }
    if (r->status != 200) return out;
    out.ok = true;
    const std::string hash = Md5Hex(r->body);
    if (previous && previous->hash == hash) {
      out.version = *previous;
      return out;
    }
    out.changed = true;
    out.version.etag = r->Header("etag");
    out.version.last_modified = r->Header("last-modified");
    out.version.hash = hash;
    out.text = std::move(r->body);
    return out;
  }
  Result<RegularFile> file = RegularFile::Open(LocalPath(location));
  if (!file) return out;
  const std::string stamp =
      fmt::format("{}:{}", file->mtime_ns(), file->size());
  if (previous && previous->stamp == stamp) {
    out.ok = true;
    out.version = *previous;
    return out;
  }
  Result<std::string> text = file->ReadAll(kMaxMapFile, DeadlineAfter(timeout));
  if (!text) return out;
  out.ok = true;
  out.changed = true;
  out.version.stamp = stamp;
  out.text = std::move(*text);
  return out;
}

std::optional<std::string> DecodeBase64Lenient(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  // Padded back to whole groups, so that an unpadded payload decodes as a
  // padded one; a stray character still ends the decoding where it
  // stands.
  while (s.size() % 4 != 0) s += '=';
  return DecodeBase64Prefix(s);
}

std::shared_ptr<SourceMap> ParseMap(std::string_view bytes) {
  Result<js::Value> v = js::Parse(bytes);
  if (!v) return nullptr;
  auto map = std::make_shared<SourceMap>();
  if (!SourceMap::FromValue(*v, *map).empty()) return nullptr;
  return map;
}

// The map reference of a generated file: the comment that ends the text,
// else the last one anywhere.
std::optional<std::string> MapReference(const std::string& text) {
  static const auto at_end =
      js::MustCompile(R"([#@]\s*sourceMappingURL=(\S+)\s*(?:\*/)?\s*$)");
  static const auto anywhere =
      js::MustCompile(R"([#@]\s*sourceMappingURL=(\S+))");
  std::string ref;
  if (RE2::PartialMatch(text, *at_end, &ref)) return ref;
  re2::StringPiece rest(text);
  std::optional<std::string> last;
  while (RE2::FindAndConsume(&rest, *anywhere, &ref)) last = ref;
  return last;
}

std::shared_ptr<const SourceMap> InlineMap(std::string_view ref,
                                           std::string_view location) {
  const size_t comma = ref.find(',');
  if (comma == std::string_view::npos) return nullptr;
  const std::string_view header = ref.substr(0, comma);
  const std::string_view payload = ref.substr(comma + 1);
  std::optional<std::string> bytes =
      header.find("base64") != std::string_view::npos
          ? DecodeBase64Lenient(payload)
          : PercentDecode(payload);
  if (!bytes) return nullptr;
  std::shared_ptr<SourceMap> map = ParseMap(*bytes);
  if (map && map->url.empty()) map->url = std::string(location);
  return map;
}

std::shared_ptr<const SourceMap> FindMap(std::string_view location,
                                         const std::string& text,
                                         std::chrono::milliseconds timeout) {
  std::optional<std::string> ref = MapReference(text);
  std::string map_url;
  if (ref && ref->starts_with("data:")) return InlineMap(*ref, location);
  if (ref) {
    const bool url_base = IsHttp(location) || location.starts_with("file:");
    map_url = ResolveURL(*ref, url_base ? std::string(location)
                                        : "file://" + std::string(location));
  } else {
    static const auto query = js::MustCompile(R"(\?.*$)");
    std::string bare(location);
    RE2::Replace(&bare, *query, "");
    map_url = bare + ".map";
  }
  // A bundle served over the network names its map as it likes; it never
  // gets this process to read a local file.
  if (IsHttp(location) && !IsHttp(map_url)) return nullptr;
  std::optional<std::string> map_text = ReadGenerated(map_url, timeout);
  if (!map_text || map_text->empty()) return nullptr;
  std::shared_ptr<SourceMap> map = ParseMap(*map_text);
  if (map) map->url = map_url;
  return map;
}

}  // namespace

js::Value SourceMap::ToValue() const {
  js::Object o = js::NewObject();
  // A version too large for a number is written as JSON writes it, null,
  // and so is left out as null is: the map reads back as it was written.
  const bool unwritten =
      version.IsUndefined() || version.IsNull() ||
      (version.IsNumber() && !std::isfinite(version.AsNumber()));
  if (!unwritten) o.Set("version", version);
  if (!sources.empty()) {
    js::Array list;
    for (const auto& s : sources) {
      list.push_back(s ? js::Value(*s) : js::Value(js::null));
    }
    o.Set("sources", std::move(list));
  }
  if (!source_root.empty()) o.Set("sourceRoot", source_root);
  if (!mappings.empty()) o.Set("mappings", mappings);
  if (!sections.empty()) {
    js::Array list;
    for (const Section& s : sections) {
      js::Object section = js::NewObject(
          "offset",
          js::NewObject("line", s.offset.line, "column", s.offset.column));
      if (s.map) section.Set("map", s.map->ToValue());
      list.push_back(std::move(section));
    }
    o.Set("sections", std::move(list));
  }
  if (!url.empty()) o.Set("_url", url);
  return o;
}

std::string SourceMap::FromValue(const js::Value& v, SourceMap& out) {
  if (!v.IsObject()) return "not an object";
  out = SourceMap();
  out.version = bridge::Member(v, "version");
  const js::Value& sources = bridge::Member(v, "sources");
  if (sources.IsArray()) {
    for (const js::Value& s : sources.AsArray()) {
      if (s.IsNull()) {
        out.sources.emplace_back();
      } else if (s.IsString()) {
        out.sources.emplace_back(s.AsString());
      } else {
        return "sources: not a string";
      }
    }
  } else if (!sources.IsUndefined() && !sources.IsNull()) {
    return "sources: not a list";
  }
  std::string err;
  if (err = ReadText(bridge::Member(v, "sourceRoot"), "sourceRoot",
                     out.source_root);
      !err.empty()) {
    return err;
  }
  if (err = ReadText(bridge::Member(v, "mappings"), "mappings", out.mappings);
      !err.empty()) {
    return err;
  }
  if (err = ReadText(bridge::Member(v, "_url"), "_url", out.url);
      !err.empty()) {
    return err;
  }
  const js::Value& sections = bridge::Member(v, "sections");
  if (sections.IsArray()) {
    for (const js::Value& s : sections.AsArray()) {
      if (s.IsNull()) {
        out.sections.emplace_back();
        continue;
      }
      if (!s.IsObject()) return "sections: not an object";
      Section section;
      const js::Value& offset = bridge::Member(s, "offset");
      if (!offset.IsUndefined() && !offset.IsNull()) {
        if (!offset.IsObject()) return "offset: not an object";
        if (err = ReadInt(bridge::Member(offset, "line"), "line",
                          section.offset.line);
            !err.empty()) {
          return err;
        }
        if (err = ReadInt(bridge::Member(offset, "column"), "column",
                          section.offset.column);
            !err.empty()) {
          return err;
        }
      }
      const js::Value& map = bridge::Member(s, "map");
      if (!map.IsUndefined() && !map.IsNull()) {
        auto nested = std::make_shared<SourceMap>();
        if (err = FromValue(map, *nested); !err.empty()) return err;
        section.map = std::move(nested);
      }
      out.sections.push_back(std::move(section));
    }
  } else if (!sections.IsUndefined() && !sections.IsNull()) {
    return "sections: not a list";
  }
  return {};
}

const MappingLines& SourceMap::Lines() const {
  std::call_once(decoded_->once,
                 [this] { decoded_->lines = DecodeMappings(mappings); });
  return decoded_->lines;
}

MappingLines DecodeMappings(std::string_view mappings) {
  MappingLines lines;
  int64_t source = 0, original_line = 0, original_column = 0;
  std::vector<int64_t> values;
  size_t line_start = 0;
  while (true) {
    const size_t line_end = mappings.find(';', line_start);
    const std::string_view line = mappings.substr(
        line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                       : line_end - line_start);
    std::vector<Segment>& segments = lines.emplace_back();
    int64_t column = 0;
    size_t seg_start = 0;
    while (seg_start <= line.size()) {
      const size_t seg_end = std::min(line.find(',', seg_start), line.size());
      DecodeSegment(line.substr(seg_start, seg_end - seg_start), values);
      if (!values.empty()) column = Add(column, values[0]);
      if (values.size() >= 4) {
        source = Add(source, values[1]);
        original_line = Add(original_line, values[2]);
        original_column = Add(original_column, values[3]);
        segments.push_back({column, source, original_line, original_column});
      }
      seg_start = seg_end + 1;
    }
    if (line_end == std::string_view::npos) break;
    line_start = line_end + 1;
  }
  return lines;
}

std::optional<Position> OriginalPosition(const SourceMap* map, int64_t line,
                                         int64_t column) {
  if (map == nullptr) return std::nullopt;
  if (!map->sections.empty()) {
    // Offsets are any integers a map holds, negative ones too (a section
    // that starts before the generated file), and the position any a
    // caller asks: each step is written so that it cannot overflow. A
    // section starts at or before (line - 1, column - 1) when its offset
    // line is below line - 1, or equal to it with its offset column below
    // column.
    auto starts_by = [&](const SectionOffset& o) {
      if (o.line >= line) return false;
      return o.line + 1 < line || o.column < column;
    };
    const Section* chosen = nullptr;
    for (const Section& s : map->sections) {
      if (starts_by(s.offset)) chosen = &s;
    }
    if (chosen == nullptr || !chosen->map) return std::nullopt;
    // Both differences are at least 1, as the section starts before the
    // position; one too large for 64 bits lies past every line and column
    // a map can hold, as the largest one does.
    const int64_t in_line = DistancePast(line, chosen->offset.line);
    const int64_t in_column = chosen->offset.line + 1 == line
                                  ? DistancePast(column, chosen->offset.column)
                                  : column;
    return OriginalPosition(chosen->map.get(), in_line, in_column);
  }
  const MappingLines& lines = map->Lines();
  if (line < 1 || line > static_cast<int64_t>(lines.size())) {
    return std::nullopt;
  }
  const std::vector<Segment>& segments = lines[line - 1];
  if (segments.empty()) return std::nullopt;
  // The last segment at or left of column - 1, i.e. below column.
  const Segment* found = &segments.front();
  for (const Segment& s : segments) {
    if (s[0] >= column) break;
    found = &s;
  }
  const int64_t index = (*found)[1];
  if (index < 0 || index >= static_cast<int64_t>(map->sources.size()) ||
      !map->sources[index]) {
    return std::nullopt;
  }
  Position p;
  p.source = *map->sources[index];
  if (!map->source_root.empty()) {
    std::string_view root = map->source_root;
    if (root.ends_with('/')) root.remove_suffix(1);
    p.source = std::string(root) + "/" + p.source;
  }
  p.line = (*found)[2] + 1;
  p.column = (*found)[3] + 1;
  return p;
}

std::shared_ptr<const SourceMap> LoadMap(std::string_view location,
                                         std::chrono::milliseconds timeout) {
  const std::string key(location);
  std::optional<CachedMap> cached;
  {
    task::MutexLock lock(&cache_mu);
    auto it = Cache().find(key);
    if (it != Cache().end()) cached = it->second;
  }
  Revalidation check =
      GeneratedVersion(location, cached ? &cached->version : nullptr, timeout);
  if (!check.ok) return cached ? cached->map : nullptr;
  if (!check.changed && cached) return cached->map;
  std::shared_ptr<const SourceMap> map = FindMap(location, check.text, timeout);
  task::MutexLock lock(&cache_mu);
  Cache()[key] = CachedMap{std::move(check.version), map};
  return map;
}

std::string SourcePath(std::string_view source, std::string_view map_url,
                       std::string_view project_root) {
  if (source.starts_with("file:")) return FileURLToPath(source);
  static const auto webpack = js::MustCompile(R"(^webpack://[^/]*/)");
  static const auto dot = js::MustCompile(R"(^\./)");
  static const auto query = js::MustCompile(R"(\?.*$)");
  std::string s(source);
  RE2::Replace(&s, *webpack, "");
  RE2::Replace(&s, *dot, "");
  RE2::Replace(&s, *query, "");
  const bool absolute = s.starts_with('/');
  std::error_code ec;
  if (absolute && std::filesystem::exists(s, ec)) return s;

  const std::string root(project_root);
  std::vector<std::string> candidates;
  if (!root.empty()) candidates.push_back(paths::Join({root, s}));
  if (!root.empty() && IsHttp(map_url)) {
    candidates.push_back(paths::Join({root, UrlPath(s, map_url)}));
  }
  if (map_url.starts_with("file:")) {
    candidates.push_back(
        absolute ? paths::Clean(s)
                 : paths::Join({paths::Dir(FileURLToPath(map_url)), s}));
  }
  for (const std::string& c : candidates) {
    if (std::filesystem::exists(c, ec)) return c;
  }
  if (IsHttp(map_url) && !absolute) {
    std::string p = UrlPath(s, map_url);
    if (p.starts_with('/')) p.erase(0, 1);
    return p;
  }
  return s;
}

}  // namespace kst::integrations::lib
