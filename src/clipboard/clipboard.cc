#include "clipboard/clipboard.h"

#include <utility>

namespace kst::clipboard {

Clipboard::Clipboard(std::unique_ptr<Backend> backend, OnError on_error)
    : backend_(std::move(backend)), on_error_(std::move(on_error)) {}

Clipboard::~Clipboard() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void Clipboard::Put(std::string text) {
  if (backend_->Immediate()) {
    // Under the lock, so that writes from several threads keep their order
    // and a Get never sees half of one.
    std::lock_guard lock(mu_);
    Status written = backend_->Write(text);
    if (!written && on_error_) on_error_(backend_->Name(), written.error());
    return;
  }
  {
    std::lock_guard lock(mu_);
    waiting_ = std::move(text);
    if (!writer_.joinable()) writer_ = std::thread([this] { WriteLoop(); });
  }
  wake_.notify_all();
}

std::string Clipboard::Get(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (waiting_) return *waiting_;
  if (writing_) return *writing_;
  // A file is read under the lock, as it is written; a tool is not held
  // up by a Put meanwhile.
  if (!backend_->Immediate()) lock.unlock();
  Result<std::string> text = backend_->Read(limit);
  return text ? std::move(*text) : std::string();
}

void Clipboard::WriteLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return waiting_ || stopping_; });
    if (!waiting_) return;  // stopping, with nothing left to write
    writing_ = std::exchange(waiting_, std::nullopt);
    const std::string text = *writing_;
    lock.unlock();
    Status written = backend_->Write(text);
    if (!written && on_error_) on_error_(backend_->Name(), written.error());
    lock.lock();
    writing_.reset();
  }
}

}  // namespace kst::clipboard
