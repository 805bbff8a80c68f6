// The drawer page in the real engine, from end to end: what the user
// clicks reaches the hub and its files (settings, routes, saved links on
// the share server, sign-ins at the accounts server, linked machines,
// answers to the hub's questions), and what the hub pushes shows on the
// page without rebuilding it. Each test saves what it checked, in both
// themes, under the build folder's test-output.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "mac/pages_e2e/test_drawer.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

double NowMs() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST_F(DrawerTest, SettingsAndTheAccountReachTheHub) {
  accounts_.SetDeviceTiming(0.2, 600);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Open("settings"));
  ASSERT_TRUE(page_->WaitForText("Sign in to save links", "#account"))
      << page_->Text();
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-settings"));
  // The header shows the app's mark from the bundle.
  EXPECT_TRUE(page_->WaitFor(
      "document.querySelector('#bar .mark img').naturalWidth > 0"));
  // Opened on a tab, the drawer puts the focus there without a ring; the
  // keyboard brings the rings.
  EXPECT_EQ(page_->Eval("document.activeElement.id").value_or(js::Value()),
            js::Value("tab-settings"));
  EXPECT_EQ(page_->Eval("getComputedStyle(document.activeElement).outlineStyle")
                .value_or(js::Value()),
            js::Value("none"));
  ASSERT_TRUE(Ok(page_->Press("Tab")));
  EXPECT_TRUE(page_->WaitFor(
      "document.activeElement.id !== 'tab-settings' &&"
      " getComputedStyle(document.activeElement).outlineStyle === 'solid'"));

  // The theme: the file has it, and the page follows it.
  ASSERT_TRUE(Ok(page_->Click("input[name=theme][value=dark]")));
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return js::Get(Settings(), "theme") == js::Value("dark");
  })) << js::Stringify(Settings());
  EXPECT_TRUE(
      page_->WaitFor("document.documentElement.dataset.theme === 'dark'"));

  // A hotkey: the chord is stored whole, the app takes it, the page shows it.
  ASSERT_TRUE(Ok(page_->Click("button[data-which=pick][data-mod=meta]")));
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return js::Stringify(js::Get(Settings(), "hotkeys")) ==
           R"({"pick":["alt","meta"],"narrate":["ctrl","alt"],"save":["ctrl","alt","shift"]})";
  })) << js::Stringify(Settings());
  EXPECT_TRUE(WaitMacLog("hotkeys: pick ⌥⌘, narrate ⌃⌥")) << MacLog();
  EXPECT_TRUE(page_->WaitForText("⌥⌘", "[data-now=pick]"));
  // Chords that would clash are refused on the page, and nothing is sent.
  ASSERT_TRUE(Ok(page_->Click("button[data-which=pick][data-mod=meta]")));
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return js::Stringify(js::Get(Settings(), "hotkeys", "pick")) ==
           R"(["alt"])";
  }));
  // The page judges a clash by the chords it holds, which it takes from the
  // hub's answer: the file may be written before that answer arrives.
  ASSERT_TRUE(page_->WaitFor(
      "document.querySelector('button[data-which=pick][data-mod=meta]')"
      ".getAttribute('aria-pressed') === 'false'"));
  ASSERT_TRUE(Ok(page_->Click("button[data-which=narrate][data-mod=ctrl]")));
  EXPECT_TRUE(page_->WaitForText(
      "The pick and narrate chords can’t be the same keys.", "#hotkeys-error"));
  EXPECT_EQ(js::Stringify(js::Get(Settings(), "hotkeys", "narrate")),
            R"(["ctrl","alt"])");
  // The refusal is about the chords on screen: it goes when they change
  // (here from elsewhere), and when the settings are left.
  e2e::Ask(
      *client_,
      R"({"id":3,"op":"settings_set","patch":{"hotkeys":{"pick":["alt","shift"]}}})");
  EXPECT_TRUE(page_->WaitForText("⌥⇧", "[data-now=pick]"));
  EXPECT_TRUE(page_->WaitFor(
      "document.getElementById('hotkeys-error').textContent === ''"));
  ASSERT_TRUE(Ok(page_->Click("button[data-which=save][data-mod=ctrl]")));
  EXPECT_TRUE(page_->WaitForText(
      "The pick and save & share chords can’t be the same keys.",
      "#hotkeys-error"));
  ASSERT_NO_FATAL_FAILURE(Open("sessions"));
  ASSERT_NO_FATAL_FAILURE(Open("settings"));
  EXPECT_EQ(page_->Text("#hotkeys-error"), "");

  // The links' lifetime, keeping picks local, and the session that takes
  // every pick.
  struct Case {
    std::string what;
    std::function<void()> act;
    std::string key;
    js::Value want;
  };
  const Case cases[] = {
      {"expiry", [&] { Choose("#expiry", "30d"); }, "expiry", js::Value("30d")},
      {"local", [&] { ASSERT_TRUE(Ok(page_->Click("#local"))); }, "local",
       js::Value(true)},
      {"everything", [&] { Choose("#everything", shop_->session); },
       "everything", js::Value(shop_->session)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    EXPECT_TRUE(testkit::WaitUntil([&] {
      return js::Get(Settings(), c.key) == c.want;
    })) << js::Stringify(Settings());
  }

  // A sign-in: started at the accounts server, its code and page shown.
  ASSERT_TRUE(Ok(page_->Click("#account-signin")));
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return accounts_.Devices().size() == 1; }));
  const testkit::StartedDevice device = accounts_.Devices()[0];
  EXPECT_EQ(device.client, "Kestrine for Mac");
  EXPECT_TRUE(page_->WaitForText(device.user_code, "#signin-code"))
      << page_->Text("#account");
  ASSERT_TRUE(Ok(page_->Click("#signin-open")));
  EXPECT_TRUE(app_->Wait("openURL", [&](const js::Object& e) {
    return js::Str(e.Get("url")).starts_with(accounts_.url());
  }));
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-signin"));
  // Confirmed in the browser: the hub's push brings the account in.
  ASSERT_TRUE(accounts_.Confirm(device.user_code));
  EXPECT_TRUE(page_->WaitForText(
      "Signed in as Dev Person (dev@example.com) with GitHub.", "#account"))
      << page_->Text("#account") << hub_->Log();
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-account"));
  ASSERT_TRUE(Ok(page_->Click("#account-signout")));
  EXPECT_TRUE(page_->WaitForText("Sign in to save links", "#account"))
      << page_->Text("#account");
}

// A refused chord is about the chords on screen: each way they stop being
// on screen, or the user does something else with them, takes it away.
TEST_F(DrawerTest, ARefusedChordGoesWithItsCause) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    std::string what;
    std::function<void()> away;
  };
  const Case cases[] = {
      {"another tab",
       [&] {
         ASSERT_NO_FATAL_FAILURE(Open("sessions"));
         ASSERT_NO_FATAL_FAILURE(Open("settings"));
       }},
      {"the drawer closed and opened again",
       [&] {
         ASSERT_TRUE(Ok(page_->Click("#close")));
         ASSERT_TRUE(page_->WaitFor("drawerState.open === false"));
         ASSERT_NO_FATAL_FAILURE(Open("settings"));
       }},
      {"the chords changed elsewhere",
       [&] {
         e2e::Ask(
             *client_,
             R"({"id":3,"op":"settings_set","patch":{"hotkeys":{"pick":["alt","shift"]}}})");
         ASSERT_TRUE(page_->WaitForText("⌥⇧", "[data-now=pick]"));
       }},
      {"another key clicked",
       [&] {
         ASSERT_TRUE(
             Ok(page_->Click("button[data-which=pick][data-mod=meta]")));
         ASSERT_TRUE(page_->WaitForText("⌥⌘", "[data-now=pick]"));
       }},
      {"back to the defaults",
       [&] { ASSERT_TRUE(Ok(page_->Click("#hotkeys-reset"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::Ask(*client_,
             R"({"id":2,"op":"settings_set","patch":{"hotkeys":null}})");
    ASSERT_NO_FATAL_FAILURE(Open("settings"));
    ASSERT_TRUE(page_->WaitForText("⌃⌥", "[data-now=narrate]"));
    ASSERT_TRUE(page_->WaitForText("⌥", "[data-now=pick]"));
    ASSERT_TRUE(page_->WaitFor(
        "document.querySelector('[data-now=pick]').textContent === '⌥'"));
    ASSERT_TRUE(Ok(page_->Click("button[data-which=narrate][data-mod=ctrl]")));
    ASSERT_TRUE(page_->WaitForText(
        "The pick and narrate chords can’t be the same keys.",
        "#hotkeys-error"));
    ASSERT_NO_FATAL_FAILURE(c.away());
    EXPECT_TRUE(page_->WaitFor(
        "document.getElementById('hotkeys-error').textContent === ''"))
        << page_->Text("#hotkeys-error");
  }
}

TEST_F(DrawerTest, AFailedSignInSaysWhatHappenedInWords) {
  accounts_url_ = "http://127.0.0.1:9";  // nothing answers there
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Open("settings"));
  ASSERT_TRUE(
      page_->WaitFor("!document.getElementById('account-signin').hidden"))
      << page_->Text("#account");
  ASSERT_TRUE(Ok(page_->Click("#account-signin")));
  EXPECT_TRUE(page_->WaitForText(
      "Can’t reach the Kestrine account service. Check your connection and "
      "try again.",
      "#account-error"))
      << page_->Text("#account");
  // The hub's own words are the detail, under them.
  EXPECT_TRUE(page_->WaitForText("127.0.0.1:9", "#account-error .detail"))
      << page_->Text("#account");
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-signin-failed"));
}

TEST_F(DrawerTest, SessionsRoutesAndTheQuestionOfWhereAPickGoes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Open("sessions"));
  ASSERT_TRUE(page_->WaitForText(shop_->label, "#sessions"));
  ASSERT_TRUE(page_->WaitForText(blog_->label, "#sessions"));
  const std::string shop_row =
      "#sessions [data-key=\"" + shop_->session + "\"]";

  // The session that takes every pick is shown, and the page can let it go.
  e2e::Ask(*client_, R"({"id":2,"op":"settings_set","patch":{"everything":")" +
                         shop_->session + R"("}})");
  ASSERT_TRUE(page_->WaitForText("Gets every pick", shop_row))
      << page_->Text("#sessions");
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-sessions"));
  ASSERT_TRUE(Ok(page_->Click(shop_row + " button[aria-pressed=true]")));
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return !js::Get(Settings(), "everything").IsString();
  })) << js::Stringify(Settings());

  // A desktop pick with two sessions and no route: the app asks through
  // the drawer; the answer is stored as the notes app's route and the pick
  // goes there.
  ASSERT_TRUE(WaitMacLog("picker started")) << MacLog();
  ClickNotesButton(*app_, 1);
  ASSERT_TRUE(page_->WaitForText("Send the pick from Notes to", "#choice"))
      << page_->Text();
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-choose-app"));
  ClickText("#choice-sessions button", blog_->label);
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return js::Get(Defaults(), "routes", "com.example.notes") ==
           js::Value(blog_->session);
  })) << js::Stringify(Defaults());
  EXPECT_TRUE(app_->Wait(
      "toast",
      [&](const js::Object& e) {
        return js::Str(e.Get("label")) == blog_->label;
      },
      kRoadWait));

  // The route shows under the apps, and changes or goes from there.
  ASSERT_NO_FATAL_FAILURE(Open("sessions"));
  const std::string notes = "#routes [data-key=\"com.example.notes\"]";
  ASSERT_TRUE(page_->WaitFor("document.querySelector('" + notes +
                             " select')?.value === '" + blog_->session + "'"))
      << page_->Text("#routes");
  Choose(notes + " select", shop_->session);
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return js::Get(Defaults(), "routes", "com.example.notes") ==
           js::Value(shop_->session);
  })) << js::Stringify(Defaults());
  ASSERT_TRUE(page_->WaitFor("!document.querySelector('" + notes +
                             " button.link').hidden"));
  ASSERT_TRUE(Ok(page_->Click(notes + " button.link")));
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return js::Get(Defaults(), "routes").IsObject() &&
           js::Get(Defaults(), "routes", "com.example.notes").IsUndefined();
  })) << js::Stringify(Defaults());

  // The hub's own question, from a page of the browser: answered with the
  // session clicked, or with none when the user presses Escape, which
  // also closes the drawer.
  struct Case {
    std::string what;
    std::function<void()> answer;
    std::string want;
  };
  const Case cases[] = {
      {"a session clicked",
       [&] { ClickText("#choice-sessions button", shop_->label); },
       R"({"session":")" + shop_->session + R"("})"},
      {"Escape", [&] { ASSERT_TRUE(Ok(page_->Press("Escape"))); },
       R"({"session":null})"},
  };
  const auto drawer_hidden = [&] {
    int n = 0;
    for (const js::Object& e : app_->All("panel")) {
      n += js::Str(e.Get("name")) == "drawer" &&
           e.Get("visible") == js::Value(false);
    }
    return n;
  };
  const int hidden_before = drawer_hidden();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto question = AskFromCart();
    ASSERT_TRUE(page_->WaitForText("Send the pick from Cart to", "#choice"))
        << page_->Text();
    if (c.what == "Escape") {
      ASSERT_NO_FATAL_FAILURE(Shots("drawer-choose-hub"));
    }
    c.answer();
    question->thread.join();
    EXPECT_EQ(js::Stringify(question->answer), c.want);
    EXPECT_TRUE(page_->WaitFor("document.getElementById('choice').hidden"));
  }
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return drawer_hidden() > hidden_before; }));
}

