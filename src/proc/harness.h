// Telling agent processes apart by their command lines.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace kst::proc {

// The agents recognised as session owners, in the order they are tried.
inline constexpr std::array<std::string_view, 14> kAgentNames = {
    "claude",       "codex", "droid", "pi",    "opencode", "gemini", "amp",
    "cursor-agent", "aider", "goose", "crush", "qwen",     "kiro",   "muse"};

// Whether `name` is a command that only stands between an agent and what
// it starts (a shell, env, sudo, npx, ...), never a session by itself.
bool IsWrapper(std::string_view name);

// The command name in `text`: its last path component once trimmed
// ("." for an empty text), without the leading dash of a login shell.
std::string Base(std::string_view text);

// The agent named by one of the first three words of the command line
// `line`, or an empty text. A word names an agent as its command name, or
// that name followed by ".js" or "-cli". The word "agent" names
// cursor-agent when "cursor-agent" stands elsewhere in `line` or, failing
// that, in the text `second_source` gives (called at most once; may be
// empty).
std::string KnownHarness(
    std::string_view line,
    const std::function<std::string()>& second_source = {});

// The agent that process `pid` runs, else its command name, else "agent"
// (also for a process that has gone). Runs up to three short ps children;
// blocks up to a few seconds.
std::string HarnessName(long long pid);

// The word that stands for an agent in a session's label.
std::string HarnessLabel(std::string_view name);

}  // namespace kst::proc
