/*
 * Runs a native messaging host as a child process and exchanges length-prefixed frames with it
 * over pipes. Both constructors only prepare the arguments and environment; Start launches the
 * child and fills host_, on which the later calls rely. Next alone reads standard output and keeps
 * unfinished input in got_. Until and Reply take their frames through it, so a frame they pass
 * over is lost to later calls.
 */
#include "testkit/native_browser.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "js/json.h"
#include "testkit/testkit.h"

namespace kst::testkit {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

NativeBrowser::NativeBrowser(const std::string& home, const Env& env) {
  ProcessOptions options;
  options.argv = {KstPath(), "native"};
  options.set_env = OwnHome(home + "/user");
  options.set_env.emplace_back("KESTRINE_HOME", home);
  options.set_env.insert(options.set_env.end(), env.begin(), env.end());
  Start(std::move(options));
}

NativeBrowser::NativeBrowser(const Registered& host) {
  ProcessOptions options;
  options.argv = {host.program,
                  "chrome-extension://" + std::string(32, 'a') + "/"};
  options.set_env = WithoutKestrine(host.user_home);
  Start(std::move(options));
}

void NativeBrowser::Start(ProcessOptions options) {
  // The host may be gone when we write to it.
  signal(SIGPIPE, SIG_IGN);
  options.group = ProcessOptions::Group::kNewGroup;
  options.in = Stdio::Pipe();
  options.out = Stdio::Pipe();
  options.err = Stdio::Pipe();
  Result<Subprocess> child = Subprocess::Start(options);
  if (!child) std::abort();
  host_.emplace(std::move(*child));
}

// The low byte goes first: a body of 300 bytes (0x012c) is preceded by 2c 01 00 00.
std::string NativeBrowser::Frame(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string frame = {
      static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff),
      static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 24 & 0xff)};
  return frame.append(body);
}

void NativeBrowser::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(host_->stdin_fd(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE ignored, a host that has gone shows up as a failed write, and the rest of the
    // bytes is dropped.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<std::string> NativeBrowser::Next(milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    if (got_.size() >= 4) {
      // The casts to uint8_t keep bytes from 0x80 up from turning negative, and the top byte is
      // widened to uint32_t because shifting it by 24 could overflow an int.
      const uint32_t n = uint8_t(got_[0]) | uint8_t(got_[1]) << 8 |
                         uint8_t(got_[2]) << 16 |
                         uint32_t(uint8_t(got_[3])) << 24;
      if (got_.size() >= 4 + size_t{n}) {
        std::string body = got_.substr(4, n);
        got_.erase(0, 4 + size_t{n});
        return body;
      }
    }
    const auto left = std::chrono::duration_cast<milliseconds>(
        deadline - steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{host_->stdout_fd(), POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides. A partial
    // frame stays in got_ for the next call.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = read(host_->stdout_fd(), buf, sizeof buf);
    if (n == 0) return std::nullopt;
    if (n > 0) got_.append(buf, static_cast<size_t>(n));
  }
}

bool NativeBrowser::Until(std::string_view body) {
  for (std::optional<std::string> f; (f = Next());) {
    if (*f == body) return true;
  }
  return false;
}

js::Value NativeBrowser::Reply(double id) {
  // Each Next has its own default limit, so the wait starts anew after every frame. Bodies that
  // are not JSON are passed over.
  for (std::optional<std::string> f; (f = Next());) {
    Result<js::Value> v = js::Parse(*f);
    if (v && js::Get(*v, "replyTo") == js::Value(id)) return *v;
  }
  return {};
}

std::optional<int> NativeBrowser::Exit(milliseconds limit) {
  std::optional<int> status;
  WaitUntil([&] { return (status = host_->TryWait()).has_value(); }, limit);
  return status;
}

bool NativeBrowser::WaitLooking(milliseconds limit) {
  const std::string tasks = "/proc/" + std::to_string(host_->pid()) + "/task";
  return WaitUntil(
      [&] {
        std::error_code ec;
        size_t threads = 0;
        // The folder has one entry per thread, so a second entry means the host has started
        // another thread beside its main one. A folder that cannot be opened counts as no threads.
        for (auto it = std::filesystem::directory_iterator(tasks, ec);
             !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
          ++threads;
        }
        return threads >= 2;
      },
      limit);
}

std::string NativeBrowser::Err() {
  // Reading goes on to the end of the stream, which a running host would hold open. It also drains
  // the pipe, so a second call returns an empty string.
  if (!host_->TryWait()) return "(still running)";
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = read(host_->stderr_fd(), buf, sizeof buf)) > 0) {
    err.append(buf, static_cast<size_t>(n));
  }
  return err;
}

}  // namespace kst::testkit
