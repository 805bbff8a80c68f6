// Black-box tests of share links: the real `kst` and `kst hub`, signed in
// against the local accounts server, publishing on the local share server,
// with a fake browser extension that took a pick and answers the hub's
// snapshot commands.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "base/subprocess.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "testkit/accounts_server.h"
#include "testkit/line_client.h"
#include "testkit/share_server.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

namespace fs = std::filesystem;

// A page inlining `n` distinct PNG images.
std::string ImagesPage(int n) {
  // Each image is the 8-byte PNG signature followed by its own number, so no two are alike. A page
  // of 3 therefore makes 3 separate assets, which the tests count on when they compare upload
  // totals.
  std::string html = "<section class=hero><h1>Plans</h1>";
  for (int i = 0; i < n; ++i) {
    const std::string png =
        std::string("\x89PNG\r\n\x1a\n", 8) + "picture " + std::to_string(i);
    html += R"(<img src="data:image/png;base64,)" + EncodeBase64(png) + R"(">)";
  }
  return html + "</section>";
}

// Members are set up before SetUp runs, and the hub is among them. A test then plays the browser
// on browser_ while the real command runs against the same hub, so whatever the hub asks of the
// browser must be answered by the test, or the command waits.
class ShareE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Picks stay local: the only links are the ones the tests make.
    home_.Write("settings.json", R"({"local":true})");
    // The key is minted by the local accounts server, so the commands run in this home count as
    // signed in. A test that wants to be signed out passes another home to Kst.
    ASSERT_TRUE(WriteFileAtomic(home_.Sub("account-key"),
                                accounts_.MintKey({}) + "\n", 0600));
    ASSERT_TRUE(hub_.WaitListening()) << hub_.Log();
    browser_ = hub_.Connect();
    ASSERT_NE(browser_, nullptr);
    // The hello gives this connection the browser role; the hub's snapshot and shot commands then
    // arrive on it.
    Ask(*browser_, R"({"id":1,"op":"hello","role":"browser"})");
  }

  // The hub and the commands get the same addresses, so both stay on the local servers. It is also
  // called from the initializer of hub_, so it may use only members declared before that one.
  std::vector<std::pair<std::string, std::optional<std::string>>> Env() {
    return {{"KESTRINE_SHARE_URL", server_.url()},
            {"KESTRINE_ACCOUNTS_URL", accounts_.url()},
            {"KESTRINE_NO_COUNTS", "1"}};
  }
  // An empty `home` means the fixture's own, where the hub listens. Another home gives a command
  // neither that hub nor its account key.
  ProcessResult Kst(std::vector<std::string> args, std::string home = "") {
    testkit::KstOptions options;
    options.home = home.empty() ? home_.path() : home;
    options.dir = work_.path();
    options.env = Env();
    // Before Pick there is no agent, and the command runs without a session; after it, the command
    // runs as that agent's.
    if (agent_) options.env.emplace_back("KESTRINE_SESSION_PID", pid_);
    return testkit::RunKst(std::move(args), options);
  }
  // A pick of the button on the agent's page, its snapshot kept.
  void Pick() {
    fs::create_directories(work_.Sub("app"));
    // The process is kept in the fixture because the session is named after its pid and has to
    // last as long as the test does.
    agent_.emplace(FakeAgent(work_.Sub("app"), 600));
    pid_ = std::to_string(agent_->pid());
    const std::string session = "s_" + pid_;
    // Tab 12 is tied to the agent's session first, since the pick that follows names both.
    Ask(*browser_,
        R"({"id":2,"op":"tabs_update","tabs":[{"tabId":12,"url":"http://localhost:3000/","title":"Pricing","session":")" +
            session + R"("}]})");
    // The hub asks for a snapshot while it handles the pick, on the connection that is waiting for
    // the pick's reply. The HTML given here is what the hub keeps, and what a share without motion
    // publishes later.
    const js::Value picked = AskAnswering(
        *browser_,
        R"({"id":3,"op":"pick","session":")" + session +
            R"(","tabId":12,"data":{"tag":"section","name":"Plans","selector":"main > section.hero","url":"http://localhost:3000/","title":"Pricing"},"png":")" +
            std::string(kPngBase64) + R"("})",
        "snapshot", R"({"html":"<section>still</section>","meta":{}})");
    // The tests name this pick as 1 or kst_1, so it has to be the first one of this hub.
    ASSERT_EQ(js::Get(picked, "result", "id"), js::Value("kst_1"));
    // The reply does not show that the snapshot is on disk yet, so the file itself is waited for
    // before a test shares it.
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return fs::exists(home_.Sub("snapshots/picks/kst_1.html")); },
        std::chrono::seconds(60)));
  }
  // Runs kst share with `args` while the browser answers the fresh
  // snapshot (with `html`) and the screenshot the hub asks for.
  ProcessResult ShareWhileAnswering(std::vector<std::string> args,
                                    const std::string& html) {
    args.insert(args.begin(), "share");
    // The command does not end until the browser has answered, so it runs on a thread of its own
    // while this one plays the browser. `args` is captured by reference, which holds because the
    // result is collected before this function returns.
    auto run = std::async(std::launch::async, [&] { return Kst(args); });
    // The one dropped resource is what makes the command print its \"1 resource(s) not inlined\"
    // line. The snapshot must be answered before the screenshot, as the hub asks for them in that
    // order.
    const js::Value cmd =
        Answer(*browser_, "snapshot",
               js::Stringify(js::NewObject(
                   "html", html, "meta",
                   js::NewObject("dropped", js::Array{js::Value("x.woff")}))));
    // A share asks for motion unless --no-motion is given, and that is why a fresh snapshot is
    // taken.
    EXPECT_EQ(js::Get(cmd, "motion"), js::Value(true)) << js::Stringify(cmd);
    Answer(*browser_, "shot",
           R"({"png":")" + std::string(kPngBase64) + R"("})");
    return run.get();
  }
  // The hub writes its saves some time after a change, so the file is read again until the record
  // turns up. A file that is absent or does not parse counts as an empty list. If the wait runs
  // out, the value returned is not an object, which callers can check.
  js::Value SavedRecord(const std::string& id) {
    js::Value found;
    testkit::WaitUntil([&] {
      const js::Value saves =
          js::Parse(ReadFile(home_.Sub("saves.json")).value_or(""))
              .value_or(js::Value());
      for (const js::Value& r : js::Arr(saves)) {
        if (js::Get(r, "id") == js::Value(id)) found = r;
      }
      return found.IsObject();
    });
    return found;
  }

  // The order matters: the initializer of hub_ reads the addresses of both servers and the path of
  // home_, so these come first. Members go in reverse, so the hub ends while its servers and its
  // home still exist.
  testkit::AccountsServer accounts_;
  testkit::ShareServer server_;
  testkit::TempDir home_, work_;
  HubProcess hub_{home_.path(), Env()};
  std::unique_ptr<testkit::LineClient> browser_;
  std::optional<Subprocess> agent_;
  std::string pid_;
};