TEST_F(DrawerTest, SavesPicksAndMachinesFollowTheHub) {
  ASSERT_NO_FATAL_FAILURE(Start());

  // Saved links: a finished one and one still uploading arrive as pushes.
  ASSERT_NO_FATAL_FAILURE(Open("saves"));
  ASSERT_TRUE(page_->WaitFor("!document.getElementById('saves-empty').hidden"));
  const std::string token = share_.HoldLink("abc");
  const double now = NowMs();
  const std::string view = share_.url() + "/s/abc";
  e2e::Ask(*client_,
           js::Stringify(js::NewObject(
               "id", 4, "op", "saves_put", "save",
               js::NewObject("id", "abc", "status", "done", "title",
                             "Pricing table", "host", "shop.example", "viewUrl",
                             view, "apiUrl", share_.url() + "/v1/snapshots/abc",
                             "deleteToken", token, "createdAt", now,
                             "expiresAt", now + 6 * 86400e3 + 60e3))));
  e2e::Ask(*client_,
           js::Stringify(js::NewObject(
               "id", 5, "op", "saves_put", "save",
               js::NewObject("id", "up1", "status", "active", "progress", 40,
                             "stage", "uploading 1 of 3 files", "title",
                             "Checkout", "createdAt", now + 1))));
  const std::string abc = "#saves [data-key=\"abc\"]";
  const std::string up1 = "#saves [data-key=\"up1\"]";
  ASSERT_TRUE(page_->WaitForText("expires in 6 days", abc))
      << page_->Text("#saves");
  ASSERT_TRUE(page_->WaitFor(
      "document.querySelector('" + up1 +
      " [role=progressbar]')?.getAttribute('aria-valuenow') === '40'"))
      << page_->Text("#saves");
  // The upload goes on: only its row changes.
  ASSERT_TRUE(Ok(page_->Eval("document.querySelector('" + abc +
                             "').dataset.kept = 'yes'")));
  e2e::Ask(*client_,
           R"({"id":6,"op":"saves_put","save":{"id":"up1","progress":75,)"
           R"("stage":"uploading 2 of 3 files"}})");
  EXPECT_TRUE(page_->WaitFor(
      "document.querySelector('" + up1 +
      " [role=progressbar]')?.getAttribute('aria-valuenow') === '75'"));
  EXPECT_TRUE(page_->WaitForText("uploading 2 of 3 files", up1));
  EXPECT_EQ(page_->Eval("document.querySelector('" + abc + "').dataset.kept")
                .value_or(js::Value()),
            js::Value("yes"));
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-saves"));

  // The link copied, then deleted on the share server and from the list.
  ASSERT_TRUE(Ok(page_->Click(abc + " button[aria-label^='Copy']")));
  EXPECT_TRUE(app_->Wait("pasteboard", [&](const js::Object& e) {
    return js::Str(e.Get("text")) == view;
  }));
  ASSERT_TRUE(Ok(page_->Click(abc + " button[aria-label^='Delete']")));
  ClickText(abc + " .confirm button", "Delete link");
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return !share_.Links().contains("abc"); }));
  EXPECT_TRUE(page_->WaitFor("!document.querySelector('" + abc + "')"));
  EXPECT_TRUE(testkit::WaitUntil([&] {
    const std::string saves = ReadFile(Home() + "/saves.json").value_or("");
    return saves.find("up1") != std::string::npos &&
           saves.find("abc") == std::string::npos;
  }));

  // A pick arrives while the picks are on screen, and copies again.
  ASSERT_NO_FATAL_FAILURE(Open("picks"));
  ASSERT_TRUE(page_->WaitFor("!document.getElementById('picks-empty').hidden"));
  const js::Value picked = e2e::Ask(
      *client_,
      R"({"id":7,"op":"pick","session":")" + shop_->session +
          R"(","data":{"kind":"app","role":"AXButton","tag":"button",)"
          R"("name":"Save list","app":{"name":"Notes","bundleId":"com.example.notes","pid":200}}})");
  const std::string id = js::Str(js::Get(picked, "id"));
  ASSERT_FALSE(id.empty()) << js::Stringify(picked);
  const std::string row = "#picks [data-key=\"" + id + "\"]";
  ASSERT_TRUE(page_->WaitForText("Save list", row)) << page_->Text("#picks");
  EXPECT_TRUE(page_->WaitForText("Notes", row));
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-picks"));
  const int pasted = app_->Count("pasteboard");
  ASSERT_TRUE(Ok(page_->Click(row + " button[aria-label^='Copy']")));
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return app_->Count("pasteboard") > pasted; }));
  // What was copied is the pick's text as the hub gives it to agents.
  const std::string text = js::Str(js::Get(
      e2e::Ask(*client_, R"({"id":8,"op":"pick_text","pick":")" + id + R"("})"),
      "text"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(js::Str(app_->All("pasteboard").back().Get("text")), text);

  // A machine: a host the hub refuses shows its error where it was typed;
  // a good one is linked, then unlinked.
  ASSERT_NO_FATAL_FAILURE(Open("machines"));
  ASSERT_TRUE(Ok(page_->Click("#link-host")));
  ASSERT_TRUE(Ok(page_->Type("-oProxyCommand")));
  ASSERT_TRUE(Ok(page_->Press("Enter")));
  EXPECT_TRUE(
      page_->WaitForText("give the machine as you'd ssh to it", "#link-error"))
      << page_->Text("#panel-machines");
  ASSERT_TRUE(
      Ok(page_->Eval("document.getElementById('link-host').value = ''")));
  ASSERT_TRUE(Ok(page_->Click("#link-host")));
  ASSERT_TRUE(Ok(page_->Type("build-box")));
  ASSERT_TRUE(Ok(page_->Press("Enter")));
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return ReadFile(Home() + "/machines.json").value_or("").find("build-box") !=
           std::string::npos;
  }));
  const std::string machine = "#machines [data-key=\"build-box\"]";
  EXPECT_TRUE(page_->WaitForText("build-box", machine))
      << page_->Text("#machines");
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-machines"));
  ASSERT_TRUE(Ok(page_->Click(machine + " button[aria-label^='Unlink']")));
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return ReadFile(Home() + "/machines.json").value_or("").find("build-box") ==
           std::string::npos;
  }));
  EXPECT_TRUE(page_->WaitFor("!document.querySelector('" + machine + "')"));
}

