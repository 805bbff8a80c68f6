#include "hook/hook.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "format/batch.h"
#include "hook/chips.h"
#include "hook/input.h"
#include "hubclient/connect.h"
#include "hubclient/lines.h"
#include "js/json.h"
#include "js/request_ids.h"
#include "paths/paths.h"
#include "proc/anchor.h"

namespace kst::hook {
namespace {

constexpr int64_t kNoteWidth = 110;

// Writes all of `text` to `fd`, in one write unless the pipe takes it in
// parts; failures are ignored (the agent has gone).
void Print(std::string_view text, int fd = STDOUT_FILENO) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Sends the hub one request, {"id":1,"op":op,...fields}, and reads its
// reply on this thread: the hook makes one request and ends, and the
// reader thread of a hub client would cost more to start than the request
// itself. The reply's result; none when the hub cannot be reached (or
// started, with `spawn`), answers with an error or goes away first.
std::optional<js::Value> Ask(bool spawn, std::string_view op,
                             const js::Object& fields) {
  Result<std::unique_ptr<hubclient::Stream>> conn = hubclient::Connect(spawn);
  if (!conn) {
    // The one failure not kept quiet: a home kst may not use stays so
    // until the user acts, and meanwhile no pick reaches this agent. It
    // goes to standard error, which agents keep apart from the prompt and
    // from what they hand the model; the status stays 0.
    if (conn.error().Find<paths::HomeRefused>() != nullptr) {
      Print("kst: " + conn.error().message() + "\n", STDERR_FILENO);
    }
    return std::nullopt;
  }
  js::RequestIds ids(js::IdForm::kNumber);
  const js::RequestIds::Issued id = ids.Next();
  js::Object request = js::NewObject("id", id.id, "op", op);
  for (const auto& [key, value] : fields.Entries()) request.Set(key, value);
  if (!(*conn)->Write(js::StringifyLine(request))) return std::nullopt;
  // A small buffer: a reply longer than it is read in pieces all the same.
  hubclient::LineReader lines(**conn, 64 * 1024);
  for (;;) {
    Result<std::optional<hubclient::Line>> line = lines.Next();
    if (!line || !*line) return std::nullopt;
    const js::Value& message = (*line)->message;
    // A push, or a reply naming no request of ours (1.0 for 1).
    if (js::ReplyKey((*line)->text, "replyTo", js::IdForm::kNumber) != id.key) {
      continue;
    }
    (*conn)->Close();
    if (js::Truthy(js::Get(message, "error"))) return std::nullopt;
    return js::Get(message, "result");
  }
}

// Runs `work`, whatever happens in it, then ends the process with status
// 0; the watchdog's timer ends with the process.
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
  // The hub registers the session; its answer changes nothing here.
  (void)Ask(true, "ensure", js::NewObject("pid", proc::AnchorPid()));
}

void Prompt() {
  Result<js::Value> input = StdinObject();
  if (!input) return;
  const js::Value pid = proc::AnchorPid();
  const js::Value& prompt = js::Get(*input, "prompt");
  const std::string text = js::Truthy(prompt) ? js::Str(prompt) : "";
  std::optional<js::Value> taken =
      Ask(false, "take",
          js::NewObject("pid", pid, "prompt", prompt, "ids",
                        js::Value(ChipIDs(text))));
  if (taken) Print(Output(*taken));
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
