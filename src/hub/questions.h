// Questions the hub puts to a peer and whose answer it awaits with a
// time-out: a command to a browser or a linked hub, the user's choice of a
// session. Each is one entry of a table under an id of its own, holding the
// future its answer settles, the timer of its time-out and the connection
// asked; whoever ends it (the answer, the time-out, the end of that
// connection, the hub's end) ends it the one way: off the table, its timer
// stopped, its future settled. Hub state (hub lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub_lock.h"
#include "js/value.h"
#include "task/future.h"
#include "task/runtime.h"

namespace kst::hub {

class Hub;

// One question waiting for its answer.
struct Question {
  task::Future f;     // settled with the answer, the time-out or the end
  task::Timer timer;  // the time-out
  ConnRef conn;       // the connection asked
};

class Questions {
 public:
  // Ids are `prefix` and a number, 1 for the first question.
  explicit Questions(std::string prefix) : prefix_(std::move(prefix)) {}

  // Called with a question's id when its time-out has ended it, in that
  // task (hub lock held).
  using OnExpiry = std::move_only_function<void(const std::string& id)>;

  // Puts a question to `conn`: its new id and the future its answer
  // settles. Unless it has ended before, it ends after `limit` with
  // `expired`, in a task of `hub`'s, which then calls `on_expiry` (when
  // given).
  std::pair<std::string, task::Future> Ask(Hub& hub, ConnRef conn,
                                           task::Runtime::Duration limit,
                                           Result<js::Value> expired,
                                           OnExpiry on_expiry = nullptr)
      REQUIRES(hub_state);

  // The question `id` while it waits; null once it has ended.
  const Question* Find(std::string_view id) const REQUIRES(hub_state);

  // Ends the question `id` with `outcome`. False when it has ended
  // already (or never was).
  bool End(std::string_view id, Result<js::Value> outcome) REQUIRES(hub_state);

  // Ends every question put to `conn` with `outcome`; every question at
  // all when `conn` is null.
  void EndAllOf(const ConnRef& conn, const Result<js::Value>& outcome)
      REQUIRES(hub_state);

  size_t size() const REQUIRES(hub_state) { return pending_.size(); }
  bool empty() const REQUIRES(hub_state) { return pending_.empty(); }

 private:
  const std::string prefix_;
  int64_t counter_ GUARDED_BY(hub_state) = 0;
  std::map<std::string, Question, std::less<>> pending_ GUARDED_BY(hub_state);
};

}  // namespace kst::hub
