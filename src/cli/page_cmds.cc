#include "cli/page_cmds.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <utility>
#include <vector>

#include "cli/pick_id.h"
#include "cli/terminal_text.h"
#include "cli/with_hub.h"
#include "clierr/clierr.h"
#include "format/batch.h"
#include "format/lines.h"
#include "hook/input.h"
#include "js/json.h"
#include "js/value.h"
#include "proc/anchor.h"

namespace kst::cli {
namespace {

// One request in a connection of its own; the reply or the error.
template <class... KeysAndValues>
Result<js::Value> Ask(std::string_view op, KeysAndValues&&... kv) {
  js::Value reply;
  Status asked = WithHub([&](hubclient::Client& hub) -> Status {
    Result<js::Value> r = hub.Request(op, std::forward<KeysAndValues>(kv)...);
    if (!r) return std::unexpected(std::move(r.error()));
    reply = *std::move(r);
    return {};
  });
  if (!asked) return std::unexpected(std::move(asked.error()));
  return reply;
}

// The lines, or `none` when there are no lines. The lines carry what
// pages and linked machines said.
void PrintListed(const std::vector<std::string>& lines, std::string_view none) {
  if (lines.empty()) {
    PrintLine(stdout, none);
  } else {
    PrintLines(stdout, lines);
  }
}

// What an agent typed: standard input when it is not a terminal, else
// nothing.
Result<std::string> PipedInput() {
  if (hook::StdinIsTTY()) return std::string();
  return hook::ReadStdin();
}

}  // namespace

Status OpenCmd(const Opts& o) {
  const std::string url = o.Arg(0);
  if (url.empty()) return Fail("usage: kst open <url>");
  Result<js::Value> reply = Ask("open", "pid", proc::AnchorPid(), "url", url);
  if (!reply) return std::unexpected(std::move(reply.error()));
  PrintLine(stdout, "opened tab " + js::Str(js::Get(*reply, "tabId")));
  return {};
}

Status TabsCmd(const Opts&) {
  Result<js::Value> reply = Ask("tabs", "pid", proc::AnchorPid());
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::vector<std::string> lines;
  for (const js::Value& tab : js::Arr(*reply)) {
    const js::Value& title = js::Get(tab, "title");
    lines.push_back(js::Str(js::Get(tab, "tabId")) + "\t" +
                    js::Str(js::Get(tab, "url")) + "\t" +
                    (js::Truthy(title) ? js::Str(title) : std::string()));
  }
  PrintListed(lines, "no tabs assigned to this session");
  return {};
}

Status ReadCmd(const Opts& o) {
  const std::string word = o.Arg(0);
  if (word.empty()) return Fail(clierr::Plain(format::NeedsID("read")));
  Result<js::Value> reply =
      Ask("read", "pid", proc::AnchorPid(), "pick", PickId(word));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (o.Has("--json")) {
    PrintJson(stdout, *reply, "  ");
    return {};
  }
  // The page's words are a block of their own; its name and title stand
  // in the lines above them.
  const format::ReadPage page = format::Read(*reply);
  PrintLines(stdout, page.head);
  Print(stdout, "\n" + page.text + "\n");
  return {};
}

Status SessionsCmd(const Opts&) {
  Result<js::Value> reply = Ask("sessions");
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::vector<std::string> lines;
  for (const js::Value& s : js::Arr(*reply)) {
    for (std::string& line : format::Session(s)) {
      lines.push_back(std::move(line));
    }
  }
  PrintListed(lines, "no agent sessions connected");
  return {};
}

Status TakeCmd(const Opts& o) {
  Result<std::string> prompt = PipedInput();
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  // Without --ids the member stays out of the request; the ids go as the
  // agent wrote them, chips already being kst_ ids.
  js::Value ids;
  if (std::optional<std::string> given = o.Value("--ids")) {
    js::Array list;
    for (size_t at = 0; at <= given->size();) {
      size_t comma = given->find(',', at);
      if (comma == std::string::npos) comma = given->size();
      if (comma > at) list.emplace_back(given->substr(at, comma - at));
      at = comma + 1;
    }
    ids = js::Value(std::move(list));
  }
  Result<js::Value> reply = Ask("take", "pid", proc::AnchorPid(), "prompt",
                                *std::move(prompt), "ids", std::move(ids));
  if (!reply) return std::unexpected(std::move(reply.error()));
  const js::Value& picks = js::Get(*reply, "picks");
  if (!picks.IsArray() || picks.AsArray().empty()) return {};
  const js::Array& list = picks.AsArray();
  if (o.Has("--json")) {
    js::Array shots;
    for (const js::Value& pick : list) {
      const js::Value& shot = js::Get(pick, "shot");
      if (js::Truthy(shot)) shots.push_back(shot);
    }
    Print(stdout, CommandJson(js::NewObject(
                      "count", static_cast<int64_t>(list.size()), "context",
                      format::Context(list), "shots", std::move(shots))));
  } else {
    // The agent's context is a block: the picks' words keep their lines.
    Print(stdout, format::Context(list));
  }
  return {};
}

Status PromptCmd(const Opts& o) {
  std::string text;
  if (hook::StdinIsTTY()) {
    text = fmt::format("{}", fmt::join(o.args, " "));
  } else {
    Result<std::string> piped = hook::ReadStdin();
    if (!piped) return std::unexpected(std::move(piped.error()));
    text = *std::move(piped);
  }
  Result<js::Value> reply =
      Ask("prompt", "pid", proc::AnchorPid(), "prompt", std::move(text));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace kst::cli
