#include "native/hub_link.h"

#include <fmt/format.h>
#include <unistd.h>

#include <utility>

#include "base/time_stamp.h"
#include "hubclient/connect.h"
#include "hubclient/lines.h"
#include "js/json.h"
#include "native/host.h"

namespace kst::native {
namespace {

// Appends one line to hub.log, where the hub's own lines are; nothing
// when it cannot be opened.
void LogToHubLog(std::string_view text) {
  const int fd = hubclient::OpenHubLog();
  if (fd < 0) return;
  const std::string line =
      fmt::format("{} {}\n", TimeStamp(std::chrono::system_clock::now()), text);
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

}  // namespace

void HubLink::FromExtension(std::string line) {
  task::MutexLock lock(&mu_);
  if (conn_ != nullptr) {
    if (conn_->Write(line)) return;
    // The hub has gone and its reader has not seen it yet. The message
    // waits for the next hub; waking the reader makes it say hub_down
    // and reconnect.
    conn_->Shutdown();
    conn_ = nullptr;
  }
  queue_.push_back(std::move(line));
}

void HubLink::EndInput() {
  task::MutexLock lock(&mu_);
  input_ended_ = true;
  if (conn_ != nullptr) conn_->Close();
}

void HubLink::Attempt() {
  Result<std::shared_ptr<hubclient::Stream>> got = ConnectAndFlush();
  if (!got || *got == nullptr) {
    // The extension could only look disconnected, and a refused home
    // stays refused: it hears why, not once a second.
    if (!got) Tell(got.error().message());
    Again(kRetryAfter);
    return;
  }
  const std::shared_ptr<hubclient::Stream> conn = *std::move(got);
  {
    task::MutexLock lock(&mu_);
    told_.clear();
  }
  deps_.to_browser(kHubUp);
  (void)hubclient::Lines(
      *conn, [this, &conn](std::string_view, const js::Value& message) {
        std::string body = js::Stringify(message);
        if (body.size() <= kMaxToBrowser) {
          deps_.to_browser(body);
        } else {
          Withhold(conn, message, body.size());
        }
      });
  {
    task::MutexLock lock(&mu_);
    if (conn_ == conn) conn_ = nullptr;
    if (input_ended_) return;
  }
  deps_.to_browser(kHubDown);
  Again(kReconnectAfter);
}

void HubLink::Tell(std::string why) {
  {
    task::MutexLock lock(&mu_);
    if (input_ended_ || why == told_) return;
    told_ = why;
  }
  deps_.to_browser(js::Stringify(
      js::NewObject("type", "hub_down", "error", std::move(why))));
}

void HubLink::Again(std::chrono::milliseconds pause) {
  {
    task::MutexLock lock(&mu_);
    if (input_ended_) return;
  }
  (void)deps_.after(pause, [this] { Attempt(); });
}

void HubLink::Withhold(const std::shared_ptr<hubclient::Stream>& conn,
                       const js::Value& message, size_t size) {
  const std::string why = fmt::format(
      "a message of {} bytes is more than the browser takes ({} bytes)", size,
      kMaxToBrowser);
  const js::Value& cmd_id = js::Get(message, "cmdId");
  const js::Value& reply_to = js::Get(message, "replyTo");
  std::string what;
  if (js::Get(message, "type") == js::Value("cmd") && js::Truthy(cmd_id)) {
    what = fmt::format("command {} {}", js::Stringify(cmd_id),
                       js::Stringify(js::Get(message, "cmd")));
    // The hub's command waits for the browser's answer.
    const std::string answer =
        js::StringifyLine(js::NewObject("replyTo", cmd_id, "error", why));
    task::MutexLock lock(&mu_);
    if (conn_ == conn) (void)conn_->Write(answer);
  } else if (js::Truthy(reply_to)) {
    what = "reply to " + js::Stringify(reply_to);
    // The extension's request waits for the hub's reply.
    const std::string answer =
        js::Stringify(js::NewObject("replyTo", reply_to, "error", why));
    if (answer.size() <= kMaxToBrowser) deps_.to_browser(answer);
  } else {
    what = "push " + js::Stringify(js::Get(message, "type"));
  }
  LogToHubLog(fmt::format("native: not sent to the browser: {}: {}",
                          what.substr(0, 200), why));
}

Result<std::shared_ptr<hubclient::Stream>> HubLink::ConnectAndFlush() {
  {
    task::MutexLock lock(&mu_);
    if (input_ended_) return nullptr;
  }
  Result<std::unique_ptr<hubclient::Stream>> got = deps_.connect();
  if (!got) return std::unexpected(std::move(got.error()));
  std::shared_ptr<hubclient::Stream> conn = std::move(*got);
  task::MutexLock lock(&mu_);
  if (input_ended_) return nullptr;
  if (FlushTo(*conn)) {
    conn_ = conn;
    return conn;
  }
  // A hub that dies while taking the queue was never up: the unsent lines
  // stay queued, in order, for the next one.
  conn->Shutdown();
  return nullptr;
}

bool HubLink::FlushTo(hubclient::Stream& conn) {
  while (!queue_.empty()) {
    if (!conn.Write(queue_.front())) return false;
    queue_.pop_front();
  }
  return true;
}

}  // namespace kst::native
