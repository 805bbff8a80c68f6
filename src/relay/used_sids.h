// The channel ids this machine has used with each device, kept for good
// in <home>/channel-ids. The keys of a channel follow from the two devices
// and its id alone, so an id used twice would bring back the same keys:
// whoever runs the relay could replay an old "open" with its data, have
// the old commands run again, and see two messages sealed under one
// nonce. Every id is noted before its channel is made, whichever side
// opened it.
//
// The file holds one JSON line ["<device id>","<sid>"] per id and only
// grows by appending, so that noting an id costs the same however many
// came before; a torn last line is skipped.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace kst::relay {

// Not thread-safe: the relay calls it in hub tasks.
class UsedSids {
 public:
  explicit UsedSids(std::string home);
  UsedSids(const UsedSids&) = delete;
  UsedSids& operator=(const UsedSids&) = delete;

  // True when `sid` was never used with the device `peer_id`, and notes it
  // (flushed to disk) so that it never is again; false when it was. Fails
  // when it cannot be noted: then the id must not be used. Blocks on the
  // file system (reads the file on first use).
  Result<bool> Claim(const std::string& peer_id, const std::string& sid);

  // One (peer id, sid) pair to claim.
  struct Use {
    std::string peer_id;
    std::string sid;
  };
  // Claim for each of `uses` at once, with one write and one flush: for
  // each, whether it was new (a pair given twice is new only the first
  // time). Fails, noting none, when they cannot be noted.
  Result<std::vector<bool>> ClaimAll(const std::vector<Use>& uses);

 private:
  const std::string path_;
  bool loaded_ = false;
  // The file's last line lacks its end (a write cut short): the next
  // line starts on a line of its own.
  bool torn_ = false;
  std::set<std::string> used_;  // the lines of the file
};

// <home>/channel-ids
std::string UsedSidsPath(const std::string& home);

}  // namespace kst::relay
