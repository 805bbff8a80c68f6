#include "relay/relay.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/env.h"
#include "base/one_line.h"
#include "js/json.h"
#include "js/regex.h"
#include "ws/close_error.h"
#include "ws/conn.h"

namespace kst::relay {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstWait{1000};
constexpr milliseconds kLongestWait{300000};
constexpr milliseconds kDialLimit{30000};
constexpr milliseconds kReopenAfter{3000};
// The server's word for "stay away longer".
constexpr int kGoAway = 4008;
// WebSocket's close code for a message too big to take.
constexpr int kTooLarge = 1009;

bool GoodSid(const std::string& sid) {
  static const std::unique_ptr<RE2> kSid =
      js::MustCompile("^[A-Za-z0-9_-]{16,64}$");
  return RE2::FullMatch(sid, *kSid);
}

js::Value Envelope(std::string_view k, const std::string& sid) {
  return js::Value(js::NewObject("k", k, "sid", sid));
}

}  // namespace

std::string LogWord(const js::Value& v) {
  if (v.IsString()) return v.AsString();
  if (v.IsObject() || v.IsArray() || v.IsNull()) return js::Stringify(v);
  return js::Str(v);
}

std::string RelayUrl() {
  std::string url = GetEnvText("KESTRINE_RELAY_URL");
  return url.empty() ? std::string(kDefaultRelayUrl) : url;
}

// One connection attempt. Current while the relay's sock_ is this very
// record; what an old record's threads bring back is ignored.
struct Relay::Socket {
  // Guarded by the relay's sock_mu_.
  std::shared_ptr<ws::Conn> c;  // set once dialled
  bool open = false;
};

Relay::Relay(Callbacks callbacks, std::string home)
    : hub_(std::move(callbacks)), home_(std::move(home)), used_sids_(home_) {}

Relay::~Relay() {
  if (links_timer_) links_timer_();
}

void Relay::LogLine(std::string line) const {
  if (hub_.log) hub_.log(line);
}

bool Relay::Current(const std::shared_ptr<Socket>& s) const {
  task::MutexLock lock(&sock_mu_);
  return sock_ == s;
}

// --- Connection ----------------------------------------------------------

void Relay::Refresh() {
  const std::string key = hub_.key ? hub_.key() : std::string();
  const bool browser = hub_.browser && hub_.browser();
  if (key.empty()) {
    Stop("off");
    return;
  }
  bool has_sock;
  {
    task::MutexLock lock(&sock_mu_);
    has_sock = sock_ != nullptr;
  }
  if (key != key_ || (!has_sock && !timer_) ||
      (state_ == "up" && browser != browser_)) {
    Stop("connecting");
    Connect(key);
  }
}

void Relay::Stop(std::string state) {
  // Trust whose write failed is tried once more, while the hub still
  // runs; the channels that waited for it go with the rest.
  held_opens_.clear();
  (void)FlushLinks();
  if (timer_) {
    timer_();
    timer_ = nullptr;
  }
  std::shared_ptr<Socket> old;
  {
    task::MutexLock lock(&sock_mu_);
    old = std::move(sock_);
  }
  if (old && old->c) old->c->Close();
  key_.clear();
  Reset();
  if (state_ != state) {
    state_ = std::move(state);
    if (hub_.changed) hub_.changed();
  }
}

void Relay::Reset() {
  // Copied: destroying a channel takes it out of the table.
  std::vector<ChannelRef> live;
  for (const auto& [sid, ch] : channels_) live.push_back(ch);
  for (const ChannelRef& ch : live) ch->Destroy();
  devices_.clear();
  device_at_.clear();
  held_opens_.clear();
  said_devices_full_ = false;
  if (!requests_.empty()) {
    requests_.clear();
    if (hub_.changed) hub_.changed();
  }
}

