#include "relay/used_sids.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/file.h"
#include "js/json.h"
#include "js/value.h"

namespace kst::relay {
namespace {

// One id as its line of the file, without the line end.
std::string Line(const std::string& peer_id, const std::string& sid) {
  return js::Stringify(
      js::Value(js::Array{js::Value(peer_id), js::Value(sid)}));
}

std::unexpected<Error> Errno(std::string_view what, const std::string& path,
                             int err) {
  return Failf("{} {}: {}", what, path, std::strerror(err));
}

}  // namespace

std::string UsedSidsPath(const std::string& home) {
  return home + "/channel-ids";
}

UsedSids::UsedSids(std::string home) : path_(UsedSidsPath(home)) {}

Result<bool> UsedSids::Claim(const std::string& peer_id,
                             const std::string& sid) {
  Result<std::vector<bool>> fresh = ClaimAll({Use{peer_id, sid}});
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return fresh->front();
}

Result<std::vector<bool>> UsedSids::ClaimAll(const std::vector<Use>& uses) {
  if (!loaded_) {
    Result<std::string> text = ReadFile(path_);
    if (!text && access(path_.c_str(), F_OK) == 0) {
      // Ids that cannot be read cannot be told apart from new ones.
      return std::unexpected(std::move(text.error()));
    }
    if (text) {
      std::string_view rest = *text;
      while (!rest.empty()) {
        const size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
          torn_ = true;
          break;
        }
        used_.emplace(rest.substr(0, end));
        rest.remove_prefix(end + 1);
      }
    }
    loaded_ = true;
  }
  std::vector<bool> fresh;
  fresh.reserve(uses.size());
  std::set<std::string> lines;  // the new ones
  std::string record = torn_ ? "\n" : "";
  for (const Use& use : uses) {
    std::string line = Line(use.peer_id, use.sid);
    const bool is_new = !used_.contains(line) && !lines.contains(line);
    fresh.push_back(is_new);
    if (!is_new) continue;
    record += line + "\n";
    lines.insert(std::move(line));
  }
  if (lines.empty()) return fresh;
  const int fd =
      open(path_.c_str(),
           O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("open", path_, errno);
  // One write, so that a line is never split by another; then on disk
  // before any of the channels is made, so that a crash cannot forget it.
  int err = 0;
  const ssize_t n = write(fd, record.data(), record.size());
  if (n != static_cast<ssize_t>(record.size())) {
    err = n < 0 ? errno : EIO;
  } else if (fdatasync(fd) != 0) {
    err = errno;
  }
  close(fd);
  if (err != 0) {
    // A part may have been written: the next line starts afresh.
    torn_ = true;
    return Errno("write", path_, err);
  }
  torn_ = false;
  used_.merge(lines);
  return fresh;
}

}  // namespace kst::relay
