// A world without what the machine has installed in some places: for a
// test whose outcome must not depend on whether, say, a kst lies in
// /usr/local/bin. The programs the test starts through it run in a mount
// namespace of their own where those paths show empty; nothing of the
// machine's changes.
#pragma once

#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace kst::testkit {

class HiddenPaths {
 public:
  // Each of `paths` that exists shows, to the programs run through
  // Words(), as an empty folder (a folder) or an empty file that is no
  // program (anything else). As root, a mount namespace is enough; a plain
  // user's programs run as root of a user namespace of its own too
  // (unshare --map-root-user: this user, seen as root). Needs util-linux's
  // unshare and a kernel that makes those namespaces (a chroot or a
  // container may not): Unavailable() says which is missing.
  explicit HiddenPaths(std::vector<std::string> paths);
  HiddenPaths(const HiddenPaths&) = delete;
  HiddenPaths& operator=(const HiddenPaths&) = delete;

  // Why the paths cannot be hidden here; empty when they can.
  const std::string& Unavailable() const { return unavailable_; }

  // The program and its words that run whatever words follow them in
  // that world.
  const std::vector<std::string>& Words() const { return words_; }

 private:
  TempDir empty_;
  std::vector<std::string> words_;
  std::string unavailable_;
};

}  // namespace kst::testkit
