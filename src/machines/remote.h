// The command line a link runs on the other machine over ssh: install or
// update kst there when it is older than this hub, then run `kst uplink`.
#pragma once

#include <string>
#include <string_view>

namespace kst::machines {

// Where the install script comes from and what it must hash to.
struct InstallSource {
  std::string url;     // the install script's address
  std::string sha256;  // its SHA-256 in lower-case hex; empty matches nothing
};

// This build's settings. A build without a checksum refuses every remote
// install rather than run a script it cannot check.
InstallSource BuiltinInstall();

// The one-line command a user runs on a machine to download, check and run
// the install script by hand; empty without a checksum, since no command
// could check the script then.
std::string ManualInstall(const InstallSource& source);

// What the remote line says on standard error, before it exits 86, when kst
// there needs installing and this build names no checksum: it fetches
// nothing it would have to refuse.
inline constexpr std::string_view kNoChecksum =
    "kestrine: no checksum for the install script";

// One argument for the remote login shell: `sh -c '<script>'`. The script
// finds the home ($KESTRINE_HOME, else ~/.kestrine); when `version` is
// given and `kst --version` there prints nothing or something older, it
// says "kestrine: installing" on standard error, downloads the script
// (curl, else wget), checks its SHA-256 (sha256sum, else shasum), runs it
// with sh (all its output on standard error), and exits 86 when any of
// that fails (without a checksum it says kNoChecksum and exits 86 at
// once); then it becomes `kst uplink`. A version with characters
// other than letters, digits, ".", "+" and "-", an empty one, or a source
// whose address or checksum could break out of the script, leaves the
// install step out.
std::string Remote(std::string_view version,
                   const InstallSource& source = BuiltinInstall());

}  // namespace kst::machines
