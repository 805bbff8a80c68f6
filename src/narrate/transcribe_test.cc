/*
 * Checks Transcribe against two local HTTP servers, one in the place of xAI and one of the
 * accounts server: what each is sent, how answers become transcripts, and which code, message and
 * data a failure carries. The fixture aims the environment at the servers and at a temporary home.
 * The retry is tested through TranscribePaused, which runs the call on a thread of its own and
 * fires the pause by hand, so nothing waits for it. The last test covers the time-out setting
 * alone.
 */
#include "narrate/transcribe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <optional>
#include <vector>

#include "base/coded.h"
#include "js/json.h"
#include "narrate/test_speech.h"
#include "task/after.h"
#include "task/mutex.h"
#include "task/test_after.h"
#include "testkit/http_server.h"
#include "testkit/multipart.h"
#include "testkit/testkit.h"

namespace kst::narrate {
namespace {

using std::chrono::milliseconds;
using testkit::HttpReply;
using testkit::HttpServer;

// The code of an error and its data as JSON ("" for none).
struct CodeData {
  std::string code;
  std::string data;
};
CodeData CodeAndData(const Error& e) {
  const Coded* d = CodeOf(e);
  // An error without a code gives two empty strings, which is what the not-JSON case of the own
  // key expects.
  if (d == nullptr) return {};
  return {d->code, d->data ? js::Stringify(*d->data) : ""};
}

// The connection closes with no reply and no system code behind it, so the own-key path says
// "fetch failed" and the server path "TypeError".
HttpReply Closed() {
  HttpReply r;
  r.fault = HttpReply::Fault::kClose;
  return r;
}

// The two services on 127.0.0.1, a home for keys.json, and the settings
// pointing at them.
class Transcription : public ::testing::Test {
 protected:
  void OwnKey(const std::string& key) {
    home_.Write("keys.json", js::Stringify(js::NewObject("xai", key)));
  }
  // A log callback that keeps the lines.
  LogLine Keep() {
    // The callback holds `this`, so it must not outlive the fixture. The lock is there because
    // Transcribe may run on another thread, as in TranscribePaused.
    return [this](const js::Array& values) {
      task::MutexLock lock(&mu_);
      lines_.push_back(js::Stringify(values));
    };
  }
  std::vector<std::string> Lines() {
    task::MutexLock lock(&mu_);
    return lines_;
  }

