/*
 * Lays out a small package tree on disk, each file going through one helper that makes its
 * directories and aborts the program when it cannot write.
 */
#include "testkit/package_root.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kst::testkit {
namespace {

void Put(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  // A failed open is caught here too: it leaves the stream failed, and the insertion above then
  // does nothing.
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

}  // namespace

void WritePackageRoot(
    const std::string& dir, std::string_view extra_manifest,
    std::initializer_list<std::pair<std::string_view, std::string_view>>
        extension_files) {
  const std::filesystem::path root = dir;
  Put(root / "package.json", R"({"name": "@qorbit/cli"})");
  Put(root / "extension/manifest.json",
      R"({"manifest_version": 3, "name": "kestrine test", "version": "1", )"
      R"("key": ")" +
          std::string(kExtensionKey) + "\"" + std::string(extra_manifest) +
          "}");
  // Written after the manifest, so an entry named manifest.json replaces it; a name may contain
  // subdirectories, since Put makes them.
  for (const auto& [name, text] : extension_files) {
    Put(root / "extension" / name, text);
  }
  Put(root / "pi-extension/index.ts", "export default function () {}\n");
  Put(root / "opencode-plugin/server.js", "export default {}\n");
  Put(root / "opencode-plugin/tui.js", "export default {}\n");
}

}  // namespace kst::testkit
