// For tests: a hub running in this process whose home is a temporary
// folder, listening on hub.sock there, with its log in a temporary file and
// an op table that may carry extra ops for the test. Nothing here touches
// the environment, so several may run at once.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hub/hub.h"
#include "hub/test_log.h"
#include "paths/paths.h"
#include "task/mutex.h"
#include "task/one_shot.h"
#include "task/thread_annotations.h"
#include "testkit/line_client.h"
#include "testkit/testkit.h"

namespace kst::hub {

class TestHub {
 public:
  // A hub with DefaultOps() plus (or replaced by) `extra`, listening on
  // <home>/hub.sock. `options` is taken as it is except for its log and
  // op table; its home is dir() unless it names one; its exit hook records
  // the code (exit_codes()).
  explicit TestHub(OpTable extra = {}, HubOptions options = {}) {
    ops_ = DefaultOps();
    for (auto& [name, handler] : extra) ops_[name] = std::move(handler);
    options.log = log_.logger();
    options.ops = &ops_;
    options.handle_signals = false;
    if (options.home.empty()) options.home = dir_.path();
    options.socket = paths::Join({options.home, "hub.sock"});
    if (!options.exit) {
      options.exit = [this](int code) {
        task::MutexLock l(&exit_mu_);
        exit_codes_.push_back(code);
      };
    }
    hub_ = std::make_unique<Hub>(std::move(options));
    socket_ = hub_->socket_path();
    if (!hub_->Listen(socket_)) std::abort();
  }

  Hub& hub() { return *hub_; }
  const std::string& socket() const { return socket_; }
  const TestLog& log() const { return log_; }
  // A temporary folder of the test's, the hub's home unless the options
  // named another.
  const testkit::TempDir& dir() const { return dir_; }

  // A new raw client connection; stops the test program when it cannot
  // connect.
  std::unique_ptr<testkit::LineClient> Connect() {
    auto c = testkit::LineClient::Dial(socket_);
    if (!c) std::abort();
    return c;
  }

  // Runs `fn` as a hub task (hub lock held) and waits for it to end or
  // first give the lock up, as the runtime's Run does. The task owns `fn`:
  // a body that blocks goes on after this returns, and what it captures by
  // reference must outlive it (wait for a flag it sets). A body that
  // touches hub state starts with t.hub().AssertHeld(), or takes the form
  // below, so that clang's lock analysis sees the lock held.
  void Task(std::function<void()> fn) {
    hub_->rt.Run([hub = hub_.get(), fn = std::move(fn)] {
      hub->AssertHeld();
      fn();
    });
  }
  // The same for a body that takes the hub: [&](Hub& hub) {
  // hub.AssertHeld(); ... }.
  void Task(std::function<void(Hub&)> fn) {
    hub_->rt.Run([hub = hub_.get(), fn = std::move(fn)] {
      hub->AssertHeld();
      fn(*hub);
    });
  }

  // Task, then waits until the body has ended, also when it gave the lock
  // up on the way (a blocking call, Runtime::Wait of a coroutine).
  void TaskToEnd(std::function<void(Hub&)> fn) {
    auto ended = std::make_shared<task::OneShot>();
    Task([fn = std::move(fn), ended](Hub& hub) {
      hub.AssertHeld();
      // Fired however the body leaves (a failed ASSERT returns early).
      struct Fire {
        task::OneShot& shot;
        ~Fire() { shot.Fire(); }
      } fire{*ended};
      fn(hub);
    });
    ended->Wait();
  }

  // The codes the hub's exit was called with, in order.
  std::vector<int> exit_codes() {
    task::MutexLock l(&exit_mu_);
    return exit_codes_;
  }

  // Ends the hub now (before the rest of the fixture).
  void Close() { hub_.reset(); }

 private:
  testkit::TempDir dir_;
  TestLog log_;
  OpTable ops_;
  task::Mutex exit_mu_;
  std::vector<int> exit_codes_ GUARDED_BY(exit_mu_);
  std::string socket_;
  std::unique_ptr<Hub> hub_;
};

}  // namespace kst::hub
