// Who this machine links with. A machine with agents trusts a browser
// machine the first time it sees it and from then on insists on the same
// key; a machine with a browser accepts channels only from machines its
// user allowed, and turns every other open into a link request.
#include <algorithm>
#include <optional>
#include <utility>

#include "base/file.h"
#include "base/limits.h"
#include "relay/links.h"
#include "relay/relay.h"

namespace kst::relay {
namespace {

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool Names(const std::string& query, const std::string& id,
           const std::string& host, const std::string& pub) {
  return id == query || host == query || Fingerprint(pub) == Upper(query);
}

}  // namespace

Links& Relay::CurrentLinks() {
  // An edit of the file counts from the next frame (looked at once in
  // each), answer or status.
  if (!(batch_ != nullptr && batch_->links_checked)) {
    std::optional<FileStamp> stamp = StampOf(LinksPath(home_));
    if (!links_ || stamp != links_stamp_) {
      Links read = ReadLinks(home_);
      // Trust given on first sight and not written yet goes into what the
      // user left, unless the user wrote down that machine (that entry
      // stands) or left no room for it (it is not trusted after all).
      for (auto it = unwritten_pins_.begin(); it != unwritten_pins_.end();) {
        const Link* pin = nullptr;
        if (links_) {
          if (auto at = links_->lend.find(*it); at != links_->lend.end()) {
            pin = &at->second;
          }
        }
        if (pin == nullptr || read.lend.contains(*it) ||
            read.lend.size() >= kMaxRelayLinks) {
          it = unwritten_pins_.erase(it);
          continue;
        }
        read.lend[*it] = *pin;
        ++it;
      }
      links_ = std::move(read);
      links_stamp_ = stamp;
      // A channel that waited for trust the user took back does not open.
      if (!held_opens_.empty()) OpenHeld();
    }
    if (batch_ != nullptr) batch_->links_checked = true;
  }
  if (!links_) links_ = ReadLinks(home_);
  return *links_;
}

void Relay::PinAdded(const std::string& id) {
  unwritten_pins_.insert(id);
  // A frame writes what it pinned once, at its end; outside one, now.
  if (batch_ == nullptr) (void)FlushLinks();
}

void Relay::ArmLinksWrite(std::chrono::milliseconds delay) {
  if (links_timer_) links_timer_();
  const uint64_t seq = ++links_timer_seq_;
  links_timer_ = hub_.after(delay, [this, seq] {
    if (seq != links_timer_seq_) return;
    links_timer_ = nullptr;
    // A failure is kept, logged and tried again by the flush itself.
    (void)FlushLinks();
  });
}

kst::Status Relay::FlushLinks() {
  if (links_timer_) {
    links_timer_();
    links_timer_ = nullptr;
  }
  if (unwritten_pins_.empty()) return {};
  // Into what the file holds now: an edit of the user's since it was read
  // stays.
  CurrentLinks();
  if (unwritten_pins_.empty()) {
    links_failing_ = false;  // what was to be written the user took back
    return {};
  }
  kst::Status written = WriteLinks(home_, *links_);
  if (written) {
    LinksWritten();
    return written;
  }
  // The decision was taken: it stays, to be written later, and its
  // channel waits for it.
  if (!links_failing_) {
    links_failing_ = true;
    Log("relay: links.json not written (kept, to be tried again):",
        written.error().message());
  }
  ArmLinksWrite(kLinksRetryAfter);
  return written;
}

void Relay::LinksWritten() {
  unwritten_pins_.clear();
  links_stamp_ = StampOf(LinksPath(home_));
  if (links_failing_) {
    links_failing_ = false;
    Log("relay: links.json written again");
  }
  if (!held_opens_.empty()) OpenHeld();
}

void Relay::OpenHeld() {
  std::vector<DeviceInfo> held = std::move(held_opens_);
  held_opens_.clear();
  for (const DeviceInfo& d : held) {
    const DeviceInfo* here = Present(d.id);
    if (here == nullptr || here->pub != d.pub || !links_) continue;
    auto it = links_->lend.find(d.id);
    if (it == links_->lend.end() || it->second.pub != d.pub) continue;
    if (unwritten_pins_.contains(d.id)) {
      held_opens_.push_back(d);
    } else {
      Open(d);
    }
  }
}

bool Relay::Trusts(const DeviceInfo& d) {
  Links& links = CurrentLinks();
  if (auto it = links.lend.find(d.id); it != links.lend.end()) {
    if (it->second.pub == d.pub) return true;
    Log("relay: refusing", d.host, "its key changed since it was first seen");
    return false;
  }
  // A machine seen before is never forgotten to make room: a flood of
  // devices would take its place, key and all.
  if (links.lend.size() >= kMaxRelayLinks) {
    if (!said_lend_full_) {
      said_lend_full_ = true;
      Log("relay: not linking with", d.host, Fingerprint(d.pub),
          "nor any more machines seen for the first time: links.json "
          "trusts",
          links.lend.size(), "with a browser already, of at most",
          kMaxRelayLinks);
    }
    lend_refused_ = d;
    return false;
  }
  said_lend_full_ = false;
  lend_refused_.reset();
  // Trust on first use, on disk before its channel opens.
  links.lend[d.id] = Link{d.host, d.pub, std::nullopt, NowMillis()};
  PinAdded(d.id);
  return true;
}

bool Relay::LinksWith(const DeviceInfo& d) {
  if (sids_of_.contains(d.id)) return true;  // a live channel
  const Links& links = CurrentLinks();
  if (auto it = links.lend.find(d.id);
      d.browser && it != links.lend.end() && it->second.pub == d.pub) {
    return true;
  }
  auto it = links.accept.find(d.id);
  return it != links.accept.end() && it->second.pub == d.pub &&
         it->second.allowed == true;
}

Relay::Answered Relay::AnswerFor(const DeviceInfo& d) {
  const Links& links = CurrentLinks();
  auto it = links.accept.find(d.id);
  // An answer given for another key does not count: the user is asked
  // again about a machine whose key changed.
  if (it == links.accept.end() || it->second.pub != d.pub ||
      !it->second.allowed) {
    return Answered::kNo;
  }
  return *it->second.allowed ? Answered::kAllowed : Answered::kDenied;
}

void Relay::Ask(const DeviceInfo& d) {
  for (const DeviceInfo& r : requests_) {
    if (r.id == d.id) return;
  }
  // The whole list goes to every browser at each change: it stays short.
  // A machine forgotten here is asked about again at its next open.
  if (requests_.size() < kMaxLinkRequests) {
    said_requests_full_ = false;
  } else {
    const DeviceInfo oldest = requests_.front();
    requests_.erase(requests_.begin());
    if (!said_requests_full_) {
      said_requests_full_ = true;
      Log("relay: too many machines asking; forgetting", oldest.host,
          Fingerprint(oldest.pub), "and more without a line each");
    }
  }
  requests_.push_back(d);
  Log("relay: asking about", d.host, Fingerprint(d.pub));
  if (hub_.changed) hub_.changed();
}

Result<js::Object> Relay::Answer(const std::string& query, bool allow) {
  std::vector<DeviceInfo> found;
  for (const DeviceInfo& r : requests_) {
    if (Names(query, r.id, r.host, r.pub)) found.push_back(r);
  }
  if (found.empty()) {
    for (const auto& [id, link] : CurrentLinks().accept) {
      if (Names(query, id, link.host, link.pub)) {
        found.push_back(DeviceInfo{id, link.host, link.pub, false});
      }
    }
  }
  if (found.empty()) {
    return Failf(
        "no machine {} is asking or was answered before (kst status lists "
        "who is asking)",
        query);
  }
  if (found.size() > 1) {
    std::string codes;
    for (const DeviceInfo& d : found) {
      codes += (codes.empty() ? "" : ", ") + Fingerprint(d.pub);
    }
    return Failf("more than one machine goes by {}: name it by its code ({})",
                 query, codes);
  }
  const DeviceInfo d = found.front();
  Links next = CurrentLinks();
  // Past the bound the oldest answers go, denials before allowances: a
  // machine forgotten is asked about again at its next open.
  std::vector<Link> forgotten;
  while (!next.accept.contains(d.id) && next.accept.size() >= kMaxRelayLinks) {
    auto oldest = next.accept.begin();
    for (auto it = next.accept.begin(); it != next.accept.end(); ++it) {
      if (std::pair(it->second.allowed == true, it->second.at) <
          std::pair(oldest->second.allowed == true, oldest->second.at)) {
        oldest = it;
      }
    }
    forgotten.push_back(oldest->second);
    next.accept.erase(oldest);
  }
  next.accept[d.id] = Link{d.host, d.pub, allow, NowMillis()};
  // An answer that is not on disk is no answer: the machine would be asked
  // again at its next open, so it stays listed and is told nothing. The
  // write takes the changes waiting for it along.
  if (kst::Status saved = WriteLinks(home_, next); !saved) {
    return std::unexpected(
        Error::Wrap("the answer could not be saved", std::move(saved.error())));
  }
  links_ = std::move(next);
  if (links_timer_) {
    links_timer_();
    links_timer_ = nullptr;
  }
  LinksWritten();
  for (const Link& gone : forgotten) {
    Log("relay: too many answers kept; forgetting the one about", gone.host,
        Fingerprint(gone.pub));
  }
  std::erase_if(requests_, [&](const DeviceInfo& r) { return r.id == d.id; });
  Log("relay:", allow ? "allowed" : "denied", d.host);
  if (allow) {
    Send(d.id, js::Value(js::NewObject("k", "allowed")));
  } else {
    CloseWith(d.id, "incoming");
  }
  if (hub_.changed) hub_.changed();
  return js::NewObject("id", d.id, "host", d.host, "allowed", allow);
}

bool Relay::ClaimSid(const DeviceInfo& peer, const std::string& sid) {
  Result<bool> fresh = used_sids_.Claim(peer.id, sid);
  if (!fresh) {
    Log("relay: refusing", peer.host, fresh.error().message());
    return false;
  }
  if (!*fresh) {
    Log("relay: refusing", peer.host, "a channel id it used before");
    return false;
  }
  return true;
}

}  // namespace kst::relay
