#include "uplink/uplink.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>

#include "base/limits.h"
#include "hubclient/client.h"
#include "hubclient/connect.h"
#include "hubclient/lines.h"
#include "paths/paths.h"
#include "relay/device.h"
#include "task/mutex.h"
#include "task/places.h"
#include "task/threads.h"

namespace kst::uplink {
namespace {

using hubclient::Client;
using ClientRef = std::shared_ptr<Client>;

constexpr auto kReconnectAfter = std::chrono::seconds(1);

std::string& VersionText() {
  static std::string version;
  return version;
}

// A stream shared with whoever handed it over (a relay channel).
class SharedStream : public hubclient::Stream {
 public:
  explicit SharedStream(std::shared_ptr<hubclient::Stream> s)
      : s_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buffer) override {
    return s_->Read(buffer);
  }
  Status Write(std::string_view bytes) override { return s_->Write(bytes); }
  void Close() override { s_->Close(); }
  void Shutdown() override { s_->Shutdown(); }

 private:
  std::shared_ptr<hubclient::Stream> s_;
};

// The process's standard input and output. Closing standard input does not
// wake a read(2) blocked on it, so a read waits on a pipe of its own as
// well: Close and Shutdown write to it and the read ends at once, which
// lets a refused link return while the upstream keeps its end open.
class Stdio : public hubclient::Stream {
 public:
  Stdio() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~Stdio() override {
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }
  Stdio(const Stdio&) = delete;
  Stdio& operator=(const Stdio&) = delete;

