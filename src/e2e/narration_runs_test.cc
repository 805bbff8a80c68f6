// Black-box tests of narration runs: the real `kst hub` with a
// speech-to-text server on 127.0.0.1 standing in for xAI, narrated picks,
// and the narration delivered to a session that `kst watch` follows or to
// the clipboard,
// kept for a retry, or cancelled.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/base64.h"
#include "base/file.h"
#include "e2e/hub_process.h"
#include "e2e/watch_process.h"
#include "js/json.h"
#include "narrate/test_speech.h"
#include "testkit/http_server.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

namespace fs = std::filesystem;
using testkit::HttpReply;

// Recording started at this moment; the picks are made 0.35 s and 0.9 s
// into it, between "make" and "this" and between "this" and "bigger".
constexpr double kStartedAt = 1700000000000;

// `at_ms` counts from `kStartedAt`, so 350 puts 1700000000350 in "at". The sum goes through
// js::Stringify because std::to_string on a double would add six decimals.
std::string NarratedPick(int id, double at_ms) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"op":"pick","narrate":true,"at":)" +
         js::Stringify(js::Value(kStartedAt + at_ms)) +
         R"(,"tabId":3,"data":{"tag":"button","name":"Save","url":"http://localhost:3000/"},"png":")" +
         std::string(kPngBase64) + "\"}";
}

// Runs a hub against a fixed transcript. SetUp leaves the hub unstarted because each test first
// chooses, through Start, whether it has a speech key; until then `hub_` is null.
class NarrationRunsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Word times are seconds from the start of the recording. The gaps decide where the markers
    // go: 0.35 falls between 0.3 and 0.4, and 0.9 between 0.6 and 1.0, which gives "make [element
    // #1] this [element #2] bigger".
    stt_.Route("POST", "/v1/stt",
               HttpReply::Json(200, *js::Parse(R"({"text":"make this bigger",
                 "words":[{"text":"make","start":0.1,"end":0.3},
                          {"text":"this","start":0.4,"end":0.6},
                          {"text":"bigger","start":1.0,"end":1.3}]})")));
  }
  void Start(bool own_key) {
    // TOGETHER_API_KEY is nullopt in both modes, so XAI_API_KEY is the only setting that `own_key`
    // changes.
    hub_ = std::make_unique<HubProcess>(
        home_.path(),
        std::vector<std::pair<std::string, std::optional<std::string>>>{
            {"KESTRINE_XAI_STT_URL", stt_.url() + "/v1/stt"},
            {"XAI_API_KEY",
             own_key ? std::optional<std::string>("xai-test") : std::nullopt},
            {"TOGETHER_API_KEY", std::nullopt},
            {"KESTRINE_ACCOUNTS_URL", "http://127.0.0.1:9"}});
    ASSERT_TRUE(hub_->WaitListening()) << hub_->Log();
  }
  // Uses the same `kStartedAt` as the picks, so both share one clock: a pick at 1700000000350 lies
  // 350 ms into the audio. The request id is fixed at 9, which is why the full reply compared
  // below has "replyTo":9.
  std::string Stop(const std::string& id) const {
    return R"({"id":9,"op":"narrate_stop","narration":")" + id +
           R"(","mime":"audio/wav","startedAt":)" +
           js::Stringify(js::Value(kStartedAt)) + R"(,"audio":")" +
           EncodeBase64(speech_) + "\"}";
  }
  // Starts a run and makes two narrated picks; the run id.
  // The picks are kst_<first> and the next.
  std::string RunWithTwoPicks(testkit::LineClient& desktop,
                              testkit::LineClient& picker, int first = 1) {
    // The run has to exist before the picks, which carry only "narrate":true and no run id.
    // AskReply returns with the hub's answer, so the order holds across the two connections.
    const js::Value started = AskReply(
        desktop,
        R"({"id":1,"op":"narrate_start","front":{"bundleId":"com.example.editor"}})");
    const std::string id = js::Str(js::Get(started, "result", "id"));
    // Pick numbers go on counting within one hub, even after picks are dropped, so a second run in
    // the same test passes `first` = 3. These checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_EQ(js::Get(AskReply(picker, NarratedPick(2, 350)), "result", "id"),
              js::Value("kst_" + std::to_string(first)));
    EXPECT_EQ(js::Get(AskReply(picker, NarratedPick(3, 900)), "result", "id"),
              js::Value("kst_" + std::to_string(first + 1)));
    return id;
  }

  testkit::HttpServer stt_;
  testkit::TempDir home_;
  // The server's transcript does not depend on these bytes; they matter where a kept recording is
  // compared with what was sent.
  const std::string speech_ = narrate::Speech("make this bigger");
  // Declared last so that it is destroyed first, while the speech server and the home folder still
  // exist.
  std::unique_ptr<HubProcess> hub_;
};

