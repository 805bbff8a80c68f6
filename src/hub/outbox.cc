#include "hub/outbox.h"

#include <string_view>
#include <utility>

#include "task/runtime.h"

namespace kst::hub {

struct Outbox::State {
  std::shared_ptr<hubclient::Stream> w;
  DeadlineWriter* deadline = nullptr;  // w, when it takes deadlines
  // w's descriptor, when the poller can wait for room on it; else -1.
  int fd = -1;
  task::Runtime* rt = nullptr;
  size_t limit = 0;

  task::Mutex mu;
  std::deque<std::string> queue GUARDED_BY(mu);
  // How much of the first queued buffer has left already.
  size_t front_sent GUARDED_BY(mu) = 0;
  // What is queued and has not left yet.
  size_t queued_bytes GUARDED_BY(mu) = 0;
  // Something is under way to write what is queued: a watch for room, or
  // a writer job. Nothing is written inline meanwhile, so that nothing
  // overtakes what it writes.
  bool writer GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  // What PushLater keeps back; it leaves before anything pushed after it.
  std::string later GUARDED_BY(mu);
  bool has_later GUARDED_BY(mu) = false;

  // Writes `bytes` now, or queues them for what writes them (started when
  // nothing is under way). `self` is this state's owner, for that to
  // hold.
  Pushed PushLocked(std::string bytes, const std::shared_ptr<State>& self)
      REQUIRES(mu);
  // Pushes what PushLater kept back, if anything.
  Pushed PushKept(const std::shared_ptr<State>& self) REQUIRES(mu) {
    if (!has_later) return Pushed::kSent;
    has_later = false;
    return PushLocked(std::exchange(later, std::string()), self);
  }
  // Has what is queued written: once the socket has room, or by a writer.
  // False when neither can be had.
  bool StartWriter(const std::shared_ptr<State>& self) REQUIRES(mu);

  // Closes the outbox and drops what waits. Both directions of the stream
  // stop, so that the connection's reader ends too.
  void Abort() REQUIRES(mu) {
    closed = true;
    queue.clear();
    front_sent = 0;
    queued_bytes = 0;
    later = std::string();
    has_later = false;
    w->Shutdown();
  }
};

Outbox::Outbox(std::shared_ptr<hubclient::Stream> w, task::Runtime& rt,
               size_t limit)
    : s_(std::make_shared<State>()) {
  s_->deadline = dynamic_cast<DeadlineWriter*>(w.get());
  if (auto* polled = dynamic_cast<PolledWriter*>(w.get());
      polled != nullptr && s_->deadline != nullptr) {
    s_->fd = polled->WriteFd();
  }
  s_->w = std::move(w);
  s_->rt = &rt;
  s_->limit = limit;
}

Outbox::~Outbox() { Close(); }

void Outbox::Close() {
  task::MutexLock l(&s_->mu);
  if (s_->closed) return;
  // What was kept back was pushed before the close.
  if (s_->PushKept(s_) != Pushed::kSent) return;
  s_->closed = true;
  // What writes the queue shuts the stream down once it has.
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
    if (!StartWriter(self)) {
      // Nothing could ever be written: fail like a broken stream.
      Abort();
      return Pushed::kDropped;
    }
    writer = true;
  }
  return Pushed::kSent;
}

bool Outbox::State::StartWriter(const std::shared_ptr<State>& self) {
  if (fd >= 0 && rt->WhenWritable(fd, [self] { WriteWhatFits(self); })) {
    return true;
  }
  // A stream that cannot be polled, or a socket the poller refuses (the
  // runtime ending, no memory for the watch): a writer that waits in its
  // writes.
  return rt->pool().Submit([self] { WriterMain(self); }).has_value();
}

void Outbox::WriteWhatFits(const std::shared_ptr<State>& sp) {
  State& s = *sp;
  task::MutexLock l(&s.mu);
  while (!s.queue.empty()) {
    const std::string_view rest =
        std::string_view(s.queue.front()).substr(s.front_sent);
    // A deadline already passed: what fits now, without waiting.
    Result<size_t> n = s.deadline->WriteUntil(rest, {});
    if (!n) {
      // What is still queued is dropped.
      s.writer = false;
      s.Abort();
      return;
    }
    s.queued_bytes -= *n;
    if (*n < rest.size()) {
      s.front_sent += *n;
      // No room for the rest yet: it waits for some, holding no thread.
      if (!s.StartWriter(sp)) {
        s.writer = false;
        s.Abort();
      }
      return;
    }
    s.queue.pop_front();
    s.front_sent = 0;
  }
  s.writer = false;
  // Closed and drained: this was the one to end the stream.
  if (s.closed) s.w->Shutdown();
}

void Outbox::WriterMain(const std::shared_ptr<State>& sp) {
  State& s = *sp;
  for (;;) {
    std::string buffer;
    size_t sent = 0;
    {
      task::MutexLock l(&s.mu);
      if (s.queue.empty()) {
        s.writer = false;
        // Closed and drained: the writer was the one to end the stream.
        if (s.closed) s.w->Shutdown();
        return;
      }
      buffer = std::move(s.queue.front());
      sent = std::exchange(s.front_sent, 0);
      s.queue.pop_front();
      s.queued_bytes -= buffer.size() - sent;
    }
    // No deadline: this waits as long as the other side takes to read.
    Status written = s.w->Write(std::string_view(buffer).substr(sent));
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
