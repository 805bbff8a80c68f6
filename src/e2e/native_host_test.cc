// A real browser reaches the hub through the host that `kst install-host`
// registers: headless Chromium loads a small extension of ours that talks
// to the native host `dev.kestrine.bridge`, which must be the hub's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/hub_process.h"
#include "js/json.h"
#include "testkit/chromium.h"
#include "testkit/needs_chromium.h"
#include "testkit/package_root.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

// Says hello as the browser, and once the hub has answered through the
// host, reports one tab: the hub counting it shows both directions work.
constexpr std::string_view kBackground = R"(
const port = chrome.runtime.connectNative("dev.kestrine.bridge");
port.onMessage.addListener((m) => {
  if (m.replyTo === 1) {
    port.postMessage({id: 2, op: "tabs_update",
                      tabs: [{tabId: 7, url: "about:blank", title: "t"}]});
  }
});
port.postMessage({id: 1, op: "hello", role: "browser"});
)";

TEST(NativeHostE2E, HeadlessChromiumReachesTheHubThroughTheRegisteredHost) {
  KST_NEEDS_CHROMIUM(chromium::Network::kLoopback);
  testkit::TempDir tmp;
  const std::string home = tmp.Sub("home");
  const std::string kestrine = tmp.Sub("k");
  const std::string root = tmp.Sub("root");
  testkit::WritePackageRoot(root,
                            R"(, "permissions": ["nativeMessaging"], )"
                            R"("background": {"service_worker": "bg.js"})",
                            {{"bg.js", kBackground}});
  // Chromium's profile on Linux: the installer finds it and registers
  // the host there, where this browser looks.
  const std::string profile = home + "/.config/chromium";
  std::filesystem::create_directories(profile);

  testkit::KstOptions options;
  options.home = kestrine;
  options.env = {{"HOME", home}, {"KESTRINE_ROOT", root}};
  auto installed = testkit::RunKst({"install-host"}, options);
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  ASSERT_NE(installed.out.find(profile + "/NativeMessagingHosts/"
                                         "dev.kestrine.bridge.json"),
            std::string::npos)
      << installed.out;

  HubProcess hub(kestrine);
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();

  testkit::HeadlessChromium::Options browser_options;
  browser_options.user_data_dir = profile;
  // The browser looks for the host where kst registered it: under the
  // same home, whatever XDG folders the tester has.
  browser_options.env = testkit::OwnHome(home);
  browser_options.env.emplace_back("KESTRINE_HOME", kestrine);
  browser_options.args = {
      "--disable-features=DisableLoadExtensionCommandLineSwitch",
      "--load-extension=" + root + "/extension",
  };
  std::string why;
  auto browser =
      testkit::HeadlessChromium::Start("about:blank", &why, browser_options);
  ASSERT_NE(browser, nullptr) << "chromium did not start: " << why;

  auto client = hub.Connect();
  ASSERT_NE(client, nullptr);
  js::Value status;
  int id = 0;
  const bool reached = testkit::WaitUntil(
      [&] {
        status = Ask(*client,
                     R"({"id":)" + std::to_string(++id) + R"(,"op":"status"})");
        const js::Array& browsers = js::Arr(js::Get(status, "browsers"));
        return browsers.size() == 1 &&
               js::Get(browsers[0], "tabs") == js::Value(1);
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(reached) << js::Stringify(status) << "\n" << hub.Log();
}

}  // namespace
}  // namespace kst::e2e
