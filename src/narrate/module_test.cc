/*
 * Drives the exports of narrate.js through the bridge registry, as JSON argument texts in and JSON
 * text out, so that decoding, the work itself and encoding are checked together. The two
 * synchronous exports need only their arguments. The transcription test also sets up a temporary
 * home, a local HTTP server and the environment, and moves step by step from no key to a working
 * key and then to a refused one.
 */
#include "narrate/module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "bridge/registry.h"
#include "js/json.h"
#include "testkit/http_server.h"
#include "testkit/multipart.h"
#include "testkit/testkit.h"

namespace kst::narrate {
namespace {

// The export's answer as JSON, or "error: <text>".
std::string Call(const std::string& name,
                 const std::vector<std::string>& args) {
  // Runs before each call, so a test does not depend on another having registered the module;
  // registering again has to be harmless.
  RegisterModule();
  // Even the asynchronous transcribe is called straight through its fn, and its answer is at hand
  // when the call returns.
  auto r = bridge::Modules().at("narrate.js").at(name).fn(args);
  if (!r) return "error: " + r.error().message();
  return js::Stringify(*r);
}

TEST(NarrateModule, Exports) {
  RegisterModule();
  const bridge::Module& m = bridge::Modules().at("narrate.js");
  // The count catches an export that was added or dropped without a check of its async flag below.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_FALSE(m.at("timedWords").async);
  EXPECT_FALSE(m.at("mergeTranscript").async);
  EXPECT_TRUE(m.at("transcribe").async);
  for (const auto& [name, e] : m) EXPECT_EQ(e.kind, "fn") << name;
}

TEST(NarrateModule, MergesAndTimes) {
  // The capitals in the member names show that they are matched without regard to case. The word
  // "here" starts at 0.5, so a chip at 0.45 goes before it and one at 0.5 goes after it.
  const std::string look_here =
      R"({"Text":"look here","WORDS":[{"text":"look","start":0,"end":0.4},)"
      R"({"text":"here","start":0.5,"end":0.9}]})";
  // Where words have no times of their own, they share the span evenly: two words in a segment
  // from 1 to 2 get half a second each, so the second starts at 1.5. Chips that cannot be placed
  // by time go to the end in the order given.
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"mergeTranscript",
       {R"([{"chip":"[element #1]","offset":0.45}])", look_here},
       R"("look [element #1] here")"},
      {"mergeTranscript",
       {R"([{"Chip":"[element #1]","Offset":0.5}])", look_here},
       R"("look here [element #1]")"},
      {"mergeTranscript",
       {R"([{"chip":"[element #2]"},{"chip":"[element #1]","offset":-1}])",
        R"({"text":"make it blue"})"},
       R"("make it blue [element #2] [element #1]")"},
      {"mergeTranscript",
       {"null", R"({"text":"just words"})"},
       R"("just words")"},
      {"mergeTranscript",
       {"[]", R"({"segments":[{"text":"make it blue","start":1,"end":2.5}]})"},
       R"("make it blue")"},
      {"timedWords",
       {R"({"segments":[{"text":"make it","start":1,"end":2}],"id":null})"},
       R"([{"text":"make","start":1,"end":1.5},{"text":"it","start":1.5,"end":2}])"},
      {"timedWords",
       {R"({"text":"two words","duration":2})"},
       R"([{"text":"two","start":0,"end":1},{"text":"words","start":1,"end":2}])"},
      {"timedWords",
       {R"({"words":[{"text":"a","start":1}]})"},
       R"([{"text":"a","start":1,"end":0}])"},
      {"timedWords", {"{}"}, "[]"},
      // The transcript is needed; a wrong shape is the bridge's error.
      {"timedWords",
       {},
       "error: a transcript is needed (an object with text, words, segments "
       "and duration)"},
      {"timedWords",
       {"null"},
       "error: a transcript is needed (an object with text, words, segments "
       "and duration)"},
      {"mergeTranscript",
       {"[]"},
       "error: a transcript is needed (an object with text, words, segments "
       "and duration)"},
      {"timedWords",
       {R"({"duration":"long"})"},
       "error: argument 1: duration: cannot unmarshal string into double"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.name, c.args), c.want) << c.name << " " << c.args.size();
  }
}

TEST(NarrateModule, Transcribes) {
  testkit::TempDir home;
  testkit::HttpServer xai;
  testkit::ScopedEnv home_env("KESTRINE_HOME", home.path());
  testkit::ScopedEnv url("KESTRINE_XAI_STT_URL", xai.url() + "/v1/stt");
  // The tester's own key must not leak in, or the signed-out answers below would turn into
  // requests.
  testkit::ScopedEnv key("XAI_API_KEY", std::nullopt);
  // An address that refuses connections keeps the account path off the network and gives the last
  // check its ECONNREFUSED.
  testkit::ScopedEnv accounts("KESTRINE_ACCOUNTS_URL", testkit::RefusingUrl());

  // No key: signed out, whatever the options.
  EXPECT_EQ(Call("transcribe", {R"("AAAA")", R"("")", "null"}),
            "error: Sign in to narrate (kestrine → Settings → Account), or "
            "put your own xAI key in ~/.kestrine/keys.json");
  // Leaving out the type and the options gives the same answer as an empty type and null.
  EXPECT_EQ(Call("transcribe", {R"("AAAA")"}),
            "error: Sign in to narrate (kestrine → Settings → Account), or "
            "put your own xAI key in ~/.kestrine/keys.json");

  home.Write("keys.json", R"({"xai":"k"})");
  // The first word comes under "word" instead of "text" and has no end; the reply below must still
  // name it "text" and give its end as null.
  xai.Route("POST", "/v1/stt",
            testkit::HttpReply::Json(
                200, *js::Parse(R"({"text":"hi there","duration":1,
                  "words":[{"word":"hi","start":0.1},{"text":"there",
                  "start":0.5,"end":0.9}],
                  "segments":[{"text":"hi there","start":0.1,"end":0.9}]})")));
  // Damaged base64: what decoded before the fault is sent.
  const std::string audio = "RIFF....WAVEfmt ";
  // The part after "!!" is valid base64 by itself, but it must not reach the service: only the 16
  // bytes before the fault may.
  const std::string damaged = EncodeBase64(audio) + "!!" + EncodeBase64("x");
  EXPECT_EQ(Call("transcribe", {js::Stringify(damaged), R"("audio/ogg")",
                                R"({"accountkey":"","practice":true})"}),
            R"({"segments":[{"text":"hi there","start":0.1,"end":0.9}],)"
            R"("source":"own","text":"hi there","words":[)"
            R"({"text":"hi","start":0.1,"end":null},)"
            R"({"text":"there","start":0.5,"end":0.9}]})");
  // The last request is the one just made, and the audio is expected as the last part of its form.
  auto parts = testkit::ParseForm(xai.Requests().back());
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->back().data, audio);
  EXPECT_EQ(parts->back().filename, "narration");
  EXPECT_EQ(parts->back().Header("Content-Type"), "audio/ogg");

  // A failure is the bridge's error, its text the user's message.
  xai.Route("POST", "/v1/stt", testkit::HttpReply::Error(401, "", ""));
  // Without an account key there is nothing else to try, so the refusal itself is the answer.
  EXPECT_EQ(Call("transcribe", {R"("AAAA")", R"("")", "null"}),
            "error: xAI refused the key (check it in ~/.kestrine/keys.json)");
  // With the caller's account key the server is asked next.
  EXPECT_EQ(
      Call("transcribe", {R"("AAAA")", R"("")", R"({"AccountKey":"acct"})"}),
      "error: Couldn't reach kestrine to transcribe (ECONNREFUSED).");
}

}  // namespace
}  // namespace kst::narrate
