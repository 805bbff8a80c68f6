/*
 * Finds the app bundle a path lies in, lists what marks the bundle's make-up, and searches a
 * binary for given byte strings. Both lookups keep their answers in mutex-guarded maps for the
 * life of the process and touch the disk without holding the lock. A bundle's contents are kept by
 * path alone, whereas a marker search is kept by path, size, modification time and markers, so a
 * changed file is searched again. Files are read in chunks, with a tail carried over between them.
 */
#include "integrations/lib/sources/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include "task/mutex.h"

namespace kst::integrations::lib {
namespace {

// A map many threads read and now and then add to. Two first callers for
// one key may both compute it; the later store wins, with the same value.
template <class V>
class SharedCache {
 public:
  // Returns a copy, so the caller holds nothing that a later Store could change.
  std::optional<V> Find(const std::string& key) {
    task::MutexLock lock(&mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void Store(const std::string& key, V value) {
    task::MutexLock lock(&mu_);
    map_[key] = std::move(value);
  }

 private:
  task::Mutex mu_;
  std::map<std::string, V> map_ GUARDED_BY(mu_);
};

SharedCache<Contents>& ContentsCache() {
  static auto* cache = new SharedCache<Contents>();
  return *cache;
}

SharedCache<std::vector<std::string>>& MarkerCache() {
  static auto* cache = new SharedCache<std::vector<std::string>>();
  return *cache;
}

std::vector<std::string> DirectoryNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A directory that is missing or cannot be opened gives no names, just like an empty one.
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  closedir(d);
  return names;
}

// Reads up to `size` bytes, going on after short reads; fewer only at the
// end of the file or on an error.
size_t ReadFull(int fd, char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buf + got, size - got);
    // A signal that interrupts the read is no end of file. Stopping here would return a short
    // count, which SearchFile takes for the end.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

std::vector<std::string> SearchFile(const std::string& path,
                                    const std::vector<std::string>& markers) {
  std::vector<std::string> found;
  if (markers.empty()) return found;
  size_t longest = 0;
  for (const auto& m : markers) longest = std::max(longest, m.size());
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return found;
  std::vector<bool> seen(markers.size(), false);
  std::string window;
  std::string chunk(kMarkerChunk, '\0');
  while (found.size() < markers.size()) {
    const size_t n = ReadFull(fd, chunk.data(), chunk.size());
    if (n == 0) break;
    window.append(chunk.data(), n);
    for (size_t i = 0; i < markers.size(); ++i) {
      // The tail kept from the last chunk can hold a whole marker again, so seen stops it from
      // being reported twice. Markers are reported in the order they turn up, and in the order
      // given within one window.
      if (!seen[i] && window.find(markers[i]) != std::string::npos) {
        seen[i] = true;
        found.push_back(markers[i]);
      }
    }
    // What a marker begun at the end of this window needs of the next.
    if (window.size() > longest) window.erase(0, window.size() - longest);
    if (n < chunk.size()) break;  // the end of the file
  }
  close(fd);
  return found;
}

}  // namespace

std::string BundleOf(std::string_view path) {
  // The lazy match stops at the outermost bundle:
  // "/Applications/A.app/Contents/Frameworks/B.app/Contents/MacOS/B" gives "/Applications/A.app".
  static const RE2 bundle_pattern("^(.*?\\.app)/Contents/");
  std::string bundle;
  if (!RE2::PartialMatch(path, bundle_pattern, &bundle)) return {};
  return bundle;
}

Contents BundleContents(const std::string& bundle) {
  // Without this, an empty bundle would look into "/Contents" at the root of the disk.
  if (bundle.empty()) return {};
  if (auto cached = ContentsCache().Find(bundle)) return *cached;
  Contents c;
  c.frameworks = DirectoryNames(bundle + "/Contents/Frameworks");
  std::error_code ec;
  c.asar = std::filesystem::exists(bundle + "/Contents/Resources/app.asar", ec);
  c.app_dir = std::filesystem::exists(bundle + "/Contents/Resources/app", ec);
  ContentsCache().Store(bundle, c);
  return c;
}

std::vector<std::string> BinaryMarkers(
    const std::string& path, const std::vector<std::string>& markers) {
  if (path.empty() || path.starts_with("/System/") ||
      path.starts_with("/usr/")) {
    return {};
  }
  struct stat st;
  // Only a regular file goes on, since opening a named pipe could block until a writer comes. The
  // cap bounds how much one search reads; a file of exactly that size is still searched.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kMarkerFileCap) {
    return {};
  }
#if defined(__APPLE__)
  const auto& mtime = st.st_mtimespec;
#else
  const auto& mtime = st.st_mtim;
#endif
  // Widened before multiplying so that the product is computed in 64 bits: 5 s and 7 ns give
  // 5000000007.
  const int64_t mtime_ns = int64_t{mtime.tv_sec} * 1000000000 + mtime.tv_nsec;
  const std::string key =
      fmt::format("{}|{}|{}|{}", path, static_cast<int64_t>(st.st_size),
                  mtime_ns, fmt::join(markers, ","));
  if (auto cached = MarkerCache().Find(key)) return *cached;
  std::vector<std::string> found = SearchFile(path, markers);
  // An empty result is kept as well, so a file without markers is not read again while its key
  // stays the same.
  MarkerCache().Store(key, found);
  return found;
}

}  // namespace kst::integrations::lib
