// Black-box tests of narration: the real `kst __bridge` placing chips and
// transcribing against a speech-to-text server on 127.0.0.1 through
// narrate.js, and the real `kst hub` pruning kept recordings as it starts.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "e2e/bridge_line.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "narrate/test_speech.h"
#include "testkit/http_server.h"
#include "testkit/multipart.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

using testkit::HttpReply;

// For literals in the tests: text that isn't JSON fails here instead of showing up later as an odd
// mismatch.
js::Value J(std::string_view text) { return js::Parse(text).value(); }

// One bridge process gets all the calls on its stdin, and its whole output is compared as one
// string, so the order of the replies and of their keys counts too.
TEST(NarrateE2E, PlacesChipsByTime) {
  // A chip goes after the words that have started by its offset. At 0.45 just "look" has, so it
  // lands before "here"; at 0.5 "here" is starting, so it lands after it.
  const js::Value look_here = J(R"({"text":"look here","words":[
      {"text":"look","start":0,"end":0.4},{"text":"here","start":0.5,"end":0.9}]})");
  // There is no text here, so the sentence is built from the words. The full stop is a word of no
  // length and joins without a space, even when a chip at 0.95 comes between it and "bigger".
  const js::Value bigger = J(R"({"words":[{"text":"Make","start":0,"end":0.2},
      {"text":"it","start":0.3,"end":0.4},{"text":"bigger","start":0.5,"end":0.9},
      {"text":".","start":1.0,"end":1.0}]})");
  // The offset is in seconds on the clock of the words. It may be negative, for a pick made before
  // the recording began, and such a chip goes in front of the text.
  const auto chip = [](int n, double offset) {
    return js::NewObject("chip", "[element #" + std::to_string(n) + "]",
                         "offset", offset);
  };
  struct Case {
    std::string call;
    js::Array args;
    std::string want;  // the reply's value as JSON
  };
  // Without word times, a segment is shared out evenly: 1 to 2.5 over three words gives 0.5 each,
  // so a chip at 1.6 follows "it", which starts at 1.5. With a duration of 0 there is nothing to
  // place by, and the chips go at the end in the order given, not by offset.
  const std::vector<Case> cases = {
      {"mergeTranscript",
       {js::Array{chip(1, 0.45)}, look_here},
       R"("look [element #1] here")"},
      {"mergeTranscript",
       {js::Array{chip(1, 0.5)}, look_here},
       R"("look here [element #1]")"},
      {"mergeTranscript",
       {js::Array{chip(1, -2)}, look_here},
       R"("[element #1] look here")"},
      {"mergeTranscript",
       {js::Array{chip(2, 0.95)}, bigger},
       R"("Make it bigger [element #2].")"},
      {"mergeTranscript",
       {js::Array{chip(2, 1.0)}, bigger},
       R"("Make it bigger. [element #2]")"},
      {"mergeTranscript",
       {js::Array{chip(2, 0.1), chip(1, 0)},
        J(R"({"text":"make it blue","duration":0})")},
       R"("make it blue [element #2] [element #1]")"},
      {"mergeTranscript",
       {js::Array{chip(1, 1.6)},
        J(R"({"segments":[{"text":"make it blue","start":1,"end":2.5}]})")},
       R"("make it [element #1] blue")"},
      {"timedWords",
       {J(R"({"segments":[{"text":"make it blue","start":1,"end":2.5}]})")},
       R"([{"text":"make","start":1,"end":1.5},)"
       R"({"text":"it","start":1.5,"end":2},)"
       R"({"text":"blue","start":2,"end":2.5}])"},
  };
  std::string input;
  for (size_t i = 0; i < cases.size(); ++i) {
    input += BridgeLine(static_cast<int>(i + 1), "narrate.js." + cases[i].call,
                        cases[i].args);
  }
  // A call that fails gets an error reply under its own id, and the bridge still exits with 0.
  input += BridgeLine(99, "narrate.js.timedWords", {js::null});
  testkit::KstOptions options;
  options.input = input;
  const ProcessResult r = testkit::RunKst({"__bridge"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string want;
  for (size_t i = 0; i < cases.size(); ++i) {
    want += R"({"id":)" + std::to_string(i + 1) + R"(,"value":)" +
            cases[i].want + "}\n";
  }
  // The x delimiter is needed because the message ends in a parenthesis and a quote, which would
  // close a plain raw string.
  want += R"({"error":"a transcript is needed (an object with text, words, )"
          R"x(segments and duration)","id":99})x"
          "\n";
  EXPECT_EQ(r.out, want);
}

// The settings travel with each call, not with the process, so one bridge serves four homes here
// and must not carry a key from one to the next.
TEST(NarrateE2E, TranscribesWithTheCallersSettings) {
  testkit::HttpServer stt;
  // The key in each home decides how the service answers.
  stt.Route("POST", "/v1/stt", [](const testkit::HttpRequest& req) {
    const std::string key = req.Header("Authorization");
    if (key == "Bearer refused") return HttpReply::Error(401, "", "no");
    if (key == "Bearer busy") return HttpReply::Error(503, "", "busy");
    return HttpReply::Json(200, J(R"({"text":"make the button bigger",
        "words":[{"text":"make","start":0.2},
                 {"text":"bigger","start":0.9,"end":1.3}],
        "duration":1.4})"));
  });
  testkit::TempDir homes;
  homes.Write("ok/keys.json", R"({"xai":"good"})");
  homes.Write("refused/keys.json", R"({"xai":"refused"})");
  homes.Write("busy/keys.json", R"({"xai":"busy"})");
  // The home picks the keys.json that is read. The accounts address refuses connections, so a home
  // without a key can't be served by an account. "none" is never written, so it has no keys at
  // all.
  const auto env = [&](const std::string& home) {
    return js::NewObject("KESTRINE_HOME", homes.Sub(home),
                         "KESTRINE_XAI_STT_URL", stt.url() + "/v1/stt",
                         "KESTRINE_ACCOUNTS_URL", testkit::RefusingUrl());
  };
  const std::string speech = narrate::Speech("make the button bigger");
  const js::Value audio = EncodeBase64(speech);
  // An empty type is allowed: the first call gives none, and its audio still arrives as audio/wav.
  std::string input =
      BridgeLine(1, "narrate.js.transcribe", {audio, "", js::null}, env("ok")) +
      BridgeLine(2, "narrate.js.transcribe", {audio, "audio/wav", js::null},
                 env("refused")) +
      BridgeLine(3, "narrate.js.transcribe", {audio, "", js::null},
                 env("busy")) +
      BridgeLine(4, "narrate.js.transcribe", {audio, "", js::null},
                 env("none")) +
      BridgeLine(5, "$module", {"narrate.js"});
  testkit::KstOptions options;
  options.input = input;
  // Unsets the variable for the bridge, since a key from the environment of whoever runs the test
  // could serve the home that must have none.
  options.env = {{"XAI_API_KEY", std::nullopt}};
  const ProcessResult r = testkit::RunKst({"__bridge"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<js::Value> replies;
  for (size_t at = 0; at < r.out.size();) {
    const size_t end = r.out.find('\n', at);
    replies.push_back(J(r.out.substr(at, end - at)));
    at = end + 1;
  }
  ASSERT_EQ(replies.size(), 5u) << r.out;
  // A word the service gave no end for comes back with a null end.
  EXPECT_EQ(js::Stringify(replies[0]),
            R"({"id":1,"value":{"segments":[],"source":"own",)"
            R"("text":"make the button bigger","words":[)"
            R"({"text":"make","start":0.2,"end":null},)"
            R"({"text":"bigger","start":0.9,"end":1.3}]}})");
  // A 401 becomes advice about the key, while the 503 is reported with its bare status.
  EXPECT_EQ(js::Stringify(replies[1]),
            R"({"error":"xAI refused the key (check it in )"
            R"x(~/.kestrine/keys.json)","id":2})x");
  EXPECT_EQ(js::Stringify(replies[2]),
            R"x({"error":"xAI transcription failed (HTTP 503)","id":3})x");
  EXPECT_EQ(js::Stringify(replies[3]),
            R"({"error":"Sign in to narrate (kestrine → Settings → Account), )"
            R"(or put your own xAI key in ~/.kestrine/keys.json","id":4})");
  // The module's description has to mark transcribe as async.
  EXPECT_TRUE(js::Get(replies[4], "value", "transcribe", "async").AsBool())
      << js::Stringify(replies[4]);

  // What the service received: the form, the audio whole.
  const auto requests = stt.Requests();
  // Four calls but three requests: the one without a key ends before anything is sent.
  ASSERT_EQ(requests.size(), 3u);
  const auto parts = testkit::ParseForm(requests[0]);
  ASSERT_TRUE(parts);
  std::vector<std::string> names;
  for (const auto& p : *parts) names.push_back(p.name);
  // The order of the fields is checked as well, with the file last, which is why back() below is
  // the audio.
  EXPECT_EQ(names, (std::vector<std::string>{"model", "format", "language",
                                             "keyterm", "file"}));
  EXPECT_EQ(parts->back().filename, "narration.wav");
  EXPECT_EQ(parts->back().Header("Content-Type"), "audio/wav");
  EXPECT_EQ(parts->back().data, speech);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer good");
}

TEST(NarrateE2E, AHubStartPrunesRecordingsOlderThanAWeek) {
  testkit::TempDir home;
  // The times are set after the write, which would itself make the file new. Both dates in the
  // names are over a week old, so the nr2 files survive only if age is taken from the file times.
  const auto kept = [&](std::string_view name, int days_old) {
    const std::string path = home.Write("narrations/" + std::string(name), "x");
    const time_t at = time(nullptr) - days_old * 24 * 60 * 60;
    const timeval times[2] = {{at, 0}, {at, 0}};
    EXPECT_EQ(utimes(path.c_str(), times), 0) << path;
    return path;
  };
  // Eight and six days lie a full day to either side of the week, so the seconds the test takes
  // can't tip a file over. The sidecars are aged like their recordings.
  const std::string old_wav = kept("2025-01-01T00-00-00-000Z-nr1.wav", 8);
  const std::string old_sidecar =
      kept("2025-01-01T00-00-00-000Z-nr1.wav.json", 8);
  const std::string fresh_wav = kept("2025-01-03T00-00-00-000Z-nr2.wav", 6);
  const std::string fresh_sidecar =
      kept("2025-01-03T00-00-00-000Z-nr2.wav.json", 6);
  // The files must be in place by now, because the pruning happens as the hub starts.
  HubProcess hub(home.path());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  namespace fs = std::filesystem;
  // Checked at once, without polling: the pruning has to be over by the time the hub listens.
  EXPECT_FALSE(fs::exists(old_wav));
  EXPECT_FALSE(fs::exists(old_sidecar));
  EXPECT_TRUE(fs::exists(fresh_wav));
  EXPECT_TRUE(fs::exists(fresh_sidecar));
}

}  // namespace
}  // namespace kst::e2e
