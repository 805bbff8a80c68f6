// Running the built app in tests: a kst for it that starts no hub, the
// app log without the hub link's lines, the app fed live events, a desktop
// to pick on, and the end of a hub the app left running.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/subprocess.h"
#include "hubclient/client.h"
#include "hubclient/stream.h"
#include "js/json.h"
#include "paths/paths.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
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
// or the hub link's, which come and go at their own pace, or one of those
// every launch writes: the launch line, the picker's start, the updater's
// and the agent watch's set-up, the microphone's preparation.
inline bool LinkMessage(std::string_view message) {
  return message.starts_with("cli: ") || message.starts_with("hub: ") ||
         message == "picker started" || message.starts_with("launched, ") ||
         message.starts_with("updates: ") || message.starts_with("agents: ") ||
         message.starts_with("no microphone input");
}

inline std::string BundleDir() {
  return paths::Dir(testkit::KstPath()) + "/Kestrine.app";
}

// The app's program in its bundle.
inline std::string KestrineProgram() {
  return BundleDir() + "/Contents/MacOS/Kestrine";
}

// The version the bundle's Info.plist carries.
inline std::string AppVersion() {
  const std::string plist =
      ReadFile(BundleDir() + "/Contents/Info.plist").value_or("");
  const std::string key = "<key>CFBundleShortVersionString</key>";
  size_t at = plist.find(key);
  if (at == std::string::npos) return "";
  at = plist.find("<string>", at) + 8;
  return plist.substr(at, plist.find("</string>", at) - at);
}

// The lines of `text`, a last one without its line feed included.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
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

// Asks whatever hub answers on `socket` to shut down and waits until
// nothing answers there: a hub the app started runs on by itself, and a
// test must not leave one behind.
inline void ShutDownHub(const std::string& socket) {
  if (auto stream = hubclient::Dial(socket)) {
    auto client = hubclient::Client::New(std::move(*stream));
    client->Request("shutdown");
  }
  testkit::WaitUntil([&] { return !hubclient::Dial(socket).has_value(); });
}

// Runs a program the app handed the system (an effect "spawn": the
// headless platform prints it and runs nothing) as the system would, with
// `env` laid over this process's environment, to its end.
inline Result<ProcessResult> RunSpawned(
    const js::Object& spawn,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env =
        {}) {
  RunOptions run;
  run.argv = {js::Str(spawn.Get("path"))};
  for (const js::Value& arg : js::Arr(spawn.Get("args"))) {
    run.argv.push_back(js::Str(arg));
  }
  run.set_env = env;
  run.timeout = std::chrono::seconds(30);
  return RunProcess(run);
}

