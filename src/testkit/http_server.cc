/*
 * Answers HTTP on a free loopback port with replies that a test sets up, and records each request
 * that it parsed and read whole. One thread accepts; each connection gets its own thread, which
 * reads a request, records it, lets Answer() pick the reply and sends it. Routes, queued replies,
 * requests, connections and threads are shared under mu_, and changed_ signals both a new request
 * and the shutdown. Once a server is gone its port is bound again without listening.
 */
#include "testkit/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "base/ascii.h"
#include "base/fatal.h"
#include "js/json.h"
#include "testkit/send_all.h"

namespace kst::testkit {
namespace {

// A socket listening on 127.0.0.1 at a free port; its port in `port`.
int ListenLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) FatalErrno("socket");
  // The zeroed address leaves the port at 0, which asks the system for a free one; getsockname
  // then tells which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    FatalErrno("bind 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  // Bound only: connections are refused until the caller calls listen, which HttpServer does and
  // RefusingUrl() does not.
  return fd;
}

// Ports of servers gone down stay bound, without listening, so that a
// connection to them is refused rather than answered by a server another
// test opened since on the same port. The oldest are let go past a cap, to
// spare descriptors; by then their tests are long over.
void KeepRefusing(int fd) {
  // Static, so that the sockets outlive the servers they stand for; servers on different threads
  // share the list, hence the lock.
  static task::Mutex mu;
  static std::deque<int> kept GUARDED_BY(mu);
  task::MutexLock lock(&mu);
  kept.push_back(fd);
  if (kept.size() > 256) {
    close(kept.front());
    kept.pop_front();
  }
}

// Binds a new socket to `port` on 127.0.0.1, without listening.
void ReservePort(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int on = 1;
  // Connections that the server closed may linger in TIME_WAIT on this port, and without this
  // option the bind could fail because of them.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);  // taken already: nothing left to keep
    return;
  }
  KeepRefusing(fd);
}

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Parses the head (request line and headers, without the blank line).
bool ParseHead(std::string_view head, HttpRequest& r) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // The first and the last space bound the target: `GET /a?b=1 HTTP/1.1` gives method GET, path /a
  // and query b=1. With fewer than two spaces the line is rejected.
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
  // `eol` counts from the start of the shrinking `head`. At the last header no line end is found,
  // so the line runs to the end of `head` and the loop stops after it.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    const size_t colon = line.find(':');
    // A line without a colon is skipped and does not fail the request.
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                           std::string(TrimBlanks(line.substr(colon + 1))));
  }
  return true;
}

}  // namespace

// The first match wins. A missing header and an empty one both give an empty string; HasHeader()
// tells them apart.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFoldAscii(n, name)) return v;
  }
  return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
  return std::ranges::any_of(
      headers, [&](const auto& h) { return EqualFoldAscii(h.first, name); });
}

std::string HttpRequest::Bearer() const {
  const std::string auth = Header("Authorization");
  // The scheme is matched with its exact case and one space; anything else counts as no token.
  return auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
}

HttpReply HttpReply::Json(int status, const js::Value& body) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = js::Stringify(body);
  return r;
}

HttpReply HttpReply::Redirect(int status, std::string location) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

HttpReply HttpReply::Error(int status, std::string_view code,
                           std::string_view message, js::Object extra) {
  js::Object error = js::NewObject();
  // Empty parts are left out of the error object, not sent as empty strings.
  if (!code.empty()) error.Set("code", code);
  if (!message.empty()) error.Set("message", message);
  for (const auto& [k, v] : extra.Entries()) error.Set(k, v);
  return Json(status, js::NewObject("error", error));
}

