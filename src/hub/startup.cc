// The hub daemon's start-up, its accept loop and the end of its process.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "hub/hub.h"
#include "hub/socket.h"

namespace kst::hub {

Status Hub::Listen(const std::string& path) {
  Result<int> fd = ListenUnix(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  listen_fd_ = *fd;
  listen_path_ = path;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void Hub::AcceptLoop() {
  for (;;) {
    Result<int> fd = AcceptUnix(listen_fd_, wake_[0], listen_path_);
    if (fd && *fd < 0) return;  // stopped
    if (!fd) {
      if (stopping_) return;
      Log("hub error", fd.error().message());
      rt.Run([this] {
        rt.AssertHeld();
        Exit(1);
      });
      return;
    }
    auto stream = std::make_shared<SocketStream>(*fd);
    rt.Run([this, stream] {
      rt.AssertHeld();
      OnConnection(stream, "");
    });
  }
}

void Hub::Exit(int code) {
  if (options_.exit) {
    options_.exit(code);
    return;
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace kst::hub