// A delete that can't reach the share server leaves its confirmation up
// with the error under it: every button there is still what a click on it hits
// (Cancel was under the row's open-link icon), and Cancel or Escape give
// the focus back to the trash button.
TEST_F(DrawerTest, AFailedDeleteKeepsItsButtonsWhereTheyAre) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Open("saves"));
  // A link on a share server that doesn't answer (nothing listens there).
  const std::string token = share_.HoldLink("other");
  const std::string server = "http://127.0.0.1:9";
  const double now = NowMs();
  e2e::Ask(
      *client_,
      js::Stringify(js::NewObject(
          "id", 4, "op", "saves_put", "save",
          js::NewObject(
              "id", "kept", "status", "done", "title", "Pricing table", "host",
              "shop.example", "viewUrl", server + "/s/kept", "apiUrl",
              server + "/v1/snapshots/kept", "deleteToken", token, "createdAt",
              now, "expiresAt", now + 6 * 86400e3 + 60e3))));
  const std::string row = "#saves [data-key=\"kept\"]";
  ASSERT_TRUE(page_->WaitForText("Pricing table", row))
      << page_->Text("#saves");
  const std::string trash = row + " button[aria-label^='Delete']";
  const std::string focused_trash =
      "document.activeElement === document.querySelector(" +
      js::QuoteString(trash) + ")";
  ASSERT_TRUE(Ok(page_->Click(trash)));
  ClickText(row + " .confirm button", "Delete link");
  ASSERT_TRUE(page_->WaitForText("The link wasn’t deleted", row + " .err"))
      << page_->Text(row) << hub_->Log();
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-delete-failed"));

  const int opened = app_->Count("openURL");
  ClickText(row + " .confirm button", "Cancel");
  EXPECT_TRUE(page_->WaitFor("document.querySelector(" +
                             js::QuoteString(row + " .confirm") + ").hidden"));
  EXPECT_TRUE(page_->WaitFor(focused_trash));
  EXPECT_EQ(app_->Count("openURL"), opened);

  ASSERT_TRUE(Ok(page_->Click(trash)));
  ASSERT_TRUE(page_->WaitFor("!document.querySelector(" +
                             js::QuoteString(row + " .confirm") + ").hidden"));
  ASSERT_TRUE(Ok(page_->Press("Escape")));
  EXPECT_TRUE(page_->WaitFor("document.querySelector(" +
                             js::QuoteString(row + " .confirm") + ").hidden"));
  EXPECT_TRUE(page_->WaitFor(focused_trash))
      << js::Str(page_->Eval("document.activeElement.outerHTML.slice(0, 80)")
                     .value_or(js::Value()));
}

TEST_F(DrawerTest, OutsideTextIsIsolatedAndNamesLoseTheirOverrides) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // "Invoice " and a right-to-left override, which would show "fdp.exe"
  // as "exe.pdf" and, left open, turn the words after it round too.
  const std::string rlo = "\xe2\x80\xae";
  const std::string named = "Invoice " + rlo + "fdp.exe";
  const std::string shown = "Invoice fdp.exe";

  // A linked machine's session, a pick from a page, a link saved on
  // another machine, and a machine whose ssh said the name.
  auto peer = hub_->Connect();
  ASSERT_NE(peer, nullptr);
  e2e::Ask(*peer, R"({"id":1,"op":"hello","role":"peer","host":"studio"})");
  e2e::Ask(*peer, js::Stringify(js::NewObject(
                      "id", 2, "op", "peer_sessions", "sessions",
                      js::Array{js::NewObject(
                          "id", "s_9", "harness", "claude", "label", named,
                          "branch", "main" + rlo, "cwd", "/srv/fdp.exe")})));
  e2e::Ask(*client_,
           js::Stringify(js::NewObject(
               "id", 3, "op", "pick", "session", shop_->session, "data",
               js::NewObject("kind", "app", "role", "AXButton", "tag", "button",
                             "name", named, "app",
                             js::NewObject("name", named, "bundleId",
                                           "com.example.notes", "pid", 200)))));
  e2e::Ask(*client_,
           js::Stringify(js::NewObject(
               "id", 4, "op", "saves_put", "save",
               js::NewObject("id", "fdp", "status", "error", "title", named,
                             "host", named, "error", "refused by " + named,
                             "createdAt", NowMs()))));
  ssh_.Fail({"ssh: " + named + " said no"}, 255);
  e2e::Ask(*client_, R"({"id":5,"op":"machine_connect","host":"fdp-box"})");

  struct Case {
    std::string tab;
    std::string rows;   // where the name shows
    std::string title;  // the name's element
  };
  const Case cases[] = {
      {"sessions", "#sessions", "#sessions [data-key='studio/s_9'] .title"},
      {"picks", "#picks", "#picks .title"},
      {"saves", "#saves", "#saves [data-key='fdp'] .title"},
      {"machines", "#machines", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    ASSERT_NO_FATAL_FAILURE(Open(c.tab));
    ASSERT_TRUE(page_->WaitForText("fdp.exe", c.rows)) << page_->Text(c.rows);
    EXPECT_EQ(Unisolated(*page_, "fdp.exe"), "");
    if (!c.title.empty()) {
      // The name shows as it reads, its override gone.
      EXPECT_EQ(page_
                    ->Eval("document.querySelector(" +
                           js::QuoteString(c.title) + ").textContent")
                    .value_or(js::Value()),
                js::Value(c.tab == "sessions" ? shown + " (studio)" : shown));
    }
  }
  // ssh's words are no name: they keep what they said, in their isolate.
  EXPECT_TRUE(page_->WaitFor(
      "[...document.querySelectorAll('#machines bdi')].some(b => "
      "b.textContent === " +
      js::QuoteString(named + " said no") + ")"))
      << page_->Text("#machines");
  // Labels read by the screen reader hold the name isolated, too.
  ASSERT_NO_FATAL_FAILURE(Open("picks"));
  EXPECT_EQ(page_
                ->Eval("document.querySelector('#picks button"
                       "[aria-label^=Copy]').getAttribute('aria-label')")
                .value_or(js::Value()),
            js::Value("Copy \xe2\x81\xa8" + shown + "\xe2\x81\xa9"));
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-outside-text"));
}

// Names as users and pages give them: a 30-character project folder, a
// folder named like markup, a 200-character title with no break in it,
// right-to-left text and CJK, in every list and in the hub's question.
// Every label keeps its own width, nothing scrolls sideways and every
// button is what a click on it hits, at the drawer's size and its
// smallest, in both themes (Shots).
TEST_F(DrawerTest, RealWorldAndHostileNamesKeepEveryLabelWhole) {
  second_folder_ = "acme-customer-portal-frontends";
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string unbroken(200, 'W');
  const std::string rtl =
      "\xd7\x97\xd7\xa0\xd7\x95\xd7\xaa "
      "\xd7\x94\xd7\xa7\xd7\xa4\xd7\x94";  // "חנות הקפה"
  const std::string cjk =
      "\xe8\xb3\xbc\xe7\x89\xa9\xe8\xbb\x8a\xe5\x89\x8d\xe7\xab\xaf";
  Agent markup = AddAgent(*hub_, "<img src=x onerror=alert(1)>");
  auto peer = hub_->Connect();
  ASSERT_NE(peer, nullptr);
  e2e::Ask(*peer, R"({"id":1,"op":"hello","role":"peer","host":"studio"})");
  e2e::Ask(*peer, js::Stringify(js::NewObject(
                      "id", 2, "op", "peer_sessions", "sessions",
                      js::Array{js::NewObject("id", "s_7", "harness", "claude",
                                              "label", "claude · " + rtl),
                                js::NewObject("id", "s_8", "harness", "pi",
                                              "label", "pi · " + cjk)})));
  int id = 10;
  for (const std::string& named : {unbroken, rtl, cjk}) {
    e2e::Ask(
        *client_,
        js::Stringify(js::NewObject(
            "id", ++id, "op", "pick", "session", shop_->session, "data",
            js::NewObject("kind", "app", "role", "AXButton", "tag", "button",
                          "name", named, "app",
                          js::NewObject("name", "Notes", "bundleId",
                                        "com.example.notes", "pid", 200)))));
  }
  const double now = NowMs();
  e2e::Ask(*client_, js::Stringify(js::NewObject(
                         "id", ++id, "op", "saves_put", "save",
                         js::NewObject("id", "failed", "status", "error",
                                       "title", unbroken, "host", cjk, "error",
                                       "upload refused: " + unbroken,
                                       "createdAt", now))));
  e2e::Ask(*client_,
           js::Stringify(js::NewObject(
               "id", ++id, "op", "saves_put", "save",
               js::NewObject("id", "going", "status", "active", "progress", 30,
                             "stage", "uploading " + unbroken, "title", rtl,
                             "createdAt", now + 1))));

  ASSERT_NO_FATAL_FAILURE(Open("sessions"));
  ASSERT_TRUE(page_->WaitForText(blog_->label, "#sessions"));
  ASSERT_TRUE(page_->WaitForText(markup.label, "#sessions"));
  ASSERT_TRUE(page_->WaitForText("In front when the drawer opened", "#routes"))
      << page_->Text("#routes");
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-names-sessions"));
  ASSERT_NO_FATAL_FAILURE(Open("picks"));
  ASSERT_TRUE(page_->WaitForText(cjk, "#picks")) << page_->Text("#picks");
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-names-picks"));
  ASSERT_NO_FATAL_FAILURE(Open("saves"));
  ASSERT_TRUE(page_->WaitForText("Didn’t finish", "#saves"))
      << page_->Text("#saves");
  ASSERT_TRUE(
      page_->WaitFor("document.querySelector('#saves "
                     "[data-key=going] [role=progressbar]')"));
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-names-saves"));
  ASSERT_NO_FATAL_FAILURE(Open("settings"));
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-names-settings"));

  // The hub's question, from a page whose title never breaks.
  auto asker = hub_->Connect();
  ASSERT_NE(asker, nullptr);
  std::jthread ask([&] {
    e2e::Ask(*asker, js::Stringify(js::NewObject(
                         "id", 3, "op", "choose_session", "where",
                         js::NewObject("url", "https://shop.example/cart",
                                       "title", unbroken))));
  });
  ASSERT_TRUE(page_->WaitForText("Send the pick from", "#choice"))
      << page_->Text();
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-names-choose"));
  ASSERT_TRUE(Ok(page_->Press("Escape")));
}

// Where the focus is, for a failure's message.
std::string Focused(PageDriver& page) {
  return js::Str(page.Eval("(() => { const e = document.activeElement;"
                           " return e ? e.tagName + '#' + e.id + ' ' +"
                           " (e.innerText || e.getAttribute('aria-label') ||"
                           " '').slice(0, 40) : 'nothing'; })()")
                     .value_or(js::Value()));
}

constexpr const char* kInSheet =
    "document.getElementById('choice').contains(document.activeElement)";

