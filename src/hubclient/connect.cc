#include "hubclient/connect.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/subprocess.h"
#include "hubclient/sandbox.h"
#include "paths/accounts.h"

namespace kst::hubclient {

int OpenHubLog() {
  // Never through a link: one planted at hub.log would have the log
  // appended to whatever file it names.
  return open(paths::HubLog().c_str(),
              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

void SpawnHub(const std::string& program) {
  paths::EnsureHome();
  const int log = OpenHubLog();
  if (log < 0) return;
  ProcessOptions options;
  options.argv = {program, "hub"};
  options.group = ProcessOptions::Group::kNewSession;
  options.in = Stdio::Null();
  options.out = Stdio::Fd(log);
  options.err = Stdio::Fd(log);
  Result<Subprocess> child = Subprocess::Start(options);
  close(log);
  if (!child) return;
  // The hub outlives us when it must (its own session), but while we run
  // its end is ours to collect, or it lingers as a zombie.
  std::thread([hub = std::move(*child)]() mutable { hub.Wait(); }).detach();
}

Result<std::unique_ptr<UnixStream>> DialHub(const std::string& path) {
  Result<std::unique_ptr<UnixStream>> stream = Dial(path);
  if (!stream) return stream;
  // A hub answers for this user and is trusted with everything a client
  // sends it (picks, sign-in, links): a listener that another user put at
  // the path, or reached through a link there, hears nothing. The home
  // check stands before this; this holds even where it was got around.
  if (Status ours =
          HubListenerIsOurs(path, PeerCredOf((*stream)->fd()), geteuid());
      !ours) {
    return std::unexpected(std::move(ours.error()));
  }
  return stream;
}

Status HubListenerIsOurs(const std::string& path, const Result<PeerCred>& peer,
                         uid_t me) {
  if (peer && peer->uid == me) return {};
  std::string who;
  if (!peer) {
    who = "a process kst cannot tell (" + peer.error().message() + ")";
  } else if (peer->pid > 0) {
    who = fmt::format("process {} of {}", peer->pid,
                      paths::NameAndUid(peer->uid));
  } else {
    who = paths::NameAndUid(peer->uid);
  }
  return std::unexpected(
      Error(fmt::format("the kestrine hub socket {} is served by {}, not by "
                        "you (uid {}): refusing to use it. Remove it (rm {}) "
                        "and run the command again",
                        path, who, me, path),
            std::make_shared<paths::HomeRefused>()));
}

Result<std::unique_ptr<Stream>> Connect(bool spawn,
                                        const std::string& program) {
  // A socket in a home another user holds may be theirs.
  if (Status home = paths::SecureHome(paths::Home()); !home) {
    return std::unexpected(std::move(home.error()));
  }
  const std::string socket = paths::Socket();
  Result<std::unique_ptr<UnixStream>> first = DialHub(socket);
  if (first) return std::unique_ptr<Stream>(std::move(*first));
  if (first.error().Find<paths::HomeRefused>() != nullptr) {
    return std::unexpected(std::move(first.error()));
  }
  if (const auto* sys = first.error().Find<SystemError>();
      sys != nullptr && (sys->err == EPERM || sys->err == EACCES)) {
    return Failf(
        "can't reach the kestrine hub ({}): this command runs in a sandbox "
        "that blocks local sockets. Run it outside the sandbox (ask for "
        "escalated permissions).",
        sys->err == EPERM ? "EPERM" : "EACCES");
  }
  if (const auto* sys = first.error().Find<SystemError>();
      sys != nullptr && (sys->err == EAGAIN || sys->err == EWOULDBLOCK)) {
    // A hub listens there but accepts nothing: another would not help.
    return Fail(std::string(kNotAnswering));
  }
  if (!spawn) return Fail(std::move(first.error()));
  // A hub started here would stay in the sandbox after it ends, blind to
  // the agents outside it: better none, and the user told at once.
  if (InSandbox()) return Fail(std::string(kSandboxedStart));

  SpawnHub(program.empty() ? paths::Self() : program);
  const auto deadline = std::chrono::steady_clock::now() + kSpawnWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kRedialEvery);
    Result<std::unique_ptr<UnixStream>> again = DialHub(socket);
    if (again) return std::unique_ptr<Stream>(std::move(*again));
    if (again.error().Find<paths::HomeRefused>() != nullptr) {
      return std::unexpected(std::move(again.error()));
    }
  }
  return Fail("could not start the kestrine hub (see ~/.kestrine/hub.log)");
}

Result<std::unique_ptr<Client>> Open(bool spawn, const std::string& program) {
  Result<std::unique_ptr<Stream>> stream = Connect(spawn, program);
  if (!stream) return std::unexpected(std::move(stream.error()));
  std::unique_ptr<Client> client = Client::New(std::move(*stream));
  client->SetServedCheck({});
  return client;
}

}  // namespace kst::hubclient
