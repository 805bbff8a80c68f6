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
  // What PushLater keeps back; it leaves before anything pushed after it.
  std::string later GUARDED_BY(mu);
  bool has_later GUARDED_BY(mu) = false;

  // Writes `bytes` now, or queues them for the writer (started when none
  // runs). `self` is this state's owner, for the writer to hold.
  Pushed PushLocked(std::string bytes, const std::shared_ptr<State>& self)
      REQUIRES(mu);
  // Pushes what PushLater kept back, if anything.
  Pushed PushKept(const std::shared_ptr<State>& self) REQUIRES(mu) {
    if (!has_later) return Pushed::kSent;
    has_later = false;
    return PushLocked(std::exchange(later, std::string()), self);
  }

  // Closes the outbox and drops what waits. Both directions of the stream
  // stop, so that the connection's reader ends too.
  void Abort() REQUIRES(mu) {
    closed = true;
    queue.clear();
    queued_bytes = 0;
    later = std::string();
    has_later = false;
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
  // What was kept back was pushed before the close.
  if (s_->PushKept(s_) != Pushed::kSent) return;
  s_->closed = true;
  // A writer shuts the stream down once it has written what waits.
  if (!s_->writer) s_->w->Shutdown();
}

bool Outbox::Closed() const {
  task::MutexLock l(&s_->mu);
  return s_->closed;
}

Pushed Outbox::Push(std::string bytes) {
  task::MutexLock l(&s_->mu);
  const Pushed kept = s_->PushKept(s_);
  if (kept != Pushed::kSent) return kept;
  return s_->PushLocked(std::move(bytes), s_);
}

Pushed Outbox::PushLater(std::string bytes) {
  task::MutexLock l(&s_->mu);
  const Pushed kept = s_->PushKept(s_);
  if (kept != Pushed::kSent) return kept;
  if (s_->closed) return Pushed::kDropped;
  s_->later = std::move(bytes);
  s_->has_later = true;
  return Pushed::kSent;
}

Pushed Outbox::Flush() {
  task::MutexLock l(&s_->mu);
  return s_->PushKept(s_);
}

Pushed Outbox::State::PushLocked(std::string bytes,
                                 const std::shared_ptr<State>& self) {
  if (closed) return Pushed::kDropped;
  if (deadline != nullptr && !writer) {
    const auto until = std::chrono::steady_clock::now() + kInlineWriteLimit;
    Result<size_t> n = deadline->WriteUntil(bytes, until);
    if (!n) {
      Abort();
      return Pushed::kDropped;
    }
    if (*n >= bytes.size()) return Pushed::kSent;
    bytes.erase(0, *n);
  }
  // One push alone always gets in: only a pile of them passes the bound
  // (also when that one alone was bigger than the bound).
  if (queued_bytes > 0 &&
      (queued_bytes >= limit || bytes.size() > limit - queued_bytes)) {
    Abort();
    return Pushed::kOverLimit;
  }
  queued_bytes += bytes.size();
  queue.push_back(std::move(bytes));
  if (!writer) {
    if (!pool->Submit([sp = self] { WriterMain(sp); })) {
      // Nothing could ever be written: fail like a broken stream.
      Abort();
      return Pushed::kDropped;
    }
    writer = true;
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
