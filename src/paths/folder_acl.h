// Who a folder's access control list lets write to it beyond what its mode
// bits show (POSIX ACLs, as Linux keeps them). On a folder with such a
// list its group bits are the list's mask, the most any named user or
// group and the owning group may do, not what the owning group may.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace kst::paths {

struct FolderAcl {
  // Whether it has entries beyond the owner, group and others of the mode
  // bits; without them the rest is empty and the mode bits tell all.
  bool extended = false;
  // Whether the owning group's own entry lets it write, the mask applied.
  bool group_writes = false;
  // The users and the groups named by entries that let them write, the
  // mask applied, in the list's order.
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
};

// The access list of the folder at `path` (following a link, as the
// system does) as it is now: none extended on a file system that keeps no
// such lists, and on other systems than Linux, whose lists (macOS's) are
// not read. Fails with the reason when it cannot be read.
Result<FolderAcl> ReadFolderAcl(const std::string& path);

}  // namespace kst::paths
