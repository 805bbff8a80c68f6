/*
 * Finds a program along a search path and runs it as a child process, turning each bad outcome
 * into an Error that carries a CmdError. Command itself never reports a failed search: it leaves
 * `program` empty, and Run turns that into the not-found error. AgentPath builds a wider search
 * path than PATH; given to Command, it serves both the lookup and the child's own PATH.
 */
#include "install/runner.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "base/env.h"
#include "base/subprocess.h"
#include "paths/paths.h"

namespace kst::install {
namespace {

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  size_t at = 0;
  // `<=` keeps a trailing empty part: "a:" gives "a" and "", and an empty text gives one empty
  // part.
  while (at <= text.size()) {
    const size_t end = std::min(text.find(':', at), text.size());
    parts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // Folders are ruled out first because X_OK on a folder only means it may be searched.
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

std::string FindAlong(const std::string& name, const std::string& path) {
  for (const std::string& dir : Split(path)) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

Error CmdFailure(std::string text, bool not_found) {
  auto detail = std::make_shared<CmdError>();
  detail->not_found = not_found;
  return Error(std::move(text), std::move(detail));
}

Stdio To(std::FILE* f) {
  if (f == nullptr) return Stdio::Null();
  // The child writes to the bare descriptor, past this buffer, so text still held here would come
  // out after the child's.
  std::fflush(f);
  return Stdio::Fd(fileno(f));
}

}  // namespace

bool NotFound(const Error& e) {
  const CmdError* c = e.Find<CmdError>();
  return c != nullptr && c->not_found;
}

Cmd Command(const std::string& name, const std::string& search_path,
            std::vector<std::string> args) {
  Cmd cmd;
  cmd.name = name;
  cmd.args = std::move(args);
  if (name.find('/') != std::string::npos) {
    cmd.program = name;
  } else {
    const std::string along =
        search_path.empty() ? GetEnvText("PATH") : search_path;
    cmd.program = FindAlong(name, along);
  }
  cmd.env = search_path.empty() ? CurrentEnvironment() : WithPath(search_path);
  return cmd;
}

Status Run(const Cmd& cmd, std::FILE* out, std::FILE* err,
           std::chrono::milliseconds timeout) {
  const std::string not_found = fmt::format("spawnSync {} ENOENT", cmd.name);
  if (cmd.program.empty()) return std::unexpected(CmdFailure(not_found, true));
  ProcessOptions options;
  options.argv.push_back(cmd.program);
  options.argv.insert(options.argv.end(), cmd.args.begin(), cmd.args.end());
  options.env = cmd.env;
  options.out = To(out);
  options.err = To(err);
  Result<Subprocess> child = Subprocess::Start(options);
  if (!child) return std::unexpected(CmdFailure(not_found, true));
  int status = 0;
  if (timeout.count() > 0) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // Asked before the deadline is looked at, so a child that ended during the last sleep keeps
      // its own status. With a timeout of 25 ms the checks fall at about 0, 10, 20 and 30 ms, and
      // the kill comes at the last.
      if (std::optional<int> ended = child->TryWait()) {
        status = *ended;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        child->Kill(SIGKILL);
        // Reaps the killed child, which would otherwise stay a zombie; its signal status then
        // reads below as "Command failed".
        status = child->Wait();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else {
    status = child->Wait();
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::vector<std::string> words = {cmd.name};
  words.insert(words.end(), cmd.args.begin(), cmd.args.end());
  return std::unexpected(CmdFailure(
      fmt::format("Command failed: {}", fmt::join(words, " ")), false));
}

std::vector<std::string> WithPath(const std::string& search_path) {
  std::vector<std::string> env;
  for (std::string& entry : CurrentEnvironment()) {
    // The "=" belongs to the test: without it, other variables whose names merely begin with PATH
    // would be dropped too.
    if (!entry.starts_with("PATH=")) env.push_back(std::move(entry));
  }
  env.push_back("PATH=" + search_path);
  return env;
}

std::string AgentPath() {
  std::vector<std::string> dirs;
  for (std::string& dir : Split(GetEnvText("PATH"))) {
    // An empty entry would make the working directory part of the search.
    if (!dir.empty()) dirs.push_back(std::move(dir));
  }
  std::vector<std::string> extra;
  const std::optional<std::string> bin_dirs = GetEnv("KESTRINE_AGENT_BIN_DIRS");
  for (std::string& dir :
       Split(bin_dirs.value_or("/opt/homebrew/bin:/usr/local/bin"))) {
    if (!dir.empty()) extra.push_back(std::move(dir));
  }
  const std::string home = paths::UserHome();
  for (const char* sub :
       {".local/bin", ".bun/bin", ".npm-global/bin", ".opencode/bin"}) {
    extra.push_back(paths::Join({home, sub}));
  }
  for (std::string& dir : extra) {
    // `dirs` grows as the loop runs, so repeats within `extra` are dropped too. PATH's entries
    // keep their place in front: with PATH "/usr/local/bin:/bin", the default extras add only
    // /opt/homebrew/bin, after /bin.
    if (std::ranges::find(dirs, dir) == dirs.end()) {
      dirs.push_back(std::move(dir));
    }
  }
  return fmt::format("{}", fmt::join(dirs, ":"));
}

bool OnPath(const std::string& name) {
  return !FindAlong(name, AgentPath()).empty();
}

}  // namespace kst::install
