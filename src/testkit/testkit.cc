/*
 * Runs the kst program for tests in an environment cut off from the user's own settings, and
 * supplies the small tools around such runs. RunKst layers environment changes, with OwnHome of a
 * temporary folder first and the test's own last, and may put a shell and a pseudo-terminal in
 * front of the program. A failed start comes back as text in the result, while a folder or file
 * that TempDir cannot make stops the test program. TempDir and ScopedEnv undo their work in their
 * destructors, so their lifetimes must cover whatever uses the folder or the variable.
 */
#include "testkit/testkit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "base/file.h"

namespace kst::testkit {

std::string KstPath() {
  const char* dir = std::getenv("KST_BINARY_DIR");
  if (dir != nullptr && *dir != '\0') return std::string(dir) + "/kst";
  // Run by hand rather than through ctest: the build folder is an
  // ancestor of the test program's folder.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // From /b/tests/unit/t this tries /b/tests/unit/kst, /b/tests/kst and /b/kst, and stops before
  // looking in the root folder itself. If the link could not be read, ec is set and the loop is
  // skipped.
  for (auto d = self.parent_path(); !ec && d != d.root_path();
       d = d.parent_path()) {
    // X_OK also holds for a folder one may enter, so a source folder named kst would match without
    // the regular-file test.
    if (access((d / "kst").c_str(), X_OK) == 0 &&
        std::filesystem::is_regular_file(d / "kst", ec)) {
      return d / "kst";
    }
  }
  return "kst";
}

EnvChanges OwnHome(const std::string& home) {
  return {{"HOME", home},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"XDG_DATA_HOME", std::nullopt},
          {"XDG_CACHE_HOME", std::nullopt},
          {"XDG_STATE_HOME", std::nullopt}};
}

EnvChanges WithoutKestrine(const std::string& home) {
  EnvChanges changes = OwnHome(home);
  // The names come from the live environment, so a new KESTRINE_ variable needs no change here. An
  // entry KESTRINE_X=1 gives the name KESTRINE_X with no value, which means removal.
  for (const std::string& entry : CurrentEnvironment()) {
    if (entry.starts_with("KESTRINE_")) {
      changes.emplace_back(entry.substr(0, entry.find('=')), std::nullopt);
    }
  }
  return changes;
}

AnotherUsersProcess FindAnotherUsersProcess(uid_t uid) {
  AnotherUsersProcess found;
  // Root may signal any process, so for root the target is a process of its own and the test's
  // programs give up root instead. Otherwise this process already lacks the right, and uid plays
  // no part.
  if (geteuid() == 0) {
    const std::optional<std::string> setpriv = FindProgram("setpriv");
    if (!setpriv) {
      found.unavailable = "setpriv is not installed (util-linux)";
      return found;
    }
    ProcessOptions sleeper;
    sleeper.argv = {"sleep", "60"};
    Result<Subprocess> started = Subprocess::Start(sleeper);
    if (!started) {
      found.unavailable = "sleep did not start: " + started.error().message();
      return found;
    }
    found.sleeper.emplace(*std::move(started));
    found.pid = found.sleeper->pid();
    // Changing the uid and gid alone would leave root's supplementary groups in place, hence
    // --clear-groups.
    found.as_user = {*setpriv, "--reuid=" + std::to_string(uid),
                     "--regid=" + std::to_string(uid), "--clear-groups"};
    // TempDir can be neither copied nor moved, so it sits behind a pointer to let the result be
    // returned and moved. The paths in env point into this folder, so it must outlive the programs
    // that use them.
    found.readable = std::make_unique<TempDir>();
    found.env = SanitizerOptionsForAnotherUser(*found.readable);
    return found;
  }
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid_text = entry.path().filename();
    // /proc also holds names such as self and meminfo. Only digits get past this, which std::stoll
    // below relies on.
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const long long pid = std::stoll(pid_text);
    // Signal 0 delivers nothing and only makes the kernel check existence and permission. EPERM
    // means the process is there but out of reach; one that ended since the listing gives ESRCH
    // and is passed over.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == EPERM) {
      found.pid = pid;
      return found;
    }
  }
  found.unavailable =
      "no process of another user runs here, and this test is not root: "
      "nothing this user may not signal";
  return found;
}

