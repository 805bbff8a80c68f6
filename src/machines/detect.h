// Candidate machines to link, found without the user typing a name: the
// Host entries of the user's ssh configuration and the peers of their
// Tailscale network, each probed for whether it seems up. Nothing here
// links anything or writes any file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// Where detection says what it left out and why: a file of the ssh
// configuration it did not read, its time running out. May be empty.
using DetectLog = std::function<void(const std::string& words)>;

// Bounds on what detection reads and how long it takes. The files of the
// ssh configuration are the user's to name, with patterns, so a FIFO, a
// device, a huge file or a pattern over the whole file system must neither
// hold the hub's detection nor fill its memory.
// Includes nested deeper than this are not read.
inline constexpr int kMaxIncludeDepth = 8;
// A configuration file larger than this is not read.
inline constexpr int64_t kMaxConfigFile = int64_t{1} << 20;
// Reading stops once the files read hold this much in all.
inline constexpr int64_t kMaxConfigTotal = int64_t{4} << 20;
// Reading the configuration, includes and their patterns, stops this long
// after it began.
inline constexpr std::chrono::milliseconds kConfigReadLimit{2000};
// `ssh -G` is killed when it has not finished in this time (it reads the
// same files, and may wait on a FIFO or read a device without end).
inline constexpr std::chrono::milliseconds kSshConfigLimit{3000};
// Hosts are resolved this many at a time; none is started once
// detection has run this long, and those left are offered unprobed.
inline constexpr size_t kResolveAtOnce = 32;
inline constexpr std::chrono::milliseconds kDetectLimit{10000};
// Of the files skipped in one reading, this many are named in the log;
// the rest are counted in one line.
inline constexpr int kMaxSkipLines = 10;

// The keyword (lower case) and the value of one ssh configuration line;
// an empty keyword for a blank or comment line.
std::pair<std::string, std::string> Keyword(std::string_view line);

// The Host names of the ssh configuration file at `path` and of the files
// it includes (each file once), in order of first appearance, each once.
// Patterns ("*", "?", "!") are left out. A configuration file that is not
// there gives nothing. Within the bounds above: only regular files are
// read, and each file skipped (not a regular file, too large, nested too
// deep, unreadable), and the reading's end when its total or `deadline`
// is reached, is said to `log`. Blocks on the file system until
// `deadline` at most.
std::vector<std::string> ConfigHosts(
    const std::string& path, const DetectLog& log = {},
    std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + kConfigReadLimit);

// Resolves `alias` with `ssh -G` (KESTRINE_SSH names the program, killed
// after kSshConfigLimit) and, when it is reached without a proxy, tries a
// TCP connection to it for 2 s. An alias that is not a valid host is never
// handed to ssh. Blocks.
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
// already names, probed kResolveAtOnce at a time and sorted. What the
// configuration's reading skipped, and the hosts left unprobed when
// kDetectLimit passed, are said to `log`. Blocks for kDetectLimit and one
// host's resolving (kSshConfigLimit and the 2 s probe) at most.
std::vector<Found> Detect(const std::string& home, const DetectLog& log = {});

}  // namespace kst::machines