void Relay::Connect(const std::string& key) {
  if (!me_) {
    Result<Device> me = LoadDevice(home_);
    if (!me) {
      Log("relay", me.error().message());
      key_ = key;
      Retry();
      return;
    }
    me_ = std::move(*me);
  }
  key_ = key;
  auto s = std::make_shared<Socket>();
  std::shared_ptr<Socket> old;
  {
    task::MutexLock lock(&sock_mu_);
    old = std::exchange(sock_, s);
  }
  if (old && old->c) old->c->Close();
  hub_.spawn([this, s, key] {
    ws::Headers headers;
    headers["Authorization"] = {"Bearer " + key};
    ws::DialOptions options;
    options.max_message = kMaxRelayMessage;
    Result<std::unique_ptr<ws::Conn>> dialed =
        ws::DialHeader(RelayUrl(), headers, kDialLimit, options);
    std::shared_ptr<ws::Conn> conn;
    if (dialed) conn = std::move(*dialed);
    Do([this, s, conn] {
      if (!Current(s)) {
        if (conn) conn->Close();
        return;
      }
      if (!conn) {
        CloseRecord(s, 1006, "");
        return;
      }
      {
        task::MutexLock lock(&sock_mu_);
        s->c = conn;
        s->open = true;
      }
      wait_ = kFirstWait;
      if (state_ != "up") {
        state_ = "up";
        if (hub_.changed) hub_.changed();
      }
      Log("relay up");
      Hello();
      hub_.spawn([this, s] { ReadLoop(s); });
    });
  });
}

void Relay::ReadLoop(std::shared_ptr<Socket> s) {
  std::shared_ptr<ws::Conn> conn;
  {
    task::MutexLock lock(&sock_mu_);
    conn = s->c;
  }
  for (;;) {
    Result<std::string> text = conn->ReadText();
    if (!text) {
      int code = 1006;
      std::string reason;
      if (const auto* closed = text.error().Find<ws::CloseError>()) {
        code = closed->code;
        reason = closed->reason;
      } else if (text.error().Find<ws::TooLargeDetail>() != nullptr) {
        // As the protocol's own code for it says; this side closes.
        code = kTooLarge;
        reason = "a message past " + BoundText(kMaxRelayMessage);
      }
      Do([this, s, code, reason] { CloseRecord(s, code, reason); });
      return;
    }
    // One frame at a time, in the order they came.
    Do([this, s, text = std::move(*text)] {
      if (!Current(s)) return;
      Result<js::Value> frame = js::Parse(text);
      if (!frame) {
        Log("relay message", frame.error().message());
        return;
      }
      HandleFrame(*frame);
    });
  }
}

void Relay::CloseRecord(const std::shared_ptr<Socket>& s, int code,
                        const std::string& reason) {
  {
    task::MutexLock lock(&sock_mu_);
    if (sock_ != s) return;
    sock_ = nullptr;
  }
  if (s->c) s->c->Close();
  Reset();
  Log("relay closed", code, reason);
  if (code == kGoAway) wait_ = kLongestWait;
  Retry();
}

void Relay::Retry() {
  if (state_ != "down") {
    state_ = "down";
    if (hub_.changed) hub_.changed();
  }
  const uint64_t seq = ++timer_seq_;
  const std::string key = key_;
  timer_ = hub_.after(wait_, [this, seq, key] {
    if (seq == timer_seq_) timer_ = nullptr;
    bool has_sock;
    {
      task::MutexLock lock(&sock_mu_);
      has_sock = sock_ != nullptr;
    }
    if (key_ == key && !has_sock) Connect(key);
  });
  wait_ = std::min(wait_ * 2, kLongestWait);
}

void Relay::Hello() {
  browser_ = hub_.browser && hub_.browser();
  const std::string host = hub_.host ? hub_.host() : std::string();
  WriteFrame(js::Value(js::NewObject("t", "hi", "id", me_->id, "host", host,
                                     "pub", me_->pub, "browser", browser_)));
}

void Relay::WriteFrame(const js::Value& frame) {
  std::shared_ptr<ws::Conn> conn;
  {
    task::MutexLock lock(&sock_mu_);
    if (!sock_ || !sock_->open) return;
    conn = sock_->c;
  }
  // Outside the lock: a write stuck behind a slow server must not hold up
  // a stop. The WebSocket keeps each message whole.
  (void)conn->WriteText(js::Stringify(frame));
}

void Relay::Send(const std::string& to, const js::Value& envelope) {
  WriteFrame(js::Value(
      js::NewObject("t", "to", "to", to, "d", js::Stringify(envelope))));
}

// --- Frames and devices --------------------------------------------------

void Relay::HandleFrame(const js::Value& frame) {
  FrameBatch batch;
  {
    batch_ = &batch;
    struct Ended {
      Relay& r;
      ~Ended() { r.batch_ = nullptr; }
    } ended{*this};
    TakeFrame(frame);
  }
  // The trust the frame gave on first sight, at one go, before any
  // channel it opens: a hub that ends now does not forget whom it linked
  // with.
  if (!unwritten_pins_.empty()) (void)FlushLinks();
  OpenAll(batch.opens);
}