// While the hub's question is up it alone takes the keyboard, whatever
// tab is behind it (the sessions' "Every pick", the machines' "Try
// again" and "Unlink", the settings' selects): Tab and Shift-Tab go round
// its own buttons, a click behind it reaches nothing, and the keys
// pressed meanwhile change no setting and no machine.
TEST_F(DrawerTest, TheQuestionHoldsTheKeyboardWhileItIsUp) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A machine whose link failed: its row offers "Try again" and "Unlink".
  e2e::Ask(*client_, R"({"id":2,"op":"machine_connect","host":"build-box"})");
  struct Case {
    std::string tab;
    std::string behind;  // a control the sheet holds the keys from
  };
  const Case cases[] = {
      {"sessions", "#sessions button[aria-pressed]"},
      {"machines", "#machines button[aria-label^='Try linking']"},
      {"settings", "#everything"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    ASSERT_NO_FATAL_FAILURE(Open(c.tab));
    ASSERT_TRUE(page_->WaitForSelector(c.behind)) << page_->Text();
    auto question = AskFromCart();
    ASSERT_TRUE(page_->WaitForText("Send the pick from Cart to", "#choice"))
        << page_->Text();
    ASSERT_TRUE(page_->WaitFor(kInSheet)) << Focused(*page_);
    // Its stops: the two sessions, the clipboard and "Don't send".
    const js::Value stops =
        page_->Eval("document.querySelectorAll('#choice button').length")
            .value_or(js::Value());
    ASSERT_EQ(stops, js::Value(4));
    const std::string first = Focused(*page_);
    for (int shift : {0, PageDriver::kShift}) {
      for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(Ok(page_->Press("Tab", shift)));
        ASSERT_EQ(page_->Eval(kInSheet).value_or(js::Value()), js::Value(true))
            << (shift ? "Shift-Tab " : "Tab ") << i << " went to "
            << Focused(*page_);
      }
      // Round the sheet and back where it began.
      EXPECT_EQ(Focused(*page_), first);
    }
    ASSERT_NO_FATAL_FAILURE(Shots("drawer-choose-keys-" + c.tab));
    // A click on a tab behind the sheet changes nothing, and leaves the
    // keys with the sheet.
    ASSERT_TRUE(Ok(page_->Click("#tab-picks")));
    EXPECT_EQ(page_->Eval("drawerState.tab").value_or(js::Value()),
              js::Value(c.tab));
    ASSERT_TRUE(Ok(page_->Press("Tab")));
    ASSERT_EQ(page_->Eval(kInSheet).value_or(js::Value()), js::Value(true))
        << Focused(*page_);
    // Shift-Tab from the first stop is the last, "Don't send": Space
    // there dismisses the question.
    ASSERT_TRUE(Ok(page_->Press("Tab", PageDriver::kShift)));
    ASSERT_EQ(page_->Eval("document.activeElement.id").value_or(js::Value()),
              js::Value("choice-none"))
        << Focused(*page_);
    ASSERT_TRUE(Ok(page_->Press(" ")));
    question->thread.join();
    EXPECT_EQ(js::Stringify(question->answer), R"({"session":null})");
    EXPECT_TRUE(page_->WaitFor("document.getElementById('choice').hidden"));
    // Nothing behind the sheet heard a key.
    EXPECT_FALSE(js::Get(Settings(), "everything").IsString())
        << js::Stringify(Settings());
    EXPECT_NE(
        ReadFile(Home() + "/machines.json").value_or("").find("build-box"),
        std::string::npos);
  }
}

// Two sessions whose projects share a long beginning, each taking the
// picks of an app: at the drawer's smallest size each route's select
// shows where its name differs, no select's text runs under its arrow,
// and the whole name is the select's title and its option's label. The
// settings' select and the hub's question tell them apart too.
TEST_F(DrawerTest, RoutesToLongNamesAreToldApart) {
  const std::string near = "acme-customer-portal-frontend2";
  const std::string longer =
      "acme-customer-portal-frontend2-checkout-redesign-2025-spring";
  ASSERT_EQ(longer.size(), 60u);
  second_folder_ = near;
  // A mail app beside the notes app.
  world_ = NotesDesktop(R"("webEngine": "chromium",)");
  const std::string qemu = R"({"pid": 500, "name": "qemu-system-aarch64",)";
  ASSERT_NE(world_.find(qemu), std::string::npos);
  world_.replace(
      world_.find(qemu), 0,
      R"({"pid": 201, "name": "Mail", "bundleId": "com.example.mail"},
    )");
  ASSERT_NO_FATAL_FAILURE(Start());
  Agent far = AddAgent(*hub_, longer);
  ASSERT_NO_FATAL_FAILURE(Open("sessions"));
  ASSERT_TRUE(page_->WaitFor("drawerState.sessions.length === 3"));
  const std::string notes = "#routes [data-key=\"com.example.notes\"] select";
  const std::string mail = "#routes [data-key=\"com.example.mail\"] select";
  ASSERT_TRUE(page_->WaitForSelector(mail)) << page_->Text("#routes");
  Choose(notes, blog_->session);
  Choose(mail, far.session);
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return js::Get(Defaults(), "routes", "com.example.mail") ==
               js::Value(far.session) &&
           js::Get(Defaults(), "routes", "com.example.notes") ==
               js::Value(blog_->session);
  })) << js::Stringify(Defaults());
  e2e::Ask(*client_, R"({"id":2,"op":"settings_set","patch":{"everything":")" +
                         far.session + R"("}})");
  ASSERT_TRUE(page_->WaitFor("drawerState.settings.everything === '" +
                             far.session + "'"));
  ASSERT_TRUE(page_->WaitFor("document.querySelector('" + mail +
                             "').value === '" + far.session + "'"));

  const auto shown = [&](const std::string& select) {
    return js::Str(page_
                       ->Eval("(() => { const s = document.querySelector(" +
                              js::QuoteString(select) +
                              "); return s.options[s.selectedIndex].text;"
                              " })()")
                       .value_or(js::Value()));
  };
  const auto title = [&](const std::string& select) {
    return js::Str(page_
                       ->Eval("document.querySelector(" +
                              js::QuoteString(select) + ").title")
                       .value_or(js::Value()));
  };
  ASSERT_TRUE(Ok(page_->Resize(340, 360)));
  ASSERT_TRUE(Ok(page_->Eval("document.querySelector('" + mail +
                             "').scrollIntoView({block: 'center'})")));
  const std::string to_near = shown(notes);
  const std::string to_far = shown(mail);
  // Both routes as they look there (Shots sees the top of the list).
  for (const char* theme : {"light", "dark"}) {
    ASSERT_TRUE(
        Ok(page_->Eval(std::string("kst.applyTheme('") + theme + "')")));
    ASSERT_TRUE(
        Ok(page_->Screenshot(std::string("drawer-long-routes-apps-") + theme)));
  }
  ASSERT_TRUE(Ok(page_->Eval("kst.applyTheme(drawerState.settings.theme)")));
  ASSERT_TRUE(Ok(page_->Resize(360, 520)));
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-long-routes"));
  EXPECT_NE(to_near, to_far);
  // Where each differs shows: the end of the one, what follows it in the
  // other.
  EXPECT_TRUE(to_near.ends_with("frontend2\xe2\x81\xa9")) << to_near;
  EXPECT_NE(to_far.find("-checkout"), std::string::npos) << to_far;
  // Shortened, each is whole on hover and to a screen reader.
  if (to_far.find("\xe2\x80\xa6") != std::string::npos) {
    EXPECT_NE(title(mail).find(far.label), std::string::npos) << title(mail);
    EXPECT_TRUE(page_->WaitFor(
        "document.querySelector('" + mail +
        " option:checked').getAttribute('aria-label').includes(" +
        js::QuoteString(far.label) + ")"));
  }

  ASSERT_NO_FATAL_FAILURE(Open("settings"));
  ASSERT_TRUE(Ok(page_->Eval(
      "document.getElementById('everything').scrollIntoView({block: "
      "'center'})")));
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-long-routes-settings"));

  // How names are shortened, with a character for a unit of width: the
  // start while it shows where a name differs, else the start and the
  // part from where it differs, and never a cut inside a character.
  struct Cut {
    std::string full;
    std::vector<std::string> others;
    int room;
    std::string want;
  };
  const Cut cuts[] = {
      {"claude · shop", {}, 20, "claude · shop"},
      {"claude · a-very-long-project", {}, 12, "claude · a-…"},
      {"claude · acme-portal",
       {"claude · acme-portal-checkout"},
       16,
       "…acme-portal"},
      {"claude · acme-portal-checkout",
       {"claude · acme-portal"},
       20,
       "claude · …-checkout"},
      {"claude · acme-portal-checkout-redesign-2025",
       {"claude · acme-portal"},
       14,
       "…-checkout-re…"},
      // A family of four is one character; an e and its accent too.
      {"pi · "
       "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91"
       "\xa7\xe2\x80\x8d\xf0\x9f\x91\xa6"
       " cafe\xcc\x81 bar baz",
       {},
       12,
       "pi · "
       "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91"
       "\xa7\xe2\x80\x8d\xf0\x9f\x91\xa6"
       " cafe\xcc\x81\xe2\x80\xa6"},
  };
  for (const Cut& c : cuts) {
    js::Array others;
    for (const std::string& o : c.others) others.push_back(js::Value(o));
    EXPECT_EQ(
        js::Str(page_
                    ->Eval("(() => { const seg = new Intl.Segmenter(undefined, "
                           "{granularity: 'grapheme'}); return kst.shorten(" +
                           js::QuoteString(c.full) + ", " +
                           js::Stringify(js::Value(others)) +
                           ", (t) => [...seg.segment(t)].length <= " +
                           std::to_string(c.room) + "); })()")
                    .value_or(js::Value())),
        c.want)
        << c.full;
  }

  // The hub's question lists both, told apart (the hub asks only when no
  // session takes every pick).
  e2e::Ask(*client_,
           R"({"id":4,"op":"settings_set","patch":{"everything":null}})");
  auto question = AskFromCart();
  ASSERT_TRUE(page_->WaitForText("Send the pick from Cart to", "#choice"))
      << page_->Text();
  ASSERT_TRUE(Ok(page_->Resize(340, 360)));
  const std::string titles =
      "JSON.stringify([...document.querySelectorAll('#choice-sessions "
      ".title')].map(t => (t.querySelector('[aria-hidden]') || "
      "t).textContent))";
  const js::Value seen =
      js::Parse(js::Str(page_->Eval(titles).value_or(js::Value())))
          .value_or(js::Value());
  std::set<std::string> distinct;
  for (const js::Value& t : js::Arr(seen)) distinct.insert(js::Str(t));
  EXPECT_EQ(distinct.size(), js::Arr(seen).size()) << js::Stringify(seen);
  ASSERT_TRUE(Ok(page_->Resize(360, 520)));
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-long-routes-choose"));
  ASSERT_TRUE(Ok(page_->Press("Escape")));
}

