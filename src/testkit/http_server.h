// A small HTTP/1.1 server on 127.0.0.1 for tests, standing in for the
// outside servers (accounts, share, speech-to-text, ...). A test scripts
// routes, looks at the requests that came, and makes the server fail,
// wait, redirect or drop the connection.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "js/value.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/patience.h"

namespace kst::testkit {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A request as it arrived.
struct HttpRequest {
  std::string method;
  std::string target;  // as on the request line: path and query
  std::string path;    // the target without its query
  std::string query;   // without the "?"
  HttpHeaders headers;
  std::string body;

  // The first header named `name` without regard to case; empty when none.
  std::string Header(std::string_view name) const;
  // Whether a header of that name came at all.
  bool HasHeader(std::string_view name) const;
  // The token of an "Authorization: Bearer" header; empty when none came.
  std::string Bearer() const;
};

// What the server does with a request.
struct HttpReply {
  int status = 200;
  HttpHeaders headers = {};  // Content-Length is added (unless chunked)
  std::string body = {};
  // Wait this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  enum class Fault {
    kNone,
    kClose,  // close the connection without answering
    kReset,  // reset the connection without answering
  };
  Fault fault = Fault::kNone;
  // Sent in chunks without a Content-Length, as a server that streams: the
  // client learns the length only by reading.
  bool chunked = false;

  // `status` with the compact JSON of `body` as application/json.
  static HttpReply Json(int status, const js::Value& body);
  // `status` with a Location header.
  static HttpReply Redirect(int status, std::string location);
  // The error body the system's servers send: {"error": {"code", "message",
  // ...extra members}}; members that are empty are left out.
  static HttpReply Error(int status, std::string_view code,
                         std::string_view message = {},
                         js::Object extra = nullptr);
};

// Listens on 127.0.0.1 at a free port until destroyed. Each connection is
// served on a thread of its own and may carry several requests (bodies by
// Content-Length). Routes are matched by method and path; a request that
// matches none gets 404. Thread-safe.
class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // Stops the test program when it cannot listen.
  HttpServer();
  // Stops listening, cuts delays short, closes every connection and waits
  // for the connection threads. The port stays bound, so connections to it
  // are refused for the rest of the test program.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& url() const { return url_; }
  int port() const { return port_; }

  // Requests to `path` with `method` ("*": any method) are answered by
  // `handler`, called on the connection's thread. A later route for the
  // same method and path replaces the earlier one.
  void Route(std::string method, std::string path, Handler handler);
  // The same with a fixed reply.
  void Route(std::string method, std::string path, HttpReply reply);
  // Requests whose path begins with `prefix` and that no route of their
  // own path takes are answered by `handler`; the longest prefix wins.
  void RoutePrefix(std::string method, std::string prefix, Handler handler);
  // The next `count` requests to that method and path get `reply`,
  // before (and instead of) its route; for "fail once, then work".
  void Queue(std::string method, std::string path, HttpReply reply,
             int count = 1);

  // Every request received so far, in order of arrival.
  std::vector<HttpRequest> Requests();
  // Those to `path`.
  std::vector<HttpRequest> Requests(std::string_view path);
  // The requests, once at least `n` have come or `limit` has passed.
  std::vector<HttpRequest> WaitRequests(
      size_t n, std::chrono::milliseconds limit = kPatience);

 private:
  void AcceptLoop();
  void Serve(int fd);
  HttpReply Answer(const HttpRequest& request);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::string url_;
  std::thread acceptor_;

  task::Mutex mu_;
  task::CondVar changed_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::map<std::pair<std::string, std::string>, Handler> routes_
      GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, Handler> prefixes_
      GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, std::vector<HttpReply>> queued_
      GUARDED_BY(mu_);
  std::vector<HttpRequest> requests_ GUARDED_BY(mu_);
  std::vector<int> conns_ GUARDED_BY(mu_);  // open connection sockets
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

// An http address on 127.0.0.1 where nothing listens (a port kept bound
// without listening), for refused connections.
std::string RefusingUrl();

}  // namespace kst::testkit
