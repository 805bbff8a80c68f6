// Registering `kst native` as the native-messaging host of every
// Chromium-family browser: the host script and the shim in the home
// directory, and a host manifest in each browser's NativeMessagingHosts
// folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kst::install {

// The host's name, as the extension asks for it.
inline constexpr std::string_view kHostName = "dev.kestrine.bridge";
// The id of the extension as the Chrome Web Store publishes it.
inline constexpr std::string_view kPublishedExtensionID =
    "hkbnadlcjmpiogeebfkaclnmhdjopife";
// The extension's page in the Chrome Web Store, and Chrome's own page of
// extensions (where an unpacked one is loaded).
inline constexpr std::string_view kWebStoreDetail =
    "https://chromewebstore.google.com/detail/";
inline constexpr std::string_view kExtensionsPage = "chrome://extensions";

struct Registered {
  std::vector<std::string> ids;      // published first, then the unpacked
  std::vector<std::string> written;  // manifest paths, in order
};

// Makes the home (paths::MakeHome: a home kst may not use fails it with
// the refusal, and nothing is written), writes Home/native-host.sh and the
// shim Home/kst (0755), both running this very executable, then the
// manifest (0644) into every path of HostManifestPaths(extra_dirs), making
// missing folders (0755). The first failure ends it and is returned; what
// was written before stays. Written for a home other than the default
// ~/.kestrine (KESTRINE_HOME), each script exports KESTRINE_HOME as that
// home, made absolute, in a line of its own before its exec line, so that
// whoever runs it without the variable (the browser, an agent) reaches
// that home; the default home's scripts are the two lines alone.
Result<Registered> RegisterHost(const std::vector<std::string>& extra_dirs);

// The id Chromium gives the unpacked extension of the package root, from
// the `key` of its manifest.json. Fails with a plain error of "kst: " and
// NoPackageRoot() when there is no package root or nothing is at its
// extension/manifest.json (KESTRINE_ROOT names a folder without a
// package), and with "can't read <path>" when the manifest is there but
// cannot be read or parsed.
Result<std::string> ExtensionID();
// What a user without a package root is told: that none was found, where
// kst looked (or which folder KESTRINE_ROOT names) and what a package's
// folder holds, KESTRINE_ROOT, and where the published extension is.
std::string NoPackageRoot();
// The id of an extension whose manifest `key` has this string form: its
// bytes (standard base64, or as much as decodes of it without padding)
// hashed with SHA-256, the first 32 hexadecimal digits written with the
// letters a to p.
std::string ExtensionIDFromKey(std::string_view key);

// Where the manifest goes: the folders of the browsers that exist or whose
// program is installed (BrowserInstalled), Google Chrome's whether or not
// it does, then `extra_dirs`, each once, each joined with
// NativeMessagingHosts/dev.kestrine.bridge.json.
std::vector<std::string> HostManifestPaths(
    const std::vector<std::string>& extra_dirs);

// Home/native-host.sh.
std::string HostScript();

}  // namespace kst::install
