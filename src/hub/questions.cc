/*
 * Keeps waiting questions in a table by id, where whoever removes an entry first settles its
 * future. Ask enters a question and arms its timer; time-outs and EndAllOf go through End, which
 * returns false once the entry is gone.
 */
#include "hub/questions.h"

#include <fmt/format.h>

#include <vector>

#include "hub/hub.h"

namespace kst::hub {

std::pair<std::string, task::Future> Questions::Ask(
    Hub& hub, ConnRef conn, task::Runtime::Duration limit,
    Result<js::Value> expired, OnExpiry on_expiry) {
  std::string id = fmt::format("{}{}", prefix_, ++counter_);
  task::Future f;
  // The time-out runs as a task: an answer taken first has ended the
  // question already, and the time-out then does nothing.
  task::Timer timer =
      hub.rt.After(limit, [&hub, this, id, expired = std::move(expired),
                           on_expiry = std::move(on_expiry)]() mutable {
        hub.AssertHeld();
        if (End(id, std::move(expired)) && on_expiry) on_expiry(id);
      });
  // A very short limit may run out before this line, but the time-out's task needs the hub lock,
  // held here, so it finds the entry.
  pending_[id] = Question{f, timer, std::move(conn)};
  return {std::move(id), std::move(f)};
}

const Question* Questions::Find(std::string_view id) const {
  auto it = pending_.find(id);
  return it == pending_.end() ? nullptr : &it->second;
}

bool Questions::End(std::string_view id, Result<js::Value> outcome) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  Question q = std::move(it->second);
  pending_.erase(it);
  q.timer.Stop();
  q.f.Settle(std::move(outcome));
  return true;
}

void Questions::EndAllOf(const ConnRef& conn,
                         const Result<js::Value>& outcome) {
  // Ids are gathered first because End erases from pending_, which would invalidate the iterator
  // of a loop over it.
  std::vector<std::string> ids;
  for (const auto& [id, q] : pending_) {
    if (!conn || q.conn == conn) ids.push_back(id);
  }
  for (const std::string& id : ids) End(id, outcome);
}

}  // namespace kst::hub
