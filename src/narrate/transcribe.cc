/*
 * Sends a recording to speech-to-text and turns the answer into a Transcript or an error.
 * Transcribe tries the user's own key first, then the accounts server, and both paths build their
 * result through FromBody. The errors steer as well as report: a server failure whose data holds a
 * status means the server answered, and Unreached reads that to decide on a second attempt.
 * Nothing is kept here between calls.
 */
#include "narrate/transcribe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "account/client.h"
#include "base/coded.h"
#include "base/env.h"
#include "base/servers.h"
#include "http/client.h"
#include "http/multipart.h"
#include "js/json.h"
#include "narrate/keys.h"

namespace kst::narrate {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kOwnTranscribeTimeout{30000};
constexpr milliseconds kServerDefault{70000};
// A transcript: the text and its words with their times, for minutes of
// speech at most.
constexpr size_t kMaxTranscript = size_t{4} << 20;

std::unexpected<Error> FailCoded(std::string code, std::string message,
                                 js::Value data = js::Value()) {
  return Fail(CodedError(std::move(message), std::move(code), std::move(data)));
}

// A short cause of a network failure, in the words people know from
// other tools.
std::string CauseOr(const Error& e) {
  // A system code such as ECONNRESET says most, so it wins; a connection closed without one ends
  // as "fetch failed".
  if (std::string cause = account::Cause(e); !cause.empty()) return cause;
  if (account::NetCode(e) == "TimeoutError") {
    return "The operation was aborted due to timeout";
  }
  return "fetch failed";
}

// Reads what both services answer alike. The id, provider and practice members are left to
// TranscribeOurs, so an "id" from xAI never reaches the transcript.
Transcript FromBody(const js::Value& body) {
  Transcript t;
  t.text = TextOf(js::Get(body, "text"));
  t.words = CleanTimed(js::Get(body, "words"));
  t.segments = CleanTimed(js::Get(body, "segments"));
  t.duration = DurationOf(body);
  return t;
}

Result<Transcript> TranscribeOwn(const std::string& key, std::string_view audio,
                                 const std::string& mime) {
  std::string url = GetEnvText("KESTRINE_XAI_STT_URL");
  if (url.empty()) url = kXaiSpeechToText;
  http::Form form;
  form.Field("model", "grok-voice-transcribe-2.0");
  form.Field("format", "true");
  form.Field("language", "en");
  form.Field("keyterm", "kestrine");
  // Only the exact type gets the .wav name: "audio/wav;rate=16000" is sent as plain "narration".
  form.File("file", mime == "audio/wav" ? "narration.wav" : "narration", mime,
            audio);
  // Taken before Finish uses up the form: the header must name the boundary the body is built
  // with.
  const std::string type = form.ContentType();
  Result<http::Response> r = http::Send({.method = "POST",
                                         .url = url,
                                         .headers = {{"Content-Type", type}},
                                         .body = std::move(form).Finish(),
                                         .bearer = key,
                                         .timeout = kOwnTranscribeTimeout,
                                         .max_body = kMaxTranscript});
  if (!r) {
    return FailCoded("transcription_unavailable",
                     "can't reach xAI (" + CauseOr(r.error()) + ")");
  }
  if (r->status >= 200 && r->status <= 299) {
    Result<js::Value> body = js::Parse(r->body);
    if (!body) return std::unexpected<Error>(std::move(body).error());
    Transcript t = FromBody(*body);
    t.source = "own";
    return t;
  }
  if (r->status == 401) {
    return FailCoded("own_key_refused",
                     "xAI refused the key (check it in ~/.kestrine/keys.json)");
  }
  return FailCoded(
      "transcription_unavailable",
      fmt::format("xAI transcription failed (HTTP {})", r->status));
}

Result<Transcript> TranscribeOurs(const std::string& account_key,
                                  std::string_view audio,
                                  const std::string& mime, bool practice) {
  std::string url = account::AccountsURL() + "/v1/narrate?lang=en";
  if (practice) url += "&practice=1";
  Result<http::Response> r =
      http::Send({.method = "POST",
                  .url = url,
                  .headers = {{"content-type", mime},
                              {"accept", "application/json"},
                              {"user-agent", "kestrine-hub"}},
                  .body = std::string(audio),
                  .bearer = account_key,
                  .timeout = ServerSTTTimeout(),
                  .max_body = kMaxTranscript});
  if (!r) {
    // No status in the data: that is how Unreached knows that nothing answered.
    return FailCoded("transcription_unavailable",
                     "Couldn't reach kestrine to transcribe (" +
                         account::NetCode(r.error()) + ").",
                     js::NewObject("retry", true));
  }
  // Parsed before the status is looked at, since a failure carries its code and message in JSON
  // too; outside 2xx a body that does not parse just leaves the defaults below.
  Result<js::Value> parsed = js::Parse(r->body);
  const int status = r->status;
  if (status >= 200 && status <= 299) {
    // An answer that cannot be read is no transcript: taking it for one
    // with no text would drop the narration as "nothing heard", picks and
    // all. Failing keeps the recording for a retry; the status in the
    // data tells the caller the server did answer, so it is not asked
    // again at once.
    if (!parsed) {
      return FailCoded(
          "transcription_unavailable",
          fmt::format("kestrine's answer couldn't be read (HTTP {})", status),
          js::NewObject("status", status));
    }
    const js::Value& body = *parsed;
    Transcript t = FromBody(body);
    t.id = js::Get(body, "id");
    t.provider = js::Get(body, "provider");
    const js::Value& practiced = js::Get(body, "practice");
    t.practice = practiced.IsBool() && practiced.AsBool();
    t.source = "kestrine";
    return t;
  }
  std::string code;
  std::string message;
  js::Object data = js::NewObject();
  const js::Value error = parsed ? js::Get(*parsed, "error") : js::Value();
  // An error that is no object has no entries here, so code and message stay empty and are filled
  // in below.
  for (const auto& [key, value] : error.AsObject().Entries()) {
    if (key == "code") {
      code = TextOf(value);
    } else if (key == "message") {
      message = TextOf(value);
    } else {
      data.Set(key, value);
    }
  }
  if (code.empty()) {
    code = status < 500 ? fmt::format("HTTP_{}", status)
                        : "transcription_unavailable";
  }
  if (message.empty()) {
    message = fmt::format("kestrine couldn't transcribe it (HTTP {})", status);
  }
  // Set last, so the real HTTP status replaces a "status" member the server sent, and Unreached
  // can rely on finding one.
  data.Set("status", status);
  return FailCoded(std::move(code), std::move(message), std::move(data));
}

// Whether the server could not be reached at all (and so may be asked
// once more), as opposed to having answered with a failure.
bool Unreached(const Error& e) {
  const Coded* coded = CodeOf(e);
  if (coded == nullptr || coded->code != "transcription_unavailable") {
    return false;
  }
  // Data {retry: true} has no status and gives true; {status: 503} gives false.
  return coded->data == nullptr || !js::Truthy(js::Get(*coded->data, "status"));
}

}  // namespace

