#include "hub/outbox.h"

#include <utility>

namespace kst::hub {

struct Outbox::State {
  std::shared_ptr<hubclient::Stream> w;
  DeadlineWriter* deadline = nullptr;  // w, when it takes deadlines
  task::Pool* pool = nullptr;
  size_t limit = 0;

  task::Mutex mu;
  std::deque<std::string> queue GUARDED_BY(mu);
  size_t queued_bytes GUARDED_BY(mu) = 0;
  // A writer job has been started and has not ended yet. Nothing is
  // written inline meanwhile, so that nothing overtakes what it writes.
  bool writer GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;

  // Closes the outbox and drops what waits. Both directions of the stream
  // stop, so that the connection's reader ends too.
  void Abort() REQUIRES(mu) {
    closed = true;
    queue.clear();
    queued_bytes = 0;
    w->Shutdown();
  }
};

Outbox::Outbox(std::shared_ptr<hubclient::Stream> w, task::Pool& pool,
               size_t limit)
    : s_(std::make_shared<State>()) {
  s_->deadline = dynamic_cast<DeadlineWriter*>(w.get());
  s_->w = std::move(w);
  s_->pool = &pool;
  s_->limit = limit;
}

Outbox::~Outbox() { Close(); }

void Outbox::Close() {
  task::MutexLock l(&s_->mu);
  if (s_->closed) return;
  s_->closed = true;
  // A writer shuts the stream down once it has written what waits.
  if (!s_->writer) s_->w->Shutdown();
}

bool Outbox::Closed() const {
  task::MutexLock l(&s_->mu);
  return s_->closed;
}

Pushed Outbox::Push(std::string bytes) {
  State& s = *s_;
  task::MutexLock l(&s.mu);
  if (s.closed) return Pushed::kDropped;
  if (s.deadline != nullptr && !s.writer) {
    const auto deadline = std::chrono::steady_clock::now() + kInlineWriteLimit;
    Result<size_t> n = s.deadline->WriteUntil(bytes, deadline);
    if (!n) {
      s.Abort();
      return Pushed::kDropped;
    }
    if (*n >= bytes.size()) return Pushed::kSent;
    bytes.erase(0, *n);
  }
  // One push alone always gets in: only a pile of them passes the bound
  // (also when that one alone was bigger than the bound).
  if (s.queued_bytes > 0 &&
      (s.queued_bytes >= s.limit || bytes.size() > s.limit - s.queued_bytes)) {
    s.Abort();
    return Pushed::kOverLimit;
  }
  s.queued_bytes += bytes.size();
  s.queue.push_back(std::move(bytes));
  if (!s.writer) {
    if (!s.pool->Submit([sp = s_] { WriterMain(sp); })) {
      // Nothing could ever be written: fail like a broken stream.
      s.Abort();
      return Pushed::kDropped;
    }
    s.writer = true;
  }
  return Pushed::kSent;
}

void Outbox::WriterMain(const std::shared_ptr<State>& sp) {
  State& s = *sp;
  for (;;) {
    std::string buffer;
    {
      task::MutexLock l(&s.mu);
      if (s.queue.empty()) {
        s.writer = false;
        // Closed and drained: the writer was the one to end the stream.
        if (s.closed) s.w->Shutdown();
        return;
      }
      buffer = std::move(s.queue.front());
      s.queue.pop_front();
      s.queued_bytes -= buffer.size();
    }
    // No deadline: this waits as long as the other side takes to read.
    Status written = s.w->Write(buffer);
    if (!written) {
      task::MutexLock l(&s.mu);
      s.writer = false;
      // What is still queued is dropped.
      s.Abort();
      return;
    }
  }
}

}  // namespace kst::hub
