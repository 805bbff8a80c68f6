// The DevTools client: the Chrome DevTools Protocol (a browser, Electron
// renderers and main processes, React Native's debugger) or JSON-RPC 2.0
// (the Dart VM service), over a WebSocket or a browser's pipe
// (transport.h). It numbers requests, matches each reply to its request by
// the id as written (js/request_ids.h: a reply to 1.0 answers no request
// 1; a JSON string holding 1 does), hands events on, speaks to a browser's
// pages in flat sessions, and turns the end of the connection into an
// error for every request still waiting. There is no reconnection: open
// another.
//
// Thread safety: Send, Call, Close, Closed and WaitClosed from any thread.
// Replies, events and the end notice run on the client's reader thread,
// one at a time, in the order their messages came, and must not wait for
// a reply themselves; a reply to a request that could not go out runs on
// the sending thread, before Send returns. The mutex guards the request
// numbers, the waiting replies and the closed state; no callback ever
// runs under it, so a callback may call Send: a waiting reply can only be
// run through Answer, which the lock analysis refuses while it is held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "devtools/transport.h"
#include "js/request_ids.h"
#include "js/value.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "task/threads.h"

namespace kst::devtools {

class Client {
 public:
  // A request's outcome: its result (an empty object for a reply that has
  // none), or its error: the reply's error text (in JSON-RPC, its
  // data.details when there are some; "<what> error" when it is empty),
  // "<what> socket closed" when the connection is or goes down, or the
  // send's own error.
  using Reply = std::function<void(Result<js::Value> result)>;
  // An event (a message without an id): its method, its params and the
  // session it belongs to (empty for the browser's own).
  using Events =
      std::function<void(const std::string& method, const js::Value& params,
                         const std::string& session)>;

  struct Options {
    // JSON-RPC 2.0 instead of CDP: ids go out as JSON strings.
    bool jsonrpc = false;
    // Names the endpoint in error texts ("cdp", "vm service", "chromium").
    std::string what = "cdp";
    // Events, when wanted; others are dropped.
    Events events;
    // Once, after the connection has ended and every waiting reply has
    // had its error.
    std::function<void()> ended;
  };

  // Opens the WebSocket at `url` (`origin`, when not empty, as the Origin
  // header; `timeout` bounds connecting and the handshake) and starts
  // reading, with no events wanted. Fails with "<what> connect timed out"
  // or "<what> socket error".
  static Result<std::unique_ptr<Client>> Dial(std::string_view url,
                                              std::string_view origin,
                                              std::chrono::milliseconds timeout,
                                              bool jsonrpc, std::string what);
  // Starts reading from `transport`; fails with the system's reason when
  // it refuses the reader a thread.
  static Result<std::unique_ptr<Client>> Open(
      std::unique_ptr<Transport> transport, Options options);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Closes the connection and waits for the reader to end. REQUIRES: not
  // called from a callback, and no Call in progress.
  ~Client();

  // Sends `method` with `params` (undefined or null: an empty object) to
  // `session` (empty: none) and returns at once; `reply`, when given, gets
  // the outcome once.
  void Send(std::string_view method, const js::Value& params, Reply reply = {},
            std::string_view session = {});

  // Sends and waits at most `timeout` for the outcome; "<method> timed
  // out" after it, and a reply that comes later is dropped. REQUIRES: not
  // called from a callback.
  Result<js::Value> Call(std::string_view method, const js::Value& params,
                         std::chrono::milliseconds timeout,
                         std::string_view session = {});

  // Ends the connection; the reader then fails every waiting request.
  void Close();
  // Whether the connection has ended.
  bool Closed();
  // Waits at most `limit` for the connection to end and its end to be
  // told (every waiting reply has had its error and `ended` has run): true
  // once it has. Not from `ended` itself, which would wait out `limit`.
  bool WaitClosed(std::chrono::milliseconds limit);

 private:
  Client(std::unique_ptr<Transport> transport, Options options)
      : transport_(std::move(transport)),
        options_(std::move(options)),
        id_form_(options_.jsonrpc ? js::IdForm::kString
                                  : js::IdForm::kNumberOrString),
        ids_(id_form_) {}
  // Sends, and returns the request's key in pending_ (empty when it did
  // not go out: `reply` has had its error).
  js::RequestKey Number(std::string_view method, const js::Value& params,
                        Reply reply, std::string_view session) EXCLUDES(mu_);
  void Read() EXCLUDES(mu_);

  // A reply waiting in pending_. It cannot be called where it lies, only
  // handed to Answer, so no reply runs under mu_.
  class Waiting {
   public:
    Waiting() = default;
    explicit Waiting(Reply reply) : reply_(std::move(reply)) {}

   private:
    friend class Client;
    Reply reply_;
  };
  // Takes the reply waiting under `key` out of pending_ (an empty one when
  // none waits there): the caller runs or drops it with the lock free.
  Waiting Take(const js::RequestKey& key) EXCLUDES(mu_);
  // Runs `waiting`, when it has a reply, with `outcome`.
  void Answer(Waiting waiting, Result<js::Value> outcome) EXCLUDES(mu_);

  const std::unique_ptr<Transport> transport_;
  const Options options_;
  // Either dialect's peers may write an id back as a number or as a string
  // holding it.
  const js::IdForm id_form_;
  // The reader's thread, waited for by the destructor. Not a joinable
  // thread of its own: connections kept for the whole process (the React
  // Native debugger's) are never destroyed, and their readers end by
  // themselves when the far end goes.
  task::ThreadGroup reader_;

  task::Mutex mu_;
  task::CondVar ended_;  // told_ was set
  js::RequestIds ids_ GUARDED_BY(mu_);
  std::unordered_map<js::RequestKey, Waiting> pending_ GUARDED_BY(mu_);
  std::optional<std::string> closed_ GUARDED_BY(mu_);
  // The end has been told, as WaitClosed says.
  bool told_ GUARDED_BY(mu_) = false;
};

// The value of a Runtime.evaluate `result` (asked by value): null when it
// has none or does not read; a thrown exception fails with its
// description, else its text, else "evaluate threw".
Result<js::Value> EvaluatedValue(const js::Value& result);

// One Runtime.evaluate exchange (by value, promises awaited) in `session`:
// its EvaluatedValue, or the request's error.
Result<js::Value> EvaluateValue(Client& client, std::string_view expression,
                                std::chrono::milliseconds timeout,
                                bool include_command_line_api,
                                std::string_view session = {});

}  // namespace kst::devtools
