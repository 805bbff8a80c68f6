#if !defined(__linux__)
#include "paths/folder_acl.h"

namespace kst::paths {

// Elsewhere a folder's mode bits are all the check reads.
Result<FolderAcl> ReadFolderAcl(const std::string&) { return FolderAcl{}; }

}  // namespace kst::paths
#endif