  // The home and the servers come first because the guards below read their path and URLs while
  // being built.
  testkit::TempDir home_;
  HttpServer xai_;
  HttpServer accounts_;
  testkit::ScopedEnv home_env_{"KESTRINE_HOME", home_.path()};
  testkit::ScopedEnv xai_env_{"KESTRINE_XAI_STT_URL", xai_.url() + "/v1/stt"};
  testkit::ScopedEnv accounts_env_{"KESTRINE_ACCOUNTS_URL", accounts_.url()};
  // This and the next are unset so that the environment the tests are run in can neither supply a
  // key nor change the time-out.
  testkit::ScopedEnv key_env_{"XAI_API_KEY", std::nullopt};
  testkit::ScopedEnv timeout_env_{"KESTRINE_NARRATE_TIMEOUT_MS", std::nullopt};
  task::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

TEST_F(Transcription, OwnKeySendsTheFormToXai) {
  OwnKey("xai-key-1");
  const std::string speech = Speech("make the button bigger");
  // Each word tests one rule: "make" is complete, " the " comes under "word" with spaces and no
  // end, and the last has an empty text. The id and provider must not reach the transcript.
  xai_.Route(
      "POST", "/v1/stt",
      HttpReply::Json(200, *js::Parse(R"({"text": "make the button bigger",
            "words": [{"text": "make", "start": 0.1, "end": 0.3},
                      {"word": " the ", "start": 0.3},
                      {"text": "", "start": 0.5}],
            "segments": [{"text": "make the button bigger", "start": 0.1,
                          "end": 1.3}],
            "duration": 1.4, "id": "ignored", "provider": "ignored"})")));
  struct Case {
    std::string mime;
    std::string sent_type;
    std::string filename;
  };
  // Only an empty type is replaced, and only the exact "audio/wav" gives the file name its ending;
  // parameters after the type are sent on but cost the ending.
  const Case cases[] = {
      {"", "audio/wav", "narration.wav"},
      {"audio/wav", "audio/wav", "narration.wav"},
      {"audio/webm", "audio/webm", "narration"},
      {"audio/wav;rate=16000", "audio/wav;rate=16000", "narration"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime);
    Result<Transcript> t =
        Transcribe(speech, c.mime, "", Keep(), false, task::ThreadAfter());
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->text, "make the button bigger");
    // Three words were sent; the one with empty text is dropped. A missing end is kept as NaN,
    // which compares unequal even to itself, hence isnan.
    ASSERT_EQ(t->words.size(), 2u);
    EXPECT_EQ(t->words[1].text, "the");
    EXPECT_TRUE(std::isnan(t->words[1].end));
    ASSERT_EQ(t->segments.size(), 1u);
    EXPECT_EQ(t->segments[0].end, 1.3);
    EXPECT_EQ(t->duration, 1.4);
    EXPECT_EQ(t->source, "own");
    EXPECT_TRUE(t->id.IsUndefined());
    EXPECT_TRUE(t->provider.IsUndefined());
    EXPECT_FALSE(t->practice);

    const testkit::HttpRequest r = xai_.Requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/stt");
    EXPECT_EQ(r.Header("Authorization"), "Bearer xai-key-1");
    auto parts = testkit::ParseForm(r);
    ASSERT_TRUE(parts) << r.Header("Content-Type");
    ASSERT_EQ(parts->size(), 5u);
    const std::pair<const char*, const char*> fields[] = {
        {"model", "grok-voice-transcribe-2.0"},
        {"format", "true"},
        {"language", "en"},
        {"keyterm", "kestrine"}};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ((*parts)[i].name, fields[i].first);
      EXPECT_EQ((*parts)[i].data, fields[i].second);
      EXPECT_FALSE((*parts)[i].filename);
    }
    const testkit::FormPart& file = (*parts)[4];
    EXPECT_EQ(file.name, "file");
    EXPECT_EQ(file.filename, c.filename);
    EXPECT_EQ(file.Header("Content-Type"), c.sent_type);
    EXPECT_EQ(file.data, speech);
  }
  EXPECT_TRUE(accounts_.Requests().empty());
  EXPECT_TRUE(Lines().empty());
}

TEST_F(Transcription, OwnKeyFailuresWithoutAnAccount) {
  OwnKey("xai-key-2");
  // Its status stays at the default, which counts as success here, so the answer fails only in the
  // parser.
  HttpReply not_json;
  not_json.body = "<html>";
  HttpReply reset;
  reset.fault = HttpReply::Fault::kReset;
  struct Case {
    const char* name;
    HttpReply reply;
    std::string code;
    std::string message;
  };
  // Only 401 has a code of its own; the other statuses and the network failures share one, and the
  // message tells them apart. The empty strings of the last row mean no code and a message that is
  // not checked, since it is the parser's.
  const Case cases[] = {
      {"401", HttpReply::Error(401, "bad_key", "nope"), "own_key_refused",
       "xAI refused the key (check it in ~/.kestrine/keys.json)"},
      {"500", HttpReply::Error(500, "", "down"), "transcription_unavailable",
       "xAI transcription failed (HTTP 500)"},
      {"429", HttpReply::Json(429, "slow"), "transcription_unavailable",
       "xAI transcription failed (HTTP 429)"},
      {"reset", reset, "transcription_unavailable",
       "can't reach xAI (ECONNRESET)"},
      {"closed", Closed(), "transcription_unavailable",
       "can't reach xAI (fetch failed)"},
      {"not JSON", not_json, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xai_.Route("POST", "/v1/stt", c.reply);
    Result<Transcript> t =
        Transcribe("audio", "", "", Keep(), false, task::ThreadAfter());
    ASSERT_FALSE(t);
    EXPECT_EQ(CodeAndData(t.error()).code, c.code);
    EXPECT_EQ(CodeAndData(t.error()).data, "");
    if (!c.message.empty()) {
      EXPECT_EQ(t.error().message(), c.message);
    }
  }
  // Nobody to reach at all.
  testkit::ScopedEnv refused("KESTRINE_XAI_STT_URL",
                             testkit::RefusingUrl() + "/v1/stt");
  Result<Transcript> t =
      Transcribe("audio", "", "", Keep(), false, task::ThreadAfter());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "can't reach xAI (ECONNREFUSED)");
  EXPECT_TRUE(accounts_.Requests().empty());
  EXPECT_TRUE(Lines().empty());
}

TEST_F(Transcription, ARefusedKeyFallsBackToTheServer) {
  OwnKey("xai-key-3");
  xai_.Route("POST", "/v1/stt", HttpReply::Error(401, "", "no"));
  accounts_.Route("POST", "/v1/narrate",
                  HttpReply::Json(200, js::NewObject("id", 41, "text", "hi")));
  Result<Transcript> t =
      Transcribe("audio", "", "acct-key", Keep(), false, task::ThreadAfter());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->source, "kestrine");
  EXPECT_EQ(t->text, "hi");
  // The second literal needs the x delimiter because its text holds a parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(
      Lines(),
      (std::vector<std::string>{
          R"(["narrate: your xAI key failed, on kestrine now:",)"
          R"x("xAI refused the key (check it in ~/.kestrine/keys.json)"])x"}));
  EXPECT_EQ(xai_.Requests().size(), 1u);
  EXPECT_EQ(accounts_.Requests().size(), 1u);
  // No callback: nothing to log, the same answer.
  EXPECT_TRUE(
      Transcribe("audio", "", "acct-key", nullptr, false, task::ThreadAfter()));
}

