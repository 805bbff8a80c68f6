#include "relay/channel.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "relay/relay.h"

namespace kst::relay {

Channel::Channel(Relay& relay, DeviceInfo peer, std::string sid, Keys keys)
    : relay_(relay),
      peer_(std::move(peer)),
      sid_(std::move(sid)),
      keys_(keys) {}

Result<size_t> Channel::Read(std::span<char> buffer) {
  task::MutexLock lock(&mu_);
  while (buf_.empty() && !closed_) cond_.Wait(&mu_);
  if (buf_.empty()) return 0;
  const size_t n = std::min(buffer.size(), buf_.size());
  std::memcpy(buffer.data(), buf_.data(), n);
  buf_.erase(0, n);
  return n;
}

Status Channel::Write(std::string_view bytes) {
  task::MutexLock lock(&mu_);
  if (closed_) return Fail(hubclient::SystemFailure("relay channel", EPIPE));
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, kPieceSize);
    // The counter moves on before sealing, so no counter, and so no nonce,
    // ever serves twice under this channel's key, whatever fails.
    const uint64_t n = txn_++;
    Result<std::string> sealed = Seal(keys_.tx, n, sid_, piece);
    if (!sealed) return Fail(std::move(sealed.error()));
    relay_.Send(peer_.id, js::Value(js::NewObject("k", "data", "sid", sid_, "n",
                                                  static_cast<double>(n), "c",
                                                  std::move(*sealed))));
    bytes.remove_prefix(piece.size());
  }
  return {};
}

bool Channel::Shut() {
  task::MutexLock lock(&mu_);
  if (closed_) return false;
  closed_ = true;
  cond_.SignalAll();
  return true;
}

void Channel::Destroy() {
  Shut();
  relay_.DropChannel(shared_from_this());
}

void Channel::Close() {
  if (!Shut()) return;
  // The caller may hold the hub lock (a connection closing its stream), so
  // the relay's table is reached from another thread.
  relay_.Spawn([self = shared_from_this()] {
    self->relay_.Do([self] { self->relay_.DropChannel(self); });
  });
}

void Channel::Receive(const js::Value& n, const js::Value& c) {
  if (!n.IsNumber() || n.AsNumber() != static_cast<double>(rxn_)) {
    relay_.Log("relay stream refused", peer_.host, "out of order");
    Destroy();
    return;
  }
  Result<std::string> plain = Unseal(keys_.rx, rxn_, sid_, js::Str(c));
  if (!plain) {
    relay_.Log("relay stream refused", peer_.host, plain.error().message());
    Destroy();
    return;
  }
  ++rxn_;
  {
    task::MutexLock lock(&mu_);
    if (buf_.size() + plain->size() <= relay_.max_unread()) {
      buf_ += *plain;
      cond_.SignalAll();
      return;
    }
  }
  // Nobody reads what this peer sends: it grows the hub no further.
  relay_.Log("relay stream refused", peer_.host, "its unread data passed",
             static_cast<double>(relay_.max_unread()), "bytes");
  Destroy();
}

}  // namespace kst::relay
