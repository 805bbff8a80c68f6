// An agent session the hub offers as a receiver of picks.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kst::mac {

struct Session {
  std::string id;
  std::string label;                   // the id when the hub sent none
  std::optional<std::string> harness;  // the agent's name, "claude"

  bool operator==(const Session&) const = default;

  // The pseudo-sessions that stand beside the hub's wherever a session is
  // looked up by id, ahead of them: the clipboard {"clipboard",
  // "Clipboard", "clipboard"}.
  static const std::vector<Session>& Copies();
  // The first of Copies() and then `sessions` whose id is `id`; none for no
  // id.
  static std::optional<Session> Find(const std::vector<Session>& sessions,
                                     const std::optional<std::string>& id);
};

}  // namespace kst::mac