TEST_F(Transcription, TheServerGetsTheRawAudio) {
  const std::string speech = Speech("look here");
  // An id of any JSON type is kept as it is, the number 12 becomes the text "12", and a duration
  // that is no number becomes 0.
  accounts_.Route(
      "POST", "/v1/narrate",
      HttpReply::Json(200, *js::Parse(R"({"id": {"n": 7}, "text": 12,
          "words": [{"text": "look", "start": 0, "end": 0.4}],
          "duration": "a word", "provider": "engine-9", "practice": true})")));
  for (const bool practice : {false, true}) {
    SCOPED_TRACE(practice);
    Result<Transcript> t = Transcribe(speech, "audio/wav", "acct-key", Keep(),
                                      practice, task::ThreadAfter());
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(js::Stringify(t->id), R"({"n":7})");
    EXPECT_EQ(t->text, "12");
    EXPECT_EQ(t->words.size(), 1u);
    EXPECT_EQ(t->duration, 0);
    EXPECT_EQ(js::Stringify(t->provider), R"("engine-9")");
    // True in both rounds, although only the second asks for practice: the flag comes from the
    // answer, not from the request.
    EXPECT_TRUE(t->practice);
    EXPECT_EQ(t->source, "kestrine");
    const testkit::HttpRequest r = accounts_.Requests().back();
    EXPECT_EQ(r.target, practice ? "/v1/narrate?lang=en&practice=1"
                                 : "/v1/narrate?lang=en");
    EXPECT_EQ(r.Header("authorization"), "Bearer acct-key");
    EXPECT_EQ(r.Header("content-type"), "audio/wav");
    EXPECT_EQ(r.Header("accept"), "application/json");
    EXPECT_EQ(r.Header("user-agent"), "kestrine-hub");
    EXPECT_EQ(r.body, speech);
  }
  // Only the boolean true is a practice answer; another MIME type is sent
  // as it is.
  accounts_.Route(
      "POST", "/v1/narrate",
      HttpReply::Json(200, js::NewObject("practice", "yes", "duration", 4.2)));
  Result<Transcript> t =
      Transcribe("x", "audio/ogg", "acct-key", {}, false, task::ThreadAfter());
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->practice);
  EXPECT_EQ(t->duration, 4.2);
  // An answer without "text" is still a transcript, with empty text.
  EXPECT_EQ(t->text, "");
  EXPECT_EQ(accounts_.Requests().back().Header("content-type"), "audio/ogg");
}

