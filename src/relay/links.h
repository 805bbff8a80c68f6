// links.json: the machines this one links out to (the browser machines it
// trusted on first sight) and the machines that asked to link into this
// machine's browser, with the user's answer.
//
// Only the hub writes the file. It looks at it again at every frame from
// the relay server that needs a decision and at every answer of the user,
// and reads it when it changed, so an edit takes effect at the next one.
// Trust the hub gives on first sight is written at the end of the frame
// that gave it, before the channel it is for opens; when that write fails
// it is tried again (kLinksRetryAfter, relay/relay.h) into what the file
// holds then, so an edit made meanwhile stays. Each list holds at most
// kMaxRelayLinks machines (base/limits.h).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"

namespace kst::relay {

// One remembered machine.
struct Link {
  std::string host;  // its host name when the entry was written
  std::string pub;   // its public key text when the entry was written
  // The user's answer; none in `lend` entries (left out of the file).
  std::optional<bool> allowed;
  double at = 0;  // when written, whole milliseconds since the epoch
};

struct Links {
  // Device id -> the browser machines this machine links out to.
  std::map<std::string, Link> lend;
  // Device id -> the machines that asked to link into this browser.
  std::map<std::string, Link> accept;
};

// <home>/links.json
std::string LinksPath(const std::string& home);

// The links in <home>/links.json, in either of its two forms: {lend,
// accept}, or the older map of entries with a `role` ("browser" ones lend,
// the others accept). A file that is missing, unreadable or not an object
// reads as no links; an undecodable list as an empty one. Never fails.
Links ReadLinks(const std::string& home);

// Replaces the file whole with `links` in the two-list form. Returns the
// write's error: then the file is as it was.
Status WriteLinks(const std::string& home, const Links& links);

// Reads the links, lets `change` change them, and writes them
// (WriteLinks).
Status ChangeLinks(const std::string& home,
                   const std::function<void(Links&)>& change);

// Now, in whole milliseconds since the epoch.
double NowMillis();

}  // namespace kst::relay
