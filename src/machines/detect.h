// Candidate machines to link, found without the user typing a name: the
// Host entries of the user's ssh configuration and the peers of their
// Tailscale network, each probed for whether it seems up. Nothing here
// links anything or writes any file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kst::machines {

// One candidate.
struct Found {
  std::string name;  // what to pass to ssh
  std::string from;  // "ssh config" or "Tailscale"
  // Whether it answered; none when it could not be probed.
  std::optional<bool> online;

  bool operator==(const Found&) const = default;
};

// One Tailscale peer that may be offered.
struct Peer {
  std::string name;      // the short name
  std::string dns_name;  // the full name without its trailing dot
  std::vector<std::string> ips;
  bool online = false;
};

// One ssh configuration Host after ssh has resolved it.
struct Resolved {
  std::string alias;
  std::string hostname;  // the host ssh would contact; the alias when unknown
  std::optional<bool> online;
};

// The keyword (lower case) and the value of one ssh configuration line;
// an empty keyword for a blank or comment line.
std::pair<std::string, std::string> Keyword(std::string_view line);

// The Host names of the ssh configuration file at `path` and of the files
// it includes (depth 8 at most, each file once), in order of first
// appearance, each once. Patterns ("*", "?", "!") are left out. A file
// that cannot be read gives nothing.
std::vector<std::string> ConfigHosts(const std::string& path);

// Resolves `alias` with `ssh -G` (KESTRINE_SSH names the program) and, when
// it is reached without a proxy, tries a TCP connection to it for 2 s.
// An alias that is not a valid host is never handed to ssh. Blocks.
Resolved Resolve(const std::string& alias);

// The output of `tailscale status --json` (KESTRINE_TAILSCALE, the search
// path, then the usual install places), killed after 3 s; its exit status
// is not looked at. Fails when no Tailscale program is found. Blocks.
Result<std::string> TailscaleStatus();

// The peers a Tailscale status offers (phones and TVs never), sorted by
// short name; none for output that is not a status.
std::vector<Peer> ParseTailscale(std::string_view output);

// Orders candidates: online first, then unknown, then offline; stable
// within each.
void Sort(std::vector<Found>& list);

// Every candidate for the user whose home folder is `home` (not the
// program's home): each valid ssh Host, then the Tailscale peers no Host
// already names, probed all at once and sorted. Blocks for a few seconds
// at most beyond what `ssh -G` takes.
std::vector<Found> Detect(const std::string& home);

}  // namespace kst::machines