// The app, running until destroyed, its effects collected as they come.
class AppProcess {
 public:
  // `env` changes the app's environment further (after the test's home,
  // world, clipboard file and user home are set).
  AppProcess(
      const std::string& home, const std::string& user,
      const std::string& world,
      const std::vector<std::pair<std::string, std::optional<std::string>>>&
          env = {}) {
    ProcessOptions o;
    o.argv = {KestrineProgram()};
    // None of this environment's KESTRINE_ settings, only the test's.
    o.env.emplace();
    for (const std::string& e : CurrentEnvironment()) {
      if (!e.starts_with("KESTRINE_")) o.env->push_back(e);
    }
    o.set_env = testkit::OwnHome(user);
    o.set_env.insert(o.set_env.end(),
                     {{"KESTRINE_HOME", home},
                      {"KESTRINE_WORLD", world},
                      {"KESTRINE_CLIPBOARD_FILE", home + "/clipboard.txt"}});
    o.set_env.insert(o.set_env.end(), env.begin(), env.end());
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
          task::MutexLock lock(&mu_);
          effects_.push_back(*effect);
        }
      }
      close(fd);
    });
  }
  ~AppProcess() {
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
  js::Object Wait(
      const std::string& type,
      const std::function<bool(const js::Object&)>& match =
          [](const js::Object&) { return true; },
      std::chrono::milliseconds limit = testkit::kPatience) {
    js::Object found;
    testkit::WaitUntil(
        [&] {
          task::MutexLock lock(&mu_);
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

  // Wait, but the effect found is taken out of the list: for answers that
  // come one per question, which would otherwise pile up.
  js::Object Take(const std::string& type,
                  const std::function<bool(const js::Object&)>& match,
                  std::chrono::milliseconds limit) {
    js::Object found;
    testkit::WaitUntil(
        [&] {
          task::MutexLock lock(&mu_);
          for (auto it = effects_.begin(); it != effects_.end(); ++it) {
            if (js::Str(it->Get("effect")) == type && match(*it)) {
              found = std::move(*it);
              effects_.erase(it);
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
    task::MutexLock lock(&mu_);
    int n = 0;
    for (const js::Object& e : effects_) n += js::Str(e.Get("effect")) == type;
    return n;
  }

  // Every effect of `type` so far, in order.
  std::vector<js::Object> All(const std::string& type) {
    task::MutexLock lock(&mu_);
    std::vector<js::Object> out;
    for (const js::Object& e : effects_) {
      if (js::Str(e.Get("effect")) == type) out.push_back(e);
    }
    return out;
  }

 private:
  std::optional<Subprocess> child_;
  std::thread reader_;
  task::Mutex mu_;
  std::vector<js::Object> effects_ GUARDED_BY(mu_);
};

// A desktop with a notes app (a "Save list" button at 10, 10, 80 x 30 on
// a painted window) and the Android emulator; the app takes live events.
// `extra` holds more members of the world, each followed by a comma.
inline std::string NotesDesktop(const std::string& extra = "") {
  return "{" + extra + R"(
  "liveEvents": true,
  "screens": [{"x": 0, "y": 0, "w": 1920, "h": 1080, "fill": "#202020"}],
  "pointer": {"x": 900, "y": 900},
  "windows": [
    {"number": 11, "pid": 200, "layer": 0, "alpha": 1, "owner": "Notes",
     "bounds": {"x": 0, "y": 0, "w": 400, "h": 300}, "fill": "#f0f0f0"},
    {"number": 12, "pid": 500, "layer": 0, "alpha": 1, "owner": "qemu",
     "bounds": {"x": 1400, "y": 0, "w": 400, "h": 800}, "fill": "#101010"}
  ],
  "processes": [
    {"pid": 200, "name": "Notes", "bundleId": "com.example.notes",
     "frontmost": true},
    {"pid": 500, "name": "qemu-system-aarch64",
     "executable": "/sdk/emulator/qemu-system-aarch64"}
  ],
  "accessibility": [
    {"pid": 200, "children": [
      {"AXRole": "AXWindow", "AXTitle": "Groceries",
       "frame": {"x": 0, "y": 0, "w": 400, "h": 300}, "children": [
        {"AXRole": "AXButton", "AXTitle": "Save list",
         "frame": {"x": 10, "y": 10, "w": 80, "h": 30}}]}]},
    {"pid": 500, "children": [
      {"AXRole": "AXWindow", "AXTitle": "Android Emulator",
       "frame": {"x": 1400, "y": 0, "w": 400, "h": 800}}]}
  ]
})";
}

// On NotesDesktop, holds the chord `modifiers` (a JSON list) over the
// button, waits for its highlight (the `n`th the app shows), clicks the
// button and, unless `release` is false, lets go of the chord. Returns
// once the app has seen every one of these events; the click was kept
// from the notes app.
inline void ClickNotesButton(AppProcess& app, int n,
                             const std::string& modifiers = R"(["option"])",
                             bool release = true) {
  const int before = app.Count("input");
  app.Send(R"({"type": "mouseMove", "x": 30, "y": 20})");
  app.Send(R"({"type": "flags", "modifiers": )" + modifiers + "}");
  // This click's own highlight: the target is set once it shows.
  ASSERT_TRUE(testkit::WaitUntil([&] { return app.Count("highlight") >= n; }));
  app.Send(R"({"type": "mouseDown"})");
  app.Send(R"({"type": "mouseUp"})");
  if (release) app.Send(R"({"type": "flags", "modifiers": []})");
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return app.Count("input") >= before + (release ? 5 : 4); }));
  EXPECT_FALSE(app.Wait("input",
                        [](const js::Object& e) {
                          return js::Str(e.Get("type")) == "mouseDown";
                        })
                   .Get("passed")
                   .AsBool());
}

}  // namespace kst::mac
