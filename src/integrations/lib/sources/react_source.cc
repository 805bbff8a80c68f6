#include "integrations/lib/sources/react_source.h"

#include <re2/re2.h>

#include <charconv>

#include "integrations/lib/sources/sourcemap.h"
#include "integrations/lib/sources/url_ref.h"
#include "integrations/lib/text.h"
#include "js/regex.h"
#include "js/strings.h"
#include "js/value.h"

namespace kst::integrations::lib {
namespace {

using std::chrono::milliseconds;

constexpr size_t kCandidates = 6;
constexpr size_t kMappedCandidates = 10;
constexpr size_t kFramesPerStack = 4;
constexpr milliseconds kMapTimeout{800};

// Stack lines and files that are not the project's own.
bool FrameworkFrame(std::string_view text) {
  static const auto re = js::MustCompile(
      "react-stack-top-frame|jsx-?dev-?runtime|jsxDEV|react-dom|react_jsx|"
      "react-reconciler|ReactFabric|ReactNativeRenderer|/node_modules/|"
      "<anonymous>|native code");
  return RE2::PartialMatch(text, *re);
}

bool IsWebAddress(std::string_view url) {
  return url.starts_with("http:") || url.starts_with("https:") ||
         url.starts_with("webpack-internal:");
}

std::optional<int64_t> ToInt(const std::string& digits) {
  int64_t v = 0;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return v;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (true) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(
        at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return lines;
    at = end + 1;
  }
}

}  // namespace

const std::string_view kCollectSources =
    R"(function collectSources(fiber, max) {
  var nameOf = function (t) {
    if (!t) return null;
    return t.displayName || t.name ||
      (t.render && (t.render.displayName || t.render.name)) ||
      (t.type && (t.type.displayName || t.type.name)) || null;
  };
  var out = [];
  for (var f = fiber; f && out.length < max; f = f._debugOwner || f.return) {
    var name = f._debugOwner ? nameOf(f._debugOwner.type) : null;
    var src = f._debugSource;
    if (src && src.fileName) {
      out.push({ name: name, file: src.fileName, line: src.lineNumber,
        column: src.columnNumber });
    } else if (f._debugStack) {
      var st = f._debugStack.stack || f._debugStack;
      out.push({ name: name, stack: String(st).slice(0, 4000) });
    }
  }
  return out;
})";

std::optional<Frame> ParseFrame(std::string_view line) {
  static const auto at_form =
      js::MustCompile(R"(^at (?:(.+?) \()?(.+?):(\d+):(\d+)\)?$)");
  static const auto at_sign_form =
      js::MustCompile(R"(^(?:(.*?)@)?(\S+?):(\d+):(\d+)$)");
  const std::string trimmed = js::Trim(line);
  std::string fn, url, l, c;
  if (!RE2::FullMatch(trimmed, *at_form, &fn, &url, &l, &c)) {
    if (!RE2::FullMatch(trimmed, *at_sign_form, &fn, &url, &l, &c) ||
        url.find_first_of("/:") == std::string::npos) {
      return std::nullopt;
    }
  }
  const std::optional<int64_t> line_no = ToInt(l), column = ToInt(c);
  if (!line_no || !column) return std::nullopt;
  Frame f;
  if (!fn.empty()) f.fn = std::move(fn);
  f.url = std::move(url);
  f.line = *line_no;
  f.column = *column;
  return f;
}

std::optional<Frame> CallSite(std::string_view stack, FrameOrigin origin) {
  for (std::string_view line : SplitLines(stack)) {
    if (FrameworkFrame(line)) continue;
    std::optional<Frame> f = ParseFrame(line);
    if (!f) continue;
    if (origin == FrameOrigin::kWebPage && !IsWebAddress(f->url)) continue;
    return f;
  }
  return std::nullopt;
}

std::string Rel(std::string_view path, std::string_view root) {
  if (!root.empty() && path.size() > root.size() && path.starts_with(root) &&
      path[root.size()] == '/') {
    return std::string(path.substr(root.size() + 1));
  }
  return std::string(path);
}

