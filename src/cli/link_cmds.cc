/*
 * Both commands pass their first positional word to one function, which checks it before
 * contacting the hub, sends the answer as a link_answer request and reports the result. The
 * printed line uses the host from the reply, so it can differ from the word typed.
 */
#include "cli/link_cmds.h"

#include <fmt/format.h>

#include "cli/terminal_text.h"
#include "cli/with_hub.h"
#include "js/value.h"

namespace kst::cli {

Status AnswerLink(const std::string& word, bool allow) {
  // Opts::Arg gives empty text when no word was typed, so a bare "kst allow" ends here.
  if (word.empty()) {
    return Failf(
        "usage: kst {} <host | code>  (kst status lists who is asking)",
        allow ? "allow" : "deny");
  }
  return WithHub([&](hubclient::Client& hub) -> Status {
    Result<js::Value> answered =
        hub.Request("link_answer", "device", word, "allow", allow);
    if (!answered) return std::unexpected(std::move(answered.error()));
    const std::string host = js::Str(js::Get(*answered, "host"));
    // The host is the name the device gave itself.
    PrintLine(
        stdout,
        allow
            ? fmt::format(
                  "allowed {}: its agents' sessions show in this browser", host)
            : fmt::format("denied {}: it stays out of this browser", host));
    return {};
  });
}

Status AllowCmd(const Opts& o) { return AnswerLink(o.Arg(0), true); }
Status DenyCmd(const Opts& o) { return AnswerLink(o.Arg(0), false); }

}  // namespace kst::cli
