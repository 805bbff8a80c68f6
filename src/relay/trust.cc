// Who this machine links with. A machine with agents trusts a browser
// machine the first time it sees it and from then on insists on the same
// key; a machine with a browser accepts channels only from machines its
// user allowed, and turns every other open into a link request.
#include <algorithm>
#include <utility>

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

Links& Relay::FrameLinks() {
  // Read once per frame, so an edit of the file counts from the next one.
  if (!batch_->links) batch_->links = ReadLinks(home_);
  return *batch_->links;
}

bool Relay::Trusts(const DeviceInfo& d) {
  Links& links = FrameLinks();
  if (auto it = links.lend.find(d.id); it != links.lend.end()) {
    if (it->second.pub == d.pub) return true;
    Log("relay: refusing", d.host, "its key changed since it was first seen");
    return false;
  }
  // Trust on first use, written at the frame's end.
  links.lend[d.id] = Link{d.host, d.pub, std::nullopt, NowMillis()};
  batch_->links_changed = true;
  return true;
}

Relay::Answered Relay::AnswerFor(const DeviceInfo& d) {
  const Links& links = FrameLinks();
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
  if (requests_.size() >= kMaxLinkRequests) {
    const DeviceInfo oldest = requests_.front();
    requests_.erase(requests_.begin());
    Log("relay: too many machines asking; forgetting", oldest.host,
        Fingerprint(oldest.pub));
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
    for (const auto& [id, link] : ReadLinks(home_).accept) {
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
  // An answer that is not on disk is no answer: the machine would be asked
  // again at its next open, so it stays listed and is told nothing.
  if (kst::Status saved = ChangeLinks(home_,
                                      [&](Links& l) {
                                        l.accept[d.id] = Link{
                                            d.host, d.pub, allow, NowMillis()};
                                      });
      !saved) {
    return std::unexpected(
        Error::Wrap("the answer could not be saved", std::move(saved.error())));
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