HttpServer::HttpServer() {
  listen_fd_ = ListenLoopback(&port_);
  if (listen(listen_fd_, 64) != 0) FatalErrno("listen");
  if (pipe2(wake_, O_CLOEXEC) != 0) FatalErrno("pipe");
  url_ = fmt::format("http://127.0.0.1:{}", port_);
  // Started last, since the thread uses the listening socket and the wake pipe. Clients may
  // connect as soon as the constructor returns, as the socket already listens.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() {
  const char wake = 1;
  (void)!write(wake_[1], &wake, 1);
  // With the acceptor gone, no connection or thread can be added behind the steps below.
  acceptor_.join();
  // Must come before ReservePort(), whose bind would fail while this socket still listens on the
  // port.
  close(listen_fd_);
  ReservePort(port_);
  close(wake_[0]);
  close(wake_[1]);
  std::vector<std::thread> threads;
  {
    task::MutexLock lock(&mu_);
    stopping_ = true;
    // Wakes the threads blocked in recv, which then see the end of input. The descriptors are
    // closed by their own threads.
    for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  changed_.SignalAll();
  // Joined without the lock, because each thread takes mu_ once more before it ends.
  for (std::thread& t : threads) t.join();
}

void HttpServer::Route(std::string method, std::string path, Handler handler) {
  task::MutexLock lock(&mu_);
  // A second handler for the same method and path replaces the first. The method "*" stands for
  // every method, as Answer() reads it.
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpServer::Route(std::string method, std::string path, HttpReply reply) {
  Route(std::move(method), std::move(path),
        [reply](const HttpRequest&) { return reply; });
}

void HttpServer::RoutePrefix(std::string method, std::string prefix,
                             Handler handler) {
  task::MutexLock lock(&mu_);
  prefixes_[{std::move(method), std::move(prefix)}] = std::move(handler);
}

void HttpServer::Queue(std::string method, std::string path, HttpReply reply,
                       int count) {
  task::MutexLock lock(&mu_);
  auto& queue = queued_[{std::move(method), std::move(path)}];
  // A count of 0 adds nothing and leaves an empty queue, which Answer() passes over.
  for (int i = 0; i < count; ++i) queue.push_back(reply);
}

std::vector<HttpRequest> HttpServer::Requests() {
  task::MutexLock lock(&mu_);
  // A copy made under the lock, so the caller can go through it while connections record more.
  return requests_;
}

std::vector<HttpRequest> HttpServer::Requests(std::string_view path) {
  std::vector<HttpRequest> out;
  for (HttpRequest& r : Requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<HttpRequest> HttpServer::WaitRequests(
    size_t n, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  task::MutexLock lock(&mu_);
  // The signal also comes for requests short of `n`, so the count is checked again each time. At
  // the deadline the result may hold fewer than `n`.
  while (requests_.size() < n && changed_.WaitUntil(&mu_, deadline)) {
  }
  return requests_;
}

void HttpServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before accepting, so a shutdown wins over a connection that is waiting.
    if (fds[1].revents != 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    task::MutexLock lock(&mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    // Listed before its thread starts, so that Serve() finds the descriptor there when it erases
    // it.
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Queued replies come first, then exact routes, then the longest matching prefix, then a 404.
// Within the first two the request's own method goes before "*", but a reply queued for "*" still
// beats a route for the exact method. The handler is copied and runs without the lock, so it may
// call the server's own methods.
HttpReply HttpServer::Answer(const HttpRequest& request) {
  Handler handler;
  {
    task::MutexLock lock(&mu_);
    for (const std::string& method : {request.method, std::string("*")}) {
      auto q = queued_.find({method, request.path});
      if (q != queued_.end() && !q->second.empty()) {
        HttpReply reply = q->second.front();
        q->second.erase(q->second.begin());
        return reply;
      }
    }
    for (const std::string& method : {request.method, std::string("*")}) {
      auto r = routes_.find({method, request.path});
      if (r != routes_.end()) {
        handler = r->second;
        break;
      }
    }
  }
  if (!handler) {
    task::MutexLock lock(&mu_);
    size_t longest = 0;
    for (const auto& [key, h] : prefixes_) {
      const auto& [method, prefix] = key;
      // For /api/v1/x the prefix /api/v1 beats /api. The >= lets an empty prefix match too, and of
      // two equal lengths the one met later wins.
      if ((method == request.method || method == "*") &&
          request.path.starts_with(prefix) && prefix.size() >= longest) {
        longest = prefix.size();
        handler = h;
      }
    }
  }
  if (!handler) return HttpReply::Error(404, "not_found", "no such route");
  return handler(request);
}

void HttpServer::Serve(int fd) {
  std::string buffer;
  char chunk[65536];
  // Reads until `want` bytes are buffered; false at the end of input.
  const auto fill = [&](size_t want) {
    while (buffer.size() < want) {
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    return true;
  };
  bool reset = false;
  for (;;) {
    size_t end;
    // Asks for one byte more than is buffered, which means whatever arrives next, until a blank
    // line ends the head. Bytes beyond it stay in `buffer` for the body or the next request.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(buffer.size() + 1)) goto done;
    }
    HttpRequest request;
    if (!ParseHead(std::string_view(buffer).substr(0, end), request)) break;
    buffer.erase(0, end + 4);
    // Without the header atoll gets an empty string and gives 0, so the body is empty.
    const size_t length = static_cast<size_t>(
        std::atoll(request.Header("Content-Length").c_str()));
    if (!fill(length)) break;
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    {
      // Recorded before the reply is chosen: a client that has its reply can count on finding its
      // request here, but a request seen by WaitRequests() may still be unanswered.
      task::MutexLock lock(&mu_);
      requests_.push_back(request);
    }
    changed_.SignalAll();

    HttpReply reply = Answer(request);
    if (reply.delay.count() > 0) {
      const auto deadline = std::chrono::steady_clock::now() + reply.delay;
      task::MutexLock lock(&mu_);
      // Waits on changed_ and does not sleep, so that the destructor can cut a long delay short.
      // New requests signal it too, hence the loop.
      while (!stopping_ && changed_.WaitUntil(&mu_, deadline)) {
      }
      if (stopping_) break;
    }
    // Both faults come after the delay and send nothing, though the request stays recorded and a
    // queued reply is used up.
    if (reply.fault == HttpReply::Fault::kClose) break;
    if (reply.fault == HttpReply::Fault::kReset) {
      reset = true;
      break;
    }
    std::string out =
        fmt::format("HTTP/1.1 {} {}\r\n", reply.status, Reason(reply.status));
    for (const auto& [name, value] : reply.headers) {
      out += fmt::format("{}: {}\r\n", name, value);
    }
    if (reply.chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      constexpr size_t kChunk = 65536;
      // A body of 70000 bytes goes out as chunks of 65536 (10000 in hex) and 4464 (1170 in hex).
      // An empty body has only the closing zero chunk.
      for (size_t at = 0; at < reply.body.size(); at += kChunk) {
        const std::string_view part =
            std::string_view(reply.body).substr(at, kChunk);
        out += fmt::format("{:x}\r\n", part.size());
        out += part;
        out += "\r\n";
      }
      out += "0\r\n\r\n";
    } else {
      out += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size());
      // HEAD gets the length but no body; a client would take the extra bytes for the start of the
      // next reply.
      if (request.method != "HEAD") out += reply.body;
    }
    SendAll(fd, out);
    if (EqualFoldAscii(request.Header("Connection"), "close")) break;
  }
done:
  if (reset) {
    // Lingering for zero seconds makes close send a reset in place of the usual orderly end.
    const linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  {
    task::MutexLock lock(&mu_);
    // Erased and closed under one lock, or the destructor could shut down a number that the system
    // has since given to another descriptor.
    std::erase(conns_, fd);
    close(fd);
  }
}

std::string RefusingUrl() {
  int port = 0;
  // The socket is never listened on, and it stays bound until 256 newer ones have pushed it out.
  KeepRefusing(ListenLoopback(&port));
  return fmt::format("http://127.0.0.1:{}", port);
}

}  // namespace kst::testkit