void Relay::TakeFrame(const js::Value& frame) {
  const js::Value& t = js::Get(frame, "t");
  if (!t.IsString()) return;
  const std::string& type = t.AsString();
  if (type == "here") {
    const js::Value& devices = js::Get(frame, "devices");
    if (!devices.IsArray()) return;
    for (const js::Value& d : devices.AsArray()) Arrive(d);
  } else if (type == "hi") {
    Arrive(js::Get(frame, "device"));
  } else if (type == "bye") {
    Leave(js::Str(js::Get(frame, "id")));
  } else if (type == "from") {
    const js::Value& d = js::Get(frame, "d");
    if (!d.IsString()) return;
    Result<js::Value> env = js::Parse(d.AsString());
    if (!env) return;
    HandleEnvelope(js::Str(js::Get(frame, "from")), *env);
  } else if (type == "err") {
    Log("relay says", js::Get(frame, "error"));
  }
}

const DeviceInfo* Relay::Present(const std::string& id) const {
  auto it = device_at_.find(id);
  return it == device_at_.end() ? nullptr : &*it->second;
}

void Relay::Arrive(const js::Value& v) {
  DeviceInfo d{js::Str(js::Get(v, "id")),
               OneLine(js::Str(js::Get(v, "host")), kMaxDeviceName),
               js::Str(js::Get(v, "pub")), js::Truthy(js::Get(v, "browser"))};
  // An id or a key is matched, stored and printed as it is: one that is
  // no short line is refused, not changed into another.
  if (!IsOneLine(d.id, kMaxDeviceName) || !IsOneLine(d.pub, kMaxDeviceName)) {
    Log("relay: ignoring a device whose id or key is not one line of at most",
        kMaxDeviceName, "bytes");
    return;
  }
  auto at = device_at_.find(d.id);
  const bool again = at != device_at_.end();
  if (again) devices_.erase(at->second);
  device_at_[d.id] = devices_.insert(devices_.end(), d);
  // A device that arrives again has reconnected: its old channels are dead,
  // and so is a channel this frame was about to open or one that waits.
  if (again) {
    CloseWith(d.id, "all");
    std::erase_if(held_opens_,
                  [&](const DeviceInfo& h) { return h.id == d.id; });
    if (auto q = batch_->queued.find(d.id); q != batch_->queued.end()) {
      batch_->opens[q->second].id.clear();
      batch_->queued.erase(q);
    }
  }
  if (devices_.size() > kMaxRelayDevices) {
    ForgetOldestDevice();
    if (!device_at_.contains(d.id)) return;
  }
  if (d.browser && Trusts(d)) Open(d);
}

void Relay::ForgetOldestDevice() {
  auto gone = devices_.begin();
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (!LinksWith(*it)) {
      gone = it;
      break;
    }
  }
  const DeviceInfo d = *gone;
  if (!said_devices_full_) {
    said_devices_full_ = true;
    Log("relay: too many devices present; forgetting", d.host,
        Fingerprint(d.pub), "and more past", kMaxRelayDevices,
        "without a line each");
  }
  Leave(d.id);
}

void Relay::Leave(const std::string& id) {
  if (auto at = device_at_.find(id); at != device_at_.end()) {
    devices_.erase(at->second);
    device_at_.erase(at);
  }
  if (devices_.size() < kMaxRelayDevices) said_devices_full_ = false;
  std::erase_if(held_opens_, [&](const DeviceInfo& h) { return h.id == id; });
  // Nor is a channel this frame was about to open.
  if (batch_ != nullptr) {
    if (auto q = batch_->queued.find(id); q != batch_->queued.end()) {
      batch_->opens[q->second].id.clear();
      batch_->queued.erase(q);
    }
  }
  CloseWith(id, "all");
  if (std::erase_if(requests_,
                    [&](const DeviceInfo& e) { return e.id == id; }) > 0) {
    if (hub_.changed) hub_.changed();
  }
}

// --- Envelopes and channels ------------------------------------------------