TEST_F(Transcription, ServerFailuresAndTheirCodes) {
  HttpReply not_json;
  not_json.body = "<html>busy</html>";
  not_json.status = 200;
  HttpReply empty_503;
  empty_503.status = 503;
  HttpReply empty_404;
  empty_404.status = 404;
  struct Case {
    const char* name;
    HttpReply reply;
    std::string code;
    std::string message;
    std::string data;
  };
  // A code or message of the server wins over the default one; a message of 0 counts as none. The
  // other members go into the data in their order, then the HTTP status: it is appended in the 400
  // row, but in the 402 row it replaces the "x" where it stood, ahead of plan.
  const Case cases[] = {
      {"503 with no body", empty_503, "transcription_unavailable",
       "kestrine couldn't transcribe it (HTTP 503)", R"({"status":503})"},
      {"404 with no body", empty_404, "HTTP_404",
       "kestrine couldn't transcribe it (HTTP 404)", R"({"status":404})"},
      {"the server's own error",
       HttpReply::Error(400, "audio_too_long", "That's too long.",
                        js::NewObject("limit", 120)),
       "audio_too_long", "That's too long.", R"({"limit":120,"status":400})"},
      {"a status member keeps its place",
       HttpReply::Json(402, *js::Parse(R"({"error": {"status": "x",
           "plan": "free", "code": "quota", "message": 0}})")),
       "quota", "kestrine couldn't transcribe it (HTTP 402)",
       R"({"status":402,"plan":"free"})"},
      {"an error that is no object",
       HttpReply::Json(500, js::NewObject("error", "broken")),
       "transcription_unavailable",
       "kestrine couldn't transcribe it (HTTP 500)", R"({"status":500})"},
      // A 2xx answer that is not JSON is no transcript: the recording must
      // be kept for a retry, not dropped as silence.
      {"2xx that is not JSON", not_json, "transcription_unavailable",
       "kestrine's answer couldn't be read (HTTP 200)", R"({"status":200})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    accounts_.Route("POST", "/v1/narrate", c.reply);
    const size_t before = accounts_.Requests().size();
    Result<Transcript> t =
        Transcribe("audio", "", "acct-key", Keep(), false, task::ThreadAfter());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.message);
    EXPECT_EQ(CodeAndData(t.error()).code, c.code);
    EXPECT_EQ(CodeAndData(t.error()).data, c.data);
    // An answer, even a failure, is never asked again.
    EXPECT_EQ(accounts_.Requests().size() - before, 1u);
  }
}

// Transcribes "audio" with the account key, firing each pause's timer as
// it comes; the outcome and the pauses it waited.
struct Paused {
  Result<Transcript> t;
  std::vector<milliseconds> pauses;
};
// Transcribe blocks during its pause, so it runs on a second thread while this one plays the
// clock. The real timers would cost a full second for each retry.
Paused TranscribePaused(const LogLine& log) {
  // Declared before the future: the destructor of a future from std::async waits for the call,
  // which may still use the timers.
  task::ManualTimers timers;
  std::future<Result<Transcript>> running =
      std::async(std::launch::async, [&timers, &log] {
        return Transcribe("audio", "", "acct-key", log, false, timers.after());
      });
  auto ended = [&running] {
    return running.wait_for(milliseconds(0)) == std::future_status::ready;
  };
  std::vector<milliseconds> pauses;
  // Wakes when a timer is set or the call is over. The second check ends the loop in the latter
  // case; otherwise the timer is fired and its length noted, which lets Transcribe go on to its
  // second request.
  while (testkit::WaitUntil(
             [&] { return ended() || !timers.Pending().empty(); }) &&
         !ended()) {
    if (std::optional<milliseconds> d = timers.FireNext()) pauses.push_back(*d);
  }
  return {running.get(), pauses};
}

