/*
 * Keeps registration order in order_ and the records in index_, two containers that must hold the
 * same ids: Set and Remove change both, and All relies on it when it looks up each listed id with
 * at().
 */
#include "hub/sessions/session.h"

#include <algorithm>
#include <utility>

namespace kst::hub {

std::vector<SessionRef> SessionStore::All() const {
  std::vector<SessionRef> all;
  all.reserve(order_.size());
  for (const std::string& id : order_) all.push_back(index_.at(id));
  return all;
}

SessionRef SessionStore::Get(const std::string& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : it->second;
}

void SessionStore::Set(SessionRef s) REQUIRES(hub_state) {
  // Must run before the index write below, after which the id would look known and miss its place
  // in order_.
  if (!index_.contains(s->id)) order_.push_back(s->id);
  index_[s->id] = std::move(s);
}

bool SessionStore::Remove(const std::string& id) {
  if (index_.erase(id) == 0) return false;
  // The find can't miss while both containers agree; erasing end() would be undefined.
  order_.erase(std::ranges::find(order_, id));
  return true;
}

js::Object PublicSession(const Session& s) REQUIRES(hub_state) {
  return js::NewObject(
      "id", s.id, "harness", s.harness, "project", s.project, "branch",
      s.branch, "cwd", s.cwd, "color", s.color, "label", s.label, "lastPrompt",
      s.last_prompt, "lastPromptAt", s.last_prompt_at, "lastSeen", s.last_seen);
}

}  // namespace kst::hub