// For example, log_path=/r:suppressions=/src/s.txt:x=1 in ASAN_OPTIONS becomes
// suppressions=<dir>/ASAN_OPTIONS-s.txt:x=1. A variable that is not set gets no entry, while one
// that held just a log_path is set to the empty string.
EnvChanges SanitizerOptionsForAnotherUser(const TempDir& dir) {
  // mkdtemp makes the folder with mode 0700, which would keep the other user from entering it.
  chmod(dir.path().c_str(), 0755);
  EnvChanges changes;
  for (const char* name :
       {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* given = std::getenv(name);
    if (given == nullptr) continue;
    std::string options;
    std::string_view rest = given;
    while (!rest.empty()) {
      const size_t end = std::min(rest.find(':'), rest.size());
      std::string option(rest.substr(0, end));
      // The last option has no ':' after it, so end is already the size there; the clamp keeps
      // remove_prefix within the view.
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (option.starts_with("log_path=")) continue;
      if (option.starts_with("suppressions=")) {
        const std::string from = option.substr(option.find('=') + 1);
        // The variable's name in front keeps two sanitizers apart when their suppression files
        // share a base name.
        const std::string to = dir.Sub(fmt::format(
            "{}-{}", name, std::filesystem::path(from).filename().string()));
        std::error_code ignored;
        std::filesystem::copy_file(
            from, to, std::filesystem::copy_options::overwrite_existing,
            ignored);
        // The copy takes over the source's permissions, which may shut out other users.
        chmod(to.c_str(), 0644);
        option = "suppressions=" + to;
      }
      if (!options.empty()) options += ':';
      options += option;
    }
    changes.emplace_back(name, options);
  }
  return changes;
}

ProcessResult RunKst(std::vector<std::string> args, const KstOptions& options) {
  RunOptions run;
  // A home of the run's own, gone with it. A hub the run starts outlives
  // the folder, which it has no use for.
  const TempDir user;
  run.set_env = OwnHome(user.path());
  const std::string program =
      options.program.empty() ? KstPath() : options.program;
  // A terminal is reached by its path from a shell that then becomes kst.
  std::string redirect;
  if (options.stdin_terminal) redirect += " </dev/null";
  int master = -1;
  int slave = -1;
  if (options.output_terminal) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      ProcessResult failed;
      failed.err = std::string("openpty: ") + std::strerror(errno);
      return failed;
    }
    // The program should hold the terminal only through the shell's redirection. A further
    // inherited copy of the slave in a process that outlives the run would keep the reader from
    // meeting the end.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    termios raw;
    tcgetattr(slave, &raw);
    // Raw mode turns off output processing, which would otherwise turn each "\n" into "\r\n". The
    // settings are read first because cfmakeraw changes just some of the fields.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    // Gives, say, " >/dev/pts/3 2>&1". The order matters: standard error copies standard output
    // after that has been pointed at the terminal.
    redirect += fmt::format(" >{} 2>&1", ttyname(slave));
  }
  if (!redirect.empty()) {
    // The words after the script become $0 and $@, so the program and its arguments pass through
    // unchanged, whatever spaces or quotes they hold. With exec, kst takes the shell's place, so
    // the exit status and any signal are its own.
    run.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\"" + redirect};
  }
  run.argv.push_back(program);
  for (auto& a : args) run.argv.push_back(std::move(a));
  run.set_env.emplace_back("KESTRINE_HOME",
                           options.home.empty()
                               ? std::string("/nonexistent/kestrine-test-home")
                               : options.home);
  // Added last so that a test's own values take precedence over the temporary home and
  // KESTRINE_HOME above.
  for (const auto& change : options.env) run.set_env.push_back(change);
  run.input = options.input;
  run.dir = options.dir;
  run.timeout = options.timeout;
  // Its own group, so that a time-out also ends whatever kst started.
  run.group = ProcessOptions::Group::kNewGroup;
  // The terminal is read while kst runs, so that it never waits on a full
  // one; our end of its other side stays open until kst has ended, then
  // the rest is drained.
  std::string shown;
  std::thread reader;
  if (master >= 0) {
    // The thread writes to shown by reference, so this function must leave it alone until the
    // join.
    reader = std::thread([master, &shown] {
      char buf[4096];
      // Once all slave ends are closed, Linux reports the end of a pseudo-terminal as EIO, not as
      // 0; either one ends the loop. An interrupted read is tried again and adds nothing.
      for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0 ||
                      (n < 0 && errno == EINTR);) {
        if (n > 0) shown.append(buf, static_cast<size_t>(n));
      }
    });
  }
  auto result = RunProcess(run);
  if (master >= 0) {
    // Our open slave kept the reader from an early end, for instance before the shell had opened
    // the terminal. It must close before the join, or the reader would wait forever, and the
    // master must stay open until the reader has stopped using it.
    close(slave);
    reader.join();
    close(master);
    if (result) result->out = std::move(shown);
  }
  if (!result) {
    ProcessResult failed;
    failed.err = result.error().message();
    return failed;
  }
  return *std::move(result);
}

