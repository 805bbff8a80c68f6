// Black-box tests of a pick's files and background work: the real
// `kst hub` in a temporary home, a fake browser extension that answers the
// hub's snapshot commands, and this test process as the agent.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/base64.h"
#include "base/file.h"
#include "e2e/hub_process.h"
#include "format/kst_cmd.h"
#include "js/json.h"
#include "snaptext/fixture_test.h"
#include "snaptext/text_form.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The snapshot the fake browser sends: a real-looking page with a long
// list, enough for several parts of the text form.
std::string FixturePage() {
  std::string page = snaptext::testing::Page();
  std::string rows;
  for (int i = 0; i < 160; ++i) {
    rows += "<li class=\"row\">" + std::string(900, 'a' + i % 26) + "</li>\n";
  }
  page.replace(page.find("</main>"), 0,
               "<ul class=\"rows\">\n" + rows + "</ul>\n");
  return page;
}

// The first element of the array `v`; undefined when there is none.
js::Value First(const js::Value& v) {
  const js::Array& a = js::Arr(v);
  return a.empty() ? js::Value() : a[0];
}

class PickFilesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_unique<HubProcess>(home_.path());
    ASSERT_TRUE(hub_->WaitListening()) << hub_->Log();
    agent_ = hub_->Connect();
    Ask(*agent_, R"({"id":1,"op":"ensure","pid":)" + pid_ + "}");
    browser_ = hub_->Connect();
    Ask(*browser_,
        R"({"id":1,"op":"hello","role":"browser","tabs":[{"tabId":3,"session":")" +
            session_ +
            R"(","url":"https://shop.example/cart","active":true}]})");
  }

  // The browser picks the buy button in tab 3 for the agent; returns the
  // hub's snapshot command that follows.
  js::Value Pick() {
    browser_->Send(
        R"({"id":2,"op":"pick","session":")" + session_ +
        R"(","tabId":3,"data":{"tag":"button","name":"Buy","selector":"main .btn","url":"https://shop.example/cart"},"png":")" +
        std::string(kPngBase64) + R"("})");
    EXPECT_TRUE(
        js::Get(browser_->ReadUntil("replyTo", 2), "result", "id").IsString());
    return browser_->ReadUntil("type", "cmd");
  }
  void Answer(const js::Value& cmd, const std::string& answer) {
    browser_->Send(R"({"replyTo":")" + js::Str(js::Get(cmd, "cmdId")) + "\"," +
                   answer + "}");
  }
  // The agent's op take of `id`: the pick as the agent gets it.
  js::Value Take(const std::string& id) {
    js::Value taken = Ask(*agent_, R"({"id":3,"op":"take","pid":)" + pid_ +
                                       R"(,"ids":[")" + id + R"("]})");
    return First(js::Get(taken, "picks"));
  }

  testkit::TempDir home_;
  std::unique_ptr<HubProcess> hub_;
  const std::string pid_ = std::to_string(getpid());
  const std::string session_ = "s_" + pid_;
  std::unique_ptr<testkit::LineClient> agent_;
  std::unique_ptr<testkit::LineClient> browser_;
};