  Result<size_t> Read(std::span<char> buffer) override {
    for (;;) {
      if (stopped_.load()) return 0;
      pollfd fds[2] = {{.fd = 0, .events = POLLIN, .revents = 0},
                       {.fd = wake_[0], .events = POLLIN, .revents = 0}};
      const int ready = poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Fail(hubclient::SystemFailure("poll", errno));
      }
      if (stopped_.load() || fds[1].revents != 0) return 0;
      if (fds[0].revents == 0) continue;
      const ssize_t n = read(0, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR && errno != EAGAIN) {
        return Fail(hubclient::SystemFailure("read", errno));
      }
    }
  }
  Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = write(1, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(hubclient::SystemFailure("write", errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  // Standard input itself stays open: the reader may still be polling it,
  // and the process ends soon after.
  void Close() override { Stop(); }
  void Shutdown() override { Stop(); }

 private:
  void Stop() {
    if (stopped_.exchange(true)) return;
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  }

  int wake_[2] = {-1, -1};
  std::atomic<bool> stopped_{false};
};

// What one run shares between its threads.
struct State {
  std::string host;
  ClientRef up;  // set before any thread starts; never replaced

  task::Mutex mu;
  ClientRef local GUARDED_BY(mu);
  js::Value tabs GUARDED_BY(mu) = js::Value(js::Array{});
  task::CondVar wake;
  bool stop GUARDED_BY(mu) = false;

  // The commands from upstream that the local hub has yet to answer, and
  // the local hub's commands that upstream has yet to answer: each holds a
  // place from the moment it is passed on until its answer is sent back.
  // Shared with the replies that give their places back, which may come
  // after the run.
  std::shared_ptr<task::Places> from_up =
      std::make_shared<task::Places>(kMaxWaitingCommands);
  std::shared_ptr<task::Places> from_local =
      std::make_shared<task::Places>(kMaxWaitingCommands);

  // The connector.
  task::ThreadGroup threads;

  ClientRef Local() {
    task::MutexLock lock(&mu);
    return local;
  }
};

// Sends `r` to `to` as the answer to `reply_to`, unless it has closed.
void SendAnswer(const std::weak_ptr<Client>& to, const js::Value& reply_to,
                Result<js::Value> r) {
  ClientRef client = to.lock();
  if (!client || client->Closed()) return;
  client->Send(js::Value(
      r ? js::NewObject("replyTo", reply_to, "result", std::move(*r))
        : js::NewObject("replyTo", reply_to, "error", r.error().message())));
}

// Asks `op` with `fields` of `from`, and sends its reply to `to` as the
// answer to `reply_to` when it comes: no thread waits for it meanwhile. A
// place of `waiting` is held until then; when none is free, `to` is
// answered at once with the reason and nothing is asked.
void PassOn(Client& from, std::string_view op, const js::Object& fields,
            const std::weak_ptr<Client>& to, js::Value reply_to,
            const std::shared_ptr<task::Places>& waiting) {
  if (!waiting->TryTake()) {
    SendAnswer(to, reply_to,
               Failf("this link has {} commands waiting for answers already; "
                     "try again once they are answered",
                     kMaxWaitingCommands));
    return;
  }
  from.Start(op, fields,
             [to, reply_to = std::move(reply_to),
              waiting](Result<js::Value> r) mutable {
               waiting->Give();
               SendAnswer(to, reply_to, std::move(r));
             });
}

// Pushes of the upstream hub.
void OnUpstream(State& s, const js::Value& push) {
  const std::string type = js::Str(js::Get(push, "type"));
  if (type == "tabs") {
    const js::Value& tabs = js::Get(push, "tabs");
    ClientRef local;
    js::Value kept;
    {
      task::MutexLock lock(&s.mu);
      s.tabs = js::Truthy(tabs) ? tabs : js::Value(js::Array{});
      kept = s.tabs;
      local = s.local;
    }
    if (local) (void)local->Start("tabs_update", js::NewObject("tabs", kept));
  } else if (type == "cmd") {
    const std::string name = js::Str(js::Get(push, "cmd"));
    const bool passed = name == "pick" || name == "narration";
    const js::Value& reply_to = js::Get(push, "cmdId");
    ClientRef local = s.Local();
    if (passed && local) {
      PassOn(*local, name, Strip(push), s.up, reply_to, s.from_up);
    } else if (passed) {
      SendAnswer(s.up, reply_to,
                 Failf("the kestrine hub on {} isn't running", s.host));
    } else {
      SendAnswer(s.up, reply_to, Failf("unknown command {}", name));
    }
  }
}

// Pushes of this machine's hub to `self`.
void OnLocal(State& s, const std::weak_ptr<Client>& self,
             const js::Value& push) {
  const std::string type = js::Str(js::Get(push, "type"));
  if (type == "sessions") {
    (void)s.up->Start("peer_sessions",
                      js::NewObject("sessions", js::Get(push, "sessions")));
  } else if (type == "cmd") {
    js::Object fields = js::NewObject("cmd", js::Get(push, "cmd"));
    const js::Object rest = Strip(push);
    for (const auto& [key, value] : rest.Entries()) fields.Set(key, value);
    PassOn(*s.up, "peer_cmd", fields, self, js::Get(push, "cmdId"),
           s.from_local);
  } else if (type == "saved") {
    (void)s.up->Start("share_saved",
                      js::NewObject("save", js::Get(push, "save")));
  }
}

// Keeps a connection to this machine's hub while the upstream lives.
void Connect(State& s) {
  bool asked_shutdown = false;
  for (;;) {
    if (s.up->Closed()) return;
    Result<std::unique_ptr<Client>> opened = hubclient::Open(true);
    if (opened) {
      ClientRef local(std::move(*opened));
      std::weak_ptr<Client> self = local;
      local->SetOnEvent(
          [&s, self](const js::Value& push) { OnLocal(s, self, push); });
      js::Value tabs;
      {
        task::MutexLock lock(&s.mu);
        tabs = s.tabs;
      }
      Result<js::Value> hello = local->Request("hello", "role", "browser",
                                               "uplink", true, "tabs", tabs);
      if (hello && !Version().empty() && !asked_shutdown &&
          Older(js::Str(js::Get(*hello, "version")), Version())) {
        // An older hub is replaced by one of this program.
        asked_shutdown = true;
        (void)local->Request("shutdown");
        local->Close();
        local->Done().wait();
        continue;
      }
      if (hello) {
        bool ended;
        {
          task::MutexLock lock(&s.mu);
          // The upstream may have ended while this hello was on its way:
          // Run has taken the cell already and would never close this one.
          ended = s.stop;
          if (!ended) s.local = local;
        }
        if (ended) local->Close();
        local->Done().wait();
      } else {
        local->Close();
      }
      // The reader has ended, so this is not the last reference to go on
      // the reader's own thread.
      local->Done().wait();
    }
    task::MutexLock lock(&s.mu);
    s.local = nullptr;
    const auto until = std::chrono::steady_clock::now() + kReconnectAfter;
    while (!s.stop && std::chrono::steady_clock::now() < until) {
      (void)s.wake.WaitUntil(&s.mu, until);
    }
    if (s.stop) return;
  }
}

}  // namespace

void SetVersion(std::string version) { VersionText() = std::move(version); }
const std::string& Version() { return VersionText(); }

bool Older(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<std::string_view> out;
    size_t from = 0;
    for (;;) {
      const size_t dot = v.find('.', from);
      out.push_back(v.substr(from, dot - from));
      if (dot == std::string_view::npos) break;
      from = dot + 1;
    }
    return out;
  };
  auto number = [](const std::vector<std::string_view>& p, size_t i) {
    if (i >= p.size() || p[i].empty()) return 0.0;
    double n = 0;
    for (char c : p[i]) {
      if (c < '0' || c > '9') return 0.0;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const auto pa = parts(a), pb = parts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const double x = number(pa, i), y = number(pb, i);
    if (x != y) return x < y;
  }
  return false;
}

js::Object Strip(const js::Value& message) {
  if (!message.IsObject()) return nullptr;
  js::Object copy = message.AsObject().Clone();
  copy.Delete("type");
  copy.Delete("cmdId");
  return copy;
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

Status Run(std::shared_ptr<hubclient::Stream> stream, const std::string& host) {
  return RunBounded(std::move(stream), host, kMaxLine);
}

Status RunBounded(std::shared_ptr<hubclient::Stream> stream,
                  const std::string& host, size_t max_line) {
  auto s = std::make_shared<State>();
  s->host = host;
  s->up = ClientRef(
      Client::New(std::make_unique<SharedStream>(std::move(stream)), max_line));
  s->up->SetOnEvent(
      [raw = s.get()](const js::Value& push) { OnUpstream(*raw, push); });
  js::Value device;
  if (Result<relay::Device> me = relay::LoadDevice(paths::Home())) {
    device = js::Value(me->id);
  }
  Result<js::Value> hello =
      s->up->Request("hello", "role", "peer", "host", host, "version",
                     Version(), "device", device);
  if (!hello) return std::unexpected(std::move(hello.error()));
  if (!js::Truthy(js::Get(*hello, "linked"))) {
    s->up->Close();
    return Fail("the upstream kestrine hub predates links");
  }
  // The connector gets the bare state: it lives until the connector has
  // ended, and with it every reader that calls back into it.
  (void)s->threads.Spawn([raw = s.get()] { Connect(*raw); });
  s->up->Done().wait();
  ClientRef local;
  {
    task::MutexLock lock(&s->mu);
    s->stop = true;
    local = s->local;
    s->wake.SignalAll();
  }
  if (local) local->Close();
  s->threads.Wait();
  // An upstream that sends a line without end is cut off; its link ends
  // as any other, and the reason is told once.
  if (const Status& end = s->up->End(); !end) {
    if (const auto* cut = end.error().Find<MessageTooLong>()) {
      return Failf("the upstream kestrine hub sent a line longer than {} bytes",
                   cut->limit);
    }
  }
  return {};
}

Status RunStdio() {
  Status ended = Run(std::make_shared<Stdio>(), HostName());
  if (!ended) return ended;
  std::fflush(stdout);
  _exit(0);
}

}  // namespace kst::uplink