milliseconds ServerSTTTimeout() {
  const std::string text = GetEnvText("KESTRINE_NARRATE_TIMEOUT_MS");
  if (text.empty()) return kServerDefault;
  char* end = nullptr;
  // strtod skips leading white space and stops at the first character it can't use, so " 1500"
  // needs the isspace test and "1500ms" the test of `end`.
  const double ms = std::strtod(text.c_str(), &end);
  // The whole text must be the number, with nothing around it; NaN is no
  // time at all.
  if (end != text.c_str() + text.size() || std::isnan(ms) ||
      std::isspace(static_cast<unsigned char>(text[0])) || ms == 0) {
    return kServerDefault;
  }
  if (ms < 0 || std::isinf(ms)) return milliseconds(0);
  // Rounding up keeps a small setting from turning into 0, which would mean no bound: 0.25 becomes
  // 1. The cap keeps the cast within int64_t, which a value such as 1e300 would overflow.
  return milliseconds(static_cast<int64_t>(std::ceil(std::min(ms, 9e15))));
}

Result<Transcript> Transcribe(std::string_view audio, std::string_view mime,
                              const std::string& account_key,
                              const LogLine& log, bool practice,
                              const task::After& after) {
  const std::string own = KeyFor("xai");
  const std::string type = mime.empty() ? "audio/wav" : std::string(mime);
  if (!own.empty()) {
    Result<Transcript> t = TranscribeOwn(own, audio, type);
    // Without an account key the own service's failure is final and goes to the caller; with one
    // it is only logged, and the server's outcome is returned.
    if (t || account_key.empty()) return t;
    // Calling an empty std::function throws.
    if (log) {
      log({"narrate: your xAI key failed, on kestrine now:",
           t.error().message()});
    }
  }
  if (!account_key.empty()) {
    Result<Transcript> t = TranscribeOurs(account_key, audio, type, practice);
    // An answer, good or bad, is final. After the pause the second outcome is returned whatever it
    // is, so the server gets at most two requests.
    if (t || !Unreached(t.error())) return t;
    task::WaitOut(after, kServerRetryPause);
    return TranscribeOurs(account_key, audio, type, practice);
  }
  return FailCoded("narrate_signed_out",
                   "Sign in to narrate (kestrine → Settings → Account), or "
                   "put your own xAI key in ~/.kestrine/keys.json");
}

}  // namespace kst::narrate
