// The connection as plain POSIX sockets: a connect on a background
// thread, then one thread that reads when asked and one that writes what
// is queued, each handing its outcome to the main queue. Blocking calls
// never run on the main thread.
#include "mac/platform/connection.h"

#include <deque>
#include <thread>

#include "hubclient/connect.h"
#include "mac/platform/dispatch.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::mac::platform {
namespace {

// What the connection's threads share. They hold it, so it lives until
// the last of them ends; the socket closes with it.
struct Line {
  task::Mutex mu;
  task::CondVar changed;
  // Set once, under the lock, before the reader and the writer start;
  // they use it without the lock, each its own direction.
  std::unique_ptr<hubclient::UnixStream> stream;
  bool cancelled GUARDED_BY(mu) = false;
  bool started GUARDED_BY(mu) = false;
  // Set once by Start; called on the main queue.
  Connection::StateHandler on_state;
  // The read asked for and not begun yet.
  std::optional<std::pair<size_t, Connection::ReceiveHandler>> read
      GUARDED_BY(mu);
  std::deque<std::string> out GUARDED_BY(mu);
};

void Report(const std::shared_ptr<Line>& line, Connection::State state,
            std::string error = {}) {
  OnMain([line, state, error = std::move(error)] {
    line->on_state(state, error);
  });
}

void ReadLoop(const std::shared_ptr<Line>& line) {
  std::string chunk;
  while (true) {
    size_t max;
    Connection::ReceiveHandler handler;
    {
      task::MutexLock lock(&line->mu);
      while (!line->cancelled && !line->read.has_value()) {
        line->changed.Wait(&line->mu);
      }
      if (line->cancelled) return;
      max = line->read->first;
      handler = std::move(line->read->second);
      line->read.reset();
    }
    chunk.resize(max);
    Result<size_t> n = line->stream->Read(chunk);
    std::optional<std::string> error;
    std::string data;
    if (n) {
      data.assign(chunk.data(), *n);
    } else {
      error = n.error().message();
    }
    const bool complete = n && *n == 0;
    OnMain([line, handler = std::move(handler), data = std::move(data),
            complete, error = std::move(error)]() mutable {
      {
        task::MutexLock lock(&line->mu);
        if (line->cancelled) return;
      }
      handler(std::move(data), complete, std::move(error));
    });
    if (complete || error) return;
  }
}

void WriteLoop(const std::shared_ptr<Line>& line) {
  while (true) {
    std::string bytes;
    {
      task::MutexLock lock(&line->mu);
      while (!line->cancelled && line->out.empty()) {
        line->changed.Wait(&line->mu);
      }
      if (line->cancelled) return;
      bytes = std::move(line->out.front());
      line->out.pop_front();
    }
    if (!line->stream->Write(bytes)) {
      // The reader sees the end of the stream and reports it.
      line->stream->Shutdown();
      return;
    }
  }
}

class PosixConnection : public Connection {
 public:
  explicit PosixConnection(std::string path)
      : path_(std::move(path)), line_(std::make_shared<Line>()) {}
  ~PosixConnection() override { Close(); }

  void Start(StateHandler handler) override {
    {
      task::MutexLock lock(&line_->mu);
      if (line_->started) return;
      line_->started = true;
      line_->on_state = std::move(handler);
    }
    Report(line_, State::kPreparing);
    std::thread([line = line_, path = path_] {
      auto stream = hubclient::DialHub(path);
      task::MutexLock lock(&line->mu);
      if (line->cancelled) return;  // Cancel reported already
      if (!stream) {
        Report(line, State::kFailed, stream.error().message());
        return;
      }
      line->stream = std::move(*stream);
      std::thread([line] { ReadLoop(line); }).detach();
      std::thread([line] { WriteLoop(line); }).detach();
      Report(line, State::kReady);
    }).detach();
  }

  void Receive(size_t max, ReceiveHandler handler) override {
    {
      task::MutexLock lock(&line_->mu);
      if (line_->cancelled || max == 0) return;
      line_->read.emplace(max, std::move(handler));
    }
    line_->changed.SignalAll();
  }

  void Send(std::string bytes) override {
    {
      task::MutexLock lock(&line_->mu);
      if (line_->cancelled) return;
      line_->out.push_back(std::move(bytes));
    }
    line_->changed.SignalAll();
  }

  void Cancel() override {
    if (Close()) Report(line_, State::kCancelled);
  }

 private:
  // Stops both threads and the socket; whether it was open until now.
  bool Close() {
    bool started;
    {
      task::MutexLock lock(&line_->mu);
      if (line_->cancelled) return false;
      line_->cancelled = true;
      started = line_->started;
      // A read blocked in the socket returns.
      if (line_->stream) line_->stream->Shutdown();
    }
    line_->changed.SignalAll();
    return started;
  }

  std::string path_;
  std::shared_ptr<Line> line_;
};

}  // namespace

std::shared_ptr<Connection> UnixConnection(std::string path) {
  return std::make_shared<PosixConnection>(std::move(path));
}

}  // namespace kst::mac::platform