TEST_F(ShareE2E, SharingAPickPrintsTheLinksAndSavesIt) {
  Pick();
  const std::string html = ImagesPage(3);
  // A bare 1 stands for kst_1.
  ProcessResult r = ShareWhileAnswering({"1", "--expires", "30d"}, html);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto links = server_.Links();
  ASSERT_EQ(links.size(), 1u);
  // `links` is the test's own copy, so these names still mean the first link after the second
  // share has added another.
  const auto& [id, link] = *links.begin();
  const std::string expires = js::Str(js::Get(link.reply, "expiresAt"));
  EXPECT_EQ(r.err,
            "kst: 1 resource(s) not inlined (see \"dropped\" in the file's "
            "#kestrine-snapshot JSON)\n"
            "kst: 3 asset(s), 3 uploaded, 0 already on the server; expires " +
                expires + "\n");
  // Only the links go to standard output; the notes and totals checked above go to standard error,
  // so output can be piped on.
  EXPECT_EQ(r.out, "view:  " + server_.url() + "/s/" + id + "\nagent: " +
                       server_.url() + "/v1/snapshots/" + id + "\n");
  // What was published: the fresh snapshot's document with its images
  // moved out, the screenshot, the pick, its text, and the lifetime.
  EXPECT_EQ(link.body.Get("expiresIn"), js::Value("30d"));
  EXPECT_EQ(link.body.Get("png"), js::Value(std::string(kPngBase64)));
  EXPECT_EQ(js::Get(link.body.Get("pick"), "data", "name"), js::Value("Plans"));
  EXPECT_EQ(js::Str(link.body.Get("html")).find("data:image"),
            std::string::npos);
  EXPECT_FALSE(js::Arr(link.body.Get("text")).empty());
  EXPECT_EQ(server_.Assets().size(), 3u);

  // The hub keeps the link in its own form.
  const js::Value saved = SavedRecord(id);
  ASSERT_TRUE(saved.IsObject())
      << ReadFile(home_.Sub("saves.json")).value_or("");
  EXPECT_EQ(js::Get(saved, "via"), js::Value("cli"));
  EXPECT_EQ(js::Get(saved, "status"), js::Value("done"));
  EXPECT_EQ(js::Get(saved, "viewUrl"), js::Value(server_.url() + "/s/" + id));
  // The pick's selector was \"main > section.hero\"; the record keeps only its last step.
  EXPECT_EQ(js::Get(saved, "selector"), js::Value("section.hero"));
  EXPECT_EQ(js::Get(saved, "host"), js::Value("localhost:3000"));
  EXPECT_EQ(js::Get(saved, "title"), js::Value("Pricing"));
  EXPECT_EQ(js::Get(saved, "deleteToken"), js::Value(link.delete_token));
  // The server's reply gives the expiry as text, while the record holds it as a number.
  EXPECT_TRUE(js::Get(saved, "expiresAt").IsNumber());

  // Again as JSON, without motion: the images are on the server already,
  // and only the publish reply is printed.
  auto run = std::async(std::launch::async, [&] {
    return Kst({"share", "1", "--json", "--no-motion"});
  });
  // Only a screenshot is answered, as no snapshot is asked for without motion. The null says that
  // the browser could not take one, so the hub has to fall back on the pick's.
  Answer(*browser_, "shot", R"({"png":null})");
  r = run.get();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const js::Value printed = *js::Parse(r.out);
  // The reply is printed with an indent of two spaces and one newline at the end.
  EXPECT_EQ(js::Stringify(printed, "  ") + "\n", r.out);
  EXPECT_EQ(js::Stringify(js::Get(printed, "assets")),
            R"({"total":0,"uploaded":0,"inline":0})");
  // The stored snapshot served: it has no images, and the pick's own
  // screenshot file went with it.
  const std::string second = js::Str(js::Get(printed, "id"));
  EXPECT_EQ(server_.Links().at(second).body.Get("html"),
            js::Value("<section>still</section>"));
  EXPECT_TRUE(js::Truthy(server_.Links().at(second).body.Get("png")));
  // With no --expires the command sends no lifetime at all, rather than a default of its own.
  EXPECT_EQ(server_.Links().at(second).body.Get("expiresIn"), js::Value());
}