TEST_F(Transcription, AnUnreachableServerIsAskedOnceMore) {
  const std::vector<milliseconds> one_pause = {kServerRetryPause};
  // Unreachable twice: two requests a pause apart, then the failure.
  accounts_.Route("POST", "/v1/narrate", Closed());
  Paused p = TranscribePaused(Keep());
  ASSERT_FALSE(p.t);
  EXPECT_EQ(p.t.error().message(),
            "Couldn't reach kestrine to transcribe (TypeError).");
  EXPECT_EQ(CodeAndData(p.t.error()).code, "transcription_unavailable");
  EXPECT_EQ(CodeAndData(p.t.error()).data, R"({"retry":true})");
  // Counts here run on through the test: two requests now, four after the next part, six after the
  // slow one.
  EXPECT_EQ(accounts_.Requests().size(), 2u);
  EXPECT_EQ(p.pauses, one_pause);

  // Unreachable once, then an answer.
  accounts_.Queue("POST", "/v1/narrate", Closed());
  accounts_.Route("POST", "/v1/narrate",
                  HttpReply::Json(200, js::NewObject("text", "second time")));
  p = TranscribePaused(Keep());
  ASSERT_TRUE(p.t) << p.t.error().message();
  EXPECT_EQ(p.t->text, "second time");
  EXPECT_EQ(accounts_.Requests().size(), 4u);
  EXPECT_EQ(p.pauses, one_pause);

  // A server that does not answer in time, with the network's own codes.
  testkit::ScopedEnv quick("KESTRINE_NARRATE_TIMEOUT_MS", "300");
  HttpReply slow = HttpReply::Json(200, js::NewObject("text", "late"));
  slow.delay = std::chrono::seconds(10);
  accounts_.Route("POST", "/v1/narrate", slow);
  p = TranscribePaused(Keep());
  ASSERT_FALSE(p.t);
  EXPECT_EQ(p.t.error().message(),
            "Couldn't reach kestrine to transcribe (TimeoutError).");
  EXPECT_EQ(accounts_.Requests().size(), 6u);
  EXPECT_EQ(p.pauses, one_pause);

  testkit::ScopedEnv refused("KESTRINE_ACCOUNTS_URL", testkit::RefusingUrl());
  // The requests no longer go to accounts_, so the recorded pause is what shows the second
  // attempt.
  p = TranscribePaused(Keep());
  ASSERT_FALSE(p.t);
  EXPECT_EQ(p.t.error().message(),
            "Couldn't reach kestrine to transcribe (ECONNREFUSED).");
  EXPECT_EQ(p.pauses, one_pause);
}

TEST_F(Transcription, NoKeyAtAllIsSignedOut) {
  Result<Transcript> t =
      Transcribe("audio", "", "", Keep(), false, task::ThreadAfter());
  ASSERT_FALSE(t);
  EXPECT_EQ(CodeAndData(t.error()).code, "narrate_signed_out");
  EXPECT_EQ(CodeAndData(t.error()).data, "");
  EXPECT_EQ(t.error().message(),
            "Sign in to narrate (kestrine → Settings → Account), or put your "
            "own xAI key in ~/.kestrine/keys.json");
  EXPECT_TRUE(xai_.Requests().empty());
  EXPECT_TRUE(accounts_.Requests().empty());
  // The variable is a key too, when the file has none.
  testkit::ScopedEnv key("XAI_API_KEY", "from-env");
  xai_.Route("POST", "/v1/stt", HttpReply::Json(200, js::NewObject()));
  ASSERT_TRUE(Transcribe("audio", "", "", Keep(), false, task::ThreadAfter()));
  EXPECT_EQ(xai_.Requests().back().Header("Authorization"), "Bearer from-env");
}

