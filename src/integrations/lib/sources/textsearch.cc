/*
 * Looks for a text in source files with a depth-first walk and turns the hits into one line of
 * prose. FindText normalises the text, picks the start folders and hands SearchFiles a callback;
 * SearchFiles lists, filters and recurses, while the callback opens files and collects hits. Both
 * report through Walk, so a stop raised at one file unwinds the whole recursion and ends the loop
 * over start folders. Names are sorted, so which hits fill the limited list does not hang on the
 * order the file system lists them.
 */
#include "integrations/lib/sources/textsearch.h"

#include <dirent.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/regular_file.h"
#include "integrations/lib/text.h"
#include "js/regex.h"
#include "js/strings.h"
#include "js/value.h"
#include "paths/paths.h"

namespace kst::integrations::lib {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHits = 5;
constexpr int64_t kMaxFile = 400000;
constexpr int kMaxDepth = 8;

enum class Walk { kContinue, kStop };

struct Entry {
  std::string name;
  bool dir = false;
};

// The entries of `dir` in name order, typed as the listing reports them
// (a link is not a directory); none when it cannot be listed.
std::optional<std::vector<Entry>> List(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<Entry> entries;
  while (dirent* e = readdir(d)) {
    Entry entry{e->d_name};
    if (entry.name == "." || entry.name == "..") continue;
    // Some file systems report no type. lstat, unlike stat, does not follow a link, so a linked
    // directory stays a non-directory here too and the walk cannot loop through it.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      entry.dir = lstat((dir + "/" + entry.name).c_str(), &st) == 0 &&
                  S_ISDIR(st.st_mode);
    } else {
      entry.dir = e->d_type == DT_DIR;
    }
    entries.push_back(std::move(entry));
  }
  closedir(d);
  std::ranges::sort(entries, {}, &Entry::name);
  return entries;
}

// The name filters apply to entries, not to `dir` itself, so a start folder called "build" is
// still walked. Depth counts from 0 at the start folder: depth 8 is listed, depth 9 is not. A
// directory that cannot be listed is passed over and its siblings go on.
Walk SearchFiles(const std::string& dir, int depth,
                 const std::function<Walk(const std::string&)>& visit) {
  static const auto source_file = js::MustCompile(
      R"(\.(tsx?|jsx?|vue|svelte|astro|html|dart|swift|kt|rs)$)");
  static const auto skipped_dir = js::MustCompile(
      R"(^(node_modules|\.git|dist|build|target|\.next|\.svelte-kit|\.turbo|coverage|out|Pods|\.dart_tool)$)");
  if (depth > kMaxDepth) return Walk::kContinue;
  std::optional<std::vector<Entry>> entries = List(dir);
  if (!entries) return Walk::kContinue;
  for (const Entry& e : *entries) {
    if (e.name.starts_with('.')) continue;
    const std::string path = dir + "/" + e.name;
    if (e.dir) {
      if (RE2::PartialMatch(e.name, *skipped_dir)) continue;
      if (SearchFiles(path, depth + 1, visit) == Walk::kStop) {
        return Walk::kStop;
      }
    } else if (RE2::PartialMatch(e.name, *source_file)) {
      if (visit(path) == Walk::kStop) return Walk::kStop;
    }
  }
  return Walk::kContinue;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<Hit> FindText(std::string_view root, std::string_view text,
                          const std::vector<std::string>& folders,
                          std::chrono::milliseconds budget) {
  std::vector<Hit> hits;
  const std::string needle = js::Squash(text);
  const int64_t units = js::Len(needle);
  // Measured after squashing, so padding does not count: "  ab  " has 2 units and is refused.
  if (root.empty() || units < 3 || units > 120) return hits;
  const Clock::time_point deadline = Clock::now() + budget;

  const std::string base = paths::Clean(root);
  static const std::vector<std::string> kDefaultFolders = {
      "src", "app", "lib", "components", "pages"};
  std::vector<std::string> starts;
  for (const std::string& f : folders.empty() ? kDefaultFolders : folders) {
    std::string dir = paths::Join({base, f});
    if (IsDir(dir)) starts.push_back(std::move(dir));
  }
  if (starts.empty()) starts.push_back(base);

  // Length to cut off a path to make it relative: for base "/p" it is 3, turning "/p/src/a.ts"
  // into "src/a.ts"; for "/" the slash is already counted.
  const size_t prefix = base.ends_with('/') ? base.size() : base.size() + 1;
  const auto visit = [&](const std::string& path) {
    // Checked before each open, so a file already being read is finished even when time runs out
    // meanwhile.
    if (Clock::now() >= deadline || hits.size() >= kMaxHits) return Walk::kStop;
    Result<RegularFile> file = RegularFile::Open(path);
    if (!file || file->size() > kMaxFile) return Walk::kContinue;
    Result<std::string> body = file->ReadAll(kMaxFile);
    // The needle holds no line break, so a match in the body lies within one line; files without
    // one skip the line count. The body is not squashed: a double blank in the source does not
    // match a single one.
    if (!body || body->find(needle) == std::string::npos) {
      return Walk::kContinue;
    }
    const std::string rel = path.substr(std::min(prefix, path.size()));
    int64_t line = 1;
    size_t at = 0;
    // A line counts once however often it holds the needle. The fifth hit ends this loop, and the
    // next source file visited stops the walk.
    while (hits.size() < kMaxHits) {
      const size_t end = body->find('\n', at);
      const std::string_view l = std::string_view(*body).substr(
          at, end == std::string::npos ? std::string::npos : end - at);
      if (l.find(needle) != std::string_view::npos) hits.push_back({rel, line});
      if (end == std::string::npos) break;
      at = end + 1;
      ++line;
    }
    return Walk::kContinue;
  };
  for (const std::string& start : starts) {
    if (SearchFiles(start, 0, visit) == Walk::kStop) break;
  }
  return hits;
}

std::string TextMatchLine(const std::vector<Hit>& hits, std::string_view text) {
  if (hits.empty()) return {};
  const std::string quoted = Quote(js::Slice(text, 0, 40));
  std::string places;
  for (size_t i = 0; i < hits.size() && i < 3; ++i) {
    if (i > 0) places += ", ";
    places += hits[i].file + ":" + std::to_string(hits[i].line);
  }
  if (hits.size() == 1) return places + "  (a text match for " + quoted + ")";
  // Names at most three places. From four hits on it says "several", as a list from FindText may
  // have been cut at kMaxHits and its size is then no true count.
  return "one of " + places + (hits.size() >= 4 ? ", …" : "") + "  (" + quoted +
         " appears in " +
         (hits.size() < 4 ? std::to_string(hits.size()) : "several") +
         " places)";
}

}  // namespace kst::integrations::lib
