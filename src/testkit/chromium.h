// A real headless Chromium for tests, its DevTools port on 127.0.0.1 and
// every outside address unreachable (a refusing proxy and a resolver that
// finds no name), in a fresh profile that goes with it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/subprocess.h"
#include "testkit/testkit.h"

namespace kst::testkit {

class HeadlessChromium {
 public:
  // The browser's program on the PATH ("chromium", else
  // "chromium-browser"); empty when neither is there, and tests that need
  // it skip.
  static std::string Program();

  // What a test may change about the browser it starts.
  struct Options {
    // Further command-line flags, after ours.
    std::vector<std::string> args;
    // Changes to the inherited environment: a value sets the name, none
    // removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // The profile folder; a fresh one that goes with the browser when
    // empty.
    std::string user_data_dir;
  };

  // Starts it on `url` with a DevTools port the system picks; null when it
  // cannot start or its port does not appear within 30 s (the reason in
  // `why`). Its HOME is a fresh folder that goes with it, the XDG folders
  // unset (OwnHome), unless the options' `env` names them.
  static std::unique_ptr<HeadlessChromium> Start(const std::string& url,
                                                 std::string* why);
  static std::unique_ptr<HeadlessChromium> Start(const std::string& url,
                                                 std::string* why,
                                                 const Options& options);

  // Kills the browser (its process group) and removes its profile.
  ~HeadlessChromium() = default;
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  int port() const { return port_; }

 private:
  HeadlessChromium(std::unique_ptr<TempDir> profile, Subprocess child, int port)
      : profile_(std::move(profile)), child_(std::move(child)), port_(port) {}

  std::unique_ptr<TempDir> profile_;
  Subprocess child_;  // declared after the profile: killed before it goes
  int port_;
};

}  // namespace kst::testkit