// A question open while the hub stops goes with it: the hub ended it
// (its asker heard no session), and the hub that comes back never asked
// it. One line says the pick was lost and can be picked again; no red
// "hub isn't running" stays behind once the hub is back, and the new
// hub's questions are answered as ever.
TEST_F(DrawerTest, AQuestionGoesWithTheHubThatAsked) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Open("sessions"));

  auto question = AskFromCart();
  ASSERT_TRUE(page_->WaitForText("Send the pick from Cart to", "#choice"))
      << page_->Text();

  hub_->Signal(SIGTERM);
  ASSERT_TRUE(hub_->WaitExit());
  question->thread.join();
  ASSERT_TRUE(page_->WaitFor("drawerState.hubUp === false"));
  const std::string lost =
      "Kestrine’s hub stopped before you chose, so the pick from Cart wasn’t "
      "sent. Pick it again.";
  EXPECT_TRUE(page_->WaitFor("document.getElementById('choice').hidden"));
  EXPECT_TRUE(page_->WaitForText(lost, "#choice-lost")) << page_->Text();
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-question-lost-hub-down"));

  ASSERT_NO_FATAL_FAILURE(StartHub());
  ASSERT_TRUE(
      page_->WaitFor("drawerState.hubUp === true &&"
                     " document.getElementById('hub-banner').hidden"));
  EXPECT_TRUE(page_->WaitFor("document.getElementById('choice').hidden"));
  EXPECT_TRUE(page_->WaitForText(lost, "#choice-lost")) << page_->Text();
  EXPECT_EQ(page_
                ->Eval("[...document.querySelectorAll('.err, [role=alert]')]"
                       ".filter(e => e.getClientRects().length)"
                       ".map(e => e.innerText.trim()).filter(Boolean)"
                       ".join(' | ')")
                .value_or(js::Value()),
            js::Value(""));
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-question-lost"));

  // The new hub asks: the line gives way, and the answer reaches it.
  auto again = AskFromCart();
  ASSERT_TRUE(page_->WaitForText("Send the pick from Cart to", "#choice"))
      << page_->Text();
  EXPECT_TRUE(page_->WaitFor("document.getElementById('choice-lost').hidden"));
  ClickText("#choice-sessions button", "Clipboard");
  again->thread.join();
  EXPECT_EQ(js::Stringify(again->answer), R"({"session":"clipboard"})");
}

// What a server or ssh answered may run to hundreds of characters: its
// row shows three lines of it at most, ending in an ellipsis, and "More"
// unfolds the whole of it, and "Less" folds it again.
TEST_F(DrawerTest, ALongErrorTakesThreeLinesAndUnfolds) {
  std::string body =
      "the share server answered 413: <html><head><title>413 Request Entity "
      "Too Large</title></head><body><center><h1>413 Request Entity Too "
      "Large</h1></center><hr><center>nginx</center>";
  while (body.size() < 400) body += " The snapshot is larger than allowed.";
  body += " End of answer.";
  ASSERT_NO_FATAL_FAILURE(Start());
  ssh_.Fail({"ssh: " + body}, 255);
  e2e::Ask(*client_, js::Stringify(js::NewObject(
                         "id", 4, "op", "saves_put", "save",
                         js::NewObject("id", "big", "status", "error", "title",
                                       "Pricing table", "host", "shop.example",
                                       "error", body, "createdAt", NowMs()))));
  e2e::Ask(*client_, R"({"id":5,"op":"machine_connect","host":"build-box"})");
  struct Case {
    std::string tab;
    std::string text;  // the long text's element
  };
  const Case cases[] = {
      {"saves", "#saves [data-key=big] .sub.err"},
      {"machines", "#machines [data-key=build-box] .sub.err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    ASSERT_NO_FATAL_FAILURE(Open(c.tab));
    ASSERT_TRUE(page_->WaitForText("End of answer.", c.text))
        << page_->Text("#panel-" + c.tab);
    const std::string node =
        "document.querySelector(" + js::QuoteString(c.text) + ")";
    const std::string lines =
        "Math.round(" + node + ".getBoundingClientRect().height / " +
        "parseFloat(getComputedStyle(" + node + ").lineHeight))";
    const std::string more = node + ".nextElementSibling";
    for (const PageSize size : {PageSize{360, 520}, PageSize{340, 360}}) {
      ASSERT_TRUE(Ok(page_->Resize(size.w, size.h)));
      EXPECT_TRUE(page_->WaitFor(lines + " <= 3"))
          << page_->Eval(lines).value_or(js::Value()).AsNumber() << " lines";
      EXPECT_TRUE(page_->WaitFor("!" + more + ".hidden && " + more +
                                 ".innerText === 'More'"));
    }
    ASSERT_TRUE(Ok(page_->Resize(360, 520)));
    ASSERT_NO_FATAL_FAILURE(Shots("drawer-long-error-" + c.tab));
    ASSERT_TRUE(Ok(page_->Eval(more + ".id = 'test-more'")));
    ASSERT_TRUE(Ok(page_->Click("#test-more")));
    EXPECT_TRUE(page_->WaitFor(lines + " > 3 && " + more +
                               ".getAttribute('aria-expanded') === 'true'"));
    EXPECT_TRUE(page_->WaitForText("Less", "#test-more"));
    ASSERT_NO_FATAL_FAILURE(Shots("drawer-long-error-" + c.tab + "-more"));
    ASSERT_TRUE(Ok(page_->Click("#test-more")));
    EXPECT_TRUE(page_->WaitFor(lines + " <= 3"));
    ASSERT_TRUE(Ok(page_->Eval(more + ".id = ''")));
  }
}

// Every control of the drawer worked by keys keeps the focus, its ring
// showing, or hands it on to the control that takes its place: a request
// that runs never drops it on the page, so the next key goes on from
// where the last one was (a select's second arrow chooses the next
// option, not a scroll of the panel).
TEST_F(DrawerTest, KeysLeaveTheFocusOnAControlAfterEveryAction) {
  accounts_.SetDeviceTiming(0.2, 600);
  ASSERT_NO_FATAL_FAILURE(Start());
  // Two saved links, one to remove from here by keys.
  const double now = NowMs();
  for (const char* id : {"first", "second"}) {
    e2e::Ask(*client_, js::Stringify(js::NewObject(
                           "id", 4, "op", "saves_put", "save",
                           js::NewObject("id", id, "status", "error", "title",
                                         std::string("Pricing ") + id, "error",
                                         "refused", "createdAt", now))));
  }
  ASSERT_NO_FATAL_FAILURE(Open("sessions"));
  const std::string every =
      "#sessions [data-key=\"" + shop_->session + "\"] button[aria-pressed]";
  const std::string notes = "#routes [data-key=\"com.example.notes\"]";
  ASSERT_TRUE(page_->WaitForSelector(notes + " select")) << page_->Text();
  ASSERT_TRUE(page_->WaitFor("drawerState.sessions.length === 2"));
  const std::string first_session =
      js::Str(page_->Eval("drawerState.sessions[0].id").value_or(js::Value()));
  const auto setting = [&](const std::string& key) {
    return js::Get(Settings(), key);
  };
  const auto route = [&] {
    return js::Get(Defaults(), "routes", "com.example.notes");
  };
  struct Step {
    std::string what;
    std::string tab;
    std::string control;  // focused before the key; "" for where it is
    std::string key;
    std::function<bool()> done;
    std::string then;  // where the focus is after; "" for any control
  };
  const Step steps[] = {
      {"Every pick", "sessions", every, "Enter",
       [&] { return setting("everything") == js::Value(shop_->session); },
       every},
      {"Every pick again", "sessions", "", " ",
       [&] { return !setting("everything").IsString(); }, every},
      {"a route's select", "sessions", notes + " select", "ArrowDown",
       [&] { return route() == js::Value("clipboard"); }, notes + " select"},
      {"its next option", "sessions", "", "ArrowDown",
       [&] { return route() == js::Value(first_session); }, notes + " select"},
      // Forget goes once the route has: its select takes the focus.
      {"Forget", "sessions", notes + " button.link", "Enter",
       [&] { return route().IsUndefined(); }, notes + " select"},
      {"Send every pick to", "settings", "#everything", "ArrowDown",
       [&] { return setting("everything") == js::Value("clipboard"); },
       "#everything"},
      {"its next option", "settings", "", "ArrowDown",
       [&] { return setting("everything") == js::Value(first_session); },
       "#everything"},
      {"Links to picks last", "settings", "#expiry", "ArrowDown",
       [&] { return setting("expiry") == js::Value("30d"); }, "#expiry"},
      {"Keep picks on this Mac", "settings", "#local", " ",
       [&] { return setting("local") == js::Value(true); }, "#local"},
      {"a chord's key", "settings", "button[data-which=pick][data-mod=meta]",
       "Enter",
       [&] {
         return js::Stringify(js::Get(Settings(), "hotkeys", "pick")) ==
                R"(["alt","meta"])";
       },
       "button[data-which=pick][data-mod=meta]"},
      {"Back to the defaults", "settings", "#hotkeys-reset", "Enter",
       [&] { return !setting("hotkeys").IsObject(); }, "#hotkeys-reset"},
      // A saved link removed from here: the one left takes the focus.
      {"Only remove here", "saves",
       "#saves [data-key=first] .confirm button:nth-child(2)", "Enter",
       [&] {
         return ReadFile(Home() + "/saves.json")
                    .value_or("first")
                    .find("first") == std::string::npos;
       },
       "#saves [data-key=second] button[aria-label^=Delete]"},
      // The code comes: its page is the way on.
      {"Sign in", "settings", "#account-signin", "Enter",
       [&] { return accounts_.Devices().size() == 1; }, "#signin-open"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (js::Str(page_->Eval("drawerState.tab").value_or(js::Value())) !=
        step.tab) {
      ASSERT_NO_FATAL_FAILURE(Open(step.tab));
    }
    if (step.what == "Only remove here") {
      // Its confirmation, asked for by keys.
      ASSERT_TRUE(
          Ok(page_->Eval("document.querySelector('#saves [data-key=first] "
                         "button[aria-label^=Delete]').focus()")));
      ASSERT_TRUE(Ok(page_->Press("Enter")));
      ASSERT_TRUE(page_->WaitFor(
          "!document.querySelector('#saves [data-key=first] .confirm')"
          ".hidden"));
    }
    if (!step.control.empty()) {
      ASSERT_TRUE(page_->WaitForSelector(step.control)) << page_->Text();
      ASSERT_TRUE(Ok(page_->Eval("document.querySelector(" +
                                 js::QuoteString(step.control) +
                                 ").focus({focusVisible: true})")));
    }
    ASSERT_TRUE(Ok(page_->Press(step.key)));
    EXPECT_TRUE(testkit::WaitUntil(step.done))
        << js::Stringify(Settings()) << js::Stringify(Defaults());
    EXPECT_EQ(FocusAfter(step.then), "") << Focused(*page_);
  }

  // The sign-in completes: the code and its buttons go, and the focus
  // goes to what the account offers now; signing out brings "Sign in"
  // back, with the focus.
  ASSERT_TRUE(accounts_.Confirm(accounts_.Devices()[0].user_code));
  ASSERT_TRUE(page_->WaitForText("Signed in as", "#account"))
      << page_->Text("#account");
  EXPECT_EQ(FocusAfter("#account-page"), "") << Focused(*page_);
  const auto enter_on = [&](const std::string& id) {
    ASSERT_TRUE(Ok(page_->Eval("document.getElementById('" + id +
                               "').focus({focusVisible: true})")));
    ASSERT_TRUE(Ok(page_->Press("Enter")));
  };
  ASSERT_NO_FATAL_FAILURE(enter_on("account-signout"));
  ASSERT_TRUE(page_->WaitForText("Sign in to save links", "#account"))
      << page_->Text("#account");
  EXPECT_EQ(FocusAfter("#account-signin"), "") << Focused(*page_);

  // Checking for updates puts the drawer away; the button keeps the focus
  // for when it opens again.
  ASSERT_NO_FATAL_FAILURE(enter_on("check-updates"));
  EXPECT_TRUE(page_->WaitFor("drawerState.open === false"));
  EXPECT_EQ(FocusAfter("#check-updates"), "") << Focused(*page_);
  ASSERT_NO_FATAL_FAILURE(Open("settings"));
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-keys-settings"));
}

// Whether `selector` is what shows at its centre, nothing over it.
std::string Covered(PageDriver& page, const std::string& selector) {
  return js::Str(
      page.Eval("(() => { const e = document.querySelector(" +
                js::QuoteString(selector) +
                "); if (!e || !e.getClientRects().length) return 'not shown';"
                " const r = e.getBoundingClientRect();"
                " const hit = document.elementFromPoint(r.x + r.width / 2,"
                " r.y + r.height / 2);"
                " return hit && e.contains(hit) ? '' : 'under ' +"
                " (hit ? hit.tagName + '#' + hit.id + '.' + hit.className :"
                " 'nothing'); })()")
          .value_or(js::Value("unread")));
}

// The app's own question stays while the hub stops, since the app still
// waits for it: the line saying the hub isn't running and the one saying
// the hub's own question behind it was lost show above the sheet, at the
// drawer's size and its smallest. Under the sheet the tabs look
// unavailable, and the × declines the question (the pick is not sent,
// and the toast says so) and closes the drawer.
TEST_F(DrawerTest, TheAppsQuestionLeavesTheNewsInView) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Open("sessions"));
  ASSERT_TRUE(WaitMacLog("picker started")) << MacLog();
  ClickNotesButton(*app_, 1);
  ASSERT_TRUE(page_->WaitForText("Send the pick from Notes to", "#choice"))
      << page_->Text();
  const std::string tab_look =
      "getComputedStyle(document.getElementById('tab-picks')).opacity";
  EXPECT_LT(page_->Eval("+" + tab_look).value_or(js::Value(1.0)).AsNumber(),
            0.6)
      << "the tabs under the question look as if they took a click";
  auto question = AskFromCart();
  ASSERT_TRUE(page_->WaitFor("drawerState.choices.length === 2"));

  hub_->Signal(SIGTERM);
  ASSERT_TRUE(hub_->WaitExit());
  question->thread.join();
  ASSERT_TRUE(page_->WaitFor("drawerState.hubUp === false"));
  EXPECT_TRUE(page_->WaitForText(
      "Kestrine’s hub stopped before you chose, so the pick from Cart wasn’t "
      "sent. Pick it again.",
      "#choice-lost"))
      << page_->Text();
  EXPECT_FALSE(page_->Eval("document.getElementById('choice').hidden")
                   .value_or(js::Value(true))
                   .AsBool());
  for (const PageSize size : {PageSize{360, 520}, PageSize{340, 360}}) {
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
    ASSERT_TRUE(Ok(page_->Resize(size.w, size.h)));
    EXPECT_EQ(Covered(*page_, "#hub-banner"), "");
    EXPECT_EQ(Covered(*page_, "#choice-lost"), "");
    EXPECT_EQ(Covered(*page_, "#choice-none"), "");
  }
  ASSERT_TRUE(Ok(page_->Resize(360, 520)));
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-app-question-hub-down"));

  ASSERT_TRUE(Ok(page_->Click("#close")));
  EXPECT_TRUE(app_->Wait("toast", [](const js::Object& e) {
    return js::Str(e.Get("text")) == "not sent";
  })) << MacLog();
  EXPECT_TRUE(page_->WaitFor("document.getElementById('choice').hidden"));
  EXPECT_TRUE(page_->WaitFor("drawerState.open === false"));
  EXPECT_TRUE(page_->WaitFor(tab_look + " === '1'"));
}

