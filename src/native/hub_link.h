// The native host's side of the hub: one connection at a time, kept up for
// as long as the extension's input lasts, with the extension's messages
// queued while the hub is down.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hubclient/stream.h"
#include "js/value.h"
#include "task/after.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::native {

// Pause after a failed attempt to reach the hub, and after losing it.
inline constexpr std::chrono::milliseconds kRetryAfter{1000};
inline constexpr std::chrono::milliseconds kReconnectAfter{500};

// Lines to the hub are written under the link's lock, so queued lines
// always reach a new connection before any line that arrives after it is
// recorded. `to_browser` is never called with that lock held.
class HubLink {
 public:
  struct Deps {
    // Dials the hub, starting it when nobody listens. Blocks.
    std::function<Result<std::unique_ptr<hubclient::Stream>>()> connect;
    // The timers of the pauses between attempts.
    task::After after;
    // Sends one message to the extension. Thread-safe.
    std::function<void(std::string_view body)> to_browser;
  };

  explicit HubLink(Deps deps) : deps_(std::move(deps)) {}
  HubLink(const HubLink&) = delete;
  HubLink& operator=(const HubLink&) = delete;

  // Sends `line` (a message and its line feed) to the hub, or queues it
  // while the hub is down. Blocks while the hub is slow to read.
  void FromExtension(std::string line);

  // The extension's input has ended: no attempt starts any more, and the
  // hub sees the end of this connection's input.
  void EndInput();

  // One attempt to reach the hub and take the whole queue; then, while it
  // is up, relays its lines to the extension (hub_up first, hub_down when
  // it goes) on this thread. A hub that cannot be reached (a refused home,
  // a hub that does not start) is told to the extension as a hub_down
  // notice with the reason in `error`, once for each reason in a row: not
  // again while the next attempts fail for the same one, and again after
  // the hub has been up. Each failure and each loss arms the next attempt
  // on the timers (kRetryAfter, kReconnectAfter), which runs it on the
  // timer's thread; nothing once the input has ended. The link must
  // outlive every attempt.
  void Attempt();

 private:
  // `message` of `size` bytes, too large for the browser, is not sent; it
  // is logged, and whoever waits for it has an error instead.
  void Withhold(const std::shared_ptr<hubclient::Stream>& conn,
                const js::Value& message, size_t size);
  // A hub that took the whole queue, recorded as the connection; nullptr
  // when the input has ended or the hub died taking the queue; the
  // connection's error when the hub could not be reached.
  Result<std::shared_ptr<hubclient::Stream>> ConnectAndFlush();
  // Sends the extension hub_down with `why`, unless `why` is what it was
  // told last since the hub was up, or the input has ended.
  void Tell(std::string why);
  // Writes the queue in order, one write per line, removing each line
  // once written; false at the first failed write, whose line stays at
  // the head.
  bool FlushTo(hubclient::Stream& conn) REQUIRES(mu_);
  void Again(std::chrono::milliseconds pause);

  const Deps deps_;
  task::Mutex mu_;
  bool input_ended_ GUARDED_BY(mu_) = false;
  // The hub connection while the hub is up. Empty queue whenever set.
  std::shared_ptr<hubclient::Stream> conn_ GUARDED_BY(mu_);
  // Lines waiting for a hub, oldest first.
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  // Why the hub could not be had, as the extension was last told; empty
  // since the hub was last up.
  std::string told_ GUARDED_BY(mu_);
};

}  // namespace kst::native
