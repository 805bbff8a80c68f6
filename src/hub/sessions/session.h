// The agent session record and the hub's store of sessions (hub state,
// hub lock).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hub/conn.h"
#include "hub/hub_lock.h"
#include "js/value.h"
#include "task/future.h"
#include "task/places.h"

namespace kst::hub {

// One coding-agent session: a local agent process ("s_" and its pid) or a
// session of a linked machine (its host, "/" and its id there).
struct Session {
  std::string id GUARDED_BY(hub_state);
  std::string harness GUARDED_BY(hub_state);
  std::string cwd GUARDED_BY(hub_state);
  std::string project GUARDED_BY(hub_state);
  std::string branch GUARDED_BY(hub_state);
  std::string color GUARDED_BY(hub_state);
  std::string label GUARDED_BY(hub_state);
  int64_t pid GUARDED_BY(hub_state) = 0;  // 0 for a remote session
  std::string last_prompt GUARDED_BY(hub_state);
  double last_prompt_at GUARDED_BY(hub_state) = 0;
  double last_seen GUARDED_BY(hub_state) = 0;
  // Remote sessions only; host is empty for a local one.
  std::string host GUARDED_BY(hub_state);
  std::string peer_key GUARDED_BY(hub_state);
  std::string remote_id GUARDED_BY(hub_state);
  std::string remote_label GUARDED_BY(hub_state);
  // The live link that carries it; null while down.
  ConnRef peer GUARDED_BY(hub_state);
  double offline_at GUARDED_BY(hub_state) = 0;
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
  void Set(SessionRef s) REQUIRES(hub_state);
  // False (and nothing changes) when no session has that id.
  bool Remove(const std::string& id);

 private:
  std::vector<std::string> order_;
  std::map<std::string, SessionRef, std::less<>> index_;
};

// The public view of a session that every client receives: exactly id,
// harness, project, branch, cwd, color, label, lastPrompt, lastPromptAt,
// lastSeen, in that order.
js::Object PublicSession(const Session& s) REQUIRES(hub_state);

// New agent processes read at once: a client that names many processes
// takes neither a thread nor three programs for each.
inline constexpr int kSessionReaders = 4;

// Hub state of the session registry (hub lock).
struct SessionState {
  SessionStore store;
  // Agent processes whose new session is being made: pid to the future
  // settled once it is (or the process is found gone), which every request
  // naming the pid awaits. Their reading (ps, lsof, git) runs with the hub
  // lock given up, each holding a place of `readers` while it runs; the
  // rest wait in `to_read`, oldest first.
  std::map<int64_t, task::Future> reading;
  std::deque<int64_t> to_read;
  task::Places readers{kSessionReaders};
};

}  // namespace kst::hub