std::optional<Place> ResolveFrame(const std::optional<Frame>& frame,
                                  std::string_view root, milliseconds timeout,
                                  FrameOrigin origin) {
  if (!frame) return std::nullopt;
  const bool web = origin == FrameOrigin::kWebPage;
  if (web && !IsWebAddress(frame->url)) return std::nullopt;
  std::string_view script = frame->url;
  if (script.starts_with("webpack-internal:///")) {
    script.remove_prefix(std::string_view("webpack-internal:///").size());
  }
  // What a page names by a webpack-internal address is no file of ours to
  // open; only its own web addresses are fetched.
  std::shared_ptr<const SourceMap> map;
  if (!web || script.starts_with("http:") || script.starts_with("https:")) {
    map = LoadMap(script, timeout);
  }
  if (std::optional<Position> p =
          OriginalPosition(map.get(), frame->line, frame->column);
      p && !FrameworkFrame(p->source)) {
    return Place{Rel(SourcePath(p->source, map->url, root), root),
                 static_cast<double>(p->line), static_cast<double>(p->column)};
  }
  if (frame->url.starts_with("webpack-internal:")) {
    static const auto prefix =
        js::MustCompile(R"(^webpack-internal:///(\([^)]*\)/)?\.?/?)");
    std::string file = frame->url;
    RE2::Replace(&file, *prefix, "");
    return Place{std::move(file), std::nullopt, std::nullopt};
  }
  std::optional<UrlRef> url = ParseUrlRef(frame->url);
  if (!url || url->scheme.empty()) return std::nullopt;
  std::string path;
  if (url->scheme == "file") {
    path = SourcePath(frame->url, "", root);
  } else {
    std::string escaped = EscapedPath(*url);
    if (escaped.starts_with('/')) escaped.erase(0, 1);
    path = SourcePath(escaped, "", root);
  }
  return Place{Rel(path, root), static_cast<double>(frame->line),
               static_cast<double>(frame->column)};
}

std::optional<ReactSrc> ReactSource(const std::vector<Source>& sources,
                                    std::string_view root, FrameOrigin origin) {
  for (size_t i = 0; i < sources.size() && i < kCandidates; ++i) {
    const Source& s = sources[i];
    const std::optional<std::string> component = NonEmpty(s.name);
    if (s.file.empty()) {
      std::optional<Place> place =
          ResolveFrame(CallSite(s.stack, origin), root, kMapTimeout, origin);
      if (place && !FrameworkFrame(place->file)) {
        return ReactSrc{std::move(place->file), place->line, place->column,
                        component};
      }
      continue;
    }
    if (FrameworkFrame(s.file)) continue;
    return ReactSrc{Rel(SourcePath(s.file, "", root), root), s.line, s.column,
                    component};
  }
  return std::nullopt;
}

std::pair<std::optional<ReactSrc>, std::vector<ReactSrc>> ReactSourcesMapped(
    const std::vector<Source>& sources, const Symbolicator& symbolicate,
    std::string_view root) {
  struct Entry {
    std::optional<std::string> name;
    std::string file;
    std::optional<double> line;
    size_t first_frame = 0;  // in the list of all frames
    size_t frames = 0;
  };
  std::vector<Entry> entries;
  std::vector<Frame> frames;
  for (size_t i = 0; i < sources.size() && i < kMappedCandidates; ++i) {
    const Source& s = sources[i];
    Entry e{NonEmpty(s.name), s.file, s.line, frames.size(), 0};
    if (s.file.empty()) {
      for (std::string_view line : SplitLines(s.stack)) {
        if (e.frames == kFramesPerStack) break;
        if (std::optional<Frame> f = ParseFrame(line)) {
          frames.push_back(std::move(*f));
          ++e.frames;
        }
      }
    }
    entries.push_back(std::move(e));
  }
  std::vector<std::optional<Place>> places;
  if (!frames.empty() && symbolicate) {
    Result<std::vector<std::optional<Place>>> answer = symbolicate(frames);
    if (answer) places = std::move(*answer);
  }

  std::optional<ReactSrc> nearest;
  std::vector<ReactSrc> rest;
  for (const Entry& e : entries) {
    std::optional<Place> place;
    if (!e.file.empty() && !FrameworkFrame(e.file)) {
      place = Place{e.file, e.line, std::nullopt};
    } else {
      for (size_t k = e.first_frame; k < e.first_frame + e.frames; ++k) {
        if (k < places.size() && places[k] && !places[k]->file.empty() &&
            !FrameworkFrame(places[k]->file)) {
          place = places[k];
          break;
        }
      }
    }
    if (!place) continue;
    ReactSrc src{Rel(SourcePath(place->file, "", root), root), place->line,
                 place->column, e.name};
    if (!nearest) {
      nearest = std::move(src);
    } else {
      rest.push_back(std::move(src));
    }
  }
  return {std::move(nearest), std::move(rest)};
}

}  // namespace kst::integrations::lib