TEST_F(Transcription, TheUsersKeysStayOutOfLogsAndErrors) {
  const std::string secret = "xai-SECRET-7f3a9";
  const std::string keys = home_.Write(
      "keys.json", js::Stringify(js::NewObject("xai", secret, "together",
                                               "tg-SECRET-1c2d")));
  // A mode wider than the owner alone, so that a tightening would show in the comparison at the
  // end.
  ASSERT_EQ(chmod(keys.c_str(), 0640), 0);
  const std::string kept = *ReadFile(keys);
  struct stat before;
  ASSERT_EQ(stat(keys.c_str(), &before), 0);
  // Every way the own-key service can fail, each followed by the server
  // failing too, so that both the log line and the error are seen. The
  // services echo what they were sent.
  const auto echo = [](int status) {
    // The body is the received key and path, which is not JSON, so even status 200 ends in a
    // failure. Were xAI's reply copied into an error or a log line, the marker in the key would
    // show.
    return [status](const testkit::HttpRequest& r) {
      HttpReply reply;
      reply.status = status;
      reply.body = r.Header("Authorization") + " " + r.target;
      return reply;
    };
  };
  HttpReply slow;
  slow.delay = std::chrono::seconds(10);
  testkit::ScopedEnv quick("KESTRINE_NARRATE_TIMEOUT_MS", "200");
  std::vector<std::string> texts;
  for (const int status : {401, 403, 500, 200}) {
    xai_.Route("POST", "/v1/stt", echo(status));
    for (const int server : {400, 503, 200}) {
      accounts_.Route("POST", "/v1/narrate", echo(server));
      // With no account the own key's failure is the returned error; with one it goes to the log
      // and the server's failure is returned.
      for (const std::string account : {"", "acct-key"}) {
        Result<Transcript> t = Transcribe("audio", "", account, Keep(), false,
                                          task::ThreadAfter());
        if (!t) {
          texts.push_back(t.error().message());
          texts.push_back(CodeAndData(t.error()).data);
        }
      }
    }
  }
  // A time-out is not an answer, so this call asks twice, with the real pause of one second
  // between.
  accounts_.Route("POST", "/v1/narrate", slow);
  Result<Transcript> t =
      Transcribe("audio", "", "acct-key", Keep(), false, task::ThreadAfter());
  ASSERT_FALSE(t);
  texts.push_back(t.error().message());
  for (const std::string& line : Lines()) texts.push_back(line);
  // Four xAI answers times three server answers, each once with an account key, log twelve lines,
  // and the slow call one more: thirteen. Without this check an empty log would pass.
  EXPECT_GT(Lines().size(), 10u);
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
  // The key did go where it belongs.
  EXPECT_EQ(xai_.Requests().back().Header("Authorization"), "Bearer " + secret);
  // The file is the user's: read, never written, replaced or tightened,
  // not even for a key the service refused.
  struct stat after;
  ASSERT_EQ(stat(keys.c_str(), &after), 0);
  // A replaced file would have a new inode, a rewritten one a new modification time, a tightened
  // one a new mode.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(ReadFile(keys).value_or(""), kept);
}

TEST(ServerSTTTimeout, ReadsTheSettingEachTime) {
  // Unset and empty both mean the default, and so does a text that is not wholly a number. "1e3"
  // is one: 1000. Fractions round up, 0.25 to 1 and 2.5 to 3, so a tiny setting does not become 0,
  // the value for no bound that a negative or infinite one gives.
  const struct {
    std::optional<std::string> value;
    milliseconds want;
  } cases[] = {
      {std::nullopt, milliseconds(70000)},
      {"", milliseconds(70000)},
      {"1500", milliseconds(1500)},
      {"0", milliseconds(70000)},
      {"a word", milliseconds(70000)},
      {"1500ms", milliseconds(70000)},
      {" 1500", milliseconds(70000)},
      {"NaN", milliseconds(70000)},
      {"1e3", milliseconds(1000)},
      {"0.25", milliseconds(1)},
      {"2.5", milliseconds(3)},
      {"-1", milliseconds(0)},
      {"inf", milliseconds(0)},
  };
  for (const auto& c : cases) {
    // Set afresh in each round and undone at its end; the function must read the variable at every
    // call.
    testkit::ScopedEnv env("KESTRINE_NARRATE_TIMEOUT_MS", c.value);
    EXPECT_EQ(ServerSTTTimeout(), c.want) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace kst::narrate
