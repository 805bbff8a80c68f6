// The relay client: links this machine to the user's other machines
// through the relay server while the user is signed in. It keeps one
// WebSocket to the server, announces this device, learns which other
// devices of the account are present, and carries small JSON envelopes
// between devices, over which the machine with the agents opens sealed
// channels to the machines with a browser that it trusts, and a machine
// with a browser accepts channels from the machines its user allowed.
//
// One Relay exists per hub process. Its state is hub state: every public
// method except Send runs inside a hub task, under the hub lock, and the
// relay's own threads reach the hub only through the `run` callback.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/limits.h"
#include "js/value.h"
#include "relay/channel.h"
#include "relay/device.h"
#include "relay/links.h"
#include "relay/used_sids.h"
#include "task/after.h"
#include "task/mutex.h"

namespace kst::ws {
class Conn;
}

namespace kst::relay {

// What the hub gives the relay.
struct Callbacks {
  // The signed-in account key; empty when nobody is signed in.
  std::function<std::string()> key;
  // Whether this machine has a browser (the hub has seen one).
  std::function<bool()> browser;
  // This machine's host name; empty when it cannot be read.
  std::function<std::string()> host;
  // An incoming channel from `peer` was accepted: serve it. Hub task.
  std::function<void(ChannelRef, const DeviceInfo& peer)> accept;
  // `peer` accepted this side's channel: run the uplink over it and return
  // when it ends. On a thread of its own, never under the hub lock.
  std::function<Status(ChannelRef, const DeviceInfo& peer)> uplink;
  // The state or the request list changed. Hub task.
  std::function<void()> changed;
  // Writes one hub log line of the given words.
  std::function<void(std::string_view words)> log;
  // Runs a function as a hub task and waits as the hub's Run does. Only
  // from the relay's own threads.
  std::function<void(std::function<void()>)> run;
  // The timers of the relay's retries and reopenings: each runs its
  // function as a hub task.
  task::After after;
  // Runs a function on a thread the hub waits for before it ends.
  std::function<void(std::function<void()>)> spawn;
  // The most each channel holds received and not yet read.
  size_t max_unread = kMaxUnread;
};

// Where the relay server is when KESTRINE_RELAY_URL does not say.
inline constexpr std::string_view kDefaultRelayUrl =
    "wss://relay.kestrine.dev/v1/connect";

// How long after a failed write of the trust links it is tried again.
inline constexpr std::chrono::milliseconds kLinksRetryAfter{5000};

// The relay server's address: KESTRINE_RELAY_URL when set and not empty,
// else kDefaultRelayUrl.
std::string RelayUrl();

class Relay {
 public:
  // A relay in the state "off", connected to nothing, keeping its files
  // (device.json, links.json) in `home`.
  Relay(Callbacks callbacks, std::string home);
  // REQUIRES: stopped (Stop) and every thread it started has ended.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Catches up with the account key and the browser flag: with no key it
  // stops in the state "off"; with a new key, with neither a socket nor a
  // retry pending, or with a changed browser flag while up, it reconnects
  // at once. Otherwise a pending retry or dial goes on.
  void Refresh();

  // Ends the socket, the retry and every channel (no close envelopes go
  // out), forgets the key, the present devices and the requests, and sets
  // the state to `state`, telling the hub when it changed.
  void Stop(std::string state);

  // The link requests of other devices awaiting the user's answer, each
  // {id, host, code}, in the order they first asked; at most
  // kMaxLinkRequests (base/limits.h), the newest.
  js::Array Requests() const;

  // Records the user's answer about the machine that `query` names (its
  // device id, its host name, or its code in any case) among the asking
  // machines, else among those answered before. Returns {id, host,
  // allowed}; then an allowed machine is told to open again and a denied
  // one's channels into this machine end. Fails, changing nothing, when
  // no machine or several match, or when the answer cannot be saved.
  Result<js::Object> Answer(const std::string& query, bool allow);

  // {state, code?, devices, requests, linksFull?}, as the hub's status
  // shows it; code only once the identity was loaded; linksFull while
  // links.json has no room for another machine with a browser and one seen
  // for the first time was turned away for it: {max, file, host, code,
  // message}, the last machine turned away and the words that tell the
  // user how to make room. Looks at links.json then (read when it changed).
  js::Object Status();

  const std::string& state() const { return state_; }

  // Writes the trust links now when they hold changes not written yet
  // (trust given on first sight, written at the end of the frame that gave
  // it, before its channel opens), into what the file holds now. On
  // failure they stay, to be tried again every kLinksRetryAfter, and the
  // channels they are for wait. For the hub's exit too.
  kst::Status FlushLinks();

  // --- For channels ---

  // Forwards `envelope` to the device `to`; dropped without notice while
  // no socket is open. Any thread, with or without the hub lock.
  void Send(const std::string& to, const js::Value& envelope);
  // Takes a closed channel out of the table (tells the peer unless it
  // closed first; an opener reopens 3 s later while the peer stays). Hub
  // task.
  void DropChannel(const ChannelRef& ch);
  // Hub-task and logging access for channels.
  void Do(std::function<void()> fn) { hub_.run(std::move(fn)); }
  void Spawn(std::function<void()> fn) { hub_.spawn(std::move(fn)); }
  size_t max_unread() const { return hub_.max_unread; }
  template <class... W>
  void Log(const W&... words) const;

 private:
  struct Socket;

