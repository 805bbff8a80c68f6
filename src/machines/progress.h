// What ssh's standard error tells about one attempt to link a machine:
// the progress the remote command line announces while the link is made,
// and, once ssh has ended, why it failed.
#pragma once

#include <deque>
#include <string>
#include <string_view>

namespace kst::machines {

// Why an attempt failed.
struct Failure {
  // "install", "hostkey", "login", "unknown_host", "unreachable" or "ssh";
  // empty for no failure.
  std::string kind;
  std::string message;  // for people
  // A command the user can run to fix it, or empty.
  std::string command;
  // The link loop keeps trying: the cause may heal by itself.
  bool retry = false;

  bool operator==(const Failure&) const = default;
};

// One attempt's reading of ssh's standard error. Not thread-safe: the hub
// feeds it under its lock.
class Progress {
 public:
  // How many non-empty lines are kept for telling failures apart.
  static constexpr size_t kKeptLines = 40;

  // Takes one line of standard error. Returns whether step() or url()
  // changed with it.
  bool Add(std::string_view line);

  // Whether any kept line contains `text`.
  bool Has(std::string_view text) const;

  // Why ssh ended with `exit_code` (-1 when it did not exit normally), for
  // the machine `host`, by the kept lines. `manual_install` is the command
  // a user runs on that machine to install kestrine by hand; empty when
  // this build has none (no checksum), which the failure then says.
  Failure Why(std::string_view host, int exit_code,
              std::string_view manual_install) const;

  // "", "installing" or "hooking".
  const std::string& step() const { return step_; }
  // The address of the Tailscale check, once announced; else empty.
  const std::string& url() const { return url_; }

 private:
  std::deque<std::string> lines_;
  bool check_ = false;
  std::string step_;
  std::string url_;
};

}  // namespace kst::machines
