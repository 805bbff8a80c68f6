#include "hub/outbox.h"

#include <utility>

namespace kst::hub {

struct Outbox::State {
  std::shared_ptr<hubclient::Stream> w;
  DeadlineWriter* deadline = nullptr;  // w, when it takes deadlines

  task::Mutex mu;
  std::condition_variable_any cond;
  std::deque<std::string> queue GUARDED_BY(mu);
  bool writing GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;

  void Close() REQUIRES(mu) {
    closed = true;
    cond.notify_all();
  }
};

Outbox::Outbox(std::shared_ptr<hubclient::Stream> w, task::ThreadGroup& threads)
    : s_(std::make_shared<State>()) {
  s_->deadline = dynamic_cast<DeadlineWriter*>(w.get());
  s_->w = std::move(w);
  if (!threads.Spawn([s = s_] { WriterMain(s); }).has_value()) {
    // Nothing could ever be written: fail like a broken stream, so that the
    // reader ends and the connection is cleaned up.
    {
      task::MutexLock l(&s_->mu);
      s_->Close();
    }
    s_->w->Shutdown();
  }
}

Outbox::~Outbox() { Close(); }

void Outbox::Close() {
  task::MutexLock l(&s_->mu);
  s_->Close();
}

bool Outbox::Closed() const {
  task::MutexLock l(&s_->mu);
  return s_->closed;
}

void Outbox::Push(std::string bytes) {
  State& s = *s_;
  task::MutexLock l(&s.mu);
  if (s.closed) return;
  if (s.deadline != nullptr && s.queue.empty() && !s.writing) {
    const auto deadline =
        std::chrono::steady_clock::now() + kInlineWriteLimit;
    Result<size_t> n = s.deadline->WriteUntil(bytes, deadline);
    if (!n) {
      s.Close();
      return;
    }
    if (*n >= bytes.size()) return;
    bytes.erase(0, *n);
  }
  s.queue.push_back(std::move(bytes));
  s.cond.notify_all();
}

void Outbox::WriterMain(const std::shared_ptr<State>& sp) {
  State& s = *sp;
  for (;;) {
    std::string buffer;
    {
      task::MutexLock l(&s.mu);
      while (s.queue.empty() && !s.closed) s.cond.wait(s.mu);
      if (s.queue.empty()) break;  // closed and drained
      buffer = std::move(s.queue.front());
      s.queue.pop_front();
      s.writing = true;
    }
    // No deadline: this waits as long as the other side takes to read.
    Status written = s.w->Write(buffer);
    {
      task::MutexLock l(&s.mu);
      s.writing = false;
      if (!written) {
        // What is still queued is dropped.
        s.queue.clear();
        s.Close();
        break;
      }
    }
  }
  // Both directions: a broken write must also end the connection's reader,
  // which then cleans the connection up.
  s.w->Shutdown();
}

}  // namespace kst::hub
