#include "testkit/chromium.h"

#include <unistd.h>

#include <fstream>

namespace kst::testkit {
namespace {

bool OnPath(const std::string& name) {
  const char* path = getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs = path;
  size_t at = 0;
  while (at <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string dir = dirs.substr(at, end - at);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace

std::string HeadlessChromium::Program() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (OnPath(name)) return name;
  }
  return {};
}

std::unique_ptr<HeadlessChromium> HeadlessChromium::Start(
    const std::string& url, std::string* why) {
  return Start(url, why, Options{});
}

std::unique_ptr<HeadlessChromium> HeadlessChromium::Start(
    const std::string& url, std::string* why, const Options& given) {
  const std::string program = Program();
  if (program.empty()) {
    *why = "chromium is not installed";
    return nullptr;
  }
  auto profile = std::make_unique<TempDir>();
  const std::string user_data_dir = given.user_data_dir.empty()
                                        ? profile->Sub("profile")
                                        : given.user_data_dir;
  ProcessOptions options;
  options.argv = {program,
                  "--headless",
                  "--no-sandbox",  // tests may run as root
                  "--disable-gpu",
                  "--no-first-run",
                  "--no-default-browser-check",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-sync",
                  "--disable-dev-shm-usage",
                  "--proxy-server=http://127.0.0.1:9",
                  "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                  "--remote-debugging-address=127.0.0.1",
                  "--remote-debugging-port=0",
                  "--user-data-dir=" + user_data_dir};
  options.argv.insert(options.argv.end(), given.args.begin(), given.args.end());
  options.argv.push_back(url);
  // Its crash reports and caches go to a home of its own, never the
  // tester's (a test's own HOME or XDG folders in `env` still win).
  options.set_env = OwnHome(profile->Sub("home"));
  options.set_env.insert(options.set_env.end(), given.env.begin(),
                         given.env.end());
  options.group = ProcessOptions::Group::kNewGroup;
  options.in = Stdio::Null();
  options.out = Stdio::Null();
  options.err = Stdio::Null();
  Result<Subprocess> child = Subprocess::Start(options);
  if (!child) {
    *why = child.error().message();
    return nullptr;
  }
  // The browser writes the port it listens on into the profile.
  int port = 0;
  const std::string port_file = user_data_dir + "/DevToolsActivePort";
  WaitUntil(
      [&] {
        std::ifstream in(port_file);
        return static_cast<bool>(in >> port) && port > 0;
      },
      std::chrono::seconds(30));
  if (port <= 0) {
    *why = "chromium did not open its DevTools port within 30 s";
    return nullptr;
  }
  return std::unique_ptr<HeadlessChromium>(
      new HeadlessChromium(std::move(profile), std::move(*child), port));
}

}  // namespace kst::testkit
