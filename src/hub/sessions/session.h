// The agent session record and the hub's store of sessions (hub state,
// hub lock).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hub/conn.h"
#include "js/value.h"

namespace kst::hub {

// One coding-agent session: a local agent process ("s_" and its pid) or a
// session of a linked machine (its host, "/" and its id there).
struct Session {
  std::string id;
  std::string harness;
  std::string cwd;
  std::string project;
  std::string branch;
  std::string color;
  std::string label;
  int64_t pid = 0;  // 0 for a remote session
  std::string last_prompt;
  double last_prompt_at = 0;
  double last_seen = 0;
  // Remote sessions only; host is empty for a local one.
  std::string host;
  std::string peer_key;
  std::string remote_id;
  std::string remote_label;
  ConnRef peer;  // the live link that carries it; null while down
  double offline_at = 0;
};

using SessionRef = std::shared_ptr<Session>;

// The sessions in registration order, with an index by id.
class SessionStore {
 public:
  // The sessions in registration order (a fresh list).
  std::vector<SessionRef> All() const;
  // The session with that id, or null.
  SessionRef Get(const std::string& id) const;
  bool Has(const std::string& id) const { return index_.contains(id); }
  size_t Len() const { return order_.size(); }
  // Registers `s`; a session with the same id is replaced in its place.
  void Set(SessionRef s);
  // False (and nothing changes) when no session has that id.
  bool Remove(const std::string& id);

 private:
  std::vector<std::string> order_;
  std::map<std::string, SessionRef, std::less<>> index_;
};

// The public view of a session that every client receives: exactly id,
// harness, project, branch, cwd, color, label, lastPrompt, lastPromptAt,
// lastSeen, in that order.
js::Object PublicSession(const Session& s);

// Hub state of the session registry (hub lock).
struct SessionState {
  SessionStore store;
};

}  // namespace kst::hub
