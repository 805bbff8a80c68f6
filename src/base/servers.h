// Where the outside servers are: each has a built-in address (a build
// setting) that an environment variable may replace.
#pragma once

#include <string>
#include <string_view>

namespace kst {

// The accounts server: sign-in, the account key, attribution events.
inline constexpr std::string_view kAccountsServer =
    "https://accounts.kestrine.dev";

// The share server: published snapshot links (KESTRINE_SHARE_URL).
inline constexpr std::string_view kShareServer = "https://share.kestrine.dev";

// How the share server's delete tokens begin: the hub keeps a token that a
// command or a linked machine hands it only when it has this form.
inline constexpr std::string_view kShareDeleteTokenPrefix = "del_";

// xAI speech-to-text, for users who bring their own key; a setting may
// name another full address (KESTRINE_XAI_STT_URL).
inline constexpr std::string_view kXaiSpeechToText = "https://api.x.ai/v1/stt";

// Together AI chat completions, for users who bring their own key; a
// setting may name another full address (KESTRINE_TOGETHER_URL).
inline constexpr std::string_view kTogetherChat =
    "https://api.together.xyz/v1/chat/completions";

// The value of the environment variable `variable` when it is set and not
// empty, else `builtin`; every trailing "/" removed. Read afresh on each
// call, so a process that changes the variable redirects its later calls.
std::string ServerAddress(const char* variable, std::string_view builtin);

}  // namespace kst
