/*
 * Reads a folder's POSIX access list through libacl and reduces it to who may write. One pass over
 * the entries notes the mask, the owning group's write bit and the named users and groups that
 * have write; the mask is applied only after the pass. Scope guards release what libacl allocates,
 * on early returns too.
 */
#if defined(__linux__)
#include <acl/libacl.h>
#include <sys/acl.h>

#include <cerrno>
#include <cstring>

#include "paths/folder_acl.h"

namespace kst::paths {
namespace {

// Frees what libacl handed out when the scope ends.
struct AclFree {
  void* p;
  ~AclFree() {
    if (p != nullptr) acl_free(p);
  }
};

// Reads errno, so call it straight after the libacl call that failed.
std::unexpected<Error> AclFailure(const char* call) {
  return Failf("{}: {}", call, std::strerror(errno));
}

}  // namespace

Result<FolderAcl> ReadFolderAcl(const std::string& path) {
  FolderAcl out;
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) {
    // No list support here is an answer, not a failure: the caller falls back on the mode bits.
    if (errno == ENOTSUP || errno == ENOSYS) return out;
    return AclFailure("acl_get_file");
  }
  const AclFree free_acl{acl};
  struct Named {
    acl_tag_t tag;
    id_t id;
  };
  // Held back until the loop ends, since the mask may come after the entries it limits.
  std::vector<Named> writers;
  bool mask_writes = true;
  acl_entry_t entry;
  for (int more = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); more != 0;
       more = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
    if (more < 0) return AclFailure("acl_get_entry");
    acl_tag_t tag;
    acl_permset_t permset;
    if (acl_get_tag_type(entry, &tag) != 0 ||
        acl_get_permset(entry, &permset) != 0) {
      return AclFailure("acl_get_entry");
    }
    const int writes = acl_get_perm(permset, ACL_WRITE);
    if (writes < 0) return AclFailure("acl_get_perm");
    switch (tag) {
      case ACL_MASK:
        out.extended = true;
        mask_writes = writes == 1;
        break;
      case ACL_GROUP_OBJ:
        out.group_writes = writes == 1;
        break;
      case ACL_USER:
      case ACL_GROUP: {
        out.extended = true;
        // An entry without write still makes the list extended, but names no writer.
        if (writes != 1) break;
        void* qualifier = acl_get_qualifier(entry);
        if (qualifier == nullptr) {
          return AclFailure("acl_get_qualifier");
        }
        const AclFree free_qualifier{qualifier};
        writers.push_back(
            {tag, tag == ACL_USER
                      ? static_cast<id_t>(*static_cast<uid_t*>(qualifier))
                      : static_cast<id_t>(*static_cast<gid_t*>(qualifier))});
        break;
      }
      default:
        break;
    }
  }
  // Drops the group_writes noted above, as the mode bits already tell it.
  if (!out.extended) return FolderAcl{};
  // The mask bounds every entry of the group class, the owning group's
  // included.
  if (!mask_writes) {
    // With user 1000 at rwx and a mask of r-x, writers holds 1000 but users stays empty.
    out.group_writes = false;
    return out;
  }
  for (const Named& w : writers) {
    if (w.tag == ACL_USER) {
      out.users.push_back(static_cast<uid_t>(w.id));
    } else {
      out.groups.push_back(static_cast<gid_t>(w.id));
    }
  }
  return out;
}

}  // namespace kst::paths
#endif