TEST_F(NarrationRunsE2E, ANarrationReachesTheWatchedSession) {
  Start(true);
  // This test stands for the agent process.
  const std::string pid = std::to_string(getpid());
  // Session ids are "s_" and the agent's pid: pid 4242 gives "s_4242".
  const std::string session = "s_" + pid;
  auto agent = hub_->Connect();
  const js::Value ensured =
      AskReply(*agent, R"({"id":1,"op":"ensure","pid":)" + pid + "}");
  const js::Value label = js::Get(ensured, "result", "label");
  // The agent follows its session with `kst watch`.
  Watch watch = StartWatch(home_.path(), pid);
  // Reading this first line before the narration starts makes sure the watch is already following
  // the session.
  EXPECT_EQ(js::Get(watch.Next(), "type"), js::Value("session"))
      << (watch.lines.empty() ? "" : watch.lines.back());
  auto desktop = hub_->Connect();
  AskReply(*desktop, R"({"id":0,"op":"hello","role":"desktop"})");
  // A second desktop connection that sends no narrate request, so the "narrating" events it reads
  // are announcements and not answers to its own calls.
  auto listener = hub_->Connect();
  AskReply(*listener, R"({"id":0,"op":"hello","role":"desktop"})");
  auto picker = hub_->Connect();

  const std::string id = RunWithTwoPicks(*desktop, *picker);
  EXPECT_EQ(id, "nr1");
  EXPECT_EQ(js::Stringify(listener->ReadUntil("type", "narrating")),
            R"({"type":"narrating","id":"nr1","on":true})");

  const js::Value reply = AskReply(*desktop, Stop(id));
  // Compares the whole reply, key order included. The label is taken from the ensure reply instead
  // of being written out here.
  EXPECT_EQ(
      js::Stringify(reply),
      R"({"replyTo":9,"result":{"text":"make [element #1] this [element #2] bigger","session":")" +
          session + R"(","label":)" + js::Stringify(label) +
          R"(,"picks":["kst_1","kst_2"],"apps":[]}})")
      << hub_->Log();
  EXPECT_EQ(js::Stringify(listener->ReadUntil("type", "narrating")),
            R"({"type":"narrating","id":"nr1","on":false})");
  js::Value pushed;
  // Skips other lines the watch prints before the narration. A value that is not an object also
  // ends the loop, and the checks below then fail.
  do {
    pushed = watch.Next();
  } while (pushed.IsObject() &&
           js::Get(pushed, "type") != js::Value("narration"));
  EXPECT_EQ(js::Get(pushed, "session"), js::Value(session));
  EXPECT_EQ(js::Get(pushed, "text"),
            js::Value("make [element #1] this [element #2] bigger"));
  // Fatal, because the next check indexes the second element.
  ASSERT_EQ(js::Arr(js::Get(pushed, "picks")).size(), 2u);
  EXPECT_EQ(js::Get(js::Arr(js::Get(pushed, "picks"))[1], "id"),
            js::Value("kst_2"));
  // The picks now belong to the session and to the narration.
  const js::Value taken = AskReply(*agent, R"({"id":5,"op":"recent_picks"})");
  // Searches the serialized reply, so "id" must directly follow "kind" in the same object.
  EXPECT_NE(js::Stringify(taken).find(R"("kind":"narration","id":"nr1")"),
            std::string::npos)
      << js::Stringify(taken);
  EXPECT_TRUE(hub_->WaitLogLine("narrate nr1 started")) << hub_->Log();
}

