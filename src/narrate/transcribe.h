// Transcription: a recorded narration (its bytes and MIME type) becomes a
// Transcript, through xAI speech-to-text with the user's own key
// (keys.json "xai", else XAI_API_KEY; KESTRINE_XAI_STT_URL replaces the
// endpoint) or through the accounts server with the account key.
//
// Failures are coded errors (base/coded.h) that the hub copies into its
// error reply; the menu-bar app transcribes on the device when it reads
// "transcription_unavailable":
//
//   narrate_signed_out         no own key and no account key
//   own_key_refused            xAI answered 401 (and no account key)
//   transcription_unavailable  xAI failed or could not be reached (no
//                              account key); the server could not be
//                              reached twice (data {retry: true}); the
//                              server answered 5xx without a code of its
//                              own, or 2xx with a body that is not JSON
//                              (data {status})
//   the server's code, else "HTTP_<status>" below 500
//                              any other answer of the server outside 2xx
//                              (data: the server error's other members,
//                              then status)
//
// The user's keys are sent to their own service only and never appear in
// a log line or an error text.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "js/value.h"
#include "narrate/transcript.h"
#include "task/after.h"

namespace kst::narrate {

// Writes one log line made of `values`; must be safe to call from any
// thread without the hub lock.
using LogLine = std::function<void(const js::Array& values)>;

// Transcribes `audio` (`mime` empty: "audio/wav"). With an own xAI key,
// that service first; when it fails and `account_key` is not empty, `log`
// (when set) gets "narrate: your xAI key failed, on kestrine now:" and the
// failure's text, and the accounts server is asked, once more after a
// pause of kServerRetryPause on `after`'s timers when it could not be
// reached. `practice` marks a practice narration for the server. Blocks up
// to 30 s on xAI and twice the server time-out and the pause on the
// server: call it with the hub lock given up. Keeps no state; thread-safe.
Result<Transcript> Transcribe(std::string_view audio, std::string_view mime,
                              const std::string& account_key,
                              const LogLine& log, bool practice,
                              const task::After& after);

// The pause before the accounts server is asked again when it could not
// be reached.
inline constexpr std::chrono::milliseconds kServerRetryPause{1000};

// The bound of one request to the accounts server: KESTRINE_NARRATE_TIMEOUT_MS
// read now, in milliseconds (fractions rounded up); 70 s when it is unset,
// not a number, or 0; zero (no bound) when it is negative or infinite.
std::chrono::milliseconds ServerSTTTimeout();

}  // namespace kst::narrate
