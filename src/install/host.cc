#include "install/host.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/base64.h"
#include "base/env.h"
#include "base/sha256.h"
#include "base/shell_word.h"
#include "clierr/clierr.h"
#include "install/browsers.h"
#include "install/fs.h"
#include "js/json.h"
#include "paths/paths.h"

namespace kst::install {
namespace {

// "#!/bin/sh", the line that gives the scripts their home (HomeLine), then
// `exec_line` after "exec".
std::string Script(std::string_view home_line, std::string_view exec_line) {
  return "#!/bin/sh\n" + std::string(home_line) + "exec " +
         std::string(exec_line) + "\n";
}

// Nothing for the default home, which any kst finds by itself. Any other
// home is one KESTRINE_HOME named when the scripts were written, which
// whoever runs them may well not have: the browser starts its host with
// the desktop session's environment, agents run the shim with their own.
// Without it they would reach another home, and a hub that is not this
// user's choice (or the refusal that made them choose). So the scripts
// name it, made absolute, since the browser starts the host anywhere.
std::string HomeLine() {
  const std::string home = Absolute(paths::Home());
  if (home == Absolute(paths::Join({paths::UserHome(), ".kestrine"}))) {
    return {};
  }
  return "export KESTRINE_HOME=" + ShellQuote(home) + "\n";
}

}  // namespace

std::string HostScript() {
  return paths::Join({paths::Home(), "native-host.sh"});
}

std::string ExtensionIDFromKey(std::string_view key) {
  std::string bytes;
  if (std::optional<std::string> whole = DecodeBase64(key)) {
    bytes = std::move(*whole);
  } else {
    std::string_view trimmed = key;
    while (trimmed.ends_with('=')) trimmed.remove_suffix(1);
    // Whatever decodes before the first fault, without padding: the
    // complete groups, then, when the text ends cleanly, a last group of
    // two or three characters.
    size_t good = 0;
    while (good < trimmed.size() && Base64DigitValue(trimmed[good]) >= 0) {
      ++good;
    }
    std::string_view digits = trimmed.substr(0, good);
    bytes = DecodeBase64Prefix(digits.substr(0, digits.size() / 4 * 4));
    const std::string_view tail = digits.substr(digits.size() / 4 * 4);
    if (good == trimmed.size() && tail.size() >= 2) {
      std::string padded(tail);
      padded.append(4 - tail.size(), '=');
      bytes += DecodeBase64Prefix(padded);
    }
  }
  const std::string hex = Sha256Hex(bytes);
  std::string id;
  for (size_t i = 0; i < 32; ++i) {
    const char h = hex[i];
    const int digit = h <= '9' ? h - '0' : h - 'a' + 10;
    id += static_cast<char>('a' + digit);
  }
  return id;
}

std::string NoPackageRoot() {
  // KESTRINE_ROOT is taken as the root without a test, so a folder it
  // names that holds nothing must be told apart from a search that found
  // nothing: either way the user needs the same three facts.
  const std::string named = GetEnvText("KESTRINE_ROOT");
  std::string looked;
  if (!named.empty()) {
    looked = fmt::format(
        "KESTRINE_ROOT names {}, which holds no package: a package's folder "
        "has a package.json that names \"@qorbit/cli\", beside "
        "extension/manifest.json.",
        named);
  } else {
    const std::string& self = paths::Self();
    const std::string where =
        self.empty() ? std::string("the folders above kst's own program")
                     : paths::Dir(self) + " and every folder above it";
    looked = fmt::format(
        "kst looked in {} for a folder whose package.json names "
        "\"@qorbit/cli\", beside extension/manifest.json.",
        where);
  }
  return fmt::format(
      "no Kestrine package found: registering the browser needs one, as it "
      "carries the browser extension and the agents' plugins.\n"
      "  {}\n"
      "  Point KESTRINE_ROOT at a package's folder: KESTRINE_ROOT=<folder> kst "
      "install ...\n"
      "  The browser extension is published at {}{}",
      looked, kWebStoreDetail, kPublishedExtensionID);
}

Result<std::string> ExtensionID() {
  // A relative "extension/manifest.json" that cannot be read would say
  // nothing of where kst looked, nor where the package comes from; nor
  // would a manifest missing from the folder KESTRINE_ROOT names. Their
  // lines are written for people, and printed as they are. A manifest
  // that is there but unreadable is a broken package, named as such.
  const std::string manifest =
      paths::Join({paths::ExtensionDir(), "manifest.json"});
  struct stat st;
  if (paths::Root().empty() || lstat(manifest.c_str(), &st) != 0) {
    return std::unexpected(clierr::Plain("kst: " + NoPackageRoot()));
  }
  const js::Value parsed = ReadJSON(manifest);
  if (parsed.IsUndefined()) return Fail("can't read " + manifest);
  return ExtensionIDFromKey(js::Str(js::Get(parsed, "key")));
}

std::vector<std::string> HostManifestPaths(
    const std::vector<std::string>& extra_dirs) {
  const std::vector<std::string> browsers = BrowserDirs();
  std::vector<std::string> dirs;
  // A browser installed but never started has no folder yet (Debian's
  // Chromium before its first run): it gets its manifest all the same, as
  // Chrome's always does, or it would not find the host once it starts.
  for (size_t i = 0; i < browsers.size(); ++i) {
    if (Exists(browsers[i]) || BrowserInstalled(i)) {
      dirs.push_back(browsers[i]);
    }
  }
  dirs.push_back(browsers.front());
  dirs.insert(dirs.end(), extra_dirs.begin(), extra_dirs.end());
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const std::string& dir : dirs) {
    if (std::ranges::find(seen, dir) != seen.end()) continue;
    seen.push_back(dir);
    out.push_back(paths::Join(
        {dir, "NativeMessagingHosts", std::string(kHostName) + ".json"}));
  }
  return out;
}

Result<Registered> RegisterHost(const std::vector<std::string>& extra_dirs) {
  // A home kst may not use fails the registration with the reason, before
  // anything is written there or a browser is pointed at it.
  if (Status home = paths::MakeHome(); !home) {
    return std::unexpected(std::move(home.error()));
  }
  const std::string exec = ShellQuote(paths::Self());
  const std::string home_line = HomeLine();
  if (Status s = ReplaceFile(HostScript(),
                             Script(home_line, exec + " native \"$@\""), 0755);
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (Status s =
          ReplaceFile(paths::Shim(), Script(home_line, exec + " \"$@\""), 0755);
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  Result<std::string> unpacked = ExtensionID();
  if (!unpacked) return std::unexpected(std::move(unpacked.error()));

  Registered reg;
  reg.ids.emplace_back(kPublishedExtensionID);
  if (*unpacked != kPublishedExtensionID) reg.ids.push_back(*unpacked);
  js::Array origins;
  for (const std::string& id : reg.ids) {
    origins.emplace_back("chrome-extension://" + id + "/");
  }
  const std::string manifest = js::Stringify(
      js::NewObject("name", kHostName, "description", "Kestrine bridge", "path",
                    HostScript(), "type", "stdio", "allowed_origins",
                    std::move(origins)),
      "  ");
  for (const std::string& path : HostManifestPaths(extra_dirs)) {
    if (Status made = MakeDirs(paths::Dir(path), 0755); !made) {
      return std::unexpected(std::move(made.error()));
    }
    if (Status s = ReplaceFile(path, manifest, 0644); !s) {
      return std::unexpected(std::move(s.error()));
    }
    reg.written.push_back(path);
  }
  return reg;
}

}  // namespace kst::install
