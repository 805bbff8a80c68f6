// Sign-in links that cannot finish, from end to end: the browser opens
// kestrine://signin with the app running, the app hands code and state to
// a real hub whose accounts server is a local one, and the user is told
// why it failed, in a toast and in the app log.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/hub_process.h"
#include "js/json.h"
#include "mac/app/test_app.h"
#include "mac/e2e/test_desktop.h"
#include "testkit/accounts_server.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

TEST_F(DesktopTest, SignInLinksThatCannotFinishSayWhy) {
  auto accounts = std::make_unique<testkit::AccountsServer>();
  const std::string accounts_url = accounts->url();
  auto hub = std::make_unique<e2e::HubProcess>(
      Home(), Env{{"KESTRINE_ACCOUNTS_URL", accounts->url()},
                  {"KESTRINE_NO_BROWSER", "1"}});
  ASSERT_TRUE(hub->WaitListening()) << hub->Log();
  // The app's kst starts no hub, so that the one above is the only one.
  auto app =
      StartApp(R"({"liveEvents": true})", {{"KESTRINE_CLI", IdleCli(tmp_)}});
  ASSERT_TRUE(WaitMacLog("hub: connected, 0 sessions")) << MacLog();
  auto client = hub->Connect();
  ASSERT_NE(client, nullptr);

  // A sign-in the hub starts for the app, as the browser is sent to it:
  // the state its link will carry.
  std::string state;
  const auto start_sign_in = [&] {
    const std::string url = js::Str(js::Get(
        e2e::Ask(*client, R"({"id":1,"op":"login_start","app":true})"), "url"));
    const size_t at = url.find("&state=");
    ASSERT_NE(at, std::string::npos) << url;
    state = url.substr(at + 7, url.find('&', at + 7) - at - 7);
    ASSERT_FALSE(state.empty()) << url;
  };
  start_sign_in();

  struct Case {
    std::string what;
    std::function<void()> before;   // what changes first, if anything
    std::vector<std::string> urls;  // opened together; {state} is replaced
    std::string error;              // the hub's (or the link's) words
  };
  const Case cases[] = {
      {"a link of another sign-in, beside a link that is not a sign-in",
       nullptr,
       {"kestrine://settings?code=c&state={state}",
        "kestrine://signin?code=c&state=not-{state}"},
       "that sign-in link isn't the one Kestrine started"},
      {"a link without code or state",
       nullptr,
       {"kestrine://signin"},
       "that sign-in link isn't the one Kestrine started"},
      {"a code the accounts server refuses",
       nullptr,
       {"kestrine://signin?code=made-up&state={state}"},
       "that code or verifier is not valid"},
      {"the same link again, once the sign-in has failed",
       nullptr,
       {"kestrine://signin?code=made-up&state={state}"},
       "no sign-in is waiting; start it again from Kestrine"},
      {"a new sign-in whose accounts server has gone",
       [&] {
         start_sign_in();
         accounts.reset();  // its port refuses from now on
       },
       {"kestrine://signin?code=c&state={state}"},
       "can't reach " + accounts_url + " (ECONNREFUSED)"},
      {"any link while no hub runs",
       [&] {
         client.reset();
         hub.reset();
         ASSERT_TRUE(testkit::WaitUntil([&] { return !LinkConnected(*app); },
                                        kRoadWait));
       },
       {"kestrine://signin?code=c&state={state}"},
       "Kestrine’s hub isn’t running"},
  };
  int toasts = 0;
  std::map<std::string, int> said;  // log lines per error so far
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    js::Array urls;
    for (std::string u : c.urls) {
      if (const size_t at = u.find("{state}"); at != std::string::npos) {
        u.replace(at, 7, state);
      }
      urls.emplace_back(u);
    }
    app->Send(js::Stringify(
        js::NewObject("type", "openURLs", "urls", std::move(urls))));
    ++toasts;
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return app->Count("toast") >= toasts; }, kRoadWait));
    EXPECT_EQ(js::Stringify(app->All("toast").back()),
              js::Stringify(js::NewObject("effect", "toast", "error",
                                          "Couldn't sign in: " + c.error)));
    EXPECT_EQ(Lines(MacLog(), "sign-in: " + c.error), ++said[c.error])
        << MacLog();
  }
  // Nothing signed in, and no link was taken for another.
  EXPECT_EQ(Lines(HubLog(), "signed in"), 0) << HubLog();
  EXPECT_EQ(app->Count("toast"), toasts);
  EXPECT_EQ(Lines(MacLog(), "sign-in: "), toasts) << MacLog();
}

}  // namespace
}  // namespace kst::mac
