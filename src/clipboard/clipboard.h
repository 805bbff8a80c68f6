// The clipboard as the hub uses it: copies that never wait for a slow
// clipboard tool, and never land out of order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "clipboard/backend.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::clipboard {

// One writer in front of a Backend. Texts reach the clipboard in the order
// they were put; when several wait while a copy tool runs, only the newest
// is written, since each would replace the one before it anyway. A quick
// backend (a file) is written at once, in the caller's thread.
//
// Thread-safe. Not copyable.
class Clipboard {
 public:
  // Told of every failed write, with the backend's name ("pbcopy") and the
  // error; called on the writer thread for a tool, in Put for a file, and
  // never under the clipboard's lock: it may Put and Get.
  using OnError = std::function<void(std::string_view name, const Error&)>;

  explicit Clipboard(std::unique_ptr<Backend> backend,
                     OnError on_error = nullptr);
  // Writes what is still waiting (each tool run bounded by kCopyLimit),
  // then stops the writer.
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // Puts `text` on the clipboard. Returns once a file is written; for a
  // tool at once, the writer thread doing the rest (started on first use).
  void Put(std::string text);

  // The clipboard's text: the newest text put that the writer has not yet
  // finished writing, else what the backend reads. Blocks at most about
  // `limit` for the read; the empty text when it fails or times out.
  std::string Get(std::chrono::milliseconds limit);

  std::string_view Name() const { return backend_->Name(); }

 private:
  void WriteLoop() EXCLUDES(mu_);

  const std::unique_ptr<Backend> backend_;
  const OnError on_error_;

  task::Mutex mu_;
  task::CondVar wake_;
  // The newest text not yet handed to the backend.
  std::optional<std::string> waiting_ GUARDED_BY(mu_);
  // The text the backend is writing now.
  std::optional<std::string> writing_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // Started by the first Put of a tool's text.
  std::thread writer_ GUARDED_BY(mu_);
};

}  // namespace kst::clipboard
