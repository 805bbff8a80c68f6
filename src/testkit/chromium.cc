#include "testkit/chromium.h"

namespace kst::testkit {

std::string HeadlessChromium::Program() {
  Result<std::string> program = chromium::Program();
  return program ? *program : std::string();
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
  if (!browser) {
    *why = browser.error().message();
    return nullptr;
  }
  return std::unique_ptr<HeadlessChromium>(
      new HeadlessChromium(std::move(*browser)));
}

}  // namespace kst::testkit