TEST_F(ShareE2E, ASelectorsElementIsSharedToo) {
  Pick();
  ProcessResult r = ShareWhileAnswering(
      {"--selector", ".hero", "--tab", "12", "--expires", "never"},
      "<div class=hero></div>");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Only the end is compared, because the line about the dropped resource comes before it.
  EXPECT_TRUE(r.err.ends_with(
      "kst: 0 asset(s), 0 uploaded, 0 already on the server; never expires\n"))
      << r.err;
  const auto links = server_.Links();
  ASSERT_EQ(links.size(), 1u);
  const auto& [id, link] = *links.begin();
  EXPECT_FALSE(link.body.Has("pick"));
  EXPECT_EQ(link.body.Get("expiresIn"), js::Value("never"));
  // Without a pick the record names the selector the command was given.
  const js::Value saved = SavedRecord(id);
  EXPECT_EQ(js::Get(saved, "selector"), js::Value(".hero"));
  EXPECT_EQ(js::Get(saved, "url"), js::Value(""));
  // A link that never expires is saved with an explicit null, not with the field left out.
  EXPECT_EQ(js::Get(saved, "expiresAt"), js::Value(js::null));
}

TEST_F(ShareE2E, RefusalsAndServerFailures) {
  // Signed out: the sign-in advice alone; no hub is started for it.
  testkit::TempDir elsewhere;
  ProcessResult r = Kst({"share", "1"}, elsewhere.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Sign in to share: run `kst login`, then kst share again.\n");
  EXPECT_FALSE(fs::exists(elsewhere.Sub("hub.sock")));

  // A lifetime outside the list: refused before the hub is asked.
  r = Kst({"share", "7", "--expires", "2d"});
  // There is no pick 7 either, so an error about the lifetime shows that it is checked before the
  // pick is looked up.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kst: --expires must be one of 1d, 7d, 30d, never\n");

  // The hub's own refusal comes through as it is.
  r = Kst({"share", "9"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kst: no pick kst_9 (the hub keeps the last 200)\n");

  // The share server turns the key down: the advice to sign in again.
  Pick();
  // The queued 401 takes the place of the server's usual answer to the publish. The browser is
  // still asked for both captures, so the refusal comes only at the last step.
  server_.http().Queue("POST", "/v1/snapshots",
                       testkit::HttpReply::Error(401, "invalid_key", "no"));
  r = ShareWhileAnswering({"kst_1"}, "<p>x</p>");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("kst: the share server didn't accept your key; sign in "
                       "again with `kst login`\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(server_.Links().empty());
}

TEST_F(ShareE2E, TheShareOpReportsItsProgressToTheBrowser) {
  // The extension's own share: five images to upload, four at a time.
  browser_->Send(
      R"({"id":7,"op":"share","tabId":3,"selector":".card","url":"http://localhost:3000/","data":{"tag":"div"},"png":")" +
      std::string(kPngBase64) + R"(","expiresIn":"1d"})");
  std::vector<std::string> steps;
  js::Value reply;
  // Commands, progress and the reply share one connection, so each line is told apart by its
  // fields and other pushes are passed over. The loop ends at the reply to request 7, or fails
  // when no line comes.
  while (!reply.IsObject()) {
    const js::Value line = browser_->ReadValue();
    ASSERT_FALSE(line.IsUndefined()) << hub_.Log();
    if (js::Get(line, "type") == js::Value("cmd")) {
      // The request brought its own screenshot, so a snapshot is the only command expected; a shot
      // would fail here.
      ASSERT_EQ(js::Get(line, "cmd"), js::Value("snapshot"));
      browser_->Send(js::Stringify(
          js::NewObject("replyTo", js::Get(line, "cmdId"), "result",
                        js::NewObject("html", ImagesPage(5)))));
    } else if (js::Get(line, "type") == js::Value("share_progress")) {
      EXPECT_EQ(js::Get(line, "reqId"), js::Value(7));
      steps.push_back(js::Str(js::Get(line, "progress")) + " " +
                      js::Str(js::Get(line, "text")));
    } else if (js::Get(line, "replyTo") == js::Value(7)) {
      reply = line;
    }
  }
  // Uploads cover 45 to 90 percent, shared evenly among the files: with 5 files each adds 9, so 2
  // done gives 45 + 18 = 63. The count rises by one at a time even though uploads overlap.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "12 capturing page…", "42 checking 5 files",
                       "45 uploading 0 of 5 files", "54 uploading 1 of 5 files",
                       "63 uploading 2 of 5 files", "72 uploading 3 of 5 files",
                       "81 uploading 4 of 5 files", "90 uploading 5 of 5 files",
                       "93 publishing…"}));
  const js::Value& result = js::Get(reply, "result");
  ASSERT_TRUE(result.IsObject()) << js::Stringify(reply);
  EXPECT_EQ(js::Stringify(js::Get(result, "assets")),
            R"({"total":5,"uploaded":5,"inline":0})");
  EXPECT_LE(server_.MostUploadsAtOnce(), 4);
  EXPECT_TRUE(js::Get(result, "expiresAt").IsString());
  const std::string view = js::Str(js::Get(result, "viewUrl"));
  EXPECT_EQ(server_.Links().begin()->second.body.Get("expiresIn"),
            js::Value("1d"));
  // The log line may come after the reply, so it is waited for.
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return hub_.Log().find(" share .card " + view + " snapshot ") !=
           std::string::npos;
  })) << hub_.Log();
  // The op itself records nothing.
  EXPECT_FALSE(fs::exists(home_.Sub("saves.json")));
}