void Relay::HandleEnvelope(const std::string& from, const js::Value& env) {
  const DeviceInfo* present = Present(from);
  if (present == nullptr) return;
  const DeviceInfo peer = *present;
  const js::Value& k = js::Get(env, "k");
  if (!k.IsString()) return;
  const std::string& kind = k.AsString();
  const js::Value& sid = js::Get(env, "sid");
  ChannelRef ch;
  if (auto it = channels_.find(js::Str(sid)); it != channels_.end()) {
    ch = it->second;
    if (ch->peer().id != from) return;
  }
  if (kind == "data") {
    if (ch) ch->Receive(js::Get(env, "n"), js::Get(env, "c"));
  } else if (kind == "close") {
    if (ch) {
      ch->remote_closed = true;
      ch->Destroy();
    }
  } else if (kind == "open") {
    if (browser_) HandleOpen(peer, sid);
  } else if (kind == "ok") {
    if (!ch || !ch->opener || ch->started) return;
    ch->started = true;
    hub_.spawn([this, ch, peer] {
      const kst::Status ended =
          hub_.uplink ? hub_.uplink(ch, peer) : kst::Status();
      Do([this, ch, peer, ended] {
        if (!ended) Log("relay uplink", peer.host, ended.error().message());
        ch->Destroy();
      });
    });
  } else if (kind == "wait" || kind == "no") {
    if (!ch) return;
    // Out of the table first: a refused channel is not reopened.
    ch->remote_closed = true;
    Remove(ch);
    ch->Destroy();
  } else if (kind == "allowed") {
    if (peer.browser && Trusts(peer)) Open(peer);
  }
}

void Relay::HandleOpen(const DeviceInfo& peer, const js::Value& sid_value) {
  if (!sid_value.IsString() || !GoodSid(sid_value.AsString())) return;
  const std::string& sid = sid_value.AsString();
  switch (AnswerFor(peer)) {
    case Answered::kDenied:
      Send(peer.id, Envelope("no", sid));
      return;
    case Answered::kNo:
      Send(peer.id, Envelope("wait", sid));
      Ask(peer);
      return;
    case Answered::kAllowed:
      break;
  }
  // The keys of a channel follow from the two devices and its id alone: an
  // open replayed by whoever runs the relay would make them again, run its
  // old commands again and seal anew under nonces already used. An id is
  // good for one channel only; the replay gets no answer and leaves the
  // live channels be.
  if (!ClaimSid(peer, sid)) return;
  CloseWith(peer.id, "incoming");
  ChannelRef ch = NewChannel(peer, sid);
  if (!ch) return;
  Enter(ch);
  Send(peer.id, Envelope("ok", sid));
  if (hub_.accept) hub_.accept(ch, peer);
}

ChannelRef Relay::NewChannel(const DeviceInfo& peer, const std::string& sid) {
  Result<Keys> keys = me_->StreamKeys(peer.id, peer.pub, sid);
  if (!keys) {
    Log("relay stream refused", peer.host, keys.error().message());
    return nullptr;
  }
  return std::make_shared<Channel>(*this, peer, sid, *keys);
}

void Relay::Enter(const ChannelRef& ch) {
  channels_[ch->sid()] = ch;
  sids_of_[ch->peer().id].insert(ch->sid());
}

void Relay::Remove(const ChannelRef& ch) {
  auto it = channels_.find(ch->sid());
  if (it == channels_.end() || it->second != ch) return;
  channels_.erase(it);
  auto sids = sids_of_.find(ch->peer().id);
  if (sids == sids_of_.end()) return;
  sids->second.erase(ch->sid());
  if (sids->second.empty()) sids_of_.erase(sids);
}

void Relay::Open(const DeviceInfo& peer) {
  if (batch_ == nullptr) {
    OpenAll({peer});
    return;
  }
  // At the frame's end, with the others it opens.
  if (auto q = batch_->queued.find(peer.id); q != batch_->queued.end()) {
    batch_->opens[q->second] = peer;
    return;
  }
  batch_->queued.emplace(peer.id, batch_->opens.size());
  batch_->opens.push_back(peer);
}

