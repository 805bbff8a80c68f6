// The hub link's connection, requests and replies.
#include "mac/app/shell/hub.h"

#include <algorithm>
#include <string>

#include "js/json.h"
#include "mac/app/pages/page_json.h"
#include "mac/app/shell/hub_browsers.h"
#include "mac/app/shell/log.h"
#include "mac/platform/bundle.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/json_numbers.h"

namespace kst::mac {
namespace {

using std::chrono::milliseconds;
using State = platform::Connection::State;

constexpr milliseconds kReconnectAfter{1500};
constexpr std::chrono::seconds kSpawnGap{5};
constexpr size_t kReadSize = 1048576;
constexpr const char* kNotRunning = "Kestrine\u2019s hub isn\u2019t running";

// How long the hub may take: an op answered from its memory or its files,
// with room for a loaded machine and a slow disk; and an op that waits for
// a server, a browser or a linked machine within a bound of the hub's own
// (a pick for a linked machine's session, 30 s there).
constexpr milliseconds kAnswerWithin{30000};
constexpr milliseconds kFarAnswerWithin{90000};

Error ReplyError(std::string text, std::optional<std::string> code) {
  auto detail = std::make_shared<HubReplyError>();
  detail->code = std::move(code);
  return Error(std::move(text), std::move(detail));
}

}  // namespace

std::optional<std::string> HubCode(const Error& error) {
  const HubReplyError* reply = error.Find<HubReplyError>();
  if (reply == nullptr) return std::nullopt;
  return reply->code;
}

const std::set<std::string, std::less<>>& Hub::PickOps() {
  static const auto* ops = new std::set<std::string, std::less<>>{
      "pick", "narrate_start", "narrate_stop"};
  return *ops;
}

Hub& Hub::Shared() {
  static Hub* hub = [] {
    Deps deps;
    deps.socket = CLI::ProcessHome() + "/hub.sock";
    deps.app_version =
        platform::InfoString("CFBundleShortVersionString").value_or("");
    deps.connect = platform::UnixConnection;
    deps.start_hub = [](std::function<void(std::shared_ptr<Child>)> done) {
      CLI::Shared().StartHub(std::move(done));
    };
    deps.now = [] { return Clock::now(); };
    deps.after = [](milliseconds delay, std::function<void()> task) {
      platform::OnMainAfter(delay, std::move(task));
    };
    deps.log = [](std::string_view line) { Log(line); };
    auto* h = new Hub(std::move(deps));  // lives as long as the app
    h->hooks.publish_browsers = HubBrowsers::Set;
    return h;
  }();
  return *hub;
}

Hub::Hub(Deps deps)
    : deps_(std::move(deps)), lines_({.max = deps_.max_line, .noun = "line"}) {}

std::optional<milliseconds> Hub::AnswerWithin(std::string_view op) {
  static const auto* unbounded =
      new std::set<std::string, std::less<>>{"narrate_stop", "narrate_retry"};
  static const auto* far = new std::set<std::string, std::less<>>{
      "account",     "active_tab", "inspect", "link_answer",  "login_finish",
      "login_start", "logout",     "pick",    "saves_delete", "web_link"};
  if (unbounded->contains(op)) return std::nullopt;
  return far->contains(op) ? kFarAnswerWithin : kAnswerWithin;
}

void Hub::Connect() {
  if (conn_) return;  // one connection at a time
  std::shared_ptr<platform::Connection> c = deps_.connect(deps_.socket);
  conn_ = c;
  std::weak_ptr<Hub*> alive = alive_;
  std::weak_ptr<platform::Connection> weak_c = c;
  c->Start([alive, weak_c](State state, const std::string& error) {
    auto self = alive.lock();
    auto conn = weak_c.lock();
    if (!self || !conn) return;
    (*self)->OnState(conn, state, error);
  });
}

void Hub::OnState(const std::shared_ptr<platform::Connection>& c, State state,
                  const std::string& error) {
  if (c != conn_) return;
  if ((state == State::kWaiting || state == State::kFailed) && !error.empty() &&
      error != failure_told_) {
    failure_told_ = error;
    if (deps_.log) deps_.log("hub: cannot connect: " + error);
  }
  switch (state) {
    case State::kReady:
      failure_told_.clear();
      connected_ = true;
      Receive(c);
      // The replies of the hand-shake tell on_change; being ready alone
      // does not.
      Hello();
      break;
    case State::kWaiting:
    case State::kFailed:
    case State::kCancelled:
      Dropped(c);
      break;
    case State::kSetup:
    case State::kPreparing:
      break;
  }
}

void Hub::Receive(const std::shared_ptr<platform::Connection>& c) {
  std::weak_ptr<Hub*> alive = alive_;
  std::weak_ptr<platform::Connection> weak_c = c;
  c->Receive(kReadSize, [alive, weak_c](std::string data, bool complete,
                                        std::optional<std::string> error) {
    auto self = alive.lock();
    auto conn = weak_c.lock();
    if (!self || !conn) return;
    Hub& hub = **self;
    if (conn != hub.conn_) return;
    if (!data.empty()) hub.Drain(data);
    // What the lines set off may have replaced the connection.
    if (conn != hub.conn_) return;
    if (!complete && !error) {
      hub.Receive(conn);
    } else {
      hub.Dropped(conn);
    }
  });
}

void Hub::Drain(std::string_view data) {
  // A message may drop the connection, and the lines with it, or bring up
  // another: the lines left then belong to one that has gone.
  const std::shared_ptr<platform::Connection> conn = conn_;
  lines_.Feed(data);
  for (;;) {
    Result<std::optional<std::string_view>> line = lines_.Next();
    if (!line) break;
    if (!*line) return;
    if ((*line)->empty()) continue;
    if (stalled_) {
      // It writes again: it runs.
      stalled_ = false;
      if (deps_.log) deps_.log("hub: answering again");
      Changed();
      if (conn_ != conn) return;
    }
    Result<js::Object> parsed = js::ParseObject(**line);
    if (!parsed) continue;
    Handle(**line, *parsed);
    if (conn_ != conn) return;
  }
  if (deps_.log) {
    deps_.log("hub: connection closed: it sent a line longer than " +
              std::to_string(lines_.max()) + " bytes");
  }
  Dropped(conn);
}

void Hub::Handle(std::string_view line, const js::Object& message) {
  if (platform::Integer(message.Get("replyTo"))) {
    // A reply: to the request whose id it writes back as that went out (not
    // 1.0 for 1).
    const std::optional<js::RequestKey> key =
        js::ReplyKey(line, "replyTo", kIdForm);
    if (!key) return;
    pending_picks_.erase(*key);
    auto it = pending_.find(*key);
    // Unknown, answered already, or given up on.
    if (it == pending_.end()) return;
    Completion done = std::move(it->second.done);
    pending_.erase(it);
    const js::Value& error = message.Get("error");
    if (error.IsString()) {
      const js::Value& code = message.Get("code");
      done(std::unexpected(ReplyError(
          error.AsString(),
          code.IsString() ? std::optional(code.AsString()) : std::nullopt)));
    } else {
      done(message.Get("result"));
    }
    return;
  }
  const js::Value& type = message.Get("type");
  if (type.IsString()) Event(type.AsString(), message);
}

void Hub::Request(const std::string& op, const js::Object& params,
                  Completion done) {
  Send(op, params, std::move(done), AnswerWithin(op));
}

void Hub::Send(const std::string& op, const js::Object& params, Completion done,
               std::optional<milliseconds> within) {
  if (!conn_ || !connected_ || stalled_) {
    done(Fail(kNotRunning));
    return;
  }
  js::RequestIds::Issued id = ids_.Next();
  js::Object message = params ? params.Clone() : js::NewObject();
  message.Set("id", std::move(id.id));
  message.Set("op", op);
  if (!Encodable(message)) {
    done(Fail("couldn't encode " + op));
    return;
  }
  std::string line = js::Stringify(message);
  line += '\n';
  if (PickOps().contains(op)) pending_picks_.insert(id.key);
  std::optional<Clock::time_point> deadline;
  if (within) deadline = deps_.now() + *within;
  pending_[std::move(id.key)] = Pending{std::move(done), deadline};
  conn_->Send(std::move(line));
  if (deadline) ArmTimeout(*deadline);
}

void Hub::ArmTimeout(Clock::time_point deadline) {
  if (timeout_at_ && *timeout_at_ <= deadline) return;
  timeout_at_ = deadline;
  const auto wait = std::chrono::ceil<milliseconds>(deadline - deps_.now());
  std::weak_ptr<Hub*> alive = alive_;
  deps_.after(std::max(wait, milliseconds(0)), [alive, deadline] {
    if (auto self = alive.lock()) (*self)->TimedOut(deadline);
  });
}

void Hub::TimedOut(Clock::time_point armed) {
  if (timeout_at_ == armed) timeout_at_.reset();
  const Clock::time_point now = deps_.now();
  std::vector<Completion> failed;
  std::optional<Clock::time_point> next;
  for (auto it = pending_.begin(); it != pending_.end();) {
    const std::optional<Clock::time_point>& deadline = it->second.deadline;
    if (deadline && *deadline <= now) {
      failed.push_back(std::move(it->second.done));
      pending_picks_.erase(it->first);
      it = pending_.erase(it);
      continue;
    }
    if (deadline && (!next || *deadline < *next)) next = deadline;
    ++it;
  }
  if (next) ArmTimeout(*next);
  if (failed.empty()) return;
  // A hub that answers none of this in time is taken as gone, without
  // closing what may yet be a working connection: its next line brings it
  // back (a late answer to one of these, which finds no one waiting).
  const bool told = connected();
  stalled_ = true;
  if (deps_.log) {
    deps_.log("hub: no answer in time to " + std::to_string(failed.size()) +
              " request" + (failed.size() == 1 ? "" : "s") +
              ", taking it as not running until it answers");
  }
  for (Completion& done : failed) done(Fail(kNotRunning));
  if (told) Changed();
}

std::optional<Session> Hub::Owner(const std::optional<std::string>& id) const {
  return Session::Find(sessions_, id);
}

void Hub::Dropped(const std::shared_ptr<platform::Connection>& c) {
  if (c != conn_) return;
  conn_.reset();
  c->Cancel();
  lines_.Reset();
  std::map<js::RequestKey, Pending> failed = std::move(pending_);
  pending_.clear();
  pending_picks_.clear();
  for (auto& [id, request] : failed)
    request.done(Fail("hub connection closed"));
  const bool told = connected();
  connected_ = false;
  stalled_ = false;
  if (told) Changed();
  sessions_.clear();
  SpawnHubIfMissing();
  std::weak_ptr<Hub*> alive = alive_;
  deps_.after(kReconnectAfter, [alive] {
    if (auto self = alive.lock()) (*self)->Connect();
  });
}

void Hub::SpawnHubIfMissing() {
  if (hub_process_ && hub_process_->Running()) return;
  const Clock::time_point now = deps_.now();
  if (last_spawn_ && now - *last_spawn_ <= kSpawnGap) return;
  last_spawn_ = now;
  std::weak_ptr<Hub*> alive = alive_;
  deps_.start_hub([alive](std::shared_ptr<Child> child) {
    if (auto self = alive.lock()) (*self)->hub_process_ = std::move(child);
  });
}

void Hub::Changed() {
  if (on_change) on_change();
}

std::optional<Session> Session::Find(const std::vector<Session>& sessions,
                                     const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const Session& s : Copies()) {
    if (s.id == *id) return s;
  }
  for (const Session& s : sessions) {
    if (s.id == *id) return s;
  }
  return std::nullopt;
}

const std::vector<Session>& Session::Copies() {
  static const auto* copies =
      new std::vector<Session>{{"clipboard", "Clipboard", "clipboard"}};
  return *copies;
}

}  // namespace kst::mac
