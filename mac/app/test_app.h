// Running the built app in tests: a kst for it that starts no hub, the
// app log without the hub link's lines, and the app fed live events.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "js/json.h"
#include "paths/paths.h"
#include "testkit/testkit.h"

namespace kst::mac {

// A folder for KESTRINE_CLI whose kst ends at once: the app's hub link
// finds no hub and starts none that would outlive the test.
inline std::string IdleCli(const testkit::TempDir& tmp) {
  const std::string kst = tmp.Write("idle-cli/bin/kst", "#!/bin/sh\nexit 0\n");
  chmod(kst.c_str(), 0755);
  return tmp.Sub("idle-cli");
}

// Whether a mac.log message (the time left out) is one of the CLI runner's
// or the hub link's, which come and go at their own pace, or the line of
// the picker's start, which every launch writes.
inline bool LinkMessage(std::string_view message) {
  return message.starts_with("cli: ") || message.starts_with("hub: ") ||
         message == "picker started";
}

inline std::string BundleDir() {
  return paths::Dir(testkit::KstPath()) + "/Kestrine.app";
}

// How many lines of a log ("<time> <words>") have words beginning with
// `words`.
inline int Lines(const std::string& text, const std::string& words) {
  int n = 0;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    const size_t space = line.find(' ');
    if (space != std::string::npos &&
        line.compare(space + 1, words.size(), words) == 0) {
      ++n;
    }
  }
  return n;
}

// The app, running until destroyed, its effects collected as they come.
class App {
 public:
  App(const std::string& home, const std::string& user,
      const std::string& world) {
    ProcessOptions o;
    o.argv = {BundleDir() + "/Contents/MacOS/Kestrine"};
    // None of this environment's KESTRINE_ settings, only the test's.
    o.env.emplace();
    for (const std::string& e : CurrentEnvironment()) {
      if (!e.starts_with("KESTRINE_")) o.env->push_back(e);
    }
    o.set_env = {{"KESTRINE_HOME", home},
                 {"KESTRINE_WORLD", world},
                 {"KESTRINE_CLIPBOARD_FILE", home + "/clipboard.txt"},
                 {"HOME", user},
                 {"XDG_CONFIG_HOME", std::nullopt}};
    o.in = Stdio::Pipe();
    o.out = Stdio::Pipe();
    auto child = Subprocess::Start(o);
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    child_.emplace(std::move(*child));
    reader_ = std::thread([this, fd = child_->TakeStdout()] {
      std::string buffer;
      char chunk[4096];
      for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
        buffer.append(chunk, static_cast<size_t>(n));
        for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
          auto effect = js::ParseObject(buffer.substr(0, nl));
          buffer.erase(0, nl + 1);
          if (!effect) continue;
          std::lock_guard lock(mu_);
          effects_.push_back(*effect);
        }
      }
      close(fd);
    });
  }
  ~App() {
    if (child_) {
      child_->Kill(SIGKILL);
      child_->Wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  // Hands the app one event (a JSON object's text).
  void Send(const std::string& event) {
    const std::string line = event + "\n";
    ASSERT_EQ(write(child_->stdin_fd(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
  }

  // The first effect of `type` for which `match` holds, waiting up to
  // `limit`; null when none came.
  js::Object Wait(const std::string& type,
                  const std::function<bool(const js::Object&)>& match =
                      [](const js::Object&) { return true; },
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    js::Object found;
    testkit::WaitUntil(
        [&] {
          std::lock_guard lock(mu_);
          for (const js::Object& e : effects_) {
            if (js::Str(e.Get("effect")) == type && match(e)) {
              found = e;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  // How many effects of `type` came so far.
  int Count(const std::string& type) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const js::Object& e : effects_) n += js::Str(e.Get("effect")) == type;
    return n;
  }

 private:
  std::optional<Subprocess> child_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<js::Object> effects_;
};

}  // namespace kst::mac
