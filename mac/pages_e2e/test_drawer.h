// The ground the drawer's tests stand on: a real hub whose accounts and
// share servers are the test kit's local stand-ins (and whose ssh is a
// fake), two agent sessions, and the built app running its pages in the
// web engine, onboarding done so that the drawer opens for the hub.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/file.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "mac/app/test_app.h"
#include "mac/e2e/test_desktop.h"
#include "mac/pages_e2e/test_page.h"
#include "testkit/accounts_server.h"
#include "testkit/chromium.h"
#include "testkit/fake_ssh.h"
#include "testkit/needs_chromium.h"
#include "testkit/share_server.h"
#include "testkit/testkit.h"

namespace kst::mac {

class DrawerTest : public DesktopTest {
 protected:
  void SetUp() override { KST_NEEDS_CHROMIUM(chromium::Network::kNone); }
  // A page that threw, rejected a promise unhandled or logged an error
  // fails the test, whatever it showed.
  void TearDown() override {
    if (app_) {
      EXPECT_EQ(PageErrors(*app_), "");
    }
  }

  // The hub, two agents ("shop" and "blog", or the folders first_folder_
  // and second_folder_ name), the app and its drawer page, once the page
  // knows the hub runs.
  void Start() {
    ssh_.Fail({"ssh: connect to host build-box port 22: Connection refused"},
              255);
    ASSERT_NO_FATAL_FAILURE(StartHub());
    shop_.emplace(AddAgent(*hub_, first_folder_));
    blog_.emplace(AddAgent(*hub_, second_folder_));
    FinishOnboarding();
    // The app's kst starts no hub: the one above is the only one.
    app_ = StartApp(
        world_.empty() ? NotesDesktop(R"("webEngine": "chromium",)") : world_,
        {{"KESTRINE_CLI", IdleCli(tmp_)}});
    ASSERT_TRUE(WaitMacLog("hub: connected, 2 sessions")) << MacLog();
    page_ = PageDriver::Of(*app_, "drawer");
    ASSERT_NE(page_, nullptr);
    ASSERT_TRUE(
        page_->WaitFor("window.drawerState && drawerState.hubUp === true"))
        << page_->Text();
  }

  // A hub on the test's home, its servers the test's, and client_ a
  // connection to it; the hub that ran there before, if any, has ended.
  void StartHub() {
    Env env{{"KESTRINE_ACCOUNTS_URL",
             accounts_url_.empty() ? accounts_.url() : accounts_url_},
            {"KESTRINE_SHARE_URL", share_.url()},
            {"KESTRINE_SSH", ssh_.program()},
            {"KESTRINE_NO_BROWSER", "1"},
            {"HOME", User()}};
    env.insert(env.end(), hub_env_.begin(), hub_env_.end());
    hub_ = std::make_unique<e2e::HubProcess>(Home(), env);
    ASSERT_TRUE(hub_->WaitListening()) << hub_->Log();
    client_ = hub_->Connect();
    ASSERT_NE(client_, nullptr);
  }

  // The hub's question of where a pick from a browser page titled `title`
  // (at shop.example) goes, asked on a connection of its own; `answer` is
  // the hub's answer once `thread` has ended (as it does when the question
  // goes).
  struct Question {
    std::unique_ptr<testkit::LineClient> asker;
    js::Value answer;
    std::jthread thread;
  };
  std::unique_ptr<Question> AskFrom(const std::string& title) {
    auto q = std::make_unique<Question>();
    q->asker = hub_->Connect();
    EXPECT_NE(q->asker, nullptr);
    if (q->asker) {
      const std::string ask = js::Stringify(js::NewObject(
          "id", 3, "op", "choose_session", "where",
          js::NewObject("url", "https://shop.example/cart", "title", title)));
      q->thread = std::jthread(
          [q = q.get(), ask] { q->answer = e2e::Ask(*q->asker, ask); });
    }
    return q;
  }
  std::unique_ptr<Question> AskFromCart() { return AskFrom("Cart"); }

  // Opens the drawer on `tab` as the hub's module_open does.
  void Open(const std::string& tab) {
    e2e::Ask(*client_, R"({"id":1,"op":"module_open","tab":")" + tab + R"("})");
    ASSERT_TRUE(page_->WaitFor("drawerState.open && drawerState.tab === '" +
                               tab + "' && !document.getElementById('panel-" +
                               tab + "').hidden"))
        << page_->Text();
  }

  // What the page shows, in the light and the dark theme, at the drawer's
  // size and its smallest (340 x 360), saved as <name>-light.png,
  // <name>-dark.png and <name>-340x360-*.png, with nothing wrong in any
  // (Looks); the page's own theme after.
  void Shots(const std::string& name) {
    Looks(*page_, name, "drawerState.settings.theme", {{340, 360}});
  }

  // Where the focus is wrong for a keyboard user, "" when it is right,
  // once it has settled (PageDriver::FocusProblem): on `selector` when one
  // is given, else on any control.
  std::string FocusAfter(const std::string& selector = "") {
    return page_->SettledFocus(selector);
  }

  // Clicks the first element matching `selector` whose text holds
  // `words`.
  void ClickText(const std::string& selector, const std::string& words) {
    ASSERT_TRUE(page_->WaitFor(
        "[...document.querySelectorAll(" + js::QuoteString(selector) +
        ")].some(e => e.innerText.includes(" + js::QuoteString(words) + "))"))
        << selector << " " << words << "\n"
        << page_->Text();
    ASSERT_TRUE(Ok(page_->Eval(
        "document.querySelectorAll('[data-test-click]').forEach(e => "
        "e.removeAttribute('data-test-click'));"
        "[...document.querySelectorAll(" +
        js::QuoteString(selector) + ")].find(e => e.innerText.includes(" +
        js::QuoteString(words) + ")).setAttribute('data-test-click', '')")));
    ASSERT_TRUE(Ok(page_->Click("[data-test-click]")));
  }

  // A select's value chosen as the user does, with the change it fires.
  void Choose(const std::string& selector, const std::string& value) {
    ASSERT_TRUE(Ok(page_->Eval(
        "(() => { const s = document.querySelector(" +
        js::QuoteString(selector) +
        "); s.focus(); s.value = " + js::QuoteString(value) +
        "; s.dispatchEvent(new Event('change', {bubbles: true})); })()")));
  }

  // The hub's settings file, and the app's user defaults.
  js::Value Settings() const {
    return js::Parse(ReadFile(Home() + "/settings.json").value_or(""))
        .value_or(js::Value());
  }
  js::Value Defaults() const {
    return js::Parse(
               ReadFile(User() + "/Library/Preferences/dev.kestrine.app.json")
                   .value_or(""))
        .value_or(js::Value());
  }

  testkit::AccountsServer accounts_;
  std::string accounts_url_;  // the hub's accounts server, when not accounts_
  Env hub_env_;               // more of the hub's environment
  testkit::ShareServer share_;
  testkit::FakeSsh ssh_;
  std::unique_ptr<e2e::HubProcess> hub_;
  std::unique_ptr<testkit::LineClient> client_;
  std::string first_folder_ = "shop";
  std::string second_folder_ = "blog";
  std::string world_;  // the app's world; NotesDesktop when empty
  std::optional<Agent> shop_;
  std::optional<Agent> blog_;
  std::unique_ptr<AppProcess> app_;
  std::unique_ptr<PageDriver> page_;
};

}  // namespace kst::mac