void Relay::OpenAll(const std::vector<DeviceInfo>& peers) {
  std::vector<DeviceInfo> opening;
  std::vector<UsedSids::Use> uses;
  for (const DeviceInfo& peer : peers) {
    if (peer.id.empty()) continue;  // dropped from the frame's list
    // Trust not on disk yet: the channel waits for the write.
    if (unwritten_pins_.contains(peer.id)) {
      std::erase_if(held_opens_,
                    [&](const DeviceInfo& h) { return h.id == peer.id; });
      held_opens_.push_back(peer);
      continue;
    }
    bool open = false;
    for (const ChannelRef& ch : ChannelsWith(peer.id)) {
      open = open || ch->opener;
    }
    if (open) continue;
    Result<std::string> sid = NewChannelId();
    if (!sid) {
      Log("relay stream refused", peer.host, sid.error().message());
      continue;
    }
    opening.push_back(peer);
    uses.push_back(UsedSids::Use{peer.id, *sid});
  }
  if (uses.empty()) return;
  // Noted on this side too: the peer's key pair and an id make the same
  // keys whichever side opens, so an "open" that brings one of these ids
  // back is a replay. One write for all of them, before any channel.
  Result<std::vector<bool>> fresh = used_sids_.ClaimAll(uses);
  for (size_t i = 0; i < opening.size(); ++i) {
    const DeviceInfo& peer = opening[i];
    if (!fresh) {
      Log("relay: refusing", peer.host, fresh.error().message());
      continue;
    }
    if (!(*fresh)[i]) {
      Log("relay: refusing", peer.host, "a channel id it used before");
      continue;
    }
    ChannelRef ch = NewChannel(peer, uses[i].sid);
    if (!ch) continue;
    ch->opener = true;
    Enter(ch);
    Send(peer.id, Envelope("open", uses[i].sid));
  }
}

std::vector<ChannelRef> Relay::ChannelsWith(const std::string& id) const {
  std::vector<ChannelRef> out;
  auto sids = sids_of_.find(id);
  if (sids == sids_of_.end()) return out;
  for (const std::string& sid : sids->second) {
    auto it = channels_.find(sid);
    if (it != channels_.end() && it->second->peer().id == id) {
      out.push_back(it->second);
    }
  }
  return out;
}

void Relay::CloseWith(const std::string& id, std::string_view which) {
  std::vector<ChannelRef> doomed;
  for (const ChannelRef& ch : ChannelsWith(id)) {
    if ((which == "outgoing" && !ch->opener) ||
        (which == "incoming" && ch->opener)) {
      continue;
    }
    doomed.push_back(ch);
  }
  for (const ChannelRef& ch : doomed) ch->Destroy();
}

void Relay::DropChannel(const ChannelRef& ch) {
  auto it = channels_.find(ch->sid());
  if (it == channels_.end() || it->second != ch) return;
  Remove(ch);
  if (!ch->remote_closed) Send(ch->peer().id, Envelope("close", ch->sid()));
  if (!ch->opener) return;
  hub_.after(kReopenAfter, [this, peer = ch->peer()] {
    const DeviceInfo* d = Present(peer.id);
    bool has_sock;
    {
      task::MutexLock lock(&sock_mu_);
      has_sock = sock_ != nullptr;
    }
    if (d != nullptr && d->pub == peer.pub && has_sock) Open(*d);
  });
}

// --- What the hub shows ----------------------------------------------------

js::Array Relay::Requests() const {
  js::Array out;
  for (const DeviceInfo& d : requests_) {
    out.emplace_back(
        js::NewObject("id", d.id, "host", d.host, "code", Fingerprint(d.pub)));
  }
  return out;
}

js::Object Relay::Status() {
  js::Object status = js::NewObject("state", state_);
  if (me_) status.Set("code", Fingerprint(me_->pub));
  js::Array devices;
  for (const DeviceInfo& d : devices_) {
    devices.emplace_back(
        js::NewObject("id", d.id, "host", d.host, "browser", d.browser));
  }
  status.Set("devices", std::move(devices));
  status.Set("requests", Requests());
  // A machine turned away for want of room stays away until the user
  // makes some: said where the user looks, as long as the file is full.
  if (lend_refused_ && CurrentLinks().lend.size() >= kMaxRelayLinks) {
    const std::string file = LinksPath(home_);
    const std::string code = Fingerprint(lend_refused_->pub);
    status.Set(
        "linksFull",
        js::NewObject(
            "max", static_cast<double>(kMaxRelayLinks), "file", file, "host",
            lend_refused_->host, "code", code, "message",
            fmt::format("links.json trusts {} machines with a browser, its "
                        "most, so {} (code {}) and any other machine seen for "
                        "the first time is not linked with. Make room: take "
                        "the machines you no longer use out of \"lend\" in "
                        "{}; a machine turned away links when it next "
                        "connects to the relay",
                        kMaxRelayLinks, lend_refused_->host, code, file)));
  }
  return status;
}

}  // namespace kst::relay
