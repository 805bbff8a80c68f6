#include "machines/remote.h"

#include <fmt/format.h>

namespace kst::machines {
namespace {

#ifndef KST_INSTALL_SCRIPT_URL
#define KST_INSTALL_SCRIPT_URL "https://kestrine.dev/install.sh"
#endif
#ifndef KST_INSTALL_SCRIPT_SHA256
#define KST_INSTALL_SCRIPT_SHA256 ""
#endif

bool AllOf(std::string_view text, std::string_view allowed_punctuation) {
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9');
    if (!alnum && allowed_punctuation.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Text that may stand inside double quotes within the single-quoted
// script: nothing the remote shells would expand or end a quote on.
bool Inert(std::string_view text) {
  return !text.empty() && AllOf(text, ":/._-~+%=&?#@,");
}

}  // namespace

InstallSource BuiltinInstall() {
  return {KST_INSTALL_SCRIPT_URL, KST_INSTALL_SCRIPT_SHA256};
}

std::string ManualInstall(const InstallSource& source) {
  // Without a checksum no command can check the script before running it.
  if (source.sha256.empty()) return "";
  return fmt::format(
      "curl -fsSL {} -o kst-install.sh && (sha256sum kst-install.sh || shasum "
      "-a 256 kst-install.sh) | grep -q {} && sh kst-install.sh",
      source.url, source.sha256);
}

std::string Remote(std::string_view version, const InstallSource& source) {
  std::string script = "h=\"${KESTRINE_HOME:-$HOME/.kestrine}\"; ";
  if (!version.empty() && AllOf(version, ".+-") && Inert(source.url) &&
      (source.sha256.empty() || AllOf(source.sha256, ""))) {
    const std::string v(version);
    const std::string& url = source.url;
    // Written without single quotes or "!", so that any login shell
    // passes it to sh untouched.
    script += fmt::format(
        "v=\"$(\"$h/kst\" --version 2>/dev/null)\"; "
        "if [ -n \"$v\" ] && [ \"$(printf \"%s\\n%s\\n\" \"$v\" \"{0}\" | "
        "sort -t. -k1,1n -k2,2n -k3,3n | head -n 1)\" = \"{0}\" ]; then :; "
        "else ",
        v);
    if (source.sha256.empty()) {
      // Nothing could pass the check: fetch nothing.
      script += fmt::format("echo \"{}\" >&2; exit 86; ", kNoChecksum);
    } else {
      script += fmt::format(
          "echo \"kestrine: installing\" >&2; "
          "mkdir -p \"$h\" || exit 86; "
          "f=\"$h/.install.$$.sh\"; "
          "{{ curl -fsSL -o \"$f\" \"{0}\" || wget -q -O \"$f\" \"{0}\"; }} || "
          "{{ rm -f \"$f\"; exit 86; }}; "
          "set -- $( (sha256sum \"$f\" || shasum -a 256 \"$f\") 2>/dev/null); "
          "if [ -n \"$1\" ] && [ \"$1\" = \"{1}\" ]; then :; else rm -f "
          "\"$f\"; "
          "echo \"kestrine: the install script did not match its checksum\" "
          ">&2; "
          "exit 86; fi; "
          "KESTRINE_HOME=\"$h\" sh \"$f\" >&2 || {{ rm -f \"$f\"; exit 86; }}; "
          "rm -f \"$f\"; ",
          url, source.sha256);
    }
    script += "fi; ";
  }
  script += "exec \"$h/kst\" uplink";
  return "sh -c '" + script + "'";
}

}  // namespace kst::machines
