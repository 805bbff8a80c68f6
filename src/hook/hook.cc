#include "hook/hook.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>

#include "format/batch.h"
#include "hook/chips.h"
#include "hook/input.h"
#include "hubclient/connect.h"
#include "js/json.h"
#include "proc/anchor.h"

namespace kst::hook {
namespace {

constexpr int64_t kNoteWidth = 110;

// Writes all of `text` to standard output, in one write unless the pipe
// takes it in parts; failures are ignored (the agent has gone).
void Print(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Runs `work`, whatever happens in it, then ends the process with status
// 0. The hub client is closed by `work` itself; threads still running
// (its reader, the watchdog) end with the process.
template <class F>
[[noreturn]] void ExitZeroAfter(F work) {
  try {
    work();
  } catch (...) {
    // Silence is the hook's whole contract towards the agent.
  }
  _exit(0);
}

void Register() {
  js::Value input = js::NewObject();
  if (!StdinIsTTY()) {
    Result<js::Value> read = StdinObject();
    if (!read) return;
    input = std::move(*read);
  }
  if (js::Truthy(js::Get(input, "hook_event_name"))) return;
  Result<std::unique_ptr<hubclient::Client>> client = hubclient::Open(true);
  if (!client) return;
  // The hub registers the session; its answer changes nothing here.
  (void)(*client)->Request("ensure", "pid", proc::AnchorPid());
  (*client)->Close();
}

void Prompt() {
  Result<js::Value> input = StdinObject();
  if (!input) return;
  const js::Value pid = proc::AnchorPid();
  Result<std::unique_ptr<hubclient::Client>> client = hubclient::Open(false);
  if (!client) return;
  const js::Value& prompt = js::Get(*input, "prompt");
  const std::string text = js::Truthy(prompt) ? js::Str(prompt) : "";
  Result<js::Value> taken = (*client)->Request(
      "take", "pid", pid, "prompt", prompt, "ids", js::Value(ChipIDs(text)));
  if (taken) Print(Output(*taken));
  (*client)->Close();
}

}  // namespace

std::string Output(const js::Value& result) {
  const js::Value& picks = js::Get(result, "picks");
  if (!picks.IsArray() || picks.AsArray().empty()) return "";
  const js::Array& list = picks.AsArray();
  js::Array shots;
  for (const js::Value& pick : list) {
    const js::Value& shot = js::Get(pick, "shot");
    if (js::Truthy(shot)) shots.push_back(shot);
  }
  return js::Stringify(js::NewObject(
      "context", format::Context(list), "shots", std::move(shots), "note",
      "kestrine: attached " + format::Summary(list, kNoteWidth)));
}

void RegisterSession() {
  ExitAfter(kStartLimit);
  ExitZeroAfter(Register);
}

void Run(std::string_view agent) {
  if (agent != "opencode") _exit(0);
  ExitAfter(kPromptLimit);
  ExitZeroAfter(Prompt);
}

}  // namespace kst::hook