TEST_F(PickFilesE2E, AWebPickIsSnapshottedInTheBackground) {
  const std::string page = FixturePage();
  js::Value cmd = Pick();
  EXPECT_EQ(
      js::Stringify(cmd),
      R"({"type":"cmd","cmdId":")" + js::Str(js::Get(cmd, "cmdId")) +
          R"(","cmd":"snapshot","tabId":3,"selector":"main .btn","url":"https://shop.example/cart"})");
  Answer(cmd, R"("result":{"html":)" + js::Stringify(js::Value(page)) +
                  R"(,"meta":{"from":"fake"}})");

  const std::string file = home_.Sub("snapshots/picks/kst_1.html");
  ASSERT_TRUE(testkit::WaitUntil([&] { return ReadFile(file) == page; }))
      << hub_->Log();
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // "auto snapshot", the id, the size and the time it took.
  std::string kb;
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return RE2::PartialMatch(hub_->Log(),
                             R"(Z auto snapshot kst_1 (\d+) KB \d+ms\n)", &kb);
  })) << hub_->Log();
  EXPECT_EQ(kb, std::to_string((page.size() + 512) / 1024));
  EXPECT_EQ(js::Get(Take("kst_1"), "snapshot"), js::Value(true));

  // Part 2 of its text form, from the saved snapshot: no command.
  js::Value snap = Ask(*agent_, R"({"id":4,"op":"snapshot","pid":)" + pid_ +
                                    R"(,"pick":"kst_1","text":true,"part":2})");
  EXPECT_TRUE(
      browser_->ReadUntil("type", "cmd", milliseconds(200)).IsUndefined());
  testkit::ScopedEnv home("KESTRINE_HOME", home_.path());
  const snaptext::TextPart want = snaptext::Text(
      page, "kst_1", js::Value(2), snaptext::kTextBudget,
      [cmd = format::KstCmd()](int64_t n) {
        return cmd + " snapshot kst_1 --text --part " + std::to_string(n);
      },
      js::NewObject("from", "fake"));
  ASSERT_GE(want.parts, 3);
  EXPECT_EQ(js::Get(snap, "id"), js::Value("kst_1"));
  EXPECT_EQ(js::Get(snap, "part"), js::Value(2));
  EXPECT_EQ(js::Get(snap, "parts"), js::Value(static_cast<double>(want.parts)));
  EXPECT_EQ(js::Get(snap, "stored"), js::Value(true));
  EXPECT_EQ(js::Get(snap, "html"), js::Value(want.text));
  EXPECT_TRUE(js::Str(js::Get(snap, "html")).starts_with("<!--\nPart 2 of "));

  // The recent picks carry its thumbnail: a JPEG.
  js::Value recent = Ask(*browser_, R"({"id":5,"op":"recent_picks"})");
  const js::Value entry = First(js::Get(recent, "picks"));
  EXPECT_EQ(js::Get(entry, "id"), js::Value("kst_1"));
  const std::string thumb = js::Str(js::Get(entry, "thumb"));
  ASSERT_TRUE(thumb.starts_with("data:image/jpeg;base64,")) << thumb;
  std::optional<std::string> jpeg = DecodeBase64(thumb.substr(23));
  ASSERT_TRUE(jpeg);
  EXPECT_TRUE(jpeg->starts_with("\xFF\xD8\xFF"));
  EXPECT_FALSE(fs::exists(home_.Sub("shots/kst_1.thumb.jpg")));
}

TEST_F(PickFilesE2E, AFailedSnapshotLeavesSnapshotFalse) {
  // The browser fails.
  Answer(Pick(), R"("error":"tab 3 is gone")");
  // The browser answers, but the file cannot be written: a directory
  // stands where it goes.
  fs::create_directories(home_.Sub("snapshots/picks/kst_2.html/x"));
  Answer(Pick(), R"("result":{"html":"<b>Buy</b>","meta":{}})");

  ASSERT_TRUE(testkit::WaitUntil([&] {
    return CountLogLines(hub_->Log(),
                         "auto snapshot failed kst_1 tab 3 is gone") == 1 &&
           hub_->Log().find("auto snapshot failed kst_2 ") != std::string::npos;
  })) << hub_->Log();
  EXPECT_EQ(js::Get(Take("kst_1"), "snapshot"), js::Value(false));
  EXPECT_EQ(js::Get(Take("kst_2"), "snapshot"), js::Value(false));
  // So the op takes a fresh snapshot rather than promise a file.
  agent_->Send(R"({"id":6,"op":"snapshot","pid":)" + pid_ +
               R"(,"pick":"kst_2"})");
  js::Value cmd = browser_->ReadUntil("type", "cmd");
  EXPECT_EQ(js::Get(cmd, "cmd"), js::Value("snapshot"));
  Answer(cmd, R"("result":{"html":"<b>Buy!</b>","meta":{}})");
  js::Value reply = agent_->ReadUntil("replyTo", 6);
  EXPECT_EQ(js::Get(reply, "result", "html"), js::Value("<b>Buy!</b>"));
  EXPECT_EQ(js::Get(reply, "result", "stored"), js::Value(false));
}

TEST_F(PickFilesE2E, TakeWaitsForBackgroundWorkOnlyUpToItsLimit) {
  const js::Value cmd = Pick();  // never answered
  const auto asked = std::chrono::steady_clock::now();
  const js::Value pick = Take("kst_1");
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(js::Get(pick, "snapshot"), js::Value("pending"));
  EXPECT_GE(waited, milliseconds(1900));
  // Far below the browser's 90 s.
  EXPECT_LT(waited, milliseconds(10000));
  Answer(cmd, R"("error":"late")");
}

}  // namespace
}  // namespace kst::e2e