// Two sessions whose projects end alike ("acme-customer-portal-frontend"
// and "shop-checkout-frontend"), each shortened at the drawer's smallest
// size where it differs from another that shares its start (its
// "-backend"), came out the same ("claude · …frontend"): their rows, the
// hub's question and the settings' select now read differently, each
// whole on hover and to a screen reader.
TEST_F(DrawerTest, SessionNamesReadDifferentlyAtTheSmallestSize) {
  second_folder_ = "acme-customer-portal-frontend";
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<Agent> more;
  for (const char* folder :
       {"acme-customer-portal-backend", "shop-checkout-frontend",
        "shop-checkout-backend"}) {
    more.push_back(AddAgent(*hub_, folder));
  }
  ASSERT_NO_FATAL_FAILURE(Open("sessions"));
  ASSERT_TRUE(page_->WaitFor("drawerState.sessions.length === 5"));
  ASSERT_TRUE(Ok(page_->Resize(340, 360)));
  // What each shows, as the eye reads it.
  const auto seen = [&](const std::string& titles) {
    const js::Value v =
        js::Parse(
            js::Str(page_
                        ->Eval("JSON.stringify([...document.querySelectorAll(" +
                               js::QuoteString(titles) +
                               ")].map(t => (t.querySelector('[aria-hidden]')"
                               " || t).textContent))")
                        .value_or(js::Value())))
            .value_or(js::Value());
    std::set<std::string> distinct;
    for (const js::Value& t : js::Arr(v)) distinct.insert(js::Str(t));
    return std::make_pair(distinct.size(), js::Stringify(v));
  };
  const auto all_differ = [&](const std::string& titles, size_t n) {
    return testkit::WaitUntil([&] {
      const auto [distinct, shown] = seen(titles);
      return distinct == n && shown.find("\xe2\x80\xa6") != std::string::npos;
    });
  };
  EXPECT_TRUE(all_differ("#sessions .title", 5))
      << seen("#sessions .title").second;
  // Each shortened one is whole for the pointer and a screen reader.
  EXPECT_EQ(
      page_
          ->Eval("[...document.querySelectorAll('#sessions .title')].filter("
                 "t => t.querySelector('[aria-hidden]') && !(t.title.includes("
                 "t.querySelector('.sr-only').textContent))).length")
          .value_or(js::Value()),
      js::Value(0));
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-alike-sessions"));

  // How names shown together are shortened, with a character for a unit
  // of width: two that would read the same show a piece from where they
  // differ from each other too, the start kept while the piece keeps a
  // few characters.
  struct Cut {
    int room;
    std::vector<std::string> want;
  };
  const Cut cuts[] = {
      {19,
       {"claude · shop", "…acme-cust…frontend", "…acme-cust…-backend",
        "…shop-chec…frontend", "…shop-chec…-backend"}},
      {24,
       {"claude · shop", "claude · acme-…frontend", "claude · acme-…-backend",
        "claude · shop-…frontend", "claude · shop-…-backend"}},
  };
  js::Array names;
  for (const char* folder :
       {"shop", "acme-customer-portal-frontend", "acme-customer-portal-backend",
        "shop-checkout-frontend", "shop-checkout-backend"}) {
    names.push_back(js::Value(std::string("claude · ") + folder));
  }
  for (const Cut& c : cuts) {
    js::Array want;
    for (const std::string& w : c.want) want.push_back(js::Value(w));
    EXPECT_EQ(
        js::Str(page_
                    ->Eval("(() => { const seg = new Intl.Segmenter(undefined, "
                           "{granularity: 'grapheme'}); return JSON.stringify("
                           "kst.shortenAll(" +
                           js::Stringify(js::Value(names)) +
                           ".map(full => ({full, fits: (t) => "
                           "[...seg.segment(t)].length <= " +
                           std::to_string(c.room) + "})))); })()")
                    .value_or(js::Value())),
        js::Stringify(js::Value(want)))
        << c.room;
  }

  // The settings' select, each session in it.
  ASSERT_NO_FATAL_FAILURE(Open("settings"));
  ASSERT_TRUE(Ok(page_->Resize(340, 360)));
  const std::string options =
      "JSON.stringify([...document.getElementById('everything').options]"
      ".slice(2).map(o => o.text))";
  EXPECT_TRUE(testkit::WaitUntil([&] {
    const js::Value v =
        js::Parse(js::Str(page_->Eval(options).value_or(js::Value())))
            .value_or(js::Value());
    std::set<std::string> distinct;
    for (const js::Value& t : js::Arr(v)) distinct.insert(js::Str(t));
    return distinct.size() == 5;
  })) << js::Str(page_->Eval(options).value_or(js::Value()));

  // The hub's question.
  auto question = AskFromCart();
  ASSERT_TRUE(page_->WaitForText("Send the pick from Cart to", "#choice"))
      << page_->Text();
  EXPECT_TRUE(all_differ("#choice-sessions .title:not(:empty)", 6))
      << seen("#choice-sessions .title").second;
  ASSERT_TRUE(Ok(page_->Resize(360, 520)));
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-alike-sessions-choose"));
  ASSERT_TRUE(Ok(page_->Press("Escape")));
  question->thread.join();
}

