// Where posted work waits for a runner: two lanes, taken in turn while
// both hold work, so that what connections send is read while a flood of
// timers is worked through, and the timers run while connections flood.
// Not thread-safe: its owner guards it (task/runners.h).
#pragma once

#include <deque>
#include <functional>
#include <utility>

namespace kst::task {

enum class Lane {
  kTasks,  // tasks, and coroutines going on
  kInput,  // reading what connections sent, writing what waits for them
};

class Lanes {
 public:
  using Job = std::move_only_function<void()>;

  void Push(Lane lane, Job job) {
    (lane == Lane::kInput ? input_ : tasks_).push_back(std::move(job));
  }
  bool Empty() const { return tasks_.empty() && input_.empty(); }
  size_t Size() const { return tasks_.size() + input_.size(); }

  // Whether it is the input lane's turn: the tasks' lane holds nothing,
  // or work of the tasks' lane was taken last. (While input alone comes,
  // every turn is the input lane's.)
  bool InputsTurn() const { return tasks_.empty() || input_next_; }

  // The next job: the oldest of one lane, each lane in turn while both
  // hold work. REQUIRES: !Empty().
  Job Pop() {
    const bool input = input_.empty()   ? false
                       : tasks_.empty() ? true
                                        : input_next_;
    std::deque<Job>& lane = input ? input_ : tasks_;
    Job job = std::move(lane.front());
    lane.pop_front();
    input_next_ = !input;
    return job;
  }

 private:
  std::deque<Job> tasks_;
  std::deque<Job> input_;
  bool input_next_ = false;
};

}  // namespace kst::task
