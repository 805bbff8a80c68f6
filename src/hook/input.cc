#include "hook/input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "js/json.h"

namespace kst::hook {

bool StdinIsTTY() {
  struct stat st{};
  return fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

Result<std::string> ReadStdin() {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return Failf("read standard input: {}", std::strerror(errno));
    }
  }
  return text;
}

Result<js::Value> StdinObject() {
  Result<std::string> text = ReadStdin();
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->empty()) return js::Value(js::NewObject());
  return js::Parse(*text);
}

void ExitAfter(std::chrono::milliseconds limit) {
  std::thread([limit] {
    std::this_thread::sleep_for(limit);
    _exit(0);
  }).detach();
}

}  // namespace kst::hook