// A line cut at its end at the drawer's smallest size (a saved link's
// selector, the words under a pick and under a session) can be read
// whole: its title has it for the pointer, and the keyboard on its row
// shows it whole.
TEST_F(DrawerTest, ACutLineCanBeReadWhole) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string selector =
      "main#content > div.layout-grid:nth-of-type(3) > section.pricing-table "
      "> div.plans > article.plan.plan--featured:nth-child(2) > footer > "
      "button.cta";
  const std::string branch = "feature/checkout-redesign-with-saved-carts";
  e2e::Ask(*client_,
           js::Stringify(js::NewObject(
               "id", 4, "op", "saves_put", "save",
               js::NewObject("id", "long", "status", "done", "title", "Buy",
                             "host", "shop.example", "selector", selector,
                             "viewUrl", share_.url() + "/s/long", "createdAt",
                             NowMs(), "expiresAt", NowMs() + 86400e3))));
  auto peer = hub_->Connect();
  ASSERT_NE(peer, nullptr);
  e2e::Ask(*peer, R"({"id":1,"op":"hello","role":"peer","host":"studio"})");
  e2e::Ask(
      *peer,
      js::Stringify(js::NewObject(
          "id", 2, "op", "peer_sessions", "sessions",
          js::Array{js::NewObject(
              "id", "s_9", "harness", "claude", "label", "claude · storefront",
              "project", "acme-storefront-monorepo", "branch", branch)})));
  const js::Value picked = e2e::Ask(
      *client_,
      js::Stringify(js::NewObject(
          "id", 7, "op", "pick", "session", shop_->session, "data",
          js::NewObject(
              "kind", "app", "role", "AXButton", "tag", "button", "name",
              "Save list", "app",
              js::NewObject("name", "Notes for the spring redesign", "bundleId",
                            "com.example.notes", "pid", 200)))));
  const std::string pick = js::Str(js::Get(picked, "id"));
  struct Case {
    std::string tab;
    std::string row;
    std::string whole;  // a part of the cut line's text
  };
  const Case cases[] = {
      {"saves", "#saves [data-key=long]", selector},
      {"sessions", "#sessions [data-key='studio/s_9']", branch},
      {"picks", "#picks [data-key=\"" + pick + "\"]",
       "Notes for the spring redesign"},
  };
  ASSERT_TRUE(Ok(page_->Resize(340, 360)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    ASSERT_NO_FATAL_FAILURE(Open(c.tab));
    ASSERT_TRUE(Ok(page_->Resize(340, 360)));
    const std::string line = "[...document.querySelectorAll(" +
                             js::QuoteString(c.row + " .sub") +
                             ")].find(l => l.textContent.includes(" +
                             js::QuoteString(c.whole) + "))";
    ASSERT_TRUE(page_->WaitFor(line)) << page_->Text(c.row);
    // Cut as it stands.
    ASSERT_TRUE(
        page_->WaitFor(line + ".scrollWidth > " + line + ".clientWidth + 1"))
        << "the line is not cut at 340 x 360";
    EXPECT_TRUE(page_->WaitFor(line + ".title.includes(" +
                               js::QuoteString(c.whole) + ")"))
        << "no title holds the whole line";
    // The keyboard on its row.
    ASSERT_TRUE(Ok(page_->Eval("document.querySelector(" +
                               js::QuoteString(c.row + " button") +
                               ").closest('li').querySelector('.actions button:"
                               "not([hidden])').focus()")));
    ASSERT_TRUE(Ok(page_->Press("Tab", PageDriver::kShift)));
    ASSERT_TRUE(Ok(page_->Press("Tab")));
    EXPECT_TRUE(page_->WaitFor(
        line + ".scrollWidth <= " + line + ".clientWidth + 1 && " + line +
        ".innerText.includes(" + js::QuoteString(c.whole) + ")"))
        << "the keyboard on the row does not show the line whole";
    ASSERT_TRUE(Ok(page_->Screenshot("drawer-cut-line-" + c.tab)));
  }
  ASSERT_TRUE(Ok(page_->Resize(360, 520)));
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-cut-lines"));
}

// A sign-in that failed in the drawer stays said until the user is
// signed in, however that happened, while the settings stay open: through
// the hub for another of its clients, which the hub tells the drawer of;
// or with kst login in a terminal, which stores the key itself and tells
// nobody, and which the drawer sees within seconds as it asks again while
// the failure shows.
TEST_F(DrawerTest, ASignInElsewhereEndsTheFailureShownHere) {
  accounts_.SetDeviceTiming(0.2, 600);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Open("settings"));
  auto terminal = hub_->Connect();
  ASSERT_NE(terminal, nullptr);
  struct Case {
    std::string how;
    std::function<void()> sign_in;  // starts it; the server waits
  };
  std::jthread kst_login;
  const Case cases[] = {
      {"another client of the hub",
       [&] {
         e2e::Ask(*terminal, R"({"id":1,"op":"login_start",)"
                             R"("client":"kst for the terminal"})");
       }},
      {"kst login in a terminal",
       [&] {
         kst_login = std::jthread([&] {
           testkit::KstOptions options;
           options.home = Home();
           options.env = {{"KESTRINE_ACCOUNTS_URL", accounts_.url()},
                          {"KESTRINE_NO_BROWSER", "1"}};
           const ProcessResult done =
               testkit::RunKst({"login", "--no-browser"}, options);
           EXPECT_EQ(done.status, 0) << done.out << done.err;
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_TRUE(
        page_->WaitFor("!document.getElementById('account-signin').hidden"))
        << page_->Text("#account");
    const size_t started = accounts_.Devices().size();
    ASSERT_TRUE(Ok(page_->Click("#account-signin")));
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return accounts_.Devices().size() == started + 1; }));
    ASSERT_TRUE(accounts_.Deny(accounts_.Devices()[started].user_code));
    ASSERT_TRUE(
        page_->WaitForText("Kestrine couldn’t sign you in", "#account-error"))
        << page_->Text("#account");

    c.sign_in();
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return accounts_.Devices().size() == started + 2; }));
    ASSERT_TRUE(accounts_.Confirm(accounts_.Devices()[started + 1].user_code));
    if (kst_login.joinable()) kst_login.join();
    EXPECT_TRUE(page_->WaitForText("Signed in as", "#account",
                                   std::chrono::seconds(15)))
        << page_->Text("#account") << hub_->Log();
    EXPECT_TRUE(page_->WaitFor(
        "document.getElementById('account-error').textContent === '' && "
        "document.getElementById('account-signin').hidden",
        std::chrono::seconds(5)))
        << page_->Text("#account-error");
    ASSERT_NO_FATAL_FAILURE(Shots("drawer-signed-in-elsewhere"));
    e2e::Ask(*terminal, R"({"id":2,"op":"logout"})");
  }
}

// Where the name shown in each of `titles` reads alike or is cut without
// the focus, one line each; "" when each reads its own and whole. The
// title in the row or option the focus is in shows whole anyway.
std::string UnfocusedNamesProblems(PageDriver& page, const std::string& titles,
                                   int at_least) {
  return js::Str(
      page.Eval("(() => { const seen = [], bad = [];"
                " for (const t of document.querySelectorAll(" +
                js::QuoteString(titles) +
                ")) {"
                "  const li = t.closest('li');"
                "  if (li && li.contains(document.activeElement)) continue;"
                "  const shown = (t.querySelector('[aria-hidden]') || t)"
                "      .textContent;"
                "  if (t.scrollWidth > t.clientWidth + 1) bad.push('cut: ' +"
                "      shown);"
                "  if (seen.includes(shown)) bad.push('reads alike: ' +"
                "      shown);"
                "  seen.push(shown);"
                " }"
                " if (seen.length < " +
                std::to_string(at_least) +
                ") bad.push('only ' + seen.length + ' shown');"
                " return bad.join('\\n'); })()")
          .value_or(js::Value("unread")));
}

