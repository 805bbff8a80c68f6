/*
 * Maps a test's few choices onto the product browser's options, wraps the browser that results,
 * and tells beforehand whether one can run here. What has to be probed on the machine is kept in
 * function-local statics for the rest of the process, while the program is looked up on every
 * call.
 */
#include "testkit/chromium.h"

#include <unistd.h>

#include "chromium/user_namespaces.h"

namespace kst::testkit {

std::string HeadlessChromium::Program() {
  Result<std::string> program = chromium::Program();
  return program ? *program : std::string();
}

std::optional<std::string> HeadlessChromium::CannotRun(
    chromium::Network network) {
  // The order decides which reason is reported: a missing program comes before a missing network,
  // and that before the sandbox.
  if (Program().empty()) {
    return "chromium is not installed (scripts/deps.sh installs it)";
  }
  if (network == chromium::Network::kNone) {
    // Asked only for Network::kNone; the static keeps the first answer, a failure included.
    static const Status isolated = chromium::CanHaveOwnNetwork();
    if (!isolated) return isolated.error().message();
  }
  if (geteuid() != 0) {
    static const std::optional<std::string> none = chromium::NoUserNamespace();
    if (none) {
      return "chromium cannot start its sandbox: it needs a user namespace, "
             "and none may be made: " +
             *none;
    }
  }
  return std::nullopt;
}

std::unique_ptr<HeadlessChromium> HeadlessChromium::Start(
    const std::string& url, std::string* why) {
  return Start(url, why, Options{});
}

std::unique_ptr<HeadlessChromium> HeadlessChromium::Start(
    const std::string& url, std::string* why, const Options& given) {
  chromium::Options options;
  options.url = url;
  options.args = given.args;
  options.env = given.env;
  options.user_data_dir = given.user_data_dir;
  // Tests' pages load from servers on the loopback, and tests attach to
  // the port.
  options.network = chromium::Network::kLoopback;
  options.devtools_port = true;
  Result<std::unique_ptr<chromium::Browser>> browser =
      chromium::Browser::Start(std::move(options));
  // `why` must point to a string: it is written on failure and left alone on success.
  if (!browser) {
    *why = browser.error().message();
    return nullptr;
  }
  return std::unique_ptr<HeadlessChromium>(
      new HeadlessChromium(std::move(*browser)));
}

}  // namespace kst::testkit
