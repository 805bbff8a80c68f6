// A sealed byte stream to one peer device over the relay: what one side
// writes is cut into numbered, sealed pieces that the relay server only
// forwards, and the other side reads them back in order. A channel serves
// as the stream of a hub connection (the side with the browser) or of the
// uplink (the side with the agents).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/limits.h"
#include "hubclient/stream.h"
#include "js/value.h"
#include "relay/device.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::relay {

class Relay;

// The largest piece of a write that goes in one data envelope.
inline constexpr size_t kPieceSize = 256 << 10;

// The most a channel holds received and not yet read. A reader takes a
// hub connection's lines as they come, so only a peer that floods, or one
// that sends before its channel has started, comes near it. Generous: the
// line bound of any hub connection (base/limits.h).
inline constexpr size_t kMaxUnread = kMaxLine;

// Read, Write, Close and Shutdown may be called from any thread. The
// relay's own calls (Receive, Destroy) and the fields marked "hub lock"
// belong to hub tasks.
class Channel : public hubclient::Stream,
                public std::enable_shared_from_this<Channel> {
 public:
  // A live channel of `relay` (which must outlive it) to `peer`.
  Channel(Relay& relay, DeviceInfo peer, std::string sid, Keys keys);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const DeviceInfo& peer() const { return peer_; }
  const std::string& sid() const { return sid_; }

  // Blocks until bytes were received or the channel closed: the bytes, or
  // 0 once it is closed and everything received before was read.
  Result<size_t> Read(std::span<char> buffer) override;

  // Sends `bytes` as data envelopes of at most kPieceSize bytes each, with
  // consecutive counters; writers never interleave their pieces. Fails
  // once the channel is closed. Whether the envelopes arrive is not known
  // here.
  Status Write(std::string_view bytes) override;

  // Closes the channel; the first close has the relay drop it (and tell
  // the peer) from a thread of its own, so any thread may call this,
  // whether or not it holds the hub lock.
  void Close() override;
  void Shutdown() override { Close(); }

  // --- For the relay, in hub tasks ---

  // Closes the channel: writes fail, reads drain what was received, then
  // end. True for the call that closed it.
  bool Shut();
  // Shut, then the relay drops it from its table.
  void Destroy();
  // One data envelope's counter and sealed text: accepted only as the
  // next counter and when it opens, and while what is held unread stays
  // within the relay's bound (kMaxUnread unless the hub set another); else
  // the channel ends (logged "relay stream refused").
  void Receive(const js::Value& n, const js::Value& c);

  // Hub lock.
  bool opener = false;         // this side sent the open
  bool started = false;        // the uplink runs over it
  bool remote_closed = false;  // the peer ended or refused it: no close

 private:
  Relay& relay_;
  const DeviceInfo peer_;
  const std::string sid_;
  const Keys keys_;

  task::Mutex mu_;
  task::CondVar cond_;
  std::string buf_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t txn_ GUARDED_BY(mu_) = 0;  // the next counter to send
  uint64_t rxn_ = 0;                  // hub lock: the next counter expected
};

using ChannelRef = std::shared_ptr<Channel>;

}  // namespace kst::relay
