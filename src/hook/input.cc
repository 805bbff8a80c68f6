#include "hook/input.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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
  // A timer signal rather than a sleeping thread: every prompt runs the
  // hook, and starting a thread is a good part of what it costs.
  struct sigaction action{};
  action.sa_handler = [](int) { _exit(0); };
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  timer.it_value.tv_usec =
      static_cast<suseconds_t>(limit.count() % 1000) * 1000;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace kst::hook
