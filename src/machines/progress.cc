#include "machines/progress.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>

#include "js/regex.h"
#include "js/strings.h"
#include "js/value.h"

namespace kst::machines {
namespace {

// What the install script prints once kst is in place, before it goes on
// to connect the agents.
const RE2& InPlace() {
  static const std::unique_ptr<RE2> re = js::MustCompile(R"(^kst \S+ is in )");
  return *re;
}

const RE2& Address() {
  static const std::unique_ptr<RE2> re = js::MustCompile(R"((https://\S+))");
  return *re;
}

}  // namespace

bool Progress::Add(std::string_view raw) {
  const std::string line = js::Trim(raw);
  if (line.empty()) return false;
  lines_.push_back(line);
  if (lines_.size() > kKeptLines) lines_.pop_front();
  const std::string step = step_, url = url_;
  if (line == "kestrine: installing") {
    step_ = "installing";
  } else if (RE2::PartialMatch(line, InPlace())) {
    step_ = "hooking";
  } else if (line.find("Tailscale SSH requires an additional check") !=
             std::string::npos) {
    check_ = true;
  }
  if (check_ && url_.empty()) {
    std::string found;
    if (RE2::PartialMatch(line, Address(), &found)) url_ = found;
  }
  return step != step_ || url != url_;
}

bool Progress::Has(std::string_view text) const {
  for (const std::string& line : lines_) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

Failure Progress::Why(std::string_view host, int exit_code,
                      std::string_view manual_install) const {
  std::string last = lines_.empty() ? std::string() : lines_.back();
  if (last.starts_with("ssh: ")) last.erase(0, 5);
  const std::string h(host);
  if (exit_code == 86 || exit_code == 127) {
    const std::string why = last.empty() || last == "kestrine: installing"
                                ? "the download failed"
                                : last;
    if (manual_install.empty()) {
      return {"install",
              fmt::format("couldn't install kestrine on {} ({}): this "
                          "kestrine build names no checksum for its install "
                          "script, so it has no install command to offer",
                          h, why),
              "", false};
    }
    return {"install",
            fmt::format("couldn't install kestrine on {} ({}): run `{}` there",
                        h, why, manual_install),
            std::string(manual_install), false};
  }
  if (exit_code == 255) {
    if (Has("Host key verification failed")) {
      return {"hostkey",
              "ssh hasn't met " + h + " yet: run `ssh " + h +
                  "` once in Terminal and accept its key",
              "ssh " + h, false};
    }
    if (Has("Permission denied (")) {
      return {"login",
              "ssh needs a password or a key it doesn't have for " + h +
                  ": run `ssh " + h + "` once in Terminal",
              "ssh " + h, false};
    }
    if (Has("Could not resolve hostname")) {
      return {"unknown_host",
              "couldn't find " + h +
                  ": use the name you'd type after ssh (a Host in "
                  "~/.ssh/config, user@host, a Tailscale name)",
              "", false};
    }
    if (Has("Connection refused") || Has("timed out") ||
        Has("No route to host") || Has("Network is unreachable")) {
      return {"unreachable",
              h + " isn't reachable (off or asleep?): kestrine keeps trying",
              "", true};
    }
  }
  return {"ssh", last.empty() ? fmt::format("ssh exited {}", exit_code) : last,
          "", false};
}

}  // namespace kst::machines
