#include "clipboard/clipboard.h"

#include <utility>

namespace kst::clipboard {

Clipboard::Clipboard(std::unique_ptr<Backend> backend, OnError on_error)
    : backend_(std::move(backend)), on_error_(std::move(on_error)) {}

Clipboard::~Clipboard() {
  std::thread writer;
  {
    task::MutexLock lock(&mu_);
    stopping_ = true;
    writer = std::move(writer_);
  }
  wake_.SignalAll();
  if (writer.joinable()) writer.join();
}

void Clipboard::Put(std::string text) {
  if (backend_->Immediate()) {
    // Written under the lock, so that writes from several threads keep
    // their order and a Get never sees half of one; the failure is told
    // after it, so that the one told may use the clipboard.
    Status written;
    {
      task::MutexLock lock(&mu_);
      written = backend_->Write(text);
    }
    if (!written && on_error_) on_error_(backend_->Name(), written.error());
    return;
  }
  {
    task::MutexLock lock(&mu_);
    waiting_ = std::move(text);
    if (!writer_.joinable()) writer_ = std::thread([this] { WriteLoop(); });
  }
  wake_.SignalAll();
}

std::string Clipboard::Get(std::chrono::milliseconds limit) {
  auto read = [&] {
    Result<std::string> text = backend_->Read(limit);
    return text ? std::move(*text) : std::string();
  };
  if (backend_->Immediate()) {
    // A file is read under the lock, as it is written (and nothing ever
    // waits for it).
    task::MutexLock lock(&mu_);
    return read();
  }
  {
    task::MutexLock lock(&mu_);
    if (waiting_) return *waiting_;
    if (writing_) return *writing_;
  }
  // A tool is not held up by a Put meanwhile.
  return read();
}

void Clipboard::WriteLoop() {
  task::MutexLock lock(&mu_);
  for (;;) {
    while (!waiting_ && !stopping_) wake_.Wait(&mu_);
    if (!waiting_) return;  // stopping, with nothing left to write
    writing_ = std::exchange(waiting_, std::nullopt);
    const std::string text = *writing_;
    {
      task::MutexUnlock unlocked(&mu_);
      Status written = backend_->Write(text);
      if (!written && on_error_) on_error_(backend_->Name(), written.error());
    }
    writing_.reset();
  }
}

}  // namespace kst::clipboard
