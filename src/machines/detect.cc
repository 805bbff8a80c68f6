/*
 * Builds the list of machines a user could reach, from the hosts named in the ssh config and the
 * peers Tailscale reports. Detect first reads the config and its includes on the calling thread,
 * then asks Tailscale in the background while a few workers resolve the hosts with ssh and try a
 * connection to each. Once the workers are done, the ssh hosts go into the list first, and a peer
 * joins it only if no ssh host already stands for it by name or address. A source that fails adds
 * nothing and does not fail the whole, and time limits bound the config reading, each probe and
 * the start of new ones.
 */
#include "machines/detect.h"

#include <dirent.h>
#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/env.h"
#include "base/file.h"
#include "base/regular_file.h"
#include "base/subprocess.h"
#include "js/json.h"
#include "js/value.h"
#include "machines/host.h"
#include "ws/stream.h"

namespace kst::machines {
namespace {

using Clock = std::chrono::steady_clock;

// The longest ssh config line read; a longer one ends the reading of its
// file (no real config comes near it).
constexpr size_t kMaxConfigLine = 64 << 10;
// Bounds the one connection attempt Resolve makes per host; the ssh run before it has its own
// limit.
constexpr auto kProbeLimit = std::chrono::seconds(2);
constexpr auto kTailscaleLimit = std::chrono::seconds(3);

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Carriage returns go too, so a config with CRLF line ends gives the same values as one without.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (Blank(s.front()) || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (Blank(s.back()) || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Runs of blanks yield no empty words: " a  b " gives "a" and "b".
std::vector<std::string> Words(std::string_view value) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && Blank(value[i])) ++i;
    const size_t start = i;
    while (i < value.size() && !Blank(value[i])) ++i;
    if (i > start) out.emplace_back(value.substr(start, i - start));
  }
  return out;
}

std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// The directory functions glob(3) walks with, which end every listing
// once the reading's deadline (of this thread) has passed: a pattern such
// as /*/*/* lists the whole file system.
thread_local Clock::time_point glob_deadline;

void* GlobOpenDir(const char* path) { return opendir(path); }
dirent* GlobReadDir(void* dir) {
  // A null entry looks to glob like the end of the directory, so the walk winds down normally and
  // keeps its matches instead of failing.
  if (Clock::now() > glob_deadline) return nullptr;
  return readdir(static_cast<DIR*>(dir));
}
void GlobCloseDir(void* dir) { closedir(static_cast<DIR*>(dir)); }
int GlobStat(const char* path, struct stat* st) { return stat(path, st); }
int GlobLstat(const char* path, struct stat* st) { return lstat(path, st); }

// The paths a pattern names, in byte order; none when nothing matches.
// Its walk ends at `deadline`, with what it found by then.
std::vector<std::string> Expand(const std::string& pattern,
                                Clock::time_point deadline) {
  // The callbacks get no argument of ours, so the deadline reaches them through this variable; it
  // must be set before glob is called.
  glob_deadline = deadline;
  // Zeroed because globfree runs below even when glob fails.
  glob_t g{};
  g.gl_opendir = GlobOpenDir;
  g.gl_readdir = GlobReadDir;
  g.gl_closedir = GlobCloseDir;
  g.gl_stat = GlobStat;
  g.gl_lstat = GlobLstat;
  std::vector<std::string> out;
  if (glob(pattern.c_str(), GLOB_ALTDIRFUNC, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  // glob orders by the locale's collation; byte order makes the order of reading, and so of the
  // hosts, the same under every locale.
  std::ranges::sort(out);
  return out;
}

// The state shared by the nested ReadFile calls of one reading. The limits and the sets of seen
// files and names hold across all files together, not per file. base, log and deadline must be set
// before the first ReadFile.
struct HostReader {
  std::string base;  // the .ssh folder includes are relative to
  // Not owned, and Say dereferences it unchecked; an empty log behind it just drops the messages.
  const DetectLog* log = nullptr;
  Clock::time_point deadline;
  int64_t total = 0;     // bytes read so far
  bool stopped = false;  // the total or the deadline was reached
  int skipped = 0;       // files skipped
  // Normalised paths of the files already taken up, which is what ends include cycles.
  std::set<std::string> read;
  // Names already in hosts; the vector beside it keeps the order of first appearance.
  std::set<std::string> given;
  std::vector<std::string> hosts;

  void Say(const std::string& words) const {
    if (*log) (*log)(words);
  }
  // Gives up one file while the reading goes on. Each skip is counted, but only the first
  // kMaxSkipLines are named; Finish reports the remainder.
  void Skip(const std::string& why) {
    if (++skipped <= kMaxSkipLines) Say("ssh config: skipped " + why);
  }
  // Ends the whole reading: the flag makes each enclosing ReadFile leave its line loop and later
  // calls return at once. Hosts found so far are kept.
  void Stop(const std::string& why) {
    stopped = true;
    Say("ssh config: stopped reading " + why);
  }
  // Once reading is over: how many skipped files went unnamed.
  void Finish() {
    if (skipped > kMaxSkipLines) {
      Say(fmt::format("ssh config: skipped {} more files",
                      skipped - kMaxSkipLines));
    }
  }

  // Reads depth first, so the hosts of an included file land at the place of its include line. The
  // top file has depth 0.
  void ReadFile(const std::string& path, int depth) {
    if (stopped) return;
    if (Clock::now() > deadline) {
      return Stop(fmt::format("at {}: it took longer than {} ms", path,
                              kConfigReadLimit.count()));
    }
    // Purely textual, so "/a/./b" and "/a/b" are one file, while a symlink and its target count as
    // two.
    std::string key = std::filesystem::path(path).lexically_normal().string();
    if (read.contains(key)) return;
    if (depth > kMaxIncludeDepth) {
      return Skip(fmt::format("{}: included more than {} deep", path,
                              kMaxIncludeDepth));
    }
    // Recorded only after the depth check, so a file refused as too deep can still be read through
    // a shorter chain.
    read.insert(std::move(key));
    Result<RegularFile> file = RegularFile::Open(path);
    if (!file) {
      // No configuration at all is no news.
      const FileFailure* failure = file.error().Find<FileFailure>();
      if (depth == 0 && failure != nullptr && failure->err == ENOENT) return;
      return Skip(file.error().message());
    }
    if (file->size() > kMaxConfigFile) {
      return Skip(
          fmt::format("{}: larger than {} bytes", path, kMaxConfigFile));
    }
    // Unlike a single oversized file, reaching the total stops everything.
    if (total + file->size() > kMaxConfigTotal) {
      return Stop(fmt::format("at {}: the files read hold {} bytes in all",
                              path, kMaxConfigTotal));
    }
    // The limit is passed again because a file can grow after its size was taken.
    Result<std::string> text = file->ReadAll(
        std::min(kMaxConfigFile, kMaxConfigTotal - total), deadline);
    if (!text) return Skip(text.error().message());
    total += static_cast<int64_t>(text->size());
    std::string_view rest = *text;
    while (!rest.empty() && !stopped) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // npos + 1 wraps to 0, so without this case a last line lacking a newline would be read
      // forever.
      rest = nl == std::string_view::npos ? std::string_view()
                                          : rest.substr(nl + 1);
      if (line.size() > kMaxConfigLine) return;
      auto [keyword, value] = Keyword(line);
      if (keyword == "host") {
        for (const std::string& word : Words(value)) {
          // Patterns and negations name no single machine: "Host web *.lan !db web" adds just
          // "web", once.
          if (word.find_first_of("*?!") != std::string::npos) continue;
          std::string name = TrimQuotes(word);
          if (name.empty() || !given.insert(name).second) continue;
          hosts.push_back(std::move(name));
        }
      } else if (keyword == "include") {
        for (const std::string& word : Words(value)) {
          std::string target;
          if (word.starts_with("~/")) {
            // The home folder is taken as the parent of base: with base "/home/u/.ssh", "~/x"
            // becomes "/home/u/x".
            target = std::filesystem::path(base).parent_path().string() + "/" +
                     word.substr(2);
          } else if (!word.starts_with("/")) {
            // Relative to base even inside an included file, not to that file's own folder.
            target = base + "/" + word;
          } else {
            target = word;
          }
          for (const std::string& match : Expand(target, deadline)) {
            ReadFile(match, depth + 1);
          }
        }
      }
    }
  }
};

// Runs `fn` on a thread of its own when one can be had, else right away.
template <class F>
auto Spawn(F fn) -> std::future<decltype(fn())> {
  try {
    return std::async(std::launch::async, std::move(fn));
  } catch (const std::system_error&) {
    // Here fn runs on the caller before Spawn returns, and the future is ready at once. fn may
    // have been moved from by then, so it must survive that; the closures passed here capture
    // nothing or only references.
    std::promise<decltype(fn())> done;
    done.set_value(fn());
    return done.get_future();
  }
}

// A non-empty KESTRINE_TAILSCALE wins as it stands, with no check that it exists. An empty result
// means no program was found.
std::string TailscaleProgram() {
  std::string named = GetEnvText("KESTRINE_TAILSCALE");
  if (!named.empty()) return named;
  if (std::optional<std::string> found = FindProgram("tailscale")) {
    return *found;
  }
  for (const char* path :
       {"/opt/homebrew/bin/tailscale", "/usr/local/bin/tailscale",
        "/Applications/Tailscale.app/Contents/MacOS/Tailscale"}) {
    // With an error code, a path that can't be examined counts as absent instead of throwing.
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return path;
  }
  return "";
}

}  // namespace

// Serves both config files and the output of ssh -G. "Host = web" splits at the first blank, and
// the leading " = " is then stripped, giving "host" and "web". Blank lines and comments give two
// empty strings, which match no keyword.
std::pair<std::string, std::string> Keyword(std::string_view line) {
  line = TrimBlanks(line);
  if (line.empty() || line.front() == '#') return {};
  const size_t end = line.find_first_of(" \t=");
  std::string keyword(line.substr(0, end));
  for (char& c : keyword) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (end == std::string_view::npos) return {keyword, ""};
  std::string_view value = line.substr(end);
  while (!value.empty() && (Blank(value.front()) || value.front() == '=')) {
    value.remove_prefix(1);
  }
  return {keyword, std::string(value)};
}

std::vector<std::string> ConfigHosts(const std::string& path,
                                     const DetectLog& log,
                                     Clock::time_point deadline) {
  HostReader reader;
  reader.base = std::filesystem::path(path).parent_path().string();
  reader.log = &log;
  reader.deadline = deadline;
  reader.ReadFile(path, 0);
  reader.Finish();
  // A member is not moved implicitly on return, so without std::move the list would be copied.
  return std::move(reader.hosts);
}

Resolved Resolve(const std::string& alias) {
  // The alias doubles as hostname and online stays unset, so each early return below still gives a
  // usable answer meaning "unknown".
  Resolved r{alias, alias, std::nullopt};
  // A name ssh could read as one of its options never reaches it.
  if (!ValidHost(alias)) return r;
  RunOptions run;
  // -G makes ssh print the settings it would use for the alias, without connecting.
  run.argv = {SshProgram(), "-G", alias};
  run.timeout = kSshConfigLimit;
  run.drain_limit = std::chrono::milliseconds(500);
  Result<ProcessResult> ran = RunProcess(run);
  if (!ran || !ran->ok()) return r;
  std::string port = "22";
  bool proxy = false;
  std::istringstream lines(ran->out);
  for (std::string line; std::getline(lines, line);) {
    auto [keyword, value] = Keyword(line);
    if (keyword == "hostname") {
      r.hostname = value;
    } else if (keyword == "port") {
      port = value;
    } else if (keyword == "proxyjump" || keyword == "proxycommand") {
      proxy = value != "none";
    }
  }
  // A host behind a proxy may not be reachable directly, so a failed probe would prove nothing;
  // online stays unset.
  if (proxy) return r;
  ws::Endpoint ep;
  ep.host = r.hostname;
  ep.port = port;
  auto opened = ws::Stream::Open(ep, ws::Clock::now() + kProbeLimit, "");
  r.online = opened.has_value();
  if (opened) (void)(*opened)->Close(false);
  return r;
}

Result<std::string> TailscaleStatus() {
  const std::string program = TailscaleProgram();
  if (program.empty()) return Fail("tailscale: not found");
  RunOptions run;
  run.argv = {program, "status", "--json"};
  run.timeout = kTailscaleLimit;
  run.drain_limit = std::chrono::milliseconds(500);
  Result<ProcessResult> ran = RunProcess(run);
  if (!ran) return std::unexpected(std::move(ran.error()));
  // The exit status is not looked at; output that is not the expected JSON ends as an empty list
  // in ParseTailscale.
  return std::move(ran->out);
}

std::vector<Peer> ParseTailscale(std::string_view output) {
  std::vector<Peer> peers;
  Result<js::Value> status = js::Parse(output);
  if (!status || !status->IsObject()) return peers;
  const js::Value& all = status->AsObject().Get("Peer");
  if (!all.IsObject()) return peers;
  auto text = [](const js::Value& record, std::string_view key) {
    const js::Value& v = js::Get(record, key);
    return v.IsString() ? v.AsString() : std::string();
  };
  for (const auto& [key, record] : all.AsObject().Entries()) {
    if (!record.IsObject()) continue;
    const std::string os = text(record, "OS");
    if (os == "iOS" || os == "android" || os == "tvOS") continue;
    Peer p;
    p.dns_name = text(record, "DNSName");
    // A fully qualified name ends in a dot: "web.net.example." becomes "web.net.example", and the
    // name below "web". The dot must go for the comparison with ssh hostnames in Detect.
    if (p.dns_name.ends_with('.')) p.dns_name.pop_back();
    p.name = p.dns_name.substr(0, p.dns_name.find('.'));
    if (p.name.empty()) p.name = text(record, "HostName");
    if (p.name.empty()) continue;
    for (const js::Value& ip : js::Arr(js::Get(record, "TailscaleIPs"))) {
      if (ip.IsString()) p.ips.push_back(ip.AsString());
    }
    const js::Value& online = js::Get(record, "Online");
    // A missing or non-boolean value counts as offline, not as unknown.
    p.online = online.IsBool() && online.AsBool();
    peers.push_back(std::move(p));
  }
  std::ranges::stable_sort(peers, {}, &Peer::name);
  return peers;
}

void Sort(std::vector<Found>& list) {
  // Online ranks 0, unknown 1 and offline 2. The sort is stable, so within a rank the ssh hosts
  // stay in config order and ahead of the peers.
  auto rank = [](const Found& f) { return !f.online ? 1 : *f.online ? 0 : 2; };
  std::ranges::stable_sort(list, {}, rank);
}

std::vector<Found> Detect(const std::string& home, const DetectLog& log) {
  // Both limits count from here, so time spent on the config comes out of the time for probing.
  const Clock::time_point start = Clock::now();
  std::vector<std::string> hosts =
      ConfigHosts(home + "/.ssh/config", log, start + kConfigReadLimit);
  std::erase_if(hosts, [](const std::string& h) { return !ValidHost(h); });
  std::future<std::vector<Peer>> tailscale = Spawn([] {
    Result<std::string> out = TailscaleStatus();
    return out ? ParseTailscale(*out) : std::vector<Peer>{};
  });
  // Each worker resolves the next host until none is left or the time is
  // up: a configuration of thousands of hosts costs neither thousands of
  // threads and ssh processes at once nor minutes.
  std::vector<std::optional<Resolved>> resolved(hosts.size());
  std::atomic<size_t> next = 0;
  const Clock::time_point deadline = start + kDetectLimit;
  auto work = [&] {
    // The deadline is checked only before a host is begun, so a Resolve under way may run past it.
    // An index drawn too late leaves its slot empty.
    for (size_t i; (i = next++) < hosts.size() && Clock::now() < deadline;) {
      resolved[i] = Resolve(hosts[i]);
    }
    // Spawn's fallback passes the result to set_value, so the closure must return something.
    return true;
  };
  // Declared after all that work refers to, so if an exception unwinds, these futures wait for
  // their threads before that data is destroyed.
  std::vector<std::future<bool>> workers;
  for (size_t i = 0; i < std::min(hosts.size(), kResolveAtOnce); ++i) {
    workers.push_back(Spawn(work));
  }
  // All workers must be finished before resolved is read below.
  for (auto& w : workers) w.get();
  std::vector<Found> found;
  std::set<std::string, std::less<>> known;
  size_t unprobed = 0;
  for (size_t i = 0; i < hosts.size(); ++i) {
    const Resolved r = resolved[i].value_or(Resolved{hosts[i], hosts[i], {}});
    unprobed += !resolved[i];
    found.push_back({r.alias, "ssh config", r.online});
    known.insert(r.alias);
    // With the hostname known as well, a host configured under another alias still hides the peer
    // whose DNS name or IP it points to.
    known.insert(r.hostname);
  }
  if (unprobed > 0 && log) {
    log(fmt::format(
        "machine detection: {} of {} ssh hosts left unprobed after {} ms",
        unprobed, hosts.size(), kDetectLimit.count()));
  }
  for (const Peer& p : tailscale.get()) {
    bool named = known.contains(p.name) || known.contains(p.dns_name);
    for (const std::string& ip : p.ips) named = named || known.contains(ip);
    if (!named) found.push_back({p.name, "Tailscale", p.online});
  }
  Sort(found);
  return found;
}

}  // namespace kst::machines