// Follows one recording through a failed stop, a failed retry, a delivery and a retry that comes
// too late.
TEST_F(NarrationRunsE2E, WithoutKeysTheRecordingWaitsForARetry) {
  Start(false);
  auto desktop = hub_->Connect();
  AskReply(*desktop, R"({"id":0,"op":"hello","role":"desktop"})");
  auto picker = hub_->Connect();
  const std::string id = RunWithTwoPicks(*desktop, *picker);

  const js::Value failed = AskReply(*desktop, Stop(id));
  EXPECT_EQ(js::Get(failed, "code"), js::Value("narrate_signed_out"))
      << js::Stringify(failed);
  const js::Value& data = js::Get(failed, "data");
  EXPECT_EQ(js::Get(data, "kept"), js::Value(true)) << js::Stringify(failed);
  EXPECT_EQ(js::Get(data, "narration"), js::Value(id));
  const std::string file = js::Str(js::Get(data, "file"));
  ASSERT_TRUE(file.starts_with(home_.Sub("narrations/"))) << file;
  // The kept file must hold the decoded audio byte for byte, not the base64 that Stop sent.
  EXPECT_EQ(*ReadFile(file), speech_);
  ASSERT_TRUE(fs::exists(file + ".json"));

  // Still no key: the retry fails as the stop did and keeps the recording.
  const std::string retry =
      R"({"id":10,"op":"narrate_retry","narration":")" + id + "\"}";
  const js::Value again = AskReply(*desktop, retry);
  EXPECT_EQ(js::Get(again, "code"), js::Value("narrate_signed_out"));
  // The same path as before: a failed retry neither moves the recording nor makes a second copy.
  EXPECT_EQ(js::Get(again, "data", "file"), js::Value(file));

  // With a key the kept recording is delivered; no session: the clipboard.
  home_.Write("keys.json", R"({"xai":"xai-test"})");
  // The hub is not restarted after keys.json is written, so success shows that it picks up the new
  // key while running.
  const js::Value done = AskReply(*desktop, retry);
  EXPECT_EQ(js::Get(done, "result", "text"),
            js::Value("make [element #1] this [element #2] bigger"))
      << js::Stringify(done) << hub_->Log();
  EXPECT_EQ(js::Get(done, "result", "session"), js::Value("clipboard"));
  const std::string copied = js::Str(js::Get(done, "result", "copiedText"));
  // The copied text differs from "text": here each marker goes on with a parenthesis, where "text"
  // has the bare "[element #1]".
  EXPECT_NE(copied.find("make [element #1]("), std::string::npos) << copied;
  // Polls because the file may appear after the reply; `clip` is tested before it is dereferenced,
  // as the read can fail until then.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    Result<std::string> clip = ReadFile(home_.Sub("clipboard.txt"));
    return clip && *clip == copied;
  })) << copied;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file + ".json"));
  // Delivered once.
  const js::Value late = AskReply(*desktop, retry);
  EXPECT_EQ(js::Get(late, "code"), js::Value("no_narration"));
}

// Cancels a run in two states: still recording, and already stopped but kept after a failure.
TEST_F(NarrationRunsE2E, CancelDropsTheRunsPicksAndFiles) {
  Start(false);
  auto desktop = hub_->Connect();
  AskReply(*desktop, R"({"id":0,"op":"hello","role":"desktop"})");
  auto picker = hub_->Connect();

  // The current run.
  const std::string first = RunWithTwoPicks(*desktop, *picker);
  const std::string shot = home_.Sub("shots/kst_1.png");
  // Without this check, the later wait for the file to be gone would also pass if it had never
  // been written.
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_EQ(js::Get(AskReply(*desktop,
                             R"({"id":4,"op":"narrate_cancel","narration":")" +
                                 first + "\"}"),
                    "result"),
            js::Value(true));
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return !fs::exists(shot) && !fs::exists(home_.Sub("shots/kst_2.png"));
  }));
  EXPECT_EQ(js::Stringify(
                js::Get(AskReply(*desktop, R"({"id":5,"op":"recent_picks"})"),
                        "result", "picks")),
            "[]");
  // A cancelled run cannot be stopped afterwards, even with its correct id.
  EXPECT_EQ(js::Get(AskReply(*desktop, Stop(first)), "error"),
            js::Value("no narration in progress"));
  EXPECT_TRUE(
      hub_->WaitLogLine("narrate " + first + " cancelled 2 pick(s) dropped"))
      << hub_->Log();

  // A kept narration: its recording goes too.
  const std::string second = RunWithTwoPicks(*desktop, *picker, 3);
  // The hub has no key, so this stop fails and its error data names the kept recording.
  const std::string file =
      js::Str(js::Get(AskReply(*desktop, Stop(second)), "data", "file"));
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(js::Get(AskReply(*desktop,
                             R"({"id":6,"op":"narrate_cancel","narration":")" +
                                 second + "\"}"),
                    "result"),
            js::Value(true));
  // Checked at once, unlike the screenshots, which are polled for: the recording and its .json
  // must be gone by the time the cancel is answered.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file + ".json"));
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return !fs::exists(home_.Sub("shots/kst_3.png")); }));
  // Cancelling also forgets the kept narration, so a retry gets the same code as one already
  // delivered.
  EXPECT_EQ(js::Get(AskReply(*desktop,
                             R"({"id":7,"op":"narrate_retry","narration":")" +
                                 second + "\"}"),
                    "code"),
            js::Value("no_narration"));
}

}  // namespace
}  // namespace kst::e2e