// Names that share a long beginning ("…billing-dashboard-a", "-b", "-c",
// one ending in an emoji, one right-to-left) are fitted as they show
// without the focus, also while the keyboard is on the row or the option
// that shows one (which then shows it whole): in the hub's question, whose
// first option has the focus as it comes, and in the sessions, when a push
// comes while the keyboard rests in a row, or the window is resized. Once
// the focus moves on, every one reads differently and none is cut, at the
// drawer's size and its smallest.
TEST_F(DrawerTest, NamesAreFittedAsTheyShowWithoutTheFocus) {
  const std::string base = "acme-customer-portal-frontend-billing-dashboard-";
  first_folder_ = base + "a";
  second_folder_ = base + "b";
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<Agent> more;
  for (const std::string& folder :
       {base + "c", base + "\xf0\x9f\xa6\x8a",
        "\xd7\x97\xd7\xa0\xd7\x95\xd7\xaa-" + base + "a"}) {
    more.push_back(AddAgent(*hub_, folder));
  }
  ASSERT_NO_FATAL_FAILURE(Open("sessions"));
  ASSERT_TRUE(page_->WaitFor("drawerState.sessions.length === 5"));
  const std::string first_every =
      "#sessions [data-key=\"" + shop_->session + "\"] button[aria-pressed]";
  const PageSize sizes[] = {{360, 520}, {340, 360}};
  const char* expiries[] = {"1d", "30d"};
  for (int i = 0; i < 2; ++i) {
    const PageSize size = sizes[i];
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
    ASSERT_TRUE(Ok(page_->Resize(size.w, size.h)));
    // The keyboard comes to the first row (from the tab before it).
    ASSERT_TRUE(Ok(page_->Eval("document.querySelector(" +
                               js::QuoteString(first_every) + ").focus()")));
    ASSERT_TRUE(Ok(page_->Press("Tab", PageDriver::kShift)));
    ASSERT_TRUE(Ok(page_->Press("Tab")));
    ASSERT_EQ(FocusAfter(first_every), "") << Focused(*page_);
    // A push while it rests there.
    e2e::Ask(*client_, std::string(R"({"id":5,"op":"settings_set",)") +
                           R"("patch":{"expiry":")" + expiries[i] + R"("}})");
    ASSERT_TRUE(page_->WaitFor(
        std::string("drawerState.settings.expiry === '") + expiries[i] + "'"));
    ASSERT_TRUE(Ok(page_->Press("Tab")));
    ASSERT_EQ(FocusAfter(), "") << Focused(*page_);
    std::string problems;
    testkit::WaitUntil(
        [&] {
          problems = UnfocusedNamesProblems(*page_, "#sessions .title", 4);
          return problems.empty();
        },
        std::chrono::seconds(5));
    EXPECT_EQ(problems, "");
  }
  ASSERT_TRUE(Ok(page_->Resize(360, 520)));
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-fitted-sessions"));

  // The hub's question comes while the keyboard is in use, and its first
  // option takes the focus.
  auto question = AskFromCart();
  ASSERT_TRUE(page_->WaitForText("Send the pick from Cart to", "#choice"))
      << page_->Text();
  ASSERT_TRUE(page_->WaitFor(kInSheet));
  for (int i = 0; i < 2; ++i) {
    const PageSize size = sizes[1 - i];
    SCOPED_TRACE("the question at " + std::to_string(size.w) + "x" +
                 std::to_string(size.h));
    if (i > 0) {
      // Resized with the keyboard on an option: fitted again.
      ASSERT_TRUE(Ok(page_->Resize(size.w, size.h)));
      ASSERT_TRUE(
          Ok(page_->Eval("new Promise((r) => requestAnimationFrame(() => "
                         "requestAnimationFrame(r)))")));
    }
    ASSERT_TRUE(Ok(page_->Press("Tab")));
    ASSERT_EQ(FocusAfter(), "") << Focused(*page_);
    std::string problems;
    testkit::WaitUntil(
        [&] {
          problems = UnfocusedNamesProblems(
              *page_, "#choice-sessions .title:not(:empty)", 5);
          return problems.empty();
        },
        std::chrono::seconds(5));
    EXPECT_EQ(problems, "");
  }
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-fitted-choose"));
  ASSERT_TRUE(Ok(page_->Press("Escape")));
  question->thread.join();
}

// Questions the hub stopped waiting for go within seconds of their
// time-out, as those of a hub that stopped do: the sheet goes, the drawer
// behind it takes keys and clicks again with the focus on a control, and
// one line says what was not sent and can be sent again. While one is on
// the sheet it says that another waits behind it (whose time runs
// meanwhile), and two that go one after the other are told together.
TEST_F(DrawerTest, QuestionsTheHubGaveUpOnGoAndAreToldTogether) {
  hub_env_ = {{"KESTRINE_CHOOSE_TIMEOUT_MS", "15000"}};
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Open("sessions"));
  struct Case {
    std::vector<std::string> from;  // the pages asking, seconds apart
    std::string lost;               // the line once all went
    std::string shots;
  };
  const Case cases[] = {
      {{"Cart"},
       "Kestrine stopped waiting for your answer, so the pick from Cart "
       "wasn’t sent. Pick it again.",
       "drawer-question-expired"},
      {{"Cart", "Checkout"},
       "Kestrine stopped waiting for your answers, so 2 picks weren’t sent. "
       "Send them again.",
       "drawer-questions-expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shots);
    std::vector<std::unique_ptr<Question>> questions;
    for (const std::string& from : c.from) {
      questions.push_back(AskFrom(from));
      ASSERT_TRUE(page_->WaitFor("drawerState.choices.length === " +
                                 std::to_string(questions.size())));
    }
    ASSERT_TRUE(page_->WaitForText("Send the pick from Cart to", "#choice"))
        << page_->Text();
    if (questions.size() == 1) {
      EXPECT_EQ(page_->Eval("document.getElementById('choice-more')?.hidden")
                    .value_or(js::Value()),
                js::Value(true))
          << "a question waits behind the only one";
    } else {
      ASSERT_TRUE(page_->WaitForText("Another question waits after this one.",
                                     "#choice-more", std::chrono::seconds(10)))
          << page_->Text("#choice");
      ASSERT_NO_FATAL_FAILURE(Shots("drawer-question-waits"));
    }
    ASSERT_TRUE(Ok(page_->Press("Tab")));
    for (auto& q : questions) {
      q->thread.join();
      EXPECT_EQ(js::Stringify(q->answer), R"({"session":null})");
    }
    EXPECT_TRUE(page_->WaitFor("document.getElementById('choice').hidden",
                               std::chrono::seconds(10)))
        << "the question is still up";
    EXPECT_TRUE(
        page_->WaitForText(c.lost, "#choice-lost", std::chrono::seconds(10)))
        << page_->Text("#choice-lost");
    EXPECT_EQ(page_->Eval("document.querySelectorAll('[inert]').length")
                  .value_or(js::Value()),
              js::Value(0));
    EXPECT_EQ(FocusAfter(), "") << Focused(*page_);
    ASSERT_NO_FATAL_FAILURE(Shots(c.shots));
  }
}

// A hub that hangs (stopped) while its questions are up holds neither the
// sheet nor a button: Escape and the × leave a question at once, even with
// an answer to it on its way, and the drawer closes once none is left; a
// button whose request the hub never answers stops being busy once the
// request's time has passed, saying the hub isn't running, with the focus
// still on it; and the hub that answers again is running again.
TEST_F(DrawerTest, AHubThatHangsHoldsNeitherTheSheetNorAButton) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Open("sessions"));
  auto cart = AskFrom("Cart");
  ASSERT_TRUE(page_->WaitForText("Send the pick from Cart to", "#choice"))
      << page_->Text();
  auto checkout = AskFrom("Checkout");
  ASSERT_TRUE(page_->WaitFor("drawerState.choices.length === 2"));

  hub_->Signal(SIGSTOP);
  // Whatever happens, the hub runs on for the test's end.
  struct Resume {
    e2e::HubProcess* hub;
    ~Resume() { hub->Signal(SIGCONT); }
  } resume{hub_.get()};
  const std::string busy_option =
      "document.querySelector('#choice-sessions button[aria-busy=true]')";

  // Enter on an option: its answer hangs; Escape leaves the question.
  ASSERT_TRUE(page_->WaitFor(kInSheet));
  ASSERT_TRUE(Ok(page_->Press("Enter")));
  ASSERT_TRUE(page_->WaitFor(busy_option));
  ASSERT_TRUE(Ok(page_->Press("Escape")));
  ASSERT_TRUE(page_->WaitFor("drawerState.choices.length === 1",
                             std::chrono::seconds(5)))
      << "Escape left nothing: " << page_->Text("#choice");
  EXPECT_TRUE(page_->WaitForText("Send the pick from Checkout to", "#choice",
                                 std::chrono::seconds(5)));
  EXPECT_TRUE(page_->WaitFor("document.getElementById('choice-more').hidden",
                             std::chrono::seconds(5)));
  EXPECT_EQ(FocusAfter(), "") << Focused(*page_);
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-hub-hangs-question"));

  // The next: an answer on its way again, and the × this time.
  ASSERT_TRUE(Ok(page_->Press("Enter")));
  ASSERT_TRUE(page_->WaitFor(busy_option));
  ASSERT_TRUE(Ok(page_->Click("#close")));
  EXPECT_TRUE(page_->WaitFor(
      "document.getElementById('choice').hidden && drawerState.open === false",
      std::chrono::seconds(5)))
      << "the × left the sheet up: " << page_->Text("#choice");
  EXPECT_EQ(page_->Eval("document.querySelectorAll('[inert]').length")
                .value_or(js::Value()),
            js::Value(0));

  // Opened again: "Every pick" asked of the hung hub stops being busy once
  // its time has passed, saying so, the focus still on it.
  // (A click within 0.3 s of the drawer closing leaves it closed.)
  const auto drawer_shown = [&] {
    bool shown = false;
    for (const js::Object& e : app_->All("panel")) {
      if (js::Str(e.Get("name")) == "drawer") {
        shown = e.Get("visible") == js::Value(true);
      }
    }
    return shown;
  };
  ASSERT_TRUE(testkit::WaitUntil([&] {
    if (drawer_shown()) return true;
    app_->Send(R"({"type":"statusClick"})");
    return testkit::WaitUntil(drawer_shown, std::chrono::seconds(3));
  }));
  ASSERT_TRUE(page_->WaitFor("drawerState.open === true"));
  const std::string row = "#sessions [data-key=\"" + shop_->session + "\"]";
  const std::string every = row + " button[aria-pressed]";
  ASSERT_TRUE(Ok(page_->Eval("document.querySelector(" +
                             js::QuoteString(every) + ").focus()")));
  ASSERT_TRUE(Ok(page_->Press("Enter")));
  ASSERT_TRUE(page_->WaitFor("document.querySelector(" +
                             js::QuoteString(every) +
                             ").getAttribute('aria-busy') === 'true'"));
  ASSERT_TRUE(page_->WaitForText("Kestrine’s hub isn’t running", row + " .err",
                                 std::chrono::seconds(45)))
      << page_->Text(row);
  EXPECT_TRUE(page_->WaitFor("!document.getElementById('hub-banner').hidden"));
  EXPECT_EQ(FocusAfter(every), "") << Focused(*page_);
  ASSERT_NO_FATAL_FAILURE(Shots("drawer-hub-hangs"));

  // The hub goes on: it answers, and runs again for the drawer.
  hub_->Signal(SIGCONT);
  EXPECT_TRUE(
      page_->WaitFor("drawerState.hubUp === true && "
                     "document.getElementById('hub-banner').hidden"))
      << page_->Text();
  EXPECT_TRUE(page_->WaitFor("document.querySelector(" +
                             js::QuoteString(row + " .err") +
                             ").textContent === ''"));
  cart->thread.join();
  checkout->thread.join();
}

}  // namespace
}  // namespace kst::mac
