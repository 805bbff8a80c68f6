#include "hub/json_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/file.h"
#include "js/json.h"

namespace kst::hub {
namespace {

std::unexpected<Error> SystemFail(std::string_view what,
                                  const std::string& path, int err) {
  return Failf("{} {}: {}", what, path, std::strerror(err));
}

}  // namespace

js::Value ReadJSON(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return {};
  Result<js::Value> v = js::Parse(*text);
  return v ? *v : js::Value();
}

Status WriteJSON(const std::string& path, const js::Value& v) {
  return WriteText(path, js::Stringify(v));
}

Status WriteText(const std::string& path, std::string_view text) {
  const std::string tmp = fmt::format("{}.{}.tmp", path, getpid());
  const int fd =
      open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SystemFail("write", tmp, errno);
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t n = write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return SystemFail("write", tmp, err);
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  if (fsync(fd) != 0 || close(fd) != 0) return SystemFail("write", tmp, errno);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    return SystemFail("rename", tmp, errno);
  }
  return {};
}

}  // namespace kst::hub
