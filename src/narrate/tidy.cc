/*
 * Has a dictated text cleaned up by a language model and gives back the original whenever that
 * does not work out. Tidy tries the user's own key first, then the account server, and each
 * attempt reports any failure as an empty string, which moves Tidy on to the next. A candidate
 * counts only if its chips match those of the original, so a reply that loses or reorders them is
 * dropped. Errors are not passed on to the caller.
 */
#include "narrate/tidy.h"

#include <re2/re2.h>

#include <chrono>
#include <memory>
#include <vector>

#include "account/client.h"
#include "base/env.h"
#include "base/servers.h"
#include "http/client.h"
#include "js/json.h"
#include "js/strings.h"
#include "narrate/keys.h"
#include "narrate/transcript.h"

namespace kst::narrate {
namespace {

using std::chrono::milliseconds;

// When both attempts run into their limits, the caller waits about 12 seconds before the original
// text comes back.
constexpr milliseconds kOwnTidyTimeout{4000};
constexpr milliseconds kOursTimeout{8000};

// Lists the chips from left to right, repeats included, so comparing two lists checks order and
// number as well as names.
std::vector<std::string> ChipsOf(std::string_view text) {
  static const RE2 kChip(R"((\[element #\d+\]))");
  std::vector<std::string> chips;
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece match;
  // Each match moves rest past itself, which is what ends the loop.
  while (RE2::FindAndConsume(&rest, kChip, &match)) {
    chips.emplace_back(match.data(), match.size());
  }
  return chips;
}

// One JSON request: the parsed answer of a 2xx status; undefined for a
// failed request, another status or an answer that is not JSON.
js::Value Post(const std::string& url, http::Headers headers,
               const std::string& key, const js::Value& body,
               milliseconds timeout) {
  // A reply is limited to 1 MiB, and a redirect or error status counts as no answer even if its
  // body is JSON.
  Result<http::Response> r = http::Send({.method = "POST",
                                         .url = url,
                                         .headers = std::move(headers),
                                         .body = js::Stringify(body),
                                         .bearer = key,
                                         .timeout = timeout,
                                         // One tidied narration.
                                         .max_body = size_t{1} << 20});
  if (!r || r->status < 200 || r->status > 299) return js::Value();
  Result<js::Value> answer = js::Parse(r->body);
  return answer ? *answer : js::Value();
}

// Reads the variable at each call; an empty value leaves the built-in address in place.
std::string ChatURL() {
  std::string url = GetEnvText("KESTRINE_TOGETHER_URL");
  return url.empty() ? std::string(kTogetherChat) : url;
}

std::string TidyOwn(const std::string& key, const std::string& text) {
  js::Array messages = {
      js::NewObject("role", "system", "content", kTidyInstruction),
      js::NewObject("role", "user", "content", text)};
  const js::Value answer =
      Post(ChatURL(), {{"Content-Type", "application/json"}}, key,
           js::NewObject("model", "deepseek-ai/DeepSeek-V4.1-Flash",
                         "temperature", 0, "max_tokens", 400, "reasoning",
                         js::NewObject("enabled", false), "messages",
                         std::move(messages)),
           kOwnTidyTimeout);
  const js::Value& choices = js::Get(answer, "choices");
  // A failed Post arrives here as undefined and leaves by this check, as does an empty list, whose
  // first element must not be read.
  if (!choices.IsArray() || choices.AsArray().empty()) return {};
  std::string candidate =
      js::Trim(TextOf(js::Get(choices.AsArray()[0], "message", "content")));
  return KeepsChips(candidate, text) ? candidate : std::string();
}

std::string TidyOurs(const std::string& account_key, const js::Value& id,
                     const std::string& text) {
  const js::Value answer =
      Post(account::AccountsURL() + "/v1/narrate/tidy",
           {{"content-type", "application/json"},
            {"accept", "application/json"},
            {"user-agent", "kestrine-hub"}},
           account_key, js::NewObject("id", id, "text", text), kOursTimeout);
  std::string candidate = js::Trim(TextOf(js::Get(answer, "text")));
  // The server's own word decides: text that comes without a truthy "tidied" is not used.
  if (!js::Truthy(js::Get(answer, "tidied"))) return {};
  return KeepsChips(candidate, text) ? candidate : std::string();
}

}  // namespace

const std::string_view kTidyInstruction =
    "You clean up a dictated instruction that a developer spoke to their "
    "coding agent while clicking on things on screen. Each \"[element #N]\" "
    "marks the exact thing clicked at that moment.\n"
    "Remove filler words (um, uh, like, you know), false starts and "
    "repetitions. Fix punctuation and capitalization. Keep the speaker's "
    "words and meaning; do not add, explain, answer or summarize. Keep each "
    "chip exactly as written, in the same order and next to the same words. "
    "Reply with the cleaned text only.";

// For a text with [element #1] and then [element #2], a reply that swaps them, drops one or
// repeats one fails. Changes to the other words are not noticed, and without chips on either side
// any non-empty reply passes.
bool KeepsChips(std::string_view tidied, std::string_view text) {
  return !tidied.empty() && ChipsOf(tidied) == ChipsOf(text);
}

std::string Tidy(const std::string& text, const js::Value& id,
                 const std::string& account_key) {
  // Nothing but white space is not worth a request and comes back as it was, untrimmed.
  if (js::Trim(text).empty()) return text;
  if (const std::string own = KeyFor("together"); !own.empty()) {
    if (std::string tidied = TidyOwn(own, text); !tidied.empty()) {
      return tidied;
    }
  }
  // The account server needs both a narration id and an account key; this is also the second
  // chance when the user's own key gave nothing usable.
  if (js::Truthy(id) && !account_key.empty()) {
    if (std::string tidied = TidyOurs(account_key, id, text); !tidied.empty()) {
      return tidied;
    }
  }
  return text;
}

}  // namespace kst::narrate
