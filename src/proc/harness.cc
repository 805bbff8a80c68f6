/*
 * Works out which agent a process runs from its command line. HarnessName asks ps for the
 * arguments and hands them to KnownHarness, which takes the first three words, reduces each to a
 * command name with Base and compares it with kAgentNames. When that finds nothing, the path from
 * CommandPath goes through Base as well, so both routes end in a bare command name.
 */
#include "proc/harness.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "js/regex.h"
#include "js/strings.h"
#include "js/value.h"
#include "proc/process.h"
#include "proc/run.h"

namespace kst::proc {
namespace {

constexpr std::array<std::string_view, 26> kWrappers = {
    "sh",   "bash",  "zsh",    "fish",       "dash",    "ksh",      "tcsh",
    "csh",  "nu",    "env",    "sudo",       "timeout", "gtimeout", "npx",
    "npm",  "pnpm",  "yarn",   "bunx",       "uv",      "uvx",      "nohup",
    "time", "xargs", "script", "caffeinate", "stdbuf"};

// The first `max` pieces of `line` split at runs of white space, as
// JavaScript's split(/\s+/) gives them (a leading run gives an empty
// first piece).
std::vector<std::string_view> FirstWords(std::string_view line, size_t max) {
  // Compiled on the first call and shared by later ones, as ps output may be parsed often.
  static const std::unique_ptr<RE2> kSpaces = js::MustCompile("\\s+");
  std::vector<std::string_view> words;
  re2::StringPiece rest(line.data(), line.size());
  while (words.size() < max) {
    re2::StringPiece gap;
    if (!kSpaces->Match(rest, 0, rest.size(), RE2::UNANCHORED, &gap, 1)) {
      words.emplace_back(rest.data(), rest.size());
      break;
    }
    const size_t at = static_cast<size_t>(gap.data() - rest.data());
    words.emplace_back(rest.data(), at);
    // Drops the word and its gap together. White space at the end leaves an empty rest, which the
    // next round adds as an empty last word: "a " gives "a" and "".
    rest.remove_prefix(at + gap.size());
  }
  return words;
}

bool NamesAgent(std::string_view command, std::string_view name) {
  if (!command.starts_with(name)) return false;
  const std::string_view tail = command.substr(name.size());
  // The tail must match whole: "codex-cli" leaves "-cli" and counts, while "claude-code" leaves
  // "-code" and doesn't. Short names such as "pi" would otherwise claim "pip".
  return tail.empty() || tail == ".js" || tail == "-cli";
}

}  // namespace

bool IsWrapper(std::string_view name) {
  return std::ranges::find(kWrappers, name) != kWrappers.end();
}

std::string Base(std::string_view text) {
  std::string s = js::Trim(text);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  std::string last;
  if (s.empty()) {
    last = ".";
  } else if (s == "/") {
    last = "/";
  } else {
    const size_t slash = s.rfind('/');
    last = slash == std::string::npos ? s : s.substr(slash + 1);
  }
  if (last.starts_with('-')) last.erase(0, 1);
  return last;
}

std::string KnownHarness(std::string_view line,
                         const std::function<std::string()>& second_source) {
  bool asked = false;
  for (std::string_view word : FirstWords(line, 3)) {
    const std::string command = Base(word);
    for (std::string_view name : kAgentNames) {
      if (NamesAgent(command, name)) return std::string(name);
    }
    // The raw word is compared, not its Base, so a path ending in /agent doesn't lead to the
    // cursor-agent checks.
    if (word != "agent") continue;
    if (line.find("cursor-agent") != std::string_view::npos) {
      return "cursor-agent";
    }
    if (second_source && !asked) {
      asked = true;
      if (second_source().find("cursor-agent") != std::string::npos) {
        return "cursor-agent";
      }
    }
  }
  return "";
}

std::string HarnessName(long long pid) {
  const std::string id = std::to_string(pid);
  // The second ps call sits in a lambda, so it costs a child process only when a bare "agent"
  // leaves the first answer open.
  const std::string found =
      KnownHarness(Run("", "ps", {"-o", "args=", "-p", id}),
                   [&] { return Run("", "ps", {"-o", "command=", "-p", id}); });
  if (!found.empty()) return found;
  const std::string name = Base(CommandPath(pid));
  // A process that has gone gives an empty path, which Base turns into "."; a lone "-" gives an
  // empty name.
  if (name.empty() || name == ".") return "agent";
  return name;
}

std::string HarnessLabel(std::string_view name) {
  if (name == "cursor-agent") return "cursor";
  return std::string(name);
}

}  // namespace kst::proc