TempDir::TempDir() {
  // mkdtemp fills in the X's in place, so this has to be a writable array. The path is 15
  // characters long, which leaves most of a socket path's length to the test.
  char name[] = "/tmp/kst-XXXXXX";
  if (mkdtemp(name) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = name;
}

TempDir::~TempDir() {
  // The overload with an error code keeps the destructor from throwing when something cannot be
  // removed.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Sub(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::string TempDir::Write(std::string_view name,
                           std::string_view contents) const {
  std::string file = Sub(name);
  std::filesystem::create_directories(
      std::filesystem::path(file).parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Buffered bytes may first reach the disk here, so the stream is checked after closing, not
  // after the write.
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    std::abort();
  }
  return file;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
  // The old value is copied at once, since setenv may invalidate the pointer from getenv. A
  // variable that was set but empty is kept apart from one that was absent. Nested objects for one
  // name must end in reverse order to restore it.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string ReadOrMissing(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  return text ? *text : "<missing>";
}

bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Checked before the clock, so the condition is tried at least once even with a zero limit,
    // and once more after the sleep that crosses the deadline.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string SaidInChild(const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) {
    return fmt::format("(no child: pipe: {})", std::strerror(errno));
  }
  // The child has only the calling thread, so body must not need a lock that another thread held
  // at this moment.
  const pid_t child = fork();
  if (child < 0) {
    close(out[0]);
    close(out[1]);
    return fmt::format("(no child: fork: {})", std::strerror(errno));
  }
  if (child == 0) {
    close(out[0]);
    const std::string said = body();
    (void)!write(out[1], said.data(), said.size());
    _exit(0);
  }
  // While the parent holds this end, its reads cannot reach the end of the pipe. The reading comes
  // before waitpid because a child with more text than the pipe holds would block in write and not
  // exit.
  close(out[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The raw wait status is shown: an exit with code 1 reads 0x100, a kill by signal 9 reads 0x9.
    said += fmt::format("(the child ended with status {:#x})", status);
  }
  return said;
}

int ThreadCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

std::string WithAnotherHome(std::string text) {
  // The marker is 9 characters long. For "<another /x>", at is 0 and end is 11, so folder is the 2
  // characters "/x" and 12 characters are replaced. The new text has "<a folder" but no "<another
  // ", so the search from the start comes to an end.
  for (size_t at; (at = text.find("<another ")) != std::string::npos;) {
    const size_t end = text.find('>', at);
    const std::string folder = text.substr(at + 9, end - at - 9);
    text.replace(at, end + 1 - at,
                 "use another home outside " + folder +
                     ": KESTRINE_HOME=<a folder only you may write> in your "
                     "login profile, where your agents see it too, and kst "
                     "install with it for the browser");
  }
  return text;
}

}  // namespace kst::testkit
