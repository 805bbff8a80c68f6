// Tidying: a chat model cleans the narration text (filler words, false
// starts, punctuation), and its answer is taken only when every chip is
// still there, unchanged and in the same order. Tidying never fails: when
// no service gives an acceptable answer the text stays as it was.
//
// Services, in this order: Together AI chat completions with the user's
// own key (KeyFor("together"); KESTRINE_TOGETHER_URL replaces the
// endpoint), then the accounts server with the account key, for a
// transcript the server made.
#pragma once

#include <string>
#include <string_view>

#include "js/value.h"

namespace kst::narrate {

// What the model is told: the whole instruction of the own-key request.
extern const std::string_view kTidyInstruction;

// The text to use for `text`: the tidied text, or `text` itself. `id` is
// the transcript's id (tidying on the server needs a truthy one);
// `account_key` the account key, or empty. Nothing is logged. Blocks up to
// 4 s on the own-key service and then 8 s on the accounts server: call it
// with the hub lock given up. Thread-safe.
std::string Tidy(const std::string& text, const js::Value& id,
                 const std::string& account_key);

// Whether `tidied` is not empty and has the same chips ("[element #N]") as
// `text`, in the same order; the words around them may change freely.
bool KeepsChips(std::string_view tidied, std::string_view text);

}  // namespace kst::narrate
