// From a position in generated JavaScript (a bundle a development server
// serves, or a file on disk) back to the project's own source: finding
// and loading a version 3 source map, decoding its mappings, looking
// positions up (index maps with sections too), and turning a map's source
// name into a local path. Nothing here fails loudly: no map, no position
// or the name unchanged, and callers fall back.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bridge/decode.h"
#include "js/value.h"

namespace kst::integrations::lib {

// [generated column, source index, original line, original column], all
// counted from 0.
using Segment = std::array<int64_t, 4>;
// One list of segments per generated line.
using MappingLines = std::vector<std::vector<Segment>>;

struct Section;

// A parsed source map. Its JSON form leaves every empty member out.
struct SourceMap {
  js::Value version;                                // read, never tested
  std::vector<std::optional<std::string>> sources;  // an entry may be null
  std::string source_root;
  std::string mappings;
  std::vector<Section> sections;  // an index map's; then mappings is unused
  // Where the map was read from; for an inline map, the generated file's
  // location.
  std::string url;

  js::Value ToValue() const;
  static std::string FromValue(const js::Value& v, SourceMap& out);

  // `mappings` decoded, once per map (copies share the result). The
  // mappings must not change after the first call. Thread-safe.
  const MappingLines& Lines() const;

 private:
  struct Decoded {
    std::once_flag once;
    MappingLines lines;
  };
  std::shared_ptr<Decoded> decoded_ = std::make_shared<Decoded>();
};

struct SectionOffset {
  int64_t line = 0;
  int64_t column = 0;
  static auto Fields() {
    return std::tuple{bridge::Field("line", &SectionOffset::line),
                      bridge::Field("column", &SectionOffset::column)};
  }
};

// One part of an index map. A section that names its map by `url`
// instead of carrying it is not followed.
struct Section {
  SectionOffset offset;
  std::shared_ptr<SourceMap> map;  // none when the section has none
};

// The answer of a lookup; line and column counted from 1.
struct Position {
  std::string source;
  int64_t line = 0;
  int64_t column = 0;
  static auto Fields() {
    return std::tuple{bridge::Field("source", &Position::source),
                      bridge::Field("line", &Position::line),
                      bridge::Field("column", &Position::column)};
  }
};

// The Base64 VLQ mapping text decoded: lines split on ";", segments on
// ","; the generated column starts at 0 on each line, the source index
// and original line and column run on from the start of the text. A
// segment of one to three values only moves the generated column; a
// character outside the alphabet ends its segment.
MappingLines DecodeMappings(std::string_view mappings);

// The original position of the generated `line` and `column` (from 1);
// none when the map has no segment on that line, or the segment names no
// source. A column left of the line's first segment maps through it.
std::optional<Position> OriginalPosition(const SourceMap* map, int64_t line,
                                         int64_t column);

// The largest generated file or map that is read from disk.
inline constexpr int64_t kMaxMapFile = int64_t{64} << 20;

// The source map of the generated file at `location` (an http or https
// URL, a file URL or an absolute path), from its sourceMappingURL comment
// (inline data, or an address resolved against the file's) or else from
// <location without its query>.map. `timeout` bounds each network request
// and each read of a local file.
//
// Maps are cached per location; every call revalidates the generated file
// first (a conditional GET with an MD5 comparison of the body, or the
// file's modification time and size) and reparses only when it changed.
// A file that cannot be revalidated keeps serving what was cached for it.
//
// Only regular files are read from disk, each at most kMaxMapFile bytes.
// A map named by a bundle fetched over http or https must itself be an
// http or https address (or inline): such a bundle never makes this
// process read a local file. Thread-safe; blocks on the network and disk.
std::shared_ptr<const SourceMap> LoadMap(std::string_view location,
                                         std::chrono::milliseconds timeout);

// A map's `sources` entry (joined with its sourceRoot) as a local path:
// a file URL's path; else the name without "webpack://<app>/", "./" and
// its query, tried as it stands when absolute, then under `project_root`,
// under the project root by the path of its address when the map was
// served over http(s), and beside a map on disk. `map_url` and
// `project_root` may be empty. Only looks whether files exist.
std::string SourcePath(std::string_view source, std::string_view map_url,
                       std::string_view project_root);

}  // namespace kst::integrations::lib
