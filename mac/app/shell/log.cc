#include "mac/app/shell/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "mac/app/shell/cli.h"
#include "mac/app/shell/files.h"

namespace kst::mac {

std::string LogTime(platform::Time time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t t = seconds.time_since_epoch().count();
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                     utc.tm_sec);
}

LogFile::LogFile(std::string home) : path_(home + "/mac.log") {
  MakeDirs(home, 0700);
}

void LogFile::Write(std::string_view message, platform::Time time) const {
  std::string line = LogTime(time);
  line += ' ';
  line += message;
  line += '\n';
  const int fd =
      open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  close(fd);
}

void Log(std::string_view message) {
  static const LogFile* log = new LogFile(CLI::ProcessHome());
  log->Write(message, platform::Now());
}

}  // namespace kst::mac