  // Makes a socket record current and dials it.
  void Connect(const std::string& key);
  void Reset();
  void CloseRecord(const std::shared_ptr<Socket>& s, int code,
                   const std::string& reason);
  void Retry();
  void Hello();
  void WriteFrame(const js::Value& frame);
  void ReadLoop(std::shared_ptr<Socket> s);
  // Handles one frame in a batch of its own (FrameBatch).
  void HandleFrame(const js::Value& frame);
  // What HandleFrame does by the frame's type; REQUIRES: batch_ set.
  void TakeFrame(const js::Value& frame);
  void Arrive(const js::Value& device);
  void Leave(const std::string& id);
  // Past kMaxRelayDevices: forgets the oldest device this machine does not
  // link with (the oldest of all when it links with each).
  void ForgetOldestDevice();
  void HandleEnvelope(const std::string& from, const js::Value& env);
  void HandleOpen(const DeviceInfo& peer, const js::Value& sid);
  void Open(const DeviceInfo& peer);
  ChannelRef NewChannel(const DeviceInfo& peer, const std::string& sid);
  void CloseWith(const std::string& id, std::string_view which);
  const DeviceInfo* Present(const std::string& id) const;
  bool Current(const std::shared_ptr<Socket>& s) const;

  // What the handling of one frame from the server keeps aside until its
  // end, so that a frame costs time in proportion to its size: whether the
  // trust links were looked at, and the channels it opens, whose ids are
  // noted on disk at one go before any of them is made.
  struct FrameBatch {
    bool links_checked = false;
    // In order; an entry whose device arrived again in the same frame, or
    // was forgotten, is left with an empty id.
    std::vector<DeviceInfo> opens;
    std::map<std::string, size_t> queued;  // device id -> index in opens
  };
  // Opens a channel to each of `peers` that has no live one this side
  // opened, noting all their ids with one write.
  void OpenAll(const std::vector<DeviceInfo>& peers);
  // Enters a new channel in the tables, or takes one out.
  void Enter(const ChannelRef& ch);
  void Remove(const ChannelRef& ch);
  // The live channels with the device `id`, either way.
  std::vector<ChannelRef> ChannelsWith(const std::string& id) const;

  // Trust (trust.cc).
  enum class Answered { kNo, kAllowed, kDenied };
  // The trust links: the file's, read again when it changed (at most once
  // in a frame), with the trust given on first sight that is not written
  // yet put into what the user left there.
  Links& CurrentLinks();
  // Trust given on first sight to `id` is in links_ and not yet on disk:
  // written at the frame's end (at once outside a frame).
  void PinAdded(const std::string& id);
  void ArmLinksWrite(std::chrono::milliseconds delay);
  // links_ is what the file holds now: the channels that waited for it
  // open.
  void LinksWritten();
  // Opens each held channel whose trust is on disk and whose machine is
  // still here under the key trusted; drops those whose trust went.
  void OpenHeld();
  bool Trusts(const DeviceInfo& d);
  Answered AnswerFor(const DeviceInfo& d);
  void Ask(const DeviceInfo& d);
  // Whether this machine links with `d`: a live channel, trust in its
  // browser under its key, or the user's allowance of its key.
  bool LinksWith(const DeviceInfo& d);
  // Whether `sid` was never used for a channel with `peer`, either way;
  // when it was not, notes it, so that no two channels ever have the same
  // keys. False (logged) when it was, or when it cannot be noted.
  bool ClaimSid(const DeviceInfo& peer, const std::string& sid);

  void LogLine(std::string line) const;

  Callbacks hub_;
  const std::string home_;
  std::optional<Device> me_;
  std::string state_ = "off";
  std::string key_;
  bool browser_ = false;
  std::function<bool()> timer_;  // the pending retry's stop, or empty
  uint64_t timer_seq_ = 0;       // which retry is the pending one
  std::chrono::milliseconds wait_{1000};
  // In order of their last arrival, with an index by id.
  std::list<DeviceInfo> devices_;
  std::unordered_map<std::string, std::list<DeviceInfo>::iterator> device_at_;
  std::map<std::string, ChannelRef> channels_;  // by sid
  // Device id -> the sids of its live channels, either way.
  std::unordered_map<std::string, std::set<std::string>> sids_of_;
  FrameBatch* batch_ = nullptr;  // while a frame is handled
  std::vector<DeviceInfo> requests_;
  // The device list, or the request list, was full and one was
  // forgotten: said once until it has room again.
  bool said_devices_full_ = false;
  bool said_requests_full_ = false;

  // The trust links as last read or written (none before the first
  // look) and the file's stamp then; the machines trusted on first sight
  // whose entry in links_ is not on disk yet, and the channels to them
  // that wait for it (no channel opens on trust a crash would forget); the
  // armed retry, and whether writing failed (said once until a write
  // succeeds). links.json has no room for another machine with a browser:
  // said once until it has, and the last machine turned away for it is
  // shown in the status.
  std::optional<Links> links_;
  std::optional<FileStamp> links_stamp_;
  std::set<std::string> unwritten_pins_;
  std::vector<DeviceInfo> held_opens_;
  std::function<bool()> links_timer_;
  uint64_t links_timer_seq_ = 0;
  bool links_failing_ = false;
  bool said_lend_full_ = false;
  std::optional<DeviceInfo> lend_refused_;
  UsedSids used_sids_;

  // Written in hub tasks; read by channel writers without the hub lock.
  mutable task::Mutex sock_mu_;
  std::shared_ptr<Socket> sock_ GUARDED_BY(sock_mu_);
};

std::string LogWord(const js::Value& v);

template <class... W>
void Relay::Log(const W&... words) const {
  std::string line;
  ((line += line.empty() ? "" : " ", line += LogWord(js::Value(words))), ...);
  LogLine(std::move(line));
}

}  // namespace kst::relay
