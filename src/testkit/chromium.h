// A real headless Chromium for tests, its DevTools port on 127.0.0.1 and
// every outside address unreachable (a refusing proxy and a resolver that
// finds no name), in a fresh profile that goes with it.
#pragma once

#include <memory>
#include <string>

#include "base/subprocess.h"
#include "testkit/testkit.h"

namespace kst::testkit {

class HeadlessChromium {
 public:
  // The browser's program on the PATH ("chromium", else
  // "chromium-browser"); empty when neither is there, and tests that need
  // it skip.
  static std::string Program();

  // Starts it on `url` with a DevTools port the system picks; null when it
  // cannot start or its port does not appear within 30 s (the reason in
  // `why`).
  static std::unique_ptr<HeadlessChromium> Start(const std::string& url,
                                                 std::string* why);

  // Kills the browser (its process group) and removes its profile.
  ~HeadlessChromium() = default;
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  int port() const { return port_; }

 private:
  HeadlessChromium(std::unique_ptr<TempDir> profile, Subprocess child,
                   int port)
      : profile_(std::move(profile)), child_(std::move(child)), port_(port) {}

  std::unique_ptr<TempDir> profile_;
  Subprocess child_;  // declared after the profile: killed before it goes
  int port_;
};

}  // namespace kst::testkit