TEST_F(ShareE2E, FetchReadsLinksBackInEachForm) {
  Pick();
  ProcessResult r = ShareWhileAnswering({"1", "--json"}, ImagesPage(1));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = js::Str(js::Get(*js::Parse(r.out), "id"));
  const std::string html = js::Str(server_.Links().at(id).body.Get("html"));
  // Fetching needs neither the hub nor an account: a home with neither.
  testkit::TempDir bare;
  // The environment still names the local share server, so a bare id is looked up there even from
  // the empty home.
  auto fetch = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "fetch");
    return Kst(std::move(args), bare.path());
  };

  // Spaces around the id are dropped.
  r = fetch({" " + id + " "});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("# Pricing\n")) << r.out;
  EXPECT_EQ(r.err, "");
  r = fetch({server_.url() + "/s/" + id, "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(js::Get(*js::Parse(r.out), "id"), js::Value(id));
  EXPECT_EQ(js::Stringify(*js::Parse(r.out), "  ") + "\n", r.out);
  // With both flags --html wins: the second round expects the bare document too, with no newline
  // added.
  for (auto flags : {std::vector<std::string>{"--html"},
                     std::vector<std::string>{"--html", "--json"}}) {
    flags.insert(flags.begin(), id);
    r = fetch(flags);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, html);
  }
  EXPECT_FALSE(fs::exists(bare.Sub("hub.sock")));

  // A link on another host is read from that host.
  testkit::ShareServer other;
  const std::string foreign = "w" + std::string(22, 'F');
  other.http().Route("GET", "/v1/snapshots/" + foreign,
                     testkit::HttpReply{.body = "# Elsewhere\n"});
  // The host in the link wins over --server, which names a server without this id.
  r = fetch({other.url() + "/e/" + foreign, "--server", server_.url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "# Elsewhere\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string unknown = "m" + std::string(22, '0');
  // The redirect is queued for one request, and only the first case asks for this id. The command
  // does not follow it to the other host but reports the server as out of reach.
  server_.http().Queue(
      "GET", "/v1/snapshots/" + id,
      testkit::HttpReply::Redirect(302, other.url() + "/s/" + id));
  const Case cases[] = {
      {{id}, "kst: can't reach " + server_.url() + " (TypeError)\n"},
      {{unknown}, "kst: share server: - error: not_found\n"},
      {{unknown, "--json"}, "kst: share server: no such link\n"},
      {{"hello"}, "kst: not a link: hello\n"},
      {{"https://example.com/pricing"},
       "kst: not an kestrine share link (…/s/<id>): "
       "https://example.com/pricing\n"},
      {{}, "kst: usage: kst fetch <link> [--json | --html] [--server <url>]\n"},
  };
  for (const Case& c : cases) {
    r = fetch(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(FetchE2E, AServerThatDoesNotAnswerIsGivenUpAfter20Seconds) {
  testkit::ShareServer server;
  const std::string id = "d" + std::string(22, 'a');
  server.http().Route("GET", "/v1/snapshots/" + id,
                      testkit::HttpReply{.delay = std::chrono::seconds(60)});
  testkit::KstOptions options;
  options.env = {{"KESTRINE_SHARE_URL", server.url()}};
  // The test's own limit has to be well above 20 seconds, or it would cut the command off before
  // the command gives up by itself.
  options.timeout = std::chrono::seconds(60);
  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = testkit::RunKst({"fetch", id}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kst: can't reach " + server.url() + " (TimeoutError)\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(FetchE2E, AHostsControlCharactersReachATerminalOnlyAsText) {
  testkit::ShareServer server;
  const std::string md = "d" + std::string(22, 'm');
  const std::string json = "d" + std::string(22, 'j');
  const std::string gone = "d" + std::string(22, 'g');
  // A window title with a bell, a screen clear, a C1 CSI in UTF-8 and a
  // carriage return that would print over the line.
  server.http().Route(
      "GET", "/v1/snapshots/" + md,
      testkit::HttpReply{.body = "# T\xc3\xa9\n\x1b]0;owned\x07\x1b[2J\xc2\x9b"
                                 "31mred\rfake\r\n"});
  server.http().Route(
      "GET", "/v1/snapshots/" + json,
      testkit::HttpReply{.body = R"({"html":"<p>\u001b[2J\u009b</p>"})"});
  server.http().Route(
      "GET", "/v1/snapshots/" + gone,
      testkit::HttpReply{.status = 404, .body = "- error: gone\x1b[2J"});

  struct Case {
    std::vector<std::string> args;
    // On a pipe: standard output, or the error on standard error.
    std::string piped, piped_err;
    // On a terminal, both together.
    std::string shown;
  };
  const Case cases[] = {
      {{md},
       "# T\xc3\xa9\n\x1b]0;owned\x07\x1b[2J\xc2\x9b"
       "31mred\rfake\r\n",
       "",
       "# "
       "T\xc3\xa9\n\\u001b]0;owned\\u0007\\u001b["
       "2J\\u009b31mred\\u000dfake\r\n"},
      {{json, "--html"},
       "<p>\x1b[2J\xc2\x9b</p>",
       "",
       "<p>\\u001b[2J\\u009b</p>"},
      // JSON writes the C1 control as an escape of its own, as it does
      // the C0 ones.
      {{json, "--json"},
       "{\n  \"html\": \"<p>\\u001b[2J\\u009b</p>\"\n}\n",
       "",
       "{\n  \"html\": \"<p>\\u001b[2J\\u009b</p>\"\n}\n"},
      {{gone},
       "",
       "kst: share server: - error: gone\x1b[2J\n",
       "kst: share server: - error: gone\\u001b[2J\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"fetch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testkit::KstOptions options;
    options.env = {{"KESTRINE_SHARE_URL", server.url()}};
    ProcessResult piped = testkit::RunKst(args, options);
    // A case that expects an error text also expects exit code 1; the rest expect 0.
    EXPECT_EQ(piped.exit_code, c.piped_err.empty() ? 0 : 1) << c.args[0];
    EXPECT_EQ(piped.out, c.piped) << c.args[0];
    EXPECT_EQ(piped.err, c.piped_err) << c.args[0];

    // The same command runs again with a terminal as its output. Both streams then arrive together
    // in `out`, so the error case is checked there as well.
    options.output_terminal = true;
    ProcessResult shown = testkit::RunKst(args, options);
    EXPECT_EQ(shown.exit_code, c.piped_err.empty() ? 0 : 1) << c.args[0];
    EXPECT_EQ(shown.out, c.shown) << c.args[0];
  }
}

}  // namespace
}  // namespace kst::e2e
