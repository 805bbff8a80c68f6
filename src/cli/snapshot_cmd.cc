#include "cli/snapshot_cmd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "cli/pick_id.h"
#include "cli/terminal_text.h"
#include "cli/with_hub.h"
#include "clierr/clierr.h"
#include "format/lines.h"
#include "paths/paths.h"
#include "proc/anchor.h"

namespace kst::cli {
namespace {

// A value option's name: the word without its leading dashes, "--out"
// sharing "o" with "-o".
std::string OptionName(std::string_view word) {
  while (word.starts_with('-')) word.remove_prefix(1);
  if (word == "out") return "o";
  return std::string(word);
}

// The value of `name`, or undefined.
js::Value ValueOf(const SnapValues& values, std::string_view name) {
  auto it = values.find(name);
  if (it == values.end()) return js::Value();
  return js::Value(it->second);
}

// `text` written whole to `fd`.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Replaces the file at `path` with `contents`; a new file is made with
// `mode` (less the file-creation mask), an existing one keeps its mode
// unless `private_file` makes it the user's alone (0600).
Status WriteSnapshotFile(const std::string& path, std::string_view contents,
                         mode_t mode, bool private_file) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  if (private_file) (void)fchmod(fd, 0600);
  const bool written = WriteAll(fd, contents);
  const int write_errno = errno;
  if (close(fd) != 0 && written) {
    return Failf("close {}: {}", path, std::strerror(errno));
  }
  if (!written) return Failf("write {}: {}", path, std::strerror(write_errno));
  return {};
}

}  // namespace

SnapArgs ReadSnapArgs(const Opts& o,
                      std::initializer_list<std::string_view> more) {
  auto takes_value = [&](std::string_view word) {
    if (word == "--selector" || word == "--tab") return true;
    for (std::string_view m : more) {
      if (word == m) return true;
    }
    return false;
  };
  SnapArgs args;
  for (size_t i = 0; i < o.rest.size(); ++i) {
    const std::string& word = o.rest[i];
    if (takes_value(word)) {
      const std::string name = OptionName(word);
      if (i + 1 < o.rest.size()) {
        args.values[name] = o.rest[++i];
      } else {
        args.values.erase(name);
      }
    } else if (!word.starts_with('-')) {
      args.positionals.push_back(word);
    }
  }
  return args;
}

Result<js::Value> TakeSnapshot(hubclient::Client& hub, const SnapArgs& args,
                               bool text, bool fresh_shot, bool motion) {
  js::Value pick;
  if (!args.positionals.empty()) pick = js::Value(PickId(args.positionals[0]));
  return hub.Request(
      "snapshot", "pid", proc::AnchorPid(), "pick", std::move(pick), "selector",
      ValueOf(args.values, "selector"), "tabId", ValueOf(args.values, "tab"),
      "text", text, "part", ValueOf(args.values, "part"), "freshShot",
      fresh_shot, "motion", motion ? js::Value(true) : js::Value());
}

void WarnDropped(const js::Value& meta) {
  const js::Value& dropped = js::Get(meta, "dropped");
  if (!dropped.IsArray() || dropped.AsArray().empty()) return;
  PrintLine(stderr,
            fmt::format("kst: {} resource(s) not inlined (see \"dropped\" in "
                        "the file's #kestrine-snapshot JSON)",
                        dropped.AsArray().size()));
}

Status SnapshotCmd(const Opts& o) {
  const SnapArgs args = ReadSnapArgs(o, {"-o", "--out", "--part"});
  auto selector = args.values.find("selector");
  if (args.positionals.empty() &&
      (selector == args.values.end() || selector->second.empty())) {
    return Fail(clierr::Plain(format::NeedsID("snapshot")));
  }
  const bool text = o.Has("--text");
  js::Value reply;
  Status asked = WithHub([&](hubclient::Client& hub) -> Status {
    Result<js::Value> r =
        TakeSnapshot(hub, args, text, false, o.Has("--motion"));
    if (!r) return std::unexpected(std::move(r.error()));
    reply = *std::move(r);
    return {};
  });
  if (!asked) return asked;

  const std::string html = js::Str(js::Get(reply, "html"));
  const js::Value out = ValueOf(args.values, "o");
  if (text && !js::Truthy(out)) {
    // The text form is a block: the page's words keep their lines.
    Print(stdout, html);
    return {};
  }
  const js::Value& meta = js::Get(reply, "meta");
  if (js::Truthy(js::Get(reply, "stored"))) {
    // When it was captured is what the browser (maybe a relay device's)
    // said.
    PrintLine(
        stderr,
        fmt::format("kst: reusing the stored snapshot of {} (captured {})",
                    js::Str(js::Get(reply, "id")),
                    js::Str(js::Get(meta, "capturedAt"))));
  }
  std::string target =
      js::Truthy(out) ? out.AsString()
                      : paths::Join({paths::Snapshots(),
                                     js::Str(js::Get(reply, "id")) + ".html"});
  std::error_code ec;
  if (std::filesystem::path absolute = std::filesystem::absolute(target, ec);
      !ec) {
    target = absolute.lexically_normal().string();
  }
  // A folder that cannot be made shows in the write's own error.
  (void)paths::MakeDirs(paths::Dir(target));
  // In the home a snapshot is data like any other there, the user's
  // alone; a file the user named is made as any file they make.
  const bool in_home = !js::Truthy(out);
  if (Status written =
          WriteSnapshotFile(target, html, in_home ? 0600 : 0644, in_home);
      !written) {
    return written;
  }
  WarnDropped(meta);
  PrintLine(stdout, target);
  return {};
}

}  // namespace kst::cli
