// The app's diary, mac.log in the home directory it shares with kst: one
// line per event, "<UTC time> <message>", for people reading it later.
// Nothing reads it back; it never rotates and is never truncated.
#pragma once

#include <string>
#include <string_view>

#include "mac/platform/clock.h"

namespace kst::mac {

// Appends "<time> <message>\n" to <home>/mac.log (home as CLI::Home),
// the time as LogTime(platform::Now()). Callers write their own prefix
// ("cli: ", "setup: "); a message with line feeds is written as it is.
// Never fails visibly: a line that cannot be written is lost. Any thread;
// lines of concurrent callers stand whole, in either order.
void Log(std::string_view message);

// The time as UTC with whole seconds: YYYY-MM-DDTHH:MM:SSZ.
std::string LogTime(platform::Time time);

// One mac.log. Log writes through the process's own; tests make theirs.
class LogFile {
 public:
  // The log in `home`: makes that folder (mode 0700, like every data
  // folder of the system) with its parents when missing.
  explicit LogFile(std::string home);

  const std::string& path() const { return path_; }

  // Appends the line for `message` at `time`. The file is opened for
  // appending (made 0644 when missing) and the line goes in one write, so
  // no line overwrites another, whoever else writes to the file.
  void Write(std::string_view message, platform::Time time) const;

 private:
  std::string path_;
};

}  // namespace kst::mac
