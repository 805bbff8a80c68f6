// A real headless Chromium for tests standing in for an app with a debug
// port: the product's browser (chromium/chromium.h) with, besides its
// pipe, a DevTools port on 127.0.0.1 and the loopback to reach (which the
// app's own browser does not have), in a fresh profile that goes with it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chromium/chromium.h"

namespace kst::testkit {

class HeadlessChromium {
 public:
  // The browser's program as the product finds it; empty when there is
  // none, and tests that need it skip.
  static std::string Program();

  // Why a browser on `network` cannot run here, as this process: no
  // program; for Network::kNone (the app's), no network of its own to be
  // had; for anyone but root, no user namespace for Chromium's sandbox
  // (Debian's Chromium has no setuid helper). Nothing when it can. Asks
  // the system once per process. KST_NEEDS_CHROMIUM (testkit/
  // needs_chromium.h) skips a test with it.
  static std::optional<std::string> CannotRun(chromium::Network network);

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
  // cannot start (the reason in `why`). Its HOME is a fresh folder that
  // goes with it, the XDG folders unset, unless the options' `env` names
  // them.
  static std::unique_ptr<HeadlessChromium> Start(const std::string& url,
                                                 std::string* why);
  static std::unique_ptr<HeadlessChromium> Start(const std::string& url,
                                                 std::string* why,
                                                 const Options& options);

  // Ends the browser and removes the profile it made.
  ~HeadlessChromium() = default;
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  int port() const { return browser_->port(); }

 private:
  explicit HeadlessChromium(std::unique_ptr<chromium::Browser> browser)
      : browser_(std::move(browser)) {}

  std::unique_ptr<chromium::Browser> browser_;
};

}  // namespace kst::testkit
