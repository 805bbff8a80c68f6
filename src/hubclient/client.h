// A connection to the hub: requests paired with their replies, pushes
// handed to a callback.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/error.h"
#include "base/limits.h"
#include "hubclient/stream.h"
#include "js/request_ids.h"
#include "js/value.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::hubclient {

// The text every waiting or later request gets once the connection ends.
inline constexpr std::string_view kConnectionClosed = "hub connection closed";

// The detail of kConnectionClosed, by which a caller tells a request that
// the connection's end cut off from one the hub refused.
struct ConnectionClosed : ErrorDetail {};

// The text a request gets from a hub that takes no notice of its
// connection (it accepts or reads nothing: out of descriptors, stuck).
inline constexpr std::string_view kNotAnswering =
    "the kestrine hub is not answering (see ~/.kestrine/hub.log)";

// How a client makes sure the hub serves its connection at all. A request
// may rightly wait long for its answer (a choice waits for the user, a
// snapshot for the browser), but not on a hub that never reads it: a
// request on a connection the hub has not been heard on yet, whose answer
// has not come within `first_wait`, sends a cheap request of its own
// (`sessions`), which a serving hub answers at once even while the first
// waits; when that is not answered within `check_wait` either, the
// request fails with kNotAnswering. Once the hub has been heard on the
// connection, requests wait for their answers as long as they take.
struct ServedCheck {
  std::chrono::milliseconds first_wait{3000};
  std::chrono::milliseconds check_wait{7000};
};

// The receiving end of one request's reply.
class Reply {
 public:
  explicit Reply(std::shared_future<Result<js::Value>> future)
      : future_(std::move(future)) {}

  // Blocks until the reply is there: the result (undefined when the reply
  // had none), a hub error, or "hub connection closed". A hub error's text
  // is the reply's `error` alone, and it carries a Coded detail
  // (base/coded.h) with the reply's code (empty when it had none) and,
  // with a code, its data.
  Result<js::Value> Wait() const { return future_.get(); }
  // Wait, giving up after `limit`: nothing when the reply has not come.
  std::optional<Result<js::Value>> WaitFor(
      std::chrono::milliseconds limit) const;

 private:
  std::shared_future<Result<js::Value>> future_;
};

// One connection to the hub, with its own reader thread. Start, Request
// and Send may be called from any threads at once. Not copyable or
// movable.
class Client {
 public:
  using EventHandler = std::function<void(const js::Value&)>;
  // What a request's reply is handed to: its result, a hub error, or
  // "hub connection closed".
  using OnReply = std::move_only_function<void(Result<js::Value>)>;

  // A client over `stream` with its reader started, taking lines of at
  // most `max_line` bytes from the other end.
  static std::unique_ptr<Client> New(std::unique_ptr<Stream> stream,
                                     size_t max_line = kMaxLine);

  // Stops the stream in both directions and waits for the reader to end;
  // waiting requests fail with "hub connection closed". Must not run on
  // the reader thread (from the push callback).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Replaces the push callback (empty: pushes are dropped). It runs on the
  // reader thread, one push at a time in arrival order; while it runs no
  // reply of this client is delivered, so it must not wait for one (it may
  // Start or Send).
  void SetOnEvent(EventHandler handler);

  // Whether the reader has ended. Once true, stays true.
  bool Closed() const;
  // Whether any line has come from the hub on this connection.
  bool Heard() const;
  // The process at the other end (Stream::PeerPid): the hub's, for a
  // client on the hub socket.
  int PeerPid() const { return conn_->PeerPid(); }
  // Fires (and stays fired) once the reader has ended and every waiting
  // request has been failed.
  std::shared_future<void> Done() const { return done_; }
  // Why the reader ended: success at the end of input, else the read's
  // error, which carries a MessageTooLong detail (base/message_splitter.h) when
  // the other end sent a line longer than its bound. REQUIRES: Done has fired.
  const Status& End() const { return end_; }

  // Writes `message` as one compact JSON line. A failed write is ignored:
  // the reader's end shows a broken stream.
  void Send(const js::Value& message);

  // Sends {id, op, ...fields} with the next id (1, 2, ...) and returns the
  // reply's receiving end: a reply answers it when its `replyTo` is that
  // number as written (js/request_ids.h; not 1.0 for 1, not the string
  // "1"). On a closed client nothing is sent and the reply is "hub
  // connection closed" at once.
  Reply Start(std::string_view op, const js::Object& fields = nullptr);
  // Start, with the reply handed to `on_reply` rather than waited for, so
  // that nothing holds a thread meanwhile: on the reader thread when it
  // comes or the connection ends, or at once on this thread when the
  // connection has ended already. `on_reply` must be quick, as the push
  // callback must: this client's other replies and pushes wait for it. It
  // may Send or Start on any client.
  void Start(std::string_view op, const js::Object& fields, OnReply on_reply);

  // Start with fields made of `key, value, key, value, ...` (a last key
  // without a value is ignored; an undefined value leaves its key out of
  // the line), then Await. Returns when the reply comes or the connection
  // ends; with a served check set, also when the hub shows no sign of
  // serving the connection (kNotAnswering).
  template <class... KeysAndValues>
  Result<js::Value> Request(std::string_view op, KeysAndValues&&... kv) {
    js::Object fields;
    if constexpr (sizeof...(kv) > 0) {
      fields = js::NewObject(std::forward<KeysAndValues>(kv)...);
    }
    return Await(Start(op, fields));
  }

  // Waits for `reply` (started on this client) as ServedCheck says when
  // one is set, else as Reply::Wait does.
  Result<js::Value> Await(const Reply& reply);

  // Makes requests check that the hub serves this connection (Open sets
  // the default check). Without one, requests wait without limit.
  void SetServedCheck(ServedCheck check);

  // Begins the end: a socket stops writing (the hub reads end of input)
  // and the reader goes on until the hub closes its side; other streams
  // close outright.
  void Close();

 private:
  Client(std::unique_ptr<Stream> stream, size_t max_line);
  void ReadLoop();
  // `line` is the text `message` was read from.
  void Dispatch(std::string_view line, const js::Value& message);

  std::unique_ptr<Stream> conn_;
  const size_t max_line_;

  mutable task::Mutex mu_;
  // The hub writes back the number each request went out with.
  static constexpr js::IdForm kIdForm = js::IdForm::kNumber;
  js::RequestIds ids_ GUARDED_BY(mu_){kIdForm};
  std::optional<ServedCheck> check_ GUARDED_BY(mu_);
  // Some line has come from the hub on this connection.
  bool heard_ GUARDED_BY(mu_) = false;
  std::unordered_map<js::RequestKey, OnReply> pending_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  EventHandler on_event_ GUARDED_BY(mu_);

  task::Mutex wmu_;  // one line written at a time

  Status end_;  // written by the reader before done_ fires
  std::promise<void> done_promise_;
  std::shared_future<void> done_;
  std::thread reader_;
};

}  // namespace kst::hubclient
