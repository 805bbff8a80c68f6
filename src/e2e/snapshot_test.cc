// Black-box tests of kst snapshot: the real program asking a real hub,
// whose fake browser took a pick and its snapshot.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/subprocess.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "testkit/line_client.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

namespace fs = std::filesystem;
using testkit::LineClient;

TEST(SnapshotE2E, APicksSnapshotAsAFileAsTextAndAfresh) {
  testkit::TempDir home, work;
  fs::create_directories(work.Sub("app"));
  HubProcess hub(home.path());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  Subprocess agent = FakeAgent(work.Sub("app"), 600);
  const std::string pid = std::to_string(agent.pid());
  const std::string session = "s_" + pid;
  auto kst = [&](std::vector<std::string> args) {
    testkit::KstOptions options;
    options.home = home.path();
    options.dir = work.path();
    options.env = {{"KESTRINE_SESSION_PID", pid}};
    args.insert(args.begin(), "snapshot");
    return testkit::RunKst(std::move(args), options);
  };

  auto browser = hub.Connect();
  ASSERT_NE(browser, nullptr);
  Ask(*browser, R"({"id":1,"op":"hello","role":"browser"})");
  Ask(*browser,
      R"({"id":2,"op":"tabs_update","tabs":[{"tabId":12,"url":"http://localhost:3000/","title":"Home","session":")" +
          session + R"("}]})");
  // The snapshot the hub takes of every pick, and keeps.
  const std::string stored_html =
      "<html><body><button id=save>Save changes</button></body></html>";
  const js::Value picked = AskAnswering(
      *browser,
      R"({"id":3,"op":"pick","session":")" + session +
          R"(","tabId":12,"data":{"tag":"button","name":"Save","selector":"#save","url":"http://localhost:3000/"},"png":")" +
          std::string(kPngBase64) + R"("})",
      "snapshot",
      js::Stringify(js::NewObject(
          "html", stored_html, "meta",
          js::NewObject("capturedAt", 1700000000000.0, "dropped",
                        js::Array{js::Value("a.png"), js::Value("b.woff")}))));
  ASSERT_EQ(js::Get(picked, "result", "id"), js::Value("kst_1"));
  // Kept before kst asks: a hub slow to keep it would ask the browser
  // again, which this browser does not expect.
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return fs::exists(home.Sub("snapshots/picks/kst_1.html")); },
      std::chrono::seconds(60)));

  ProcessResult r = kst({"1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, home.Sub("snapshots/kst_1.html") + "\n");
  EXPECT_EQ(r.err,
            "kst: reusing the stored snapshot of kst_1 (captured "
            "1700000000000)\n"
            "kst: 2 resource(s) not inlined (see \"dropped\" in the file's "
            "#kestrine-snapshot JSON)\n");
  EXPECT_EQ(ReadFile(home.Sub("snapshots/kst_1.html")).value_or(""),
            stored_html);

  // The text form, exactly as the hub gives it.
  auto agent_side = hub.Connect();
  const js::Value text =
      Ask(*agent_side, R"({"id":1,"op":"snapshot","pid":)" + pid +
                           R"(,"pick":"kst_1","text":true})");
  ASSERT_TRUE(js::Get(text, "html").IsString()) << js::Stringify(text);
  EXPECT_NE(js::Str(js::Get(text, "html")).find("Save changes"),
            std::string::npos);
  r = kst({"element #1", "--text"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, js::Str(js::Get(text, "html")));
  EXPECT_EQ(r.err, "");

  // Into folders that are not there yet.
  r = kst({"1", "-o", "out/deep/el.html"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, work.Sub("out/deep/el.html") + "\n");
  EXPECT_EQ(ReadFile(work.Sub("out/deep/el.html")).value_or(""), stored_html);

  // --motion captures again while the tab still shows the pick's page.
  auto fresh = std::async(std::launch::async, [&] {
    return kst({"1", "--motion", "-o", "moving.html"});
  });
  const js::Value cmd = Answer(
      *browser, "snapshot",
      R"({"html":"<button class=spin>Save changes</button>","meta":{"capturedAt":1700000009999}})");
  EXPECT_EQ(js::Get(cmd, "motion"), js::Value(true)) << js::Stringify(cmd);
  EXPECT_EQ(js::Get(cmd, "selector"), js::Value("#save"));
  r = fresh.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(work.Sub("moving.html")).value_or(""),
            "<button class=spin>Save changes</button>");

  // A selector in a tab: the hub names the snapshot.
  auto by_selector = std::async(std::launch::async, [&] {
    return kst({"--selector", ".card", "--tab", "12"});
  });
  const js::Value asked = Answer(
      *browser, "snapshot", R"({"html":"<div class=card></div>","meta":{}})");
  EXPECT_EQ(js::Get(asked, "selector"), js::Value(".card"));
  EXPECT_EQ(js::Get(asked, "tabId"), js::Value(12));
  r = by_selector.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string prefix = home.Sub("snapshots/snap_");
  ASSERT_TRUE(r.out.starts_with(prefix) && r.out.ends_with(".html\n")) << r.out;
  EXPECT_EQ(ReadFile(r.out.substr(0, r.out.size() - 1)).value_or(""),
            "<div class=card></div>");

  // Refusals of the hub write nothing.
  r = kst({"9"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kst: no pick kst_9 (the hub keeps the last 200)\n");
  EXPECT_FALSE(fs::exists(home.Sub("snapshots/kst_9.html")));
}

}  // namespace
}  // namespace kst::e2e
